#!/usr/bin/env bash
# The installed package's vornlint: vorndebug_lint(target) in a CMake project
# passes a clean driver and fails the build of a faulty one with its
# reports; pkg-config names the command, which runs from the package.
#
#   vornlint_package_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR
set -u
build=$1 src=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch" && scratch=$(realpath "$scratch") || exit 1
root=$scratch/root
cmake --install "$build" --prefix "$root" >/dev/null || { echo "FAIL install"; exit 1; }
failed=0

project() { # NAME SOURCE
  mkdir -p "$scratch/$1"
  cp "$2" "$scratch/$1/driver.c"
  cat >"$scratch/$1/CMakeLists.txt" <<EOF2
cmake_minimum_required(VERSION 3.20)
project(driver C)
find_package(VornDebug REQUIRED)
add_library(driver OBJECT driver.c)
target_link_libraries(driver PRIVATE VornDebug::headers)
vorndebug_lint(driver)
EOF2
  cmake -S "$scratch/$1" -B "$scratch/$1/build" -DCMAKE_PREFIX_PATH="$root" >/dev/null 2>&1 &&
    cmake --build "$scratch/$1/build" 2>&1
}

if out=$(project clean "$src/tests/vornlint/good_usb.c"); then
  echo "ok   a clean driver builds with vorndebug_lint"
else
  echo "FAIL a clean driver does not build:"; printf '  %s\n' "$out"; failed=1
fi
out=$(project faulty "$src/tests/vornlint/mistakes.c")
status=$?
if [ $status = 0 ] || ! grep -q 'driver.c:16:[0-9]*: error: %u has no argument; it wants int' <<<"$out"; then
  echo "FAIL a faulty driver (exit $status) must fail with vornlint's reports:"
  printf '  %s\n' "$out"; failed=1
else
  echo "ok   a faulty driver fails to build with vornlint's reports"
fi

lint=$(PKG_CONFIG_PATH=$(dirname "$(find "$root" -name vorndebug.pc)") pkg-config --variable=vornlint vorndebug)
if [ -x "$lint" ] && "$lint" --version | grep -q '^vornlint '; then
  echo "ok   pkg-config names vornlint: $lint"
else
  echo "FAIL pkg-config --variable=vornlint gives '$lint', which does not run"; failed=1
fi
exit $failed
