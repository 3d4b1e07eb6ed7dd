#!/usr/bin/env bash
# Builds and runs every test on each target, each a CMake preset: natively,
# on 32-bit x86 (i686, native through its cross sysroot) and on 32-bit
# big-endian PowerPC (under qemu-ppc), each also in Release; natively with
# clang, with Debian's hardening flags from dpkg-buildflags, and configured
# with GoogleTest hidden; then natively the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer and the many-writer tests
# under ThreadSanitizer, every fuzz harness for a minute (VORN_FUZZ_SECONDS
# to change that), and a short differential fuzzing run of the message
# formatter.
#
# A target whose packages are missing is skipped, naming them, and the run
# ends by saying so; tests/install-deps.sh installs them. With --ci, or when
# CI=true, a missing target is an error and warnings in the project's own
# code are errors.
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
werror=$($ci && echo ON || echo OFF)

jobs=$(nproc)
((jobs > 4)) && jobs=4
logs=build-logs
mkdir -p "$logs"

declare -A outcome
total_passed=0 total_failed=0
order=()
failed=false

skipped=()
# skip NAME PACKAGES...: records a target that cannot run here.
skip() {
  local name=$1
  shift
  order+=("$name")
  outcome[$name]="not run: install the Debian package(s) $*"
  skipped+=("$name")
  echo "== $name: ${outcome[$name]} ==" >&2
  if $ci; then failed=true; fi
}

