#!/usr/bin/env bash
# Many small files: lumbrin uploading a tree of 10,000 files of 1 KiB (100
# directories of 100) into a session, against the plainest transfer of the
# same tree, `tar c | socat` into `socat | tar x` over loopback; and lumbrin
# once more through a TCP proxy of this script's own that holds every chunk
# 10 ms in each direction (a 20 ms round trip, on loopback only).
#
# Each round runs the three, one after the other; the rounds alternate and
# the summary gives the best of each with the spread. lumbrin's time is its
# whole run: connect, session, upload, and the burn request, which fails at
# once because the instance has no writer (the upload is what is measured;
# the script checks that every file arrived).
#
#   scripts/bench-lumbrin.sh                 # 3 rounds, 10,000 files
#   BENCH_ROUNDS=5 BENCH_FILES=20000 scripts/bench-lumbrin.sh
set -euo pipefail
# shellcheck source=bench-common.sh
source "$(dirname "$0")/bench-common.sh"
rounds="${BENCH_ROUNDS:-3}"
files="${BENCH_FILES:-10000}"
delay_ms="${BENCH_DELAY_MS:-10}"

bench_packages socat
bench_build lumbrin
bench_instance
"$build/bin/simdrive" --dir "$instance/drives" add 0 >/dev/null  # a writer without a medium
bench_start_daemon

# The tree: 100 directories of files of 1 KiB each.
tree="$instance/tree"
python3 - "$tree" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i % 100:03d}.txt"), "wb") as f:
        f.write(os.urandom(1024))
PY

# The delaying proxy: each chunk read in either direction is written on
# 10 ms after it arrived, in order, so the round trip is 20 ms while the
# throughput stays that of loopback.
proxy_port="$(free_port)"
cat > "$instance/proxy.py" <<'PY'
import asyncio, sys, time
listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000
async def pipe(reader, writer):
    queue = asyncio.Queue()
    async def pump():
        while True:
            due, chunk = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not chunk:
                writer.write_eof() if writer.can_write_eof() else writer.close()
                return
            writer.write(chunk)
            await writer.drain()
    task = asyncio.ensure_future(pump())
    while True:
        chunk = await reader.read(65536)
        queue.put_nowait((time.monotonic() + delay, chunk))
        if not chunk:
            break
    await task
async def serve(client_reader, client_writer):
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    try:
        await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer))
    except (ConnectionError, OSError):
        pass
    finally:
        client_writer.close()
        server_writer.close()
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()
asyncio.run(main())
PY
bench_spawn python3 "$instance/proxy.py" "$proxy_port" "$port" "$delay_ms"
wait_port "$proxy_port"

now() { date +%s.%N; }
results="$instance/results"
: > "$results"

# One lumbrin run, timed from its start to its line "Uploaded ...". The
# writer has no medium, so the burn request then waits; the script counts
# the files in the session and ends the wait with Ctrl-C (SIGINT), as a user
# would, which also removes the session.
cat > "$instance/lumbrin-run.py" <<'PY'
import os, signal, subprocess, sys, time
lumbrin, port, tree, spool, files = sys.argv[1:6]
start = time.monotonic()
run = subprocess.Popen([lumbrin, "--server", "127.0.0.1:" + port, "burn", tree],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
seconds, seen = None, []
for line in run.stdout:
    seen.append(line)
    if line.startswith("Uploaded "):
        seconds = time.monotonic() - start
        break
arrived = sum(1 for _, _, names in os.walk(spool) for n in names if n.startswith("f"))
run.send_signal(signal.SIGINT)
run.communicate(timeout=30)
if seconds is None or arrived != int(files):
    sys.exit(f"lumbrin: {arrived} of {files} files arrived\n" + "".join(seen))
print(f"{seconds:.3f}")
PY

lumbrin_round() {  # name, port, round
  local name="$1" via="$2" round="$3" seconds
  seconds="$(python3 "$instance/lumbrin-run.py" "$build/bin/lumbrin" "$via" "$tree" \
    "$instance/spool" "$files")"
  echo "$name|$round|$seconds" >> "$results"
}

tar_round() {  # round
  local round="$1" target="$instance/untarred" tport start end
  rm -rf "$target" && mkdir -p "$target"
  tport="$(free_port)"
  start="$(now)"
  (socat -u "TCP-LISTEN:$tport,bind=127.0.0.1,reuseaddr" - | tar x -C "$target") &
  local receiver=$!
  # The sender retries its connect until the listener is up.
  tar c -C "$tree" . | socat -u - "TCP:127.0.0.1:$tport,retry=1000,interval=0.001"
  wait "$receiver"
  end="$(now)"
  local arrived
  arrived="$(find "$target" -name 'f*.txt' | wc -l)"
  [ "$arrived" -eq "$files" ] || { echo "tar: $arrived of $files files arrived" >&2; exit 1; }
  echo "tar c | socat | tar x|$round|$(awk "BEGIN {print $end - $start}")" >> "$results"
}

echo "== $files files of 1 KiB in 100 directories, $rounds rounds; proxy delay ${delay_ms} ms each way"
echo "   load before: $(bench_load)"
for round in $(seq "$rounds"); do
  tar_round "$round"
  lumbrin_round "lumbrin, loopback" "$port" "$round"
  lumbrin_round "lumbrin, 2 x ${delay_ms} ms proxy" "$proxy_port" "$round"
  grep "|$round|" "$results" | sed 's/^/  round: /'
done
echo "   load after: $(bench_load)"

python3 - "$results" "$files" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, rnd, secs = line.strip().rsplit("|", 2)
    rows.setdefault(name, []).append(float(secs))
files = int(sys.argv[2])
print("\n== summary: best round, spread over the rounds")
for name, times in rows.items():
    best, worst = min(times), max(times)
    print(f"{name:28s} best {best:6.2f} s ({files / best:8.0f} files/s)  "
          f"spread {best:.2f}-{worst:.2f} s ({(worst - best) / best * 100:.0f} %)")
names = list(rows)
tar, loop, proxy = rows[names[0]], rows[names[1]], rows[names[2]]
print(f"lumbrin against tar|socat|tar (files/s): {min(tar) / min(loop):.2f} (best against best; "
      f"per round {', '.join(f'{t / l:.2f}' for t, l in zip(tar, loop))})")
print(f"proxy costs lumbrin {min(proxy) - min(loop):+.2f} s (best against best; "
      f"per round {', '.join(f'{p - l:+.2f}' for p, l in zip(proxy, loop))})")
PY
