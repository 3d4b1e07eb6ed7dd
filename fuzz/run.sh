#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (in build-fuzz) and runs each for
# a bounded time, starting from its seed corpus in fuzz/corpus/<harness>.
# New inputs the fuzzer keeps go to build-fuzz/fuzz/corpus/<harness>, so a
# later run goes on from there; an input that breaks a check is written to
# build-fuzz/fuzz/findings/. Ends with one line per harness.
#
#   fuzz/run.sh [SECONDS-PER-HARNESS] [HARNESS...]     (60, all four)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(fuzz_dump fuzz_set_target fuzz_wide fuzz_pushlog)
dir=build-fuzz
jobs=$(nproc)
((jobs > 4)) && jobs=4

if ! cmake --preset fuzz >/dev/null ||
  ! cmake --build --preset fuzz -j "$jobs" --target "${harnesses[@]}"; then
  echo "fuzz: build failed"
  exit 1
fi

failed=false
summary=()
for h in "${harnesses[@]}"; do
  work=$dir/fuzz/corpus/$h findings=$dir/fuzz/findings log=$dir/fuzz/$h.log
  mkdir -p "$work" "$findings"
  echo "== $h: $seconds s =="
  "$dir/fuzz/$h" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/$h-" "$work" "fuzz/corpus/$h" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if ((rc == 0)); then
    summary+=("$h: ${runs:-?} runs, no finding")
  else
    failed=true
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$log" | head -n 8
    summary+=("$h: FINDING after ${runs:-?} runs (see $log)")
  fi
done
printf '%s\n' "${summary[@]}"
if $failed; then exit 1; fi
