#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root, and builds and
# runs a small driver against the unpacked files, once through find_package
# and once through pkg-config; then runs the unpacked vornlog.
#
# usage: package_test.sh BUILD_DIR SCRATCH_DIR CC LIBDIR [TOOLCHAIN_FILE] [EMULATOR...]
set -euo pipefail
build=$1 scratch=$2 cc=$3 libdir=$4 toolchain=${5:-}
shift 4 && (($#)) && shift
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "package test: $*" >&2
  exit 1
}
for need in dpkg-deb:dpkg pkg-config:pkg-config readelf:binutils; do
  command -v "${need%%:*}" >/dev/null || fail "needs ${need%%:*} (Debian package ${need#*:})"
done

rm -rf "$scratch"
mkdir -p "$scratch"
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2 && fail "cpack failed"; }
debs=("$scratch"/pkg/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one .deb, got: ${debs[*]}"
echo "built $(basename "${debs[0]}")"
dpkg-deb -x "${debs[0]}" "$scratch/root"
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
cmake_args=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$usr")
[[ -n $toolchain ]] &&
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVornDebug_DIR="$lib/cmake/VornDebug")
cmake -S "$here/package_driver" -B "$scratch/cmake" "${cmake_args[@]}" >"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log" >&2 && fail "configuring the driver with find_package failed"; }
cmake --build "$scratch/cmake" >>"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log" >&2 && fail "building the driver with find_package failed"; }
env -u LD_LIBRARY_PATH "${emulator[@]}" "$scratch/cmake/driver" "$log" "through find_package"

# Driver 2: pkg-config, reading only the package's .pc file.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
read -r -a cflags <<<"$(pkg-config --cflags vorndebug)"
read -r -a libs <<<"$(pkg-config --libs vorndebug)"
module=$(pkg-config --variable=module vorndebug)
pc_libdir=$(pkg-config --variable=libdir vorndebug)
[[ -f $module ]] || fail "pkg-config names module '$module', which does not exist"
"$cc" -std=c99 -Wall -Wextra -Werror "${cflags[@]}" -DVORN_MODULE="\"$module\"" \
  "$here/package_driver/driver.c" "${libs[@]}" -Wl,-rpath,"$pc_libdir" -o "$scratch/driver-pc"
env -u LD_LIBRARY_PATH "${emulator[@]}" "$scratch/driver-pc" "$log" "through pkg-config"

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
