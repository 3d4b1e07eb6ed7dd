#!/usr/bin/env bash
# Builds and runs every test: the plain build, then the many-thread tests
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== ThreadSanitizer =="
cmake -S . -B build-tsan -DVORN_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target core_tests target_tests file_tests
TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --test-dir build-tsan --output-on-failure \
  -j "$jobs" -R '^(Threads|ConsoleThreads|FileConcurrency)\.|^Syslog\.Concurrent'
