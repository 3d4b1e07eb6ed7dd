#!/usr/bin/env bash
# vornlint against its corpus: every file under tests/vornlint marks each
# line that must get a report with /* expect: SEVERITY: MESSAGE */, or with
# expect(lp64) / expect(ilp32) for reports on 64-bit or 32-bit targets only;
# expect@LINE marks a report that follows the one before it but points at
# LINE (the note at a macro's definition).
# For each target the reports must be exactly the marks (same lines, same
# text; nothing missing, nothing extra) and the exit status 1 when an error is
# expected, else 0. Then the README's C examples must pass clean, or give
# the reports the README shows for them.
#
#   vornlint_test.sh VORNLINT SOURCE_DIR SCRATCH_DIR
set -u
vornlint=$(realpath "$1") src=$(realpath "$2") scratch=$3
mkdir -p "$scratch" && scratch=$(realpath "$scratch")
failed=0
cd "$src/tests/vornlint" || exit 1

# The marks of FILE that apply to a target of CLASS, as "file:line: message".
marks() {
  awk -v class="$2" -v file="$1" '{
    line = $0
    while ((start = index(line, "/* expect")) > 0) {
      line = substr(line, start + 3)
      stop = index(line, " */")
      if (stop == 0) break
      mark = substr(line, 1, stop - 1)
      line = substr(line, stop + 3)
      applies = mark ~ /^expect(@[0-9]+)?: / || index(mark, "expect(" class "):") == 1
      at = NR
      if (match(mark, /^expect@[0-9]+/)) at = substr(mark, 8, RLENGTH - 7)
      sub(/^expect(\([a-z0-9]+\))?(@[0-9]+)?: /, "", mark)
      if (applies) printf "%s:%d: %s\n", file, at, mark
    }
  }' "$1"
}

native_class=ilp32
[ "$(getconf LONG_BIT)" = 64 ] && native_class=lp64
for target in native i686-linux-gnu powerpc-linux-gnu; do
  class=ilp32 args=(--target "$target")
  [ "$target" = native ] && class=$native_class args=()
  for file in *.c *.cpp; do
    expected=$(marks "$file" "$class")
    actual=$("$vornlint" "${args[@]}" -I "$src/include" "$file" 2>&1)
    status=$?
    # Columns are not marked; the reports must still carry one.
    stripped=$(printf '%s\n' "$actual" | sed -E 's/^([^:]+:[0-9]+):[0-9]+: /\1: /')
    want_status=0
    grep -q ': error: ' <<<"$expected" && want_status=1
    if [ "$stripped" != "$expected" ] || [ "$status" != "$want_status" ]; then
      echo "FAIL $file on $target (exit $status, wanted $want_status)"
      diff <(printf '%s\n' "$expected") <(printf '%s\n' "$stripped") | sed 's/^/  /'
      failed=1
    else
      echo "ok   $file on $target: $(grep -c . <<<"$expected") reports"
    fi
  done
done

# Flags and target from a compilation database: a cross compiler's name
# gives the target, so %lx with a UINT64 is reported.
mkdir -p "$scratch/db"
cat >"$scratch/db/compile_commands.json" <<EOF2
[{"directory": "$src/tests/vornlint",
  "command": "/usr/bin/i686-linux-gnu-gcc -I$src/include -O2 -o uefi_port.o -c uefi_port.c",
  "file": "uefi_port.c"}]
EOF2
actual=$("$vornlint" -p "$scratch/db" uefi_port.c 2>&1 | sed -E 's/^([^:]+:[0-9]+):[0-9]+: /\1: /')
expected=$(marks uefi_port.c ilp32 | sed "s|^|$src/tests/vornlint/|")
if [ "$actual" != "$expected" ]; then
  echo "FAIL uefi_port.c with -p (compile_commands.json of an i686 cross build)"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/  /'
  failed=1
else
  echo "ok   uefi_port.c with -p: $(grep -c . <<<"$expected") reports for i686"
fi

# A relative name with -p, from a directory that is neither the file's nor
# the build's, as CMake writes the database: the build directory, absolute
# paths.
mkdir -p "$scratch/build"
cat >"$scratch/build/compile_commands.json" <<EOF2
[{"directory": "$scratch/build",
  "command": "/usr/bin/i686-linux-gnu-gcc -I$src/include -o uefi_port.o -c $src/tests/vornlint/uefi_port.c",
  "file": "$src/tests/vornlint/uefi_port.c"}]
EOF2
actual=$(cd "$src/tests" && "$vornlint" -p "$scratch/build" vornlint/uefi_port.c 2>&1 |
  sed -E 's/^([^:]+:[0-9]+):[0-9]+: /\1: /')
if [ "$actual" != "$expected" ]; then
  echo "FAIL vornlint/uefi_port.c with -p, relative to another directory"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/  /'
  failed=1
else
  echo "ok   vornlint/uefi_port.c with -p, relative to another directory"
fi

