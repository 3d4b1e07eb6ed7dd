#!/usr/bin/env bash
# The examples the guides quote, run as the tour runs them: the host loads the
# module and both drivers, and each line they write reaches the log file and
# standard output; with the recorder on, the error line of the C driver
# brings the kept verbose line first, and after --abort the ring stays for
# vornlog --recorder.
#
#   examples_test.sh MYHOST VORNLOG SCRATCH_DIR [EMULATOR...]
set -uo pipefail
myhost=$1 vornlog=$2 scratch=$3
shift 3
run=("$@")
failed=0
rm -rf "$scratch" && mkdir -p "$scratch"
# The recorder's ring goes to a directory of the test's own, at a short path
# whatever the build tree's is.
XDG_RUNTIME_DIR=$(mktemp -d) || exit 1
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
unset vornDebugLevel vornDebugTags vornDebugTargets vornDebugFile vornDebugRecorder vornDebugRecorderTrigger
check() { # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what" && failed=1; fi
}
prefix='\[[0-9:/ ]+\] \[[0-9a-f]+\] '
lines=(
  "host: started as process [0-9]+"
  "usb: port 3 reset by hub0"
  "usb: port 3: no device answered"
  "net: link up on eth0 at 1000 Mbit/s"
  "net: Logging buffer of size 6"
  "net: 0000: 02 00 5e 10 00 01 \\.\\.\\^\\.\\.\\."
  "host: Logging buffer of size f"
  "host: 0000: 48 65 6c 6c 6f 2c 20 77 Hello, w"
  "host: 0008: 6f 72 6c 64 21 00 01 orld!\\.\\."
)
expected=$(printf "^$prefix%s\$\n" "${lines[@]}")

# matches FILE: each line of FILE matches the expected line at its place.
matches() {
  local -a got want
  mapfile -t got <"$1"
  mapfile -t want <<<"$expected"
  ((${#got[@]} == ${#want[@]})) || { printf '  %s\n' "${got[@]}" && return 1; }
  for i in "${!want[@]}"; do
    [[ ${got[i]} =~ ${want[i]} ]] || { echo "  line $((i + 1)): ${got[i]}" && return 1; }
  done
}
"${run[@]}" "$myhost" "$scratch/plain.log" >"$scratch/plain.out" 2>"$scratch/plain.err"
check "myhost exits 0 ($(cat "$scratch/plain.err"))" test $? = 0
check "the log file holds the host's and both drivers' lines, the verbose one left out" matches "$scratch/plain.log"
check "standard output holds the same lines" matches "$scratch/plain.out"

# The recorder with a trigger: the error line brings the kept one first.
vornDebugRecorder=64 vornDebugRecorderTrigger=900 "${run[@]}" "$myhost" "$scratch/rec.log" >/dev/null 2>&1
kept=$(grep -n -E "^${prefix}(recorder|usb): " "$scratch/rec.log" | sed -E "s/^([0-9]+):$prefix/\\1 /")
want="2 usb: port 3 reset by hub0
3 recorder: 1 earlier lines below the threshold
4 usb: port 3 status 0x0503
5 recorder: end
6 usb: port 3: no device answered"
check "the trigger writes the kept line before the error line" test "$kept" = "$want"
[[ $kept == "$want" ]] || printf '  %s\n' "$kept"

# After a crash the ring stays, and vornlog --recorder shows the kept line.
vornDebugRecorder=64 "${run[@]}" "$myhost" --abort "$scratch/abort.log" >/dev/null 2>&1 &
pid=$!
wait $pid
status=$?
check "myhost --abort ends by SIGABRT (status $status)" test $status = 134
ring=$("${run[@]}" "$vornlog" --recorder "$pid" 2>&1)
check "vornlog --recorder $pid shows the kept line" grep -q -E "^${prefix}usb: port 3 status 0x0503$" <<<"$ring"
[[ $ring =~ port\ 3\ status ]] || printf '  %s\n' "$ring"
exit $failed
