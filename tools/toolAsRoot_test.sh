#!/usr/bin/env bash
# The cdrecord and cdrdao helpers run Debian's tools only with the argument
# forms the server passes: the attack's lists are refused before the tool
# runs (exit 2, a message, no file written), the server's forms reach the
# tool. As root, the same once more through a set-user-id copy run by
# nobody, as a member of the server's group would.
set -u
cdrecord="$1"
cdrdao="$2"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d /tmp/redodorud-helper-test.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

refused() { # helper args...: must refuse without running the tool
  local out status
  out=$("$@" 2>&1)
  status=$?
  [ "$status" -eq 2 ] || fail "$* ended with $status, not refused: $out"
  grep -q "(REDodorud helper): refused: " <<<"$out" || fail "$*: no refusal message: $out"
  grep -qi -e "wodim" -e "cdrecord-" -e "Cdrdao version" <<<"$out" && fail "$*: the tool ran: $out"
  return 0
}

check() { # runner...
  refused "$@" "$cdrecord" dev=/dev/null textfile=/etc/shadow
  refused "$@" "$cdrecord" dev=0,0,0 "-msifile=$work/written" -msinfo
  [ -e "$work/written" ] && fail "-msifile wrote $work/written"
  refused "$@" "$cdrecord" dev=0,0,0 -data /etc/shadow
  refused "$@" "$cdrecord" dev=0,0,0 driveropts=tattoofile=/etc/shadow
  refused "$@" "$cdrdao" copy --datafile "$work/written" --device 0,0,0
  refused "$@" "$cdrdao" read-cd --datafile "$work/written" "$work/x.toc"
  [ -e "$work/written" ] && fail "cdrdao wrote $work/written"
  # The server's forms reach the tools.
  "$@" "$cdrecord" -version 2>&1 | grep -q "^Cdrecord" || fail "cdrecord -version did not run wodim"
  "$@" "$cdrdao" 2>&1 | grep -q "Cdrdao version" || fail "cdrdao alone did not run cdrdao"
}

check env
if [ "$(id -u)" -eq 0 ]; then
  for helper in cdrecord cdrdao; do
    cp "${!helper}" "$work/$helper" && chown root:root "$work/$helper" && chmod 4755 "$work/$helper"
  done
  cdrecord="$work/cdrecord" cdrdao="$work/cdrdao" check setpriv --reuid=65534 --regid=65534 --clear-groups
fi
echo ok