# run_target NAME PRESET TARGETS-OR-EMPTY CTEST-ARGS... [-- CMAKE-ARGS...]
run_target() {
  local name=$1 preset=$2 build_target=$3
  shift 3
  local ctest_args=() cmake_args=() log=$logs/$preset
  while (($#)) && [[ $1 != -- ]]; do ctest_args+=("$1") && shift; done
  (($#)) && shift && cmake_args=("$@")
  order+=("$name")
  echo "== $name (preset $preset${tree:+, in $tree}) =="
  # tree=DIR before the call builds the preset there instead of its own directory.
  local where=(--build --preset "$preset") ctest_where=(--preset "$preset")
  [[ -n ${tree:-} ]] && where=(--build "$tree") ctest_where=(--test-dir "$tree")
  if ! cmake --preset "$preset" ${tree:+-B "$tree"} -DVORN_WERROR=$werror -DVORN_BUILD_TESTS=ON "${cmake_args[@]}" \
    >"$log.configure.log" 2>&1; then
    cat "$log.configure.log" >&2
    outcome[$name]="configure failed"
    failed=true
    return
  fi
  if ! cmake "${where[@]}" -j "$jobs" ${build_target:+--target $build_target}; then
    outcome[$name]="build failed"
    failed=true
    return
  fi
  ctest "${ctest_where[@]}" -j "$jobs" "${ctest_args[@]}" | tee "$log.ctest.log"
  local rc=${PIPESTATUS[0]}
  outcome[$name]=$(grep -E 'tests passed|No tests were found' "$log.ctest.log" | tail -n 1)
  [[ -n ${outcome[$name]} ]] || outcome[$name]="ctest failed (status $rc)"
  if [[ ${outcome[$name]} =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  ((rc == 0)) || failed=true
}

# run_cross NAME PRESET PACKAGE-GROUP: a target of another compiler, when
# its tools are here.
run_cross() {
  local name=$1 preset=$2 missing
  missing=$(bash tests/install-deps.sh --missing "$3" | tr '\n' ' ')
  if [[ -n $missing ]]; then
    skip "$name" ${missing% }
    return
  fi
  run_target "$name" "$preset" ""
}

native=$(uname -m)
run_target "$native" native ""
run_cross i686 i686 i686
run_cross powerpc ppc powerpc
# The Release build runs from a build tree whose path is 160 bytes long, as a
# package build's (/build/<package>-<version>/obj-<triplet>) can come close
# to: tests that make long names must leave room for the directory they run
# in.
long_tree=$PWD/build-release/long-path-
long_tree+=$(printf '%*s' $((160 - ${#long_tree})) '' | tr ' ' x)
tree=$long_tree run_target "$native Release" release ""
run_cross "i686 Release" release-i686 i686
run_cross "powerpc Release" release-ppc powerpc

# The whole native suite built by clang.
run_cross "$native clang" clang clang

# As a Debian package build does it: no build type of CMake's, and Debian's
# hardening flags in CFLAGS, CXXFLAGS, CPPFLAGS and LDFLAGS, read afresh.
if [[ -z $(bash tests/install-deps.sh --missing tests) ]]; then
  flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
  eval "$flags"
  run_target "$native hardened" hardened "" -- --fresh
  # shellcheck disable=SC2046
  unset $(sed -n 's/^export \([A-Z]*\)=.*/\1/p' <<<"$flags")
else
  skip "$native hardened" $(bash tests/install-deps.sh --missing tests)
fi

# A machine with only a compiler, CMake and make: GoogleTest and the
# benchmark libraries hidden. Configure says in one line that the tests are
# not built, and the README's first command works.
order+=("$native minimal")
echo "== $native minimal (preset minimal) =="
minimal_log=$logs/minimal.configure.log
rm -f build-minimal/vornlog.log
if ! cmake --preset minimal -DVORN_WERROR=$werror >"$minimal_log" 2>&1; then
  cat "$minimal_log" >&2
  outcome["$native minimal"]="configure failed"
  failed=true
elif ! grep -q '^-- Tests not built: GoogleTest not found; install the Debian package googletest' \
  "$minimal_log"; then
  outcome["$native minimal"]="configure did not say that the tests are not built"
  failed=true
elif ! cmake --build --preset minimal -j "$jobs" ||
  ! ./build-minimal/tools/vornlog -o build-minimal/vornlog.log "hello from vornlog" ||
  ! grep -q 'vornlog: hello from vornlog$' build-minimal/vornlog.log; then
  outcome["$native minimal"]="build or vornlog failed"
  failed=true
else
  outcome["$native minimal"]="built, vornlog wrote its line, tests not built"
fi

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer; any
# report fails its test. The build itself leaves out the allocator-
# interposing tests and the exported-symbol check (see tests/CMakeLists.txt).
export ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
run_target "$native ASan+UBSan" asan ""

# Every test with several writing threads or processes under ThreadSanitizer.
tsan_tests='^(Threads|ConsoleThreads|FileConcurrency|FileFaultsConcurrent|FileLock|HostProcess|Clock|ForkGate|HostPlant|TimeCache)\.'
tsan_tests+='|^Syslog\.(Concurrent|HostsOwnSettings|ForkReturns)|^Host\.RegistrationIsThreadSafe$'
tsan_tests+='|^Planted\.(OwnFifo|NameStays)|^FullDisk\.LineAppendedBehindATornPieceStaysWhole$'
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
run_target "$native ThreadSanitizer" tsan \
  "core_tests target_tests file_tests fault_tests host_tests host_process_tests plant_tests" \
  -R "$tsan_tests"

# Every fuzz harness for a bounded time (libFuzzer, so clang), natively.
run_fuzz() {
  local seconds=${VORN_FUZZ_SECONDS:-60} missing=() line rc
  # clang, and the fuzzer runtime in a package of its own.
  mapfile -t missing < <(bash tests/install-deps.sh --missing clang)
  if ((${#missing[@]})); then
    skip fuzz "${missing[@]}"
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
missing=$(bash tests/install-deps.sh --missing clang | tr '\n' ' ')
if [[ -n $missing ]]; then
  skip "message fuzz" ${missing% }
else
  order+=("message fuzz")
  echo "== message fuzz =="
  if result=$(bash tests/fuzz-message.sh 30); then
    outcome["message fuzz"]=${result#message fuzz: }
  else
    outcome["message fuzz"]="failed: see build-fuzz/fuzz.log"
    failed=true
  fi
fi

echo "== Summary =="
for name in "${order[@]}"; do printf '%-26s %s\n' "$name:" "${outcome[$name]}"; done
# Test cases of every target together, as one closing line.
echo "total: $total_passed passed, $total_failed failed"
if ((${#skipped[@]})); then
  printf -v names '%s, ' "${skipped[@]}"
  echo "NOT EVERY TARGET RAN: skipped ${names%, }."
  echo "Install what they need with: bash tests/install-deps.sh"
fi
if $failed; then exit 1; fi
