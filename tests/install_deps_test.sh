#!/usr/bin/env bash
# tests/install-deps.sh against stand-ins for dpkg-query, id and apt-get: as
# another user it names the missing packages in one command and fails; as
# root it installs exactly those; with nothing missing it does nothing.
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/install-deps.sh
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/bash
for p in $STUB_INSTALLED; do [[ $p == "${!#}" ]] && printf installed && exit 0; done
exit 1
STUB
printf '#!/bin/bash\necho "$STUB_UID"\n' >"$stubs/id"
printf '#!/bin/bash\necho "$*" >>"$STUB_LOG"\n' >"$stubs/apt-get"
chmod +x "$stubs"/*
export PATH=$stubs:$PATH STUB_LOG=$stubs/apt.log
all=$(bash "$script" --list | tr '\n' ' ')

fail() {
  echo "install-deps test: $*" >&2
  exit 1
}
# run UID INSTALLED ARGS...: sets out, rc and apt (what apt-get was asked).
run() {
  export STUB_UID=$1 STUB_INSTALLED=$2
  shift 2
  rm -f "$STUB_LOG"
  rc=0
  out=$(bash "$script" "$@" 2>&1) || rc=$?
  apt=$(cat "$STUB_LOG" 2>/dev/null || true)
}
without() { tr ' ' '\n' <<<"$all" | grep -vxF -e "$1" -e "$2" | tr '\n' ' '; }
some=$(without g++-i686-linux-gnu qemu-user)

run 1000 "$some"
((rc == 1)) || fail "another user, packages missing: status $rc, not 1"
[[ $out == *"sudo apt-get install -y --no-install-recommends g++-i686-linux-gnu qemu-user"* ]] ||
  fail "another user is not given the one command: $out"
[[ -z $apt ]] || fail "another user ran apt-get: $apt"

run 0 "$some"
((rc == 0)) || fail "root: status $rc: $out"
[[ $apt == *"install -y --no-install-recommends g++-i686-linux-gnu qemu-user -qq" ]] ||
  fail "root installed something else: $apt"

for uid in 0 1000; do
  run $uid "$all"
  ((rc == 0)) && [[ -z $out && -z $apt ]] || fail "uid $uid, nothing missing: status $rc, '$out', apt '$apt'"
done

run 1000 "$some" --missing i686
((rc == 0)) && [[ $out == g++-i686-linux-gnu ]] || fail "--missing i686 gave status $rc: '$out'"
run 1000 "$some" --missing build
((rc == 0)) && [[ -z $out ]] || fail "--missing build gave status $rc: '$out'"
echo "install-deps: names, installs and skips as it should"
