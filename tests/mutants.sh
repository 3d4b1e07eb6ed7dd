#!/usr/bin/env bash
# Plants one-line faults in the sources, one at a time, and reports which of
# them the test suite catches: each fault is applied, the build tree rebuilt
# and the tests run; then the source is put back.
#
#   tests/mutants.sh BUILD_DIR FAULTS_FILE [CTEST_ARGS...]
#
# FAULTS_FILE holds blocks of three lines (blank lines and lines starting
# with '#' are skipped):
#   src/core/time_text.cpp: what the fault does
#   - text to replace, found exactly once in the file
#   + its replacement (may be empty)
# CTEST_ARGS default to "-j3 -E ^(package|vornlint_package)$"; every test
# gets a timeout of VORN_MUTANT_TIMEOUT seconds (120), so a fault that hangs
# counts as caught. The build runs with VORN_JOBS jobs (3).
set -uo pipefail
if (($# < 2)); then
  echo "usage: $0 BUILD_DIR FAULTS_FILE [CTEST_ARGS...]" >&2
  exit 2
fi
build=$(realpath "$1")
faults=$(realpath "$2")
shift 2
cd "$(dirname "$0")/.." || exit 2
ctest_args=("$@")
((${#ctest_args[@]})) || ctest_args=(-j3 -E '^(package|vornlint_package)$')
jobs=${VORN_JOBS:-3}
timeout=${VORN_MUTANT_TIMEOUT:-120}
logs=$(mktemp -d)

planted="" backup=""
restore() {
  if [[ -n $planted ]]; then
    cp "$backup" "$planted"
    planted=""
  fi
}
trap 'restore; exit 130' INT TERM
trap restore EXIT

build_tree() { cmake --build "$build" -j"$jobs" >"$logs/build.log" 2>&1; }

if ! build_tree; then
  echo "the unchanged sources do not build; see $logs/build.log" >&2
  exit 2
fi

total=0 caught=0 missed=() unusable=()
file="" what="" old="" n=0
while IFS= read -r line || [[ -n $line ]]; do
  [[ -z $line || $line == \#* ]] && continue
  case $line in
  "- "*) old=${line:2} && continue ;;
  "-") old="" && continue ;;
  "+ "* | "+") new=${line:2} ;;
  *)
    file=${line%%:*} what=${line#*: } old=""
    continue
    ;;
  esac
  n=$((n + 1))
  label="$n. $file: $what"
  if [[ ! -f $file || -z $old ]] ||
    (($(OLD=$old perl -0ne 'print scalar(() = /\Q$ENV{OLD}\E/g)' "$file") != 1)); then
    echo "$label: NOT APPLIED (the text is not found exactly once)"
    unusable+=("$label")
    continue
  fi
  backup=$logs/backup
  cp "$file" "$backup"
  planted=$file
  OLD=$old NEW=$new perl -0pi -e 's/\Q$ENV{OLD}\E/$ENV{NEW}/' "$file"
  if ! build_tree; then
    restore
    echo "$label: DOES NOT BUILD"
    unusable+=("$label")
    continue
  fi
  total=$((total + 1))
  if ctest --test-dir "$build" --timeout "$timeout" "${ctest_args[@]}" >"$logs/test.log" 2>&1; then
    echo "$label: MISSED"
    missed+=("$label")
  else
    failed=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' "$logs/test.log" | head -5 | paste -sd ' ')
    echo "$label: caught by $failed"
    caught=$((caught + 1))
  fi
  restore
done <"$faults"

restore
build_tree || echo "rebuilding the restored sources failed; see $logs/build.log" >&2
echo
echo "caught $caught of $total faults"
((${#missed[@]})) && printf 'missed: %s\n' "${missed[@]}"
((${#unusable[@]})) && printf 'not measured: %s\n' "${unusable[@]}"
rm -rf "$logs"
((${#missed[@]} == 0))
