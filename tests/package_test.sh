#!/usr/bin/env bash
# Builds the Debian package from the sources in a build tree of its own (so
# that it never relinks what other tests are running), twice, in two clean
# trees, and checks that both packages are the same bytes. Then unpacks it
# into a scratch root and builds and runs a small driver against the unpacked
# files, once through find_package and once with the pkg-config
# line of docs/install.md; then runs the unpacked vornlog.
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
# The packages' library directory, as their own configure chose it (a build
# tree configured before may hold another).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$scratch/tree/CMakeCache.txt")
[[ -n $libdir ]] || fail "no CMAKE_INSTALL_LIBDIR in the package's tree"
# -dbgsym packages come from a build with debug information only.
debug_info=false
grep -q '\.debug_info' <<<"$(readelf -S "$scratch/tree/libVornDebug.so")" && debug_info=true
names=(libzembra1 libvorndebug libvorndebug-dev vornlog)
[[ -e $scratch/tree/tools/vornlint/vornlint ]] && names+=(vornlint)
debs=()
for name in "${names[@]}"; do
  for kind in deb ddeb; do
    [[ $kind == ddeb ]] && { $debug_info && [[ $name != libvorndebug-dev ]] || continue; }
    stem=$name
    [[ $kind == ddeb ]] && stem=$name-dbgsym
    found=("$scratch"/tree/pkg/"${stem}"_*."$kind")
    [[ -f ${found[0]} ]] || fail "no $name .$kind among: $(ls "$scratch/tree/pkg")"
    debs+=("${found[0]}")
  done
