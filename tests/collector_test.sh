#!/usr/bin/env bash
# The road to a central collector, end to end: in a network and mount
# namespace of its own, a sending rsyslogd with the forwarding recipe of docs/operators.md
# (RELP, its target pointed at this namespace's loopback) takes vornlog's lines at
# a /dev/log of its own and forwards them to a collecting rsyslogd.
# The collector is stopped for a few seconds in the middle of the run and
# started again; every line must reach it under UEFI, none lost, at most a
# few twice (RELP delivers at least once).
# Root only: exits 77 (skipped) otherwise, or without rsyslogd, its RELP
# modules or unshare.
#
#   collector_test.sh VORNLOG README SCRATCH_DIR
set -uo pipefail
vornlog=$1 readme=$2 scratch=$3
lines=3000 port=10514
# Bounds for a failing run; a passing one goes on as soon as it can.
start_limit=30 deliver_limit=150

skip() { echo "skipped: $*" && exit 77; }
fail() { echo "collector test: $*" >&2 && exit 1; }

if [[ ${1:-} != --inside ]]; then
  (($(id -u) == 0)) || skip "needs root for its namespaces"
  for tool in rsyslogd unshare ip; do
    command -v $tool >/dev/null || skip "needs $tool"
  done
  [[ -n $(find /usr/lib -path '*/rsyslog/omrelp.so' -print -quit) ]] || skip "needs rsyslog-relp"
  rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
  exec unshare --net --mount --fork bash "$0" --inside "$(realpath "$vornlog")" \
    "$(realpath "$readme")" "$(realpath "$scratch")"
fi
shift
vornlog=$1 readme=$2 scratch=$3

# The namespace's own loopback, and a /dev of its own where the sender makes
# the log socket (null and urandom taken over from the old one).
mount --make-rprivate / && ip link set lo up || fail "setting up the namespace"
mkdir -p "$scratch/old-dev" && mount --bind /dev "$scratch/old-dev" &&
  mount -t tmpfs -o size=64k,mode=755 tmpfs /dev || fail "a private /dev"
for node in null urandom; do
  touch "/dev/$node" && mount --bind "$scratch/old-dev/$node" "/dev/$node" || fail "binding /dev/$node"
done
ln -s /proc/self/fd /dev/fd || fail "/dev/fd"

# The forwarding block of docs/operators.md, as it stands there, sent to this loopback.
recipe=$(sed -n '/^module(load="omrelp")$/,/^}$/p' "$readme")
[[ -n $recipe ]] || fail "docs/operators.md has no omrelp block"
recipe=${recipe//target=\"logs.example.net\"/target=\"127.0.0.1\"}
recipe=${recipe//port=\"2514\"/port=\"$port\"}
[[ $recipe == *'target="127.0.0.1" port="'$port'"'* ]] || fail "no target and port in: $recipe"
# The collector's queue and RELP module, as docs/operators.md gives them.
collector_recipe=$(sed -n '/^main_queue(/,/^module(load="imrelp")$/p' "$readme")
[[ $collector_recipe == *imrelp* ]] || fail "docs/operators.md has no collector block"

mkdir -p "$scratch/sender" "$scratch/collector"
cat >"$scratch/sender.conf" <<CONF
global(workDirectory="$scratch/sender")
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
$recipe
CONF
cat >"$scratch/collector.conf" <<CONF
global(workDirectory="$scratch/collector")
$collector_recipe
input(type="imrelp" port="$port" address="127.0.0.1")
template(name="fields" type="string" string="%programname%|%msg%\\n")
*.* action(type="omfile" file="$scratch/collected.log" template="fields")
CONF

# start NAME: rsyslogd with NAME.conf, in the foreground of a background job.
declare -A daemon
start() {
  rsyslogd -n -f "$scratch/$1.conf" -i "$scratch/$1.pid" >>"$scratch/$1.out" 2>&1 &
  daemon[$1]=$!
}
stop() {
  kill -TERM "${daemon[$1]}" 2>/dev/null
  wait "${daemon[$1]}" 2>/dev/null
}
# wait_for SECONDS CONDITION...: polls the condition every 0.1 s; false once
# the time is up.
wait_for() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    ((tries-- > 0)) || return 1
    sleep 0.1
  done
}
daemons_said() {
  echo "sender: $(cat "$scratch/sender.out" 2>/dev/null); collector: $(cat "$scratch/collector.out" 2>/dev/null)"
}
listening() { grep -q ":$(printf '%04X' $port) 00000000:0000 0A" /proc/net/tcp; }
log_socket() { [[ -S /dev/log ]]; }
# collected [COUNT]: the collector has written COUNT lines (default: all).
collected() { [[ $(grep -c '^UEFI|' "$scratch/collected.log" 2>/dev/null) -ge ${1:-$lines} ]]; }
trap 'stop sender; stop collector' EXIT

start collector
wait_for $start_limit listening || fail "the collector does not listen: $(daemons_said)"
start sender
wait_for $start_limit log_socket || fail "the sender made no /dev/log: $(daemons_said)"

# send FIRST LAST: lines numbered FIRST to LAST, through the Syslog target alone.
send() {
  seq -f 'line %05g' "$1" "$2" | "$vornlog" --syslog --no-file -t collector ||
    fail "vornlog failed for lines $1 to $2"
}
third=$((lines / 3))
send 1 $third
wait_for $deliver_limit collected $third || fail "the first $third lines did not arrive: $(daemons_said)"
stop collector
# While the collector is away the sender keeps the lines in its queue.
send $((third + 1)) $((2 * third))
sleep 3
start collector
wait_for $start_limit listening || fail "the collector does not listen again: $(daemons_said)"
send $((2 * third + 1)) $lines
if ! wait_for $deliver_limit collected; then
  missing=$(comm -23 <(seq -f '%05g' 1 $lines) <(sed -n 's/.* line \([0-9]*\)$/\1/p' "$scratch/collected.log" | sort -u) | head -5 | tr '\n' ' ')
  fail "not every line arrived within $deliver_limit s; missing: $missing; $(daemons_said)"
fi

# Each number exactly once, whole, under the program name UEFI.
report=$(grep -v -E "^UEFI\| ?\[[^]]+\] \[[0-9a-f]+\] collector: line [0-9]{5}$" "$scratch/collected.log" | head -3)
[[ -z $report ]] || fail "lines of another shape: $report"
numbers=$(sed -n 's/.* line \([0-9]*\)$/\1/p' "$scratch/collected.log" | sort)
[[ $(uniq <<<"$numbers" | wc -l) == "$lines" ]] || fail "$(uniq <<<"$numbers" | wc -l) distinct lines of $lines arrived"
# RELP delivers at least once: a line on its way when the collector stopped
# can come twice, never more than a few.
repeated=$(uniq -d <<<"$numbers" | tr '\n' ' ')
(($(wc -w <<<"$repeated") <= 3)) || fail "lines arrived twice: $repeated"
echo "$lines lines through the sender's queue to the collector across a restart${repeated:+; twice: $repeated}"
