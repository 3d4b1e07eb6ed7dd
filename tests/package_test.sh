#!/usr/bin/env bash
# Builds the Debian package from the sources in a build tree of its own (so
# that it never relinks what other tests are running), twice, in two clean
# trees, and checks that both packages are the same bytes. Then unpacks it
# into a scratch root and builds and runs a small driver against the unpacked
# files, once through find_package and once with the README's pkg-config
# line; then runs the unpacked vornlog.
#
# usage: package_test.sh SOURCE_DIR SCRATCH_DIR CC LIBDIR GLIBC_MIN [CMAKE-ARG...] [-- EMULATOR...]
set -euo pipefail
src=$1 scratch=$2 cc=$3 libdir=$4 glibc_min=$5
shift 5
cmake_args=()
while (($#)) && [[ $1 != -- ]]; do cmake_args+=("$1") && shift; done
(($#)) && shift
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "package test: $*" >&2
  exit 1
}
for need in dpkg-deb:dpkg pkg-config:pkg-config readelf:binutils; do
  command -v "${need%%:*}" >/dev/null || fail "needs ${need%%:*} (Debian package ${need#*:})"
done
toolchain=
for arg in "${cmake_args[@]}"; do
  [[ $arg == -DCMAKE_TOOLCHAIN_FILE=* ]] && toolchain=${arg#*=}
done

rm -rf "$scratch"
mkdir -p "$scratch"
# Both builds take one date: the commit's, as cpack itself would (or, outside
# a git checkout, the sources' own).
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    SOURCE_DATE_EPOCH=$(stat -c %Y "$src/CMakeLists.txt")
  export SOURCE_DATE_EPOCH
fi

# build_package TREE: configures and builds the module, host layer and vornlog
# in TREE and makes the package in TREE/pkg.
build_package() {
  local tree=$1
  { cmake -S "$src" -B "$tree" -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF "${cmake_args[@]}" &&
    cmake --build "$tree" -j 2 &&
    (cd "$tree" && cpack -G DEB -B "$tree/pkg"); } >"$tree.log" 2>&1 ||
    { cat "$tree.log" >&2 && fail "building the package in $tree failed"; }
}
# Two trees whose paths differ in length too.
build_package "$scratch/tree"
build_package "$scratch/second-tree"
debs=("$scratch"/tree/pkg/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]} again=$scratch/second-tree/pkg/$(basename "${debs[0]}")
echo "built $(basename "$deb")"
if ! cmp "$deb" "$again"; then
  for d in "$deb" "$again"; do dpkg-deb -R "$d" "$d.x"; done
  diff -r "$deb.x" "$again.x" >&2 || true
  fail "two builds of the same sources gave different packages"
fi
echo "a second build in another tree gave the same package"
for f in "$scratch"/tree/libVornDebug.so "$scratch"/tree/libzembra.so.1 "$scratch"/tree/tools/installed/vornlog; do
  ! grep -q -F -e "$scratch" -e "$src" "$f" || fail "$f holds a path of the build"
done
# The C library's minimum first; vornlint, where it was built, adds its libclang.
depends=$(dpkg-deb -f "$deb" Depends)
wanted="^libc6 \\(>= ${glibc_min//./\\.}\\)(, libclang[-0-9a-z.]+)?$"
[[ $depends =~ $wanted ]] ||
  fail "Depends is '$depends', not 'libc6 (>= $glibc_min)' (and vornlint's libclang)"
if dpkg-deb -c "$deb" | grep -q '/bin/vornlint$'; then
  [[ $depends == *libclang* ]] || fail "the package ships vornlint but does not depend on libclang"
fi

dpkg-deb -x "$deb" "$scratch/root"
usr=$scratch/root/usr
lib=$usr/$libdir
for f in bin/vornlog "$libdir"/libVornDebug.so "$libdir"/libzembra.so.1 include/VornDebug.h \
  include/zembra.h "$libdir"/cmake/VornDebug/VornDebugConfig.cmake "$libdir"/pkgconfig/vorndebug.pc; do
  [[ -e $usr/$f ]] || fail "the package lacks /usr/$f"
done
# The installed program and module find the host layer beside them, not in the build tree.
readelf -d "$usr/bin/vornlog" | grep -q 'RUNPATH.*\[\$ORIGIN/' || fail "vornlog has no \$ORIGIN RUNPATH"
readelf -d "$lib/libVornDebug.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "module has no \$ORIGIN RUNPATH"

log=$scratch/driver.log
# Driver 1: find_package. A cross toolchain searches only its sysroot for
# packages, so it is told where the package's files are.
driver_args=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$usr")
[[ -n $toolchain ]] &&
  driver_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVornDebug_DIR="$lib/cmake/VornDebug")
cmake -S "$here/package_driver" -B "$scratch/cmake" "${driver_args[@]}" >"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log" >&2 && fail "configuring the driver with find_package failed"; }
cmake --build "$scratch/cmake" >>"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log" >&2 && fail "building the driver with find_package failed"; }
env -u LD_LIBRARY_PATH "${emulator[@]}" "$scratch/cmake/driver" "$log" "through find_package"

# Driver 2: the README's pkg-config command, as it stands there, reading only
# the package's .pc file, for a host installed outside the loader's path.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
recipe=$(sed -n '/^cc myhost\.c /,/[^\\]$/p' "$here/../README.md")
[[ -n $recipe ]] || fail "the README has no line starting 'cc myhost.c'"
mkdir -p "$scratch/pc"
cp "$here/package_driver/driver.c" "$scratch/pc/myhost.c"
cc() { "$cc" -std=c99 -Wall -Wextra -Werror "$@"; }
(cd "$scratch/pc" && eval "$recipe") || fail "the README's pkg-config command failed: $recipe"
[[ -x $scratch/pc/myhost ]] || fail "the README's pkg-config command made no ./myhost"
env -u LD_LIBRARY_PATH "${emulator[@]}" "$scratch/pc/myhost" "$log" "through pkg-config"

# The unpacked vornlog loads the unpacked module by default.
version=$(env -u LD_LIBRARY_PATH "${emulator[@]}" "$usr/bin/vornlog" --version)
[[ $version == *"module: $(realpath "$usr/$libdir/libVornDebug.so")" ]] ||
  fail "the unpacked vornlog picks another module: $version"
env -u LD_LIBRARY_PATH "${emulator[@]}" "$usr/bin/vornlog" -o "$log" -t vornlog "from the package"

prefix='\[[^]]+\] \[[0-9a-f]+\] '
expected=("${prefix}driver: through find_package" "${prefix}driver: through pkg-config"
  "${prefix}vornlog: from the package")
mapfile -t lines <"$log"
((${#lines[@]} == 3)) || fail "expected 3 log lines, got: $(cat "$log")"
for i in 0 1 2; do
  [[ ${lines[i]} =~ ^${expected[i]}$ ]] || fail "line $((i + 1)) is '${lines[i]}'"
done
echo "3 lines written through the installed package"
