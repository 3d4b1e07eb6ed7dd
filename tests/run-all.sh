#!/usr/bin/env bash
# Builds and runs every test on each target: natively, on 32-bit x86 (i686,
# native through its cross sysroot) and on 32-bit big-endian PowerPC (under
# qemu-ppc), then natively the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer and the many-writer tests under ThreadSanitizer,
# every fuzz harness for a minute (VORN_FUZZ_SECONDS to change that), and a
# short differential fuzzing run of the message formatter.
#
# A cross target whose tools are missing is skipped, naming the Debian package
# to install. With --ci, or when CI=true, a missing target is an error.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

ci=false
[[ "${CI:-}" == true ]] && ci=true
for arg in "$@"; do
  case $arg in
  --ci) ci=true ;;
  *) echo "usage: $0 [--ci]" >&2 && exit 2 ;;
  esac
done

jobs=$(nproc)
((jobs > 4)) && jobs=4

# The Debian packages a cross target lacks, one per missing tool.
missing_packages() {
  case $1 in
  i686)
    command -v i686-linux-gnu-g++ >/dev/null || echo g++-i686-linux-gnu
    ;;
  powerpc)
    command -v powerpc-linux-gnu-g++ >/dev/null || echo g++-powerpc-linux-gnu
    command -v qemu-ppc >/dev/null || echo qemu-user
    # Sources for the big-endian locales the emulated tests use.
    [[ -e /usr/share/i18n/charmaps/UTF-8.gz && -e /usr/share/i18n/locales/C ]] || echo locales
    ;;
  esac
}

declare -A outcome
total_passed=0 total_failed=0
order=()
failed=false

# run_target NAME BUILD_DIR TARGETS-OR-EMPTY CTEST-ARGS... [-- CMAKE-ARGS...]
run_target() {
  local name=$1 dir=$2 build_target=$3
  shift 3
  local ctest_args=() cmake_args=()
  while (($#)) && [[ $1 != -- ]]; do ctest_args+=("$1") && shift; done
  (($#)) && shift && cmake_args=("$@")
  order+=("$name")
  echo "== $name =="
  if ! cmake -S . -B "$dir" "${cmake_args[@]}" >/dev/null ||
    ! cmake --build "$dir" -j "$jobs" ${build_target:+--target $build_target}; then
    outcome[$name]="build failed"
    failed=true
    return
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}" | tee "$dir/ctest.log"
  local rc=$?
  outcome[$name]=$(grep -E 'tests passed|No tests were found' "$dir/ctest.log" | tail -n 1)
  [[ -n ${outcome[$name]} ]] || outcome[$name]="ctest failed (status $rc)"
  if [[ ${outcome[$name]} =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  ((rc == 0)) || failed=true
}

# run_cross NAME BUILD_DIR TOOLCHAIN
run_cross() {
  local name=$1 dir=$2 toolchain=$3 missing
  missing=$(missing_packages "$name" | tr '\n' ' ')
  if [[ -n $missing ]]; then
    order+=("$name")
    outcome[$name]="not run: install the Debian package(s) ${missing% }"
    echo "== $name: ${outcome[$name]} ==" >&2
    if $ci; then failed=true; fi
    return
  fi
  run_target "$name" "$dir" "" -- -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$toolchain.cmake"
}

run_target "$(uname -m)" build ""
run_cross i686 build-i686 i686-linux-gnu
run_cross powerpc build-ppc powerpc-linux-gnu
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer; any
# report fails its test. The build itself leaves out the allocator-
# interposing tests and the exported-symbol check (see tests/CMakeLists.txt).
export ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
run_target "$(uname -m) ASan+UBSan" build-asan "" -- -DVORN_SANITIZE=address,undefined

# Every test with several writing threads or processes under ThreadSanitizer.
tsan_tests='^(Threads|ConsoleThreads|FileConcurrency|FileFaultsConcurrent)\.'
tsan_tests+='|^Syslog\.Concurrent|^Host\.RegistrationIsThreadSafe$'
tsan_tests+='|^FullDisk\.LineAppendedBehindATornPieceStaysWhole$'
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
run_target "$(uname -m) ThreadSanitizer" build-tsan \
  "core_tests target_tests file_tests fault_tests host_tests" \
  -R "$tsan_tests" -- -DVORN_SANITIZE=thread

# Every fuzz harness for a bounded time (libFuzzer, so clang), natively.
run_fuzz() {
  local seconds=${VORN_FUZZ_SECONDS:-60} missing=() line rc
  command -v clang++ >/dev/null || missing+=(clang)
  # The fuzzer runtime comes in a package of its own.
  if ((${#missing[@]} == 0)) &&
    ! clang -fsanitize=fuzzer -x c -o /dev/null - 2>/dev/null <<<'
      int LLVMFuzzerTestOneInput(const char *d, unsigned long n) { return d && n; }'; then
    missing+=(libclang-rt-dev)
  fi
  if ((${#missing[@]})); then
    order+=(fuzz)
    outcome[fuzz]="not run: install the Debian package(s) ${missing[*]}"
    echo "== fuzz: ${outcome[fuzz]} ==" >&2
    if $ci; then failed=true; fi
    return
  fi
  echo "== fuzz: $seconds s per harness =="
  mkdir -p build-fuzz
  bash fuzz/run.sh "$seconds" | tee build-fuzz/run.log
  rc=${PIPESTATUS[0]}
  while IFS= read -r line; do
    [[ $line =~ ^(fuzz_[a-z_]+):\ (.*)$ ]] || continue
    order+=("fuzz ${BASH_REMATCH[1]}")
    outcome["fuzz ${BASH_REMATCH[1]}"]=${BASH_REMATCH[2]}
  done <build-fuzz/run.log
  if ((rc != 0)); then
    failed=true
    [[ -n ${outcome[fuzz fuzz_dump]:-} ]] || { order+=(fuzz) && outcome[fuzz]="failed (status $rc)"; }
  fi
}
run_fuzz

# The message formatter's fast path against vswprintf on random formats
# (libFuzzer, clang): a short run.
order+=("message fuzz")
echo "== message fuzz =="
if ! command -v clang++ >/dev/null; then
  outcome["message fuzz"]="not run: install the Debian packages clang libclang-rt-dev"
  if $ci; then failed=true; fi
elif result=$(bash tests/fuzz-message.sh 30); then
  outcome["message fuzz"]=${result#message fuzz: }
else
  outcome["message fuzz"]="failed: see build-fuzz/fuzz.log"
  failed=true
fi

echo "== Summary =="
for name in "${order[@]}"; do printf '%-26s %s\n' "$name:" "${outcome[$name]}"; done
# Test cases of every target together, as one closing line.
echo "total: $total_passed passed, $total_failed failed"
if $failed; then exit 1; fi
