#!/usr/bin/env bash
# vornlog's stream against a host that calls WriteToLog per line: the time
# of `seq N | vornlog -o LOG` and of `seq N | stream_host LOG`, each run
# REPEAT times in turn on a fresh log, and the ratio of the medians.
#
#   bash bench/vornlog_stream.sh [BUILD-DIR] [N] [REPEAT]   (default build, 1000000, 5)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
n=${2:-1000000}
repeat=${3:-5}
vornlog=$build/tools/vornlog host=$build/bench/stream_host
module=$("$vornlog" --version | sed -n "s/^module: //p")
[ -x "$vornlog" ] && [ -x "$host" ] || {
  echo "build vornlog and stream_host first (cmake --build --preset native)" >&2
  exit 2
}
dir=$(mktemp -d "${TMPDIR:-/tmp}/vornlog-stream.XXXXXX")
trap 'rm -rf "$dir"' EXIT
seq "$n" >"$dir/input"
unset vornDebugLevel vornDebugTags vornDebugTargets vornDebugFile vornDebugRecorder
# seconds COMMAND...: the wall time of one run on a fresh log, in seconds.
seconds() {
  rm -f "$dir/log" "$dir/log.1"
  local start end
  start=$(date +%s.%N)
  "$@" <"$dir/input" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: >"$dir/v" && : >"$dir/h"
for _ in $(seq "$repeat"); do
  seconds "$vornlog" -o "$dir/log" >>"$dir/v"
  seconds "$host" "$dir/log" "$module" >>"$dir/h"
done
v=$(median <"$dir/v") h=$(median <"$dir/h")
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files on: $(df -T "$dir" | awk 'NR == 2 { print $2 }'), $n lines, median of $repeat runs"
printf 'vornlog -o LOG      %6.2f s\n' "$v"
printf 'host, WriteToLog    %6.2f s\n' "$h"
printf 'ratio               %6.2f\n' "$(echo "$v / $h" | bc -l)"
