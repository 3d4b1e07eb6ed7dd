#!/usr/bin/env bash
# A C++ driver built against the installed CMake package in a project that
# sets no C++ standard: VornDebug::headers must bring C++20 along, so that
# VornDebug.hpp compiles at the compiler's default standard.
#
#   cxx_package_test.sh BUILD_DIR CXX SCRATCH_DIR
set -u
build=$1 cxx=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch/driver" && scratch=$(realpath "$scratch") || exit 1
cmake --install "$build" --prefix "$scratch/root" >/dev/null || { echo "FAIL install"; exit 1; }
cat >"$scratch/driver/CMakeLists.txt" <<'EOF2'
cmake_minimum_required(VERSION 3.20)
project(driver CXX)
find_package(VornDebug REQUIRED)
add_library(driver OBJECT driver.cpp)
target_link_libraries(driver PRIVATE VornDebug::headers)
EOF2
cat >"$scratch/driver/driver.cpp" <<'EOF2'
#include "VornDebug.hpp"
EFI_STATUS port_reset(const DebugProtocol *debug, unsigned port) {
  return vorn::Debug{debug}.write(0x800, "usb", L"port %u reset", port);
}
EOF2
if out=$(cmake -S "$scratch/driver" -B "$scratch/driver/build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$scratch/root" 2>&1 && cmake --build "$scratch/driver/build" 2>&1); then
  echo "ok   a C++ driver with the default standard builds against VornDebug::headers"
else
  echo "FAIL a C++ driver with the default standard does not build:"
  printf '  %s\n' "$out" | grep -m5 -E 'error|Error'
  exit 1
fi
