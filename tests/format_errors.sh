#!/usr/bin/env bash
# Compiles each ill-formed call of format_errors.txt on its own with the
# build's C++ compiler; each must fail with its message. A well-formed call
# in the same frame must compile, so that the failures are the calls' own.
#
#   format_errors.sh CXX INCLUDE_DIR CASES SCRATCH_DIR
set -u
cxx=$1 include=$2 cases=$3 scratch=$4
mkdir -p "$scratch"
frame() {
  cat <<EOF2
#include <stdint.h>
#include "VornDebug.hpp"
void call(const DebugProtocol *p, const char *s, const wchar_t *w, int i, unsigned u, long l,
          uint64_t u64, double d, const EFI_GUID *g, EFI_STATUS st) {
  vorn::Debug log{p};
  (void)s, (void)w, (void)i, (void)u, (void)l, (void)u64, (void)d, (void)g, (void)st;
  $1;
}
EOF2
}
compile() { "$cxx" -std=c++20 -Wall -Wextra -pedantic -fsyntax-only -I "$include" "$@" 2>&1; }
# The compilers spell string arguments ((const char*)"x") or &"x"[0], and
# pointer types with or without a space before the *; clang quotes a static
# assertion's message, escaping its quotes.
normal() { sed -E 's/\(\(const char\*\)("([^"\\]|\\.)*")\)/\1/g; s/&("([^"\\]|\\.)*")\[0\]/\1/g; s/ \*/*/g; s/\\"/"/g'; }

class=ilp32
echo 'int x[sizeof(long) == 8 ? 1 : -1];' | "$cxx" -x c++ -fsyntax-only - 2>/dev/null && class=lp64

# clang's notes show a call's arguments, not its template arguments.
untemplate=cat
"$cxx" --version | grep -q clang && untemplate="sed -E s/^([a-z_]+)<[^(]*>\(/\1(/"

failed=0 n=0
frame 'log.write(0x800, "t", L"%s %ls %lld %p", s, w, (long long)i, (const void *)g);
  log.write(0x800, "t", L"no arguments")' >"$scratch/good.cpp"
if ! out=$(compile "$scratch/good.cpp" -Werror); then
  echo "FAIL the frame with a well-formed call does not compile:"
  printf '%s\n' "$out"
  exit 1
fi
# Older C++ gets one line from the header, an #error that names C++20.
printf '#include "VornDebug.hpp"\n' >"$scratch/cxx17.cpp"
out=$("$cxx" -std=c++17 -fsyntax-only -I "$include" "$scratch/cxx17.cpp" 2>&1)
errors=$(grep ': error: ' <<<"$out")
if [ "$(grep -c . <<<"$errors")" != 1 ] || ! grep -q 'VornDebug.hpp needs C++20' <<<"$errors"; then
  echo "FAIL VornDebug.hpp as C++17 must stop with one #error naming C++20:"
  printf '%s\n' "$out" | head -5 | sed 's/^/  /'
  failed=1
else
  echo "ok   VornDebug.hpp as C++17: one #error naming C++20"
fi
while IFS= read -r line; do
  case $line in '#'* | '') continue ;; esac
  targets=$(sed -E 's/^ *([a-z0-9]+) *\|.*/\1/' <<<"$line")
  statement=$(sed -E 's/^[^|]*\| *(.*[^ ]) *\| .*$/\1/' <<<"$line")
  message=$(sed -E 's/^[^|]*\|.*\| (.*)$/\1/' <<<"$line")
  n=$((n + 1))
  file=$scratch/case$n.cpp
  frame "$statement" >"$file"
  out=$(compile "$file")
  status=$?
  if [ "$targets" != all ] && [ "$targets" != "$class" ]; then
    # On the other targets the call is well-formed.
    if [ $status != 0 ]; then
      echo "FAIL case $n compiles on $targets only, but not here ($class): $statement"
      printf '%s\n' "$out" | grep -m3 'format_error' | sed 's/^/  /'
      failed=1
    else
      echo "ok   case $n compiles here ($class): $statement"
    fi
    continue
  fi
  if [ $status = 0 ]; then
    echo "FAIL case $n compiles: $statement"
    failed=1
  elif ! normal <<<"$out" | grep -qF -- "$(normal <<<"$message" | $untemplate)"; then
    echo "FAIL case $n: $statement"
    echo "  wanted: $message"
    normal <<<"$out" | grep -m3 'format_error' | sed 's/^/  got:    /'
    failed=1
  else
    # The first error names the mistake in words (clang's first error is
    # always the consteval call, so its first note there).
    first=$(grep -m1 ': error: ' <<<"$out")
    [[ $first == *"call to consteval function"* ]] && first=$(grep -m1 ': note: ' <<<"$out")
    first=${first#*: error: } first=${first#*: note: }
    if [[ $first == *"call to non"*"constexpr"* ]] || ! grep -q -i -E 'argument|conversion|format' <<<"$first"; then
      echo "FAIL case $n: the first error names no mistake: $first"
      failed=1
    else
      echo "ok   case $n: $statement"
    fi
  fi
done <"$cases"
exit $failed
