#!/usr/bin/env bash
# setScheduler is for root and the server's own user (named by root's
# configuration), gives SCHED_RR only to a process whose real, effective and
# saved uids are all its caller's, and never above the server's own
# priority.
#   $1  the program as installed (reads /etc/REDodorud/config-root)
#   $2  the same built to read $3, which this test writes
set -u
tool="$1"
configured="$2"
config="$3"
fail() { echo "FAIL: $*"; exit 1; }

"$tool" >/dev/null 2>&1 && fail "no arguments accepted"
"$tool" 1 FIFO 10 >/dev/null 2>&1 && fail "a policy other than RR accepted"
"$tool" abc RR 10 >/dev/null 2>&1 && fail "a non-numeric pid accepted"
"$tool" 999999999 RR 10 >/dev/null 2>&1 && fail "a missing process accepted"

sleep 30 & own=$!
if [ "$(id -u)" -eq 0 ]; then
  work=$(mktemp -d /tmp/setScheduler-test.XXXXXX)
  chmod 755 "$work"
  pids=()
  cleanup() { kill "$own" "${pids[@]}" 2>/dev/null; rm -rf "$work"; }
  trap cleanup EXIT
  # Root's own process: allowed, and the policy really changes.
  "$tool" "$own" RR 10 || fail "own process refused"
  grep -q '^policy.*: 2' "/proc/$own/sched" 2>/dev/null || chrt -p "$own" | grep -q SCHED_RR ||
    fail "policy not changed"
  # Never above the priority the server itself uses (97).
  "$tool" "$own" RR 98 >/dev/null 2>&1 && fail "priority 98 accepted"
  "$tool" "$own" RR 97 || fail "priority 97 refused"

  # Installed as it is meant to be (set-user-id root). Root's configuration
  # names nobody as the server's user for the configured build.
  install -d -m 0755 -o root -g root "$(dirname "$config")"
  install -m 0644 -o root -g root /dev/stdin "$config" <<<"user=nobody"
  for program in tool configured; do
    cp "${!program}" "$work/$program" && chown root:root "$work/$program" &&
      chmod 4755 "$work/$program"
  done
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  setpriv --reuid=65534 --regid=65534 --clear-groups sleep 30 & theirs=$!
  pids+=("$theirs")
  for _ in $(seq 100); do
    grep -q '^Uid:[[:space:]]*65534[[:space:]]*65534' "/proc/$theirs/status" && break
    sleep 0.05
  done

  # A member of the group who is not the server's user, on its own process:
  # refused (a busy loop of its own would own a processor).
  out="$(as_nobody "$work/tool" "$theirs" RR 10 2>&1)" && fail "a user who is not the server's accepted"
  echo "$out" | grep -q "only the server's user" || fail "no refusal message: $out"
  chrt -p "$theirs" | grep -q SCHED_OTHER || fail "the policy changed anyway"

  # The server's user on its own process: allowed.
  as_nobody "$work/configured" "$theirs" RR 10 || fail "the server's user refused on its own process"
  chrt -p "$theirs" | grep -q SCHED_RR || fail "policy not changed"

  # The server's user on root's process: refused.
  out="$(as_nobody "$work/configured" "$own" RR 10 2>&1)" && fail "foreign process accepted"
  echo "$out" | grep -q "does not belong" || fail "no refusal message: $out"

  # The server's user on a process whose real uid is nobody but whose
  # effective and saved uids are root's (what a set-user-id program nobody
  # started looks like): refused.
  setpriv --ruid=65534 sleep 30 & mixed=$!
  pids+=("$mixed")
  for _ in $(seq 100); do
    grep -q '^Uid:[[:space:]]*65534[[:space:]]*0[[:space:]]*0' "/proc/$mixed/status" && break
    sleep 0.05
  done
  grep '^Uid:' "/proc/$mixed/status" | grep -q '65534[[:space:]]*0[[:space:]]*0' ||
    fail "test process has not the mixed ids: $(grep '^Uid:' /proc/$mixed/status)"
  out="$(as_nobody "$work/configured" "$mixed" RR 10 2>&1)" &&
    fail "a process with a foreign effective uid accepted"
  echo "$out" | grep -q "does not belong" || fail "no refusal message: $out"

  # Root's configuration that the server's user could have written counts
  # for nothing.
  chmod 0666 "$config"
  out="$(as_nobody "$work/configured" "$theirs" RR 10 2>&1)" &&
    fail "a configuration others may write was believed"
  echo "$out" | grep -q "only the server's user" || fail "no refusal message: $out"
  rm -f "$config"
fi
kill "$own" 2>/dev/null
echo ok