# A GCC build's database: flags the parser does not know are left out, each
# with a note on standard error, and the file is checked as without them.
mkdir -p "$scratch/gcc"
cat >"$scratch/gcc/compile_commands.json" <<EOF2
[{"directory": "$src/tests/vornlint",
  "command": "/usr/bin/i686-linux-gnu-gcc -I$src/include -O2 -fanalyzer -mindirect-branch=thunk -o uefi_port.o -c uefi_port.c",
  "file": "uefi_port.c"}]
EOF2
actual=$("$vornlint" -p "$scratch/gcc" uefi_port.c 2>"$scratch/gcc/notes" | sed -E 's/^([^:]+:[0-9]+):[0-9]+: /\1: /')
notes=$(grep -c -E "note: left out '(-fanalyzer|-mindirect-branch=thunk)'" "$scratch/gcc/notes")
if [ "$actual" != "$expected" ] || [ "$notes" != 2 ]; then
  echo "FAIL uefi_port.c with -p and GCC-only flags ($notes notes):"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/  /'
  sed 's/^/  /' "$scratch/gcc/notes"
  failed=1
else
  echo "ok   uefi_port.c with -p and GCC-only flags: left out with a note each, the same reports"
fi

# The C examples of the README and the guides, each on its own. One that
# starts with a comment naming its file (/* fw.c */) and is followed by
# "`vornlint ARGS fw.c` reports" and a block must give exactly that block, run
# as shown (on a 64-bit build machine without --target, only the first
# report); every other one must pass clean.
ln -sfn "$src/include" "$scratch/include"
examples=0
for doc in "$src/README.md" "$src"/docs/*.md; do
  base=$(basename "$doc" .md)
  rm -f "$scratch/$base"_*.c
  # Quotes of examples/ are left out here: the examples are checked below.
  awk -v dir="$scratch" -v base="$base" '/^```c$/ && !quote { n++; out = dir "/" base "_" n ".c"; printf "" > out; next }
    /^```/ { out = ""; quote = 0; next } /^<!-- quote: / { quote = 1 } out { print > out }' "$doc"
  for example in "$scratch/$base"_*.c; do
    [ -e "$example" ] || continue
    examples=$((examples + 1))
    name=$(sed -nE '1s|^/\* ([a-z_]+\.c) \*/$|\1|p' "$example")
    command=
    [ -n "$name" ] && command=$(sed -nE "s|^\`vornlint (.*) $name\` reports\$|\\1|p" "$doc")
    if [ -n "$command" ]; then
      cp "$example" "$scratch/$name"
      expected=$(awk -v name="$name" 'index($0, "`vornlint ") == 1 && index($0, " " name "` reports") { seen = 1; next }
        seen && /^```/ { if (inside) exit; inside = 1; next } inside { print }' "$doc")
      # shellcheck disable=SC2086
      actual=$(cd "$scratch" && "$vornlint" $command "$name" 2>&1)
      native=$(cd "$scratch" && "$vornlint" -I include "$name" 2>&1)
      wanted_native=$expected
      [ "$native_class" = lp64 ] && wanted_native=$(head -n 1 <<<"$expected")
      if [ -z "$expected" ] || [ "$actual" != "$expected" ] || [ "$native" != "$wanted_native" ]; then
        echo "FAIL $base example $name: vornlint $command $name does not report what $base.md shows"
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/  /'
        diff <(printf '%s\n' "$wanted_native") <(printf '%s\n' "$native") | sed 's/^/  native: /'
        failed=1
      else
        echo "ok   $base example $name: the reports $base.md shows"
      fi
      continue
    fi
    actual=$("$vornlint" -I "$src/include" -I "$src/host" "$example" 2>&1)
    status=$?
    if [ -n "$actual" ] || [ "$status" != 0 ]; then
      echo "FAIL $base example $(basename "$example") (exit $status):"
      printf '  %s\n' "$actual"
      failed=1
    else
      echo "ok   $base example $(basename "$example")"
    fi
  done
done
[ "$examples" -gt 0 ] || { echo "FAIL no C example in README.md or docs/"; failed=1; }
# The example drivers the guides quote pass clean.
for example in "$src/examples/usb_driver.c"; do
  actual=$("$vornlint" -I "$src/include" -I "$src/host" "$example" 2>&1)
  status=$?
  if [ -n "$actual" ] || [ "$status" != 0 ]; then
    echo "FAIL $example (exit $status):"
    printf '  %s\n' "$actual"
    failed=1
  else
    echo "ok   $(basename "$example")"
  fi
done
# Bad usage and files that do not parse: status 2 and one clear line.
printf 'int broken(void) { return }\n' >"$scratch/broken.c"
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  output=$("$vornlint" $args 2>&1 >/dev/null)
  status=$?
  if [ "$status" != 2 ] || ! grep -qF -- "$message" <<<"$output"; then
    echo "FAIL vornlint $args: exit $status, wanted 2 with \"$message\":"
    printf '  %s\n' "$output"
    failed=1
  else
    echo "ok   vornlint $args: exit 2"
  fi
done <<EOF2
|no source file given
--frobnicate good_usb.c|unknown option
--target|--target needs a triple
$scratch/broken.c|does not parse
$scratch/missing.c|cannot be parsed
-p $scratch good_usb.c|no readable compile_commands.json
EOF2
exit $failed
