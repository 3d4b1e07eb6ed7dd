#!/usr/bin/env bash
# The vornlint package on a system that has only what it declares: run as
# root inside a private mount namespace (unshare -m), over throwaway overlays
# of /usr, /etc and /var. Every package with clang's builtin headers
# (/usr/lib/llvm-*/lib/clang) and libclang-dev are purged, the .deb is
# installed with dpkg and its declared dependencies with apt-get -f install,
# and vornlint checks a driver that includes VornDebug.h: it must report the
# driver's one format error (status 1). Nothing outside the namespace changes.
#
# usage: unshare -m --propagation private bash lint_bare_root.sh DEB INCLUDE_DIR SCRATCH_DIR
# Status: 0 passed, 1 failed, 77 cannot run here (the reason on standard error).
set -uo pipefail
deb=$1 include=$2 scratch=$3
mkdir -p "$scratch"
for d in usr etc var; do
  mkdir -p "$scratch/ov/$d/u" "$scratch/ov/$d/w"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/ov/$d/u,workdir=$scratch/ov/$d/w" "/$d" ||
    { echo "cannot mount an overlay of /$d" >&2 && exit 77; }
done
owners=$(dpkg-query -S /usr/lib/llvm-*/lib/clang 2>/dev/null | sed 's/: \/.*//; s/, /\n/g' | sed 's/:.*//' | sort -u)
dpkg-query -W -f='${Status}\n' libclang-dev 2>/dev/null | grep -q ' installed$' && owners+=$'\nlibclang-dev'
purged=$(echo $owners)
if [[ -n $purged ]] && ! dpkg --purge --force-depends $purged >"$scratch/purge.log" 2>&1; then
  echo "cannot purge $purged: $(tail -n 1 "$scratch/purge.log")" >&2
  exit 77
fi
if ls /usr/lib/llvm-*/lib/clang/*/include/stddef.h >/dev/null 2>&1; then
  echo "FAIL builtin headers are left after purging $purged" >&2
  exit 1
fi
if ! dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 && ! apt-get -y -qq -f install >>"$scratch/dpkg.log" 2>&1; then
  if grep -q -E 'Failed to fetch|Temporary failure|Could not resolve|Unable to fetch' "$scratch/dpkg.log"; then
    echo "the dependencies cannot be fetched here: $(grep -m1 -E 'Failed|Unable|resolve' "$scratch/dpkg.log")" >&2
    exit 77
  fi
  echo "FAIL the package does not install with its dependencies: $(tail -n 3 "$scratch/dpkg.log")" >&2
  exit 1
fi
dpkg-query -W -f='${Status}' vornlint | grep -q ' installed$' || { echo "FAIL vornlint is not installed" >&2 && exit 1; }
printf '#include "VornDebug.h"\nvoid f(DebugProtocol *d) { d->WriteToLog(0x800, "t", L"%%s", 1); }\n' >"$scratch/drv.c"
(cd "$scratch" && vornlint -I "$include" drv.c) >"$scratch/lint.out" 2>&1
rc=$?
if ((rc != 1)) || ! grep -q 'drv.c:2:.*error' "$scratch/lint.out"; then
  echo "FAIL with $purged purged, vornlint (Depends: $(dpkg-query -W -f='${Depends}' vornlint)) ends with status $rc: $(cat "$scratch/lint.out")" >&2
  exit 1
fi
echo "vornlint on a system without $purged, with only its Depends: reports the driver's error"
