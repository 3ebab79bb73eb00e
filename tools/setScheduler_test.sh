#!/usr/bin/env bash
# setScheduler gives SCHED_RR only to a process whose real, effective and saved
# uids are all its caller's, and never above the server's own priority.
set -u
tool="$1"
fail() { echo "FAIL: $*"; exit 1; }

"$tool" >/dev/null 2>&1 && fail "no arguments accepted"
"$tool" 1 FIFO 10 >/dev/null 2>&1 && fail "a policy other than RR accepted"
"$tool" abc RR 10 >/dev/null 2>&1 && fail "a non-numeric pid accepted"
"$tool" 999999999 RR 10 >/dev/null 2>&1 && fail "a missing process accepted"

sleep 30 & own=$!
if [ "$(id -u)" -eq 0 ]; then
  # Root's own process: allowed, and the policy really changes.
  "$tool" "$own" RR 10 || fail "own process refused"
  grep -q '^policy.*: 2' "/proc/$own/sched" 2>/dev/null || chrt -p "$own" | grep -q SCHED_RR ||
    fail "policy not changed"
  # As another user (nobody) on root's process: refused with a message.
  cp "$tool" /tmp/setScheduler-test.$$ && chmod 755 /tmp/setScheduler-test.$$
  out="$(setpriv --reuid=65534 --regid=65534 --clear-groups /tmp/setScheduler-test.$$ "$own" RR 10 2>&1)" &&
    fail "foreign process accepted"
  rm -f /tmp/setScheduler-test.$$
  echo "$out" | grep -q "does not belong" || fail "no refusal message: $out"

  # Never above the priority the server itself uses (97).
  "$tool" "$own" RR 98 >/dev/null 2>&1 && fail "priority 98 accepted"
  "$tool" "$own" RR 97 || fail "priority 97 refused"

  # Installed as it is meant to be (set-user-id root), called by nobody on a
  # process whose real uid is nobody but whose effective and saved uids are
  # root's (what a set-user-id program nobody started looks like): refused.
  suid="/tmp/setScheduler-suid-test.$$"
  cp "$tool" "$suid" && chown root:root "$suid" && chmod 4755 "$suid"
  setpriv --ruid=65534 sleep 30 & mixed=$!
  for _ in $(seq 100); do
    grep -q '^Uid:[[:space:]]*65534[[:space:]]*0[[:space:]]*0' "/proc/$mixed/status" && break
    sleep 0.05
  done
  grep '^Uid:' "/proc/$mixed/status" | grep -q '65534[[:space:]]*0[[:space:]]*0' ||
    fail "test process has not the mixed ids: $(grep '^Uid:' /proc/$mixed/status)"
  out="$(setpriv --reuid=65534 --regid=65534 --clear-groups "$suid" "$mixed" RR 10 2>&1)"
  status=$?
  kill "$mixed"
  rm -f "$suid"
  [ "$status" -ne 0 ] || fail "a process with a foreign effective uid accepted"
  echo "$out" | grep -q "does not belong" || fail "no refusal message: $out"
fi
kill "$own"
echo ok