done
count=$(find "$scratch/tree/pkg" -maxdepth 1 -name '*deb' | wc -l)
((count == ${#debs[@]})) || fail "expected ${#debs[@]} packages, got: $(ls "$scratch/tree/pkg")"
echo "built ${#debs[@]} packages: $(cd "$scratch/tree/pkg" && echo *deb)"
for deb in "${debs[@]}"; do
  again=$scratch/second-tree/pkg/$(basename "$deb")
  if ! cmp "$deb" "$again"; then
    for d in "$deb" "$again"; do dpkg-deb -R "$d" "$d.x"; done
    diff -r "$deb.x" "$again.x" >&2 || true
    fail "two builds of the same sources gave different packages: $(basename "$deb")"
  fi
done
echo "a second build in another tree gave the same packages"
for f in "$scratch"/tree/libVornDebug.so "$scratch"/tree/libzembra.so.1 "$scratch"/tree/tools/installed/vornlog; do
  ! grep -q -F -e "$scratch" -e "$src" "$f" || fail "$f holds a path of the build"
done
deb_of() { ls "$scratch"/tree/pkg/"$1"_*.deb; }
# Each package depends on what it needs: the C library's minimum, its own
# packages at the same version, and libclang for vornlint alone.
deb_version=$(dpkg-deb -f "$(deb_of libzembra1)" Version)
v=${deb_version//./\\.}
declare -A wanted_depends=(
  [libzembra1]="^libc6 \\(>= ${glibc_min//./\\.}\\)$"
  [libvorndebug]="^libc6 \\(>= ${glibc_min//./\\.}\\), libzembra1 \\(= $v\\)$"
  [libvorndebug-dev]="^libzembra1 \\(= $v\\), libvorndebug \\(= $v\\)$"
  [vornlog]="^libc6 \\(>= ${glibc_min//./\\.}\\), libzembra1 \\(= $v\\), libvorndebug \\(= $v\\)$"
  [vornlint]=".")
for name in "${names[@]}"; do
  depends=$(dpkg-deb -f "$(deb_of "$name")" Depends)
  [[ $depends =~ ${wanted_depends[$name]} ]] || fail "$name depends on '$depends'"
done
# vornlint: what dpkg-shlibdeps finds in the binary (the C library, libclang,
# the C++ runtime) and clang's builtin headers, which libclang reads.
if [[ " ${names[*]} " == *" vornlint "* ]]; then
  depends=", $(dpkg-deb -f "$(deb_of vornlint)" Depends)"
  for want in 'libc6 \(>= [0-9.]+\)' 'libclang1-[0-9]+( \([^)]*\))?' 'libclang-common-[0-9]+-dev' \
    'libstdc\+\+6( \([^)]*\))?' 'libgcc-s1( \([^)]*\))?'; do
    [[ $depends =~ ,\ $want(,|$) ]] || fail "vornlint's Depends '${depends#, }' lack $want"
  done
fi
grep -qx "libzembra 1 libzembra1 (>= $deb_version)" <<<"$(dpkg-deb -I "$(deb_of libzembra1)" shlibs)" ||
  fail "libzembra1 has no shlibs line for libzembra.so.1"
# The host layer is in the loader's path, with an ldconfig trigger; the
# module, a plugin in a directory of its own, has no trigger.
grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb -I "$(deb_of libzembra1)" triggers)" ||
  fail "libzembra1 has no ldconfig trigger"
! dpkg-deb -I "$(deb_of libvorndebug)" triggers >/dev/null 2>&1 || fail "libvorndebug has a trigger"
grep -q "\./usr/$libdir/vorndebug/libVornDebug\.so\$" <<<"$(dpkg-deb -c "$(deb_of libvorndebug)")" ||
  fail "libvorndebug does not hold /usr/$libdir/vorndebug/libVornDebug.so"
for name in "${names[@]}"; do
  for doc in copyright changelog.gz; do
    grep -q "/usr/share/doc/$name/$doc$" <<<"$(dpkg-deb -c "$(deb_of "$name")")" || fail "$name lacks its $doc"
  done
  dpkg-deb -x "$(deb_of "$name")" "$scratch/root"
done
# Stripped binaries, whose debug sections the -dbgsym packages hold by build id.
for f in "$libdir"/vorndebug/libVornDebug.so "$libdir"/libzembra.so.1.0 bin/vornlog; do
  ! grep -q '\.debug_info' <<<"$(readelf -S "$scratch/root/usr/$f")" || fail "/usr/$f is not stripped"
  id=$(readelf -n "$scratch/root/usr/$f" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [[ -n $id ]] || fail "/usr/$f has no build id"
  $debug_info || continue
  grep -q "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug$" <<<"$(for d in "$scratch"/tree/pkg/*.ddeb; do dpkg-deb -c "$d"; done)" ||
    fail "no -dbgsym package holds the debug sections of /usr/$f"
done
grep -q '/usr/share/man/man1/vornlog.1.gz$' <<<"$(dpkg-deb -c "$(deb_of vornlog)")" || fail "vornlog has no man page"
# lintian, where it is installed: no error and no warning.
if command -v lintian >/dev/null; then
  report=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true)
  [[ -z $report ]] || fail "lintian: $report"
  echo "lintian: no error or warning"
fi
usr=$scratch/root/usr
lib=$usr/$libdir
for f in bin/vornlog "$libdir"/vorndebug/libVornDebug.so "$libdir"/libzembra.so.1 include/VornDebug.h \
  include/zembra.h "$libdir"/cmake/VornDebug/VornDebugConfig.cmake "$libdir"/pkgconfig/vorndebug.pc; do
  [[ -e $usr/$f ]] || fail "the package lacks /usr/$f"
done
# The installed program and module find the host layer through their own
# place (the module: in the directory above its own), not in the build tree.
readelf -d "$usr/bin/vornlog" | grep -q 'RUNPATH.*\[\$ORIGIN/' || fail "vornlog has no \$ORIGIN RUNPATH"
readelf -d "$lib/vorndebug/libVornDebug.so" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\.[]:]' ||
  fail "module has no \$ORIGIN/.. RUNPATH"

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

# Driver 2: the pkg-config command of docs/install.md, as it stands there, reading only
# the package's .pc file, for a host installed outside the loader's path.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
recipe=$(sed -n '/^cc myhost\.c /,/[^\\]$/p' "$here/../docs/install.md")
[[ -n $recipe ]] || fail "docs/install.md has no line starting 'cc myhost.c'"
mkdir -p "$scratch/pc"
cp "$here/package_driver/driver.c" "$scratch/pc/myhost.c"
cc() { "$cc" -std=c99 -Wall -Wextra -Werror "$@"; }
(cd "$scratch/pc" && eval "$recipe") || fail "the pkg-config command of docs/install.md failed: $recipe"
[[ -x $scratch/pc/myhost ]] || fail "the pkg-config command of docs/install.md made no ./myhost"
env -u LD_LIBRARY_PATH "${emulator[@]}" "$scratch/pc/myhost" "$log" "through pkg-config"

# The unpacked vornlog loads the unpacked module by default.
version=$(env -u LD_LIBRARY_PATH "${emulator[@]}" "$usr/bin/vornlog" --version)
[[ $version == *"module: $(realpath "$usr/$libdir/vorndebug/libVornDebug.so")" ]] ||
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

# Installed for real, as root on the build machine: dpkg installs the
# packages, a host is built against the system's files with pkg-config and
# with CMake, dpkg-shlibdeps finds its dependency through libzembra1's shlibs
# file, the host runs from the system's paths, and the packages go again. A
# machine that already has the packages keeps them, and the step is skipped.
if [[ -n $toolchain || ${#emulator[@]} -gt 0 || $(id -u) != 0 ]] || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "installing skipped: needs root, the build machine's own packages and dpkg-shlibdeps (dpkg-dev)"
  exit 0
fi
# One package test at a time installs (other build trees run theirs too).
exec 9>/run/vorndebug-package-test.lock && flock 9 || fail "cannot take the install lock"
if dpkg-query -W -f='${db:Status-Status}' "${names[@]}" 2>/dev/null | grep -q installed; then
  echo "installing skipped: the machine has some of the packages installed already"
  exit 0
fi
remove_packages() { dpkg --purge "${names[@]}" >/dev/null 2>&1 || true; }
trap remove_packages EXIT
plain_debs=()
for name in "${names[@]}"; do plain_debs+=("$(deb_of "$name")"); done
dpkg -i "${plain_debs[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2 && fail "dpkg -i failed"; }
host=$scratch/system-host
mkdir -p "$host/debian"
cp "$here/package_driver/driver.c" "$host/myhost.c"
unset PKG_CONFIG_LIBDIR
(cd "$host" && "$cc" -std=c99 -Wall -Werror -o myhost myhost.c $(pkg-config --cflags --libs vorndebug) \
  -DVORN_MODULE="\"$(pkg-config --variable=module vorndebug)\"") || fail "building a host with the system's pkg-config failed"
cmake -S "$here/package_driver" -B "$host/cmake" -DCMAKE_C_COMPILER="$cc" >"$host/cmake.log" 2>&1 &&
  cmake --build "$host/cmake" >>"$host/cmake.log" 2>&1 || { cat "$host/cmake.log" >&2 && fail "building a host with the system's CMake package failed"; }
printf 'Source: myhost\n\nPackage: myhost\nArchitecture: any\n' >"$host/debian/control"
shlibs=$(cd "$host" && dpkg-shlibdeps -O myhost 2>"$host/shlibdeps.log") ||
  fail "dpkg-shlibdeps: $(cat "$host/shlibdeps.log")"
[[ $shlibs == *"libzembra1 (>= $deb_version)"* ]] || fail "dpkg-shlibdeps gives '$shlibs', without libzembra1"
system_log=$scratch/system.log
"$host/myhost" "$system_log" "installed, pkg-config" && "$host/cmake/driver" "$system_log" "installed, CMake" &&
  vornlog -o "$system_log" -t vornlog "installed vornlog" || fail "a host or vornlog from the installed packages failed"
[[ $(grep -c -E ': installed(, pkg-config|, CMake| vornlog)$' "$system_log") == 3 ]] || fail "log: $(cat "$system_log")"
remove_packages
trap - EXIT
for f in /usr/bin/vornlog "/usr/$libdir/libzembra.so.1" "/usr/$libdir/vorndebug/libVornDebug.so"; do
  [[ ! -e $f ]] || fail "$f is still there after the packages were removed"
done
echo "installed with dpkg, a host built with pkg-config and CMake, dpkg-shlibdeps: $shlibs; removed"

# vornlint installed alone on a system without clang's builtin headers: its
# declared dependencies must be all it needs.
if [[ " ${names[*]} " == *" vornlint "* ]]; then
  if command -v unshare >/dev/null; then
    unshare -m --propagation private bash "$here/lint_bare_root.sh" "$(deb_of vornlint)" \
      "$usr/include" "$scratch/bare-root"
    case $? in
    0) ;;
    77) echo "vornlint on a bare system skipped (see above)" ;;
    *) fail "vornlint does not work with only its declared dependencies" ;;
    esac
  else
    echo "vornlint on a bare system skipped: needs unshare (util-linux)"
  fi
fi
