#!/usr/bin/env bash
# The Debian packages that building and testing VornDebug needs, named in
# this one place. Run as root, it installs the missing ones with apt-get;
# otherwise it prints the one command that does, and fails.
#
#   bash tests/install-deps.sh [GROUP...]            install (or name) what is missing
#   bash tests/install-deps.sh --list [GROUP...]     print the packages
#   bash tests/install-deps.sh --missing [GROUP...]  print the packages not installed
#
# With no GROUP, every group: what a full tests/run-all.sh and bench/run.sh use.
set -euo pipefail

# group: packages. Building the module, the host layer and vornlog needs only
# the first.
groups=(build tests i686 powerpc clang bench syslog vornlint)
declare -A packages=(
  [build]="cmake g++ make"
  [tests]="googletest binutils pkg-config dpkg-dev git lintian"
  [i686]="g++-i686-linux-gnu"
  [powerpc]="g++-powerpc-linux-gnu qemu-user locales"
  [clang]="clang libclang-rt-dev"
  [bench]="libbenchmark-dev libspdlog-dev valgrind strace"
  [syslog]="rsyslog rsyslog-relp iproute2"
  [vornlint]="libclang-dev"
)

mode=install
case ${1:-} in
--list | --missing) mode=${1#--} && shift ;;
-h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0" && exit 0 ;;
esac
(($#)) || set -- "${groups[@]}"
wanted=()
for group in "$@"; do
  [[ -n ${packages[$group]:-} ]] || { echo "install-deps: no group '$group' (groups: ${groups[*]})" >&2 && exit 2; }
  read -r -a names <<<"${packages[$group]}"
  wanted+=("${names[@]}")
done

if [[ $mode == list ]]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null; then
  echo "install-deps: not a Debian system; install the equivalents of: ${wanted[*]}" >&2
  exit 1
fi
missing=()
for name in "${wanted[@]}"; do
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null) == installed ]] || missing+=("$name")
done

if [[ $mode == missing ]]; then
  ((${#missing[@]} == 0)) || printf '%s\n' "${missing[@]}"
  exit 0
fi
((${#missing[@]})) || exit 0
command=(apt-get install -y --no-install-recommends "${missing[@]}")
if (($(id -u) != 0)); then
  echo "install-deps: missing Debian packages; install them with:" >&2
  echo "  sudo ${command[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
"${command[@]}" -qq >/dev/null
