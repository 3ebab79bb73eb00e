#!/usr/bin/env bash
# What a burst of connections leaves behind: the daemon's resident memory
# (VmRSS), threads and open descriptors before a load run, at its peak, and
# a minute and more after it (the connection threads parked for the park
# time end then, down to a few, and their memory goes back to the system).
#
# The load: BENCH_CLIENTS (1,350) client-protocol connections open at once,
# each greeted and sending BENCH_COMMANDS (20) noop, then BENCH_GETS (4,000)
# GETs of a 250 KB file of which a quarter are not read (up to 500 held at
# once), then everything closes.
#
#   scripts/bench-idle.sh
#   BENCH_CLIENTS=500 BENCH_AFTER=90 scripts/bench-idle.sh
#
# Everything runs on 127.0.0.1; the processes it starts are ended at exit.
set -euo pipefail
# shellcheck source=bench-common.sh
source "$(dirname "$0")/bench-common.sh"
clients="${BENCH_CLIENTS:-1350}"
commands="${BENCH_COMMANDS:-20}"
gets="${BENCH_GETS:-4000}"
after="${BENCH_AFTER:-75}"

bench_build
bench_instance
head -c 250000 /dev/zero | tr '\0' x > "$instance/http/file250k.txt"
"$build/bin/simdrive" --dir "$instance/drives" add 0 >/dev/null
# The clients hold a thread each: enough threads and descriptors for them
# (each thread up to three descriptors, a quarter kept in reserve).
export BENCH_NOFILE="${BENCH_NOFILE:-16384}"
export BENCH_CAP=$((clients + 100))
extra_config="maxOpenConnections=$((clients + 50))"
bench_start_daemon
daemon="${pids[0]}"

figures() {  # label: RSS kB, threads, descriptors of the daemon
  local rss threads fds
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$daemon/status")"
  threads="$(awk '/^Threads:/ {print $2}' "/proc/$daemon/status")"
  fds="$(ls "/proc/$daemon/fd" | wc -l)"
  printf '%-28s RSS %7s kB   threads %5s   descriptors %5s\n' "$1" "$rss" "$threads" "$fds"
}

sleep 2
figures "before"
python3 - "$port" "$clients" "$commands" "$gets" "$daemon" <<'PY'
import os, socket, sys, threading
port, clients, commands, gets, daemon = map(int, sys.argv[1:])
def status():
    fields = dict(l.split(':', 1) for l in open(f'/proc/{daemon}/status'))
    return int(fields['VmRSS'].split()[0]), int(fields['Threads']), len(os.listdir(f'/proc/{daemon}/fd'))
peak = [0, 0, 0]
def sample():
    for i, v in enumerate(status()): peak[i] = max(peak[i], v)
conns = []
for _ in range(clients):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'QVNP\r\n' + b'noop\n' * commands)
    conns.append(s)
def drain(s):
    buf = b''
    while buf.split(b'\n').count(b'OK ') < commands:
        chunk = s.recv(65536)
        if not chunk: break
        buf += chunk
for s in conns: drain(s)
sample()
unread = []
for i in range(gets):
    s = socket.socket()
    if i % 4 == 0:  # small, so that the unread answer stays in the server
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(('127.0.0.1', port))
    s.sendall(b'GET /file250k.txt HTTP/1.0\r\n\r\n')
    if i % 4 == 0:
        unread.append(s)
    else:
        while s.recv(65536): pass
        s.close()
    if len(unread) >= 500:
        sample()
        for u in unread: u.close()
        unread = []
sample()
for s in conns:
    s.sendall(b'quit\n')
for s in conns + unread: s.close()
print(f"{'peak':<28} RSS {peak[0]:>7} kB   threads {peak[1]:>5}   descriptors {peak[2]:>5}")
PY
figures "just after"
for wait in $(seq 15 15 "$after"); do
  sleep 15
  figures "$wait s after"
done
