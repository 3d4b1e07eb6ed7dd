#!/usr/bin/env bash
# The whole benchmark suite: builds in build-bench/, counts instructions per
# call with callgrind (workloads 1 and 2) and system calls per line with
# strace (workloads 2 and 3), then times every workload next to its floor and
# its peers with Google Benchmark and prints the table of ratios.
#
#   bash bench/run.sh [--quick] [Google Benchmark options...]
#
# --quick runs everything briefly (CI uses it to check that the suite works;
# its numbers mean little). Needs the Debian packages libbenchmark-dev,
# libspdlog-dev, valgrind and strace. All files go to a scratch directory
# under ${TMPDIR:-/tmp}, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
bench_args=()
for arg in "$@"; do
  case $arg in
  --quick) quick=true ;;
  *) bench_args+=("$arg") ;;
  esac
done

jobs=$(nproc)
((jobs > 4)) && jobs=4
dir=build-bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" --target vorn_bench vorn_instr >/dev/null
instr=$dir/bench/vorn_instr
measures=$dir/measures.txt
: >"$measures"

if $quick; then
  calls=2000 lines=1000
  bench_args=(--benchmark_min_time=0.01 "${bench_args[@]}")
else
  calls=20000 lines=5000
  bench_args=(--benchmark_min_time=0.2 --benchmark_repetitions=5
    --benchmark_enable_random_interleaving=true "${bench_args[@]}")
fi

echo "== Machine"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), nproc: $(nproc)"
echo "kernel: $(uname -r), files on: $(df -T "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $2 }')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# Instructions per call: only measured_loop and what it calls are counted,
# after a warm-up outside it.
echo "== Instructions per call (callgrind, $calls calls each)"
if command -v valgrind >/dev/null; then
  for c in none filtered_floor filtered_module filtered_spdlog filtered_literal \
    filtered_tags_module filtered_crowded_module filtered_missed_module filtered_dump_module \
    filtered_dump_tags_module recorded_module recorder_below_module \
    compose_plain_floor compose_plain_module compose_plain_spdlog compose_plain_literal \
    compose_conv_floor compose_conv_module compose_conv_spdlog compose_conv_literal \
    filtered_frontend compose_plain_frontend compose_conv_frontend; do
    out=$dir/callgrind.$c
    valgrind --tool=callgrind --toggle-collect=measured_loop --callgrind-out-file="$out" \
      "$instr" "$c" "$calls" >/dev/null 2>"$out.log"
    ir=$(awk -v n="$calls" '/^totals:/ { printf "%.1f", $2 / n }' "$out")
    echo "ir.$c $ir" >>"$measures"
    printf '  %-22s %8s\n' "$c" "$ir"
  done
else
  echo "  not measured: install valgrind"
fi

# System calls per line: a run of N lines against a run of none, both after
# the same warm-up.
echo "== System calls per line (strace -f -c, $lines lines)"
if command -v strace >/dev/null; then
  for c in compose_conv_module compose_conv_literal recorded_module file_floor file_module \
    file_spdlog_basic file_literal; do
    strace -f -c -o "$dir/strace.$c.0" "$instr" "$c" 0 >/dev/null
    result=$(strace -f -c -o "$dir/strace.$c.n" "$instr" "$c" "$lines")
    echo "alloc.$c $(echo "$result" | awk -v n="$lines" '{ print $5 / n }')" >>"$measures"
    total() { awk '$NF == "total" { print $4 }' "$1"; }
    per=$(awk -v a="$(total "$dir/strace.$c.0")" -v b="$(total "$dir/strace.$c.n")" -v n="$lines" \
      'BEGIN { d = (b - a) / n; printf "%.2f", d < 0 ? 0 : d }')
    echo "sys.$c $per" >>"$measures"
    # The calls made once per line, by name.
    names=$(awk -v n="$lines" '$4 ~ /^[0-9]+$/ && $NF != "total" && $4 >= n { printf "%s ", $NF }' \
      "$dir/strace.$c.n")
    printf '  %-22s %6s   %s\n' "$c" "$per" "$names"
  done
else
  echo "  not measured: install strace"
fi

echo "== Timings (Google Benchmark)"
"$dir/bench/vorn_bench" --measures="$measures" --benchmark_color=false "${bench_args[@]}"
