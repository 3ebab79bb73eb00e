#!/usr/bin/env bash
# setScheduler gives SCHED_RR only to a process of its caller's real user.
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
fi
kill "$own"
echo ok
