#!/usr/bin/env bash
# A burn under load: a data CD of 600 MiB, its image streamed from mkisofs
# into the simulated writer at 52x (7,800 KiB/s, REDodorudSimThroughput),
# while four clients each upload 1 GiB into sessions of their own, again
# and again until the burn ends, and a fifth fetches /status.html 50 times a
# second. The writer models cdrecord's
# FIFO and the drive's buffer (sim/WriteBuffer): an image stream that falls
# behind shows as a low fifo fill and, with the buffer empty, a buffer
# underrun that fails the burn (burnProof is off here on purpose).
#
# Reported per round: the burn time against size / speed, the lowest fifo
# and drive-buffer fills the writer reported, the underruns, the status
# page latencies, and how many uploads ran beside the burn.
#
#   scripts/bench-burn.sh            # 3 rounds
#   BENCH_ROUNDS=1 BENCH_MIB=200 scripts/bench-burn.sh
#
# Loopback only: the uploads go to 127.0.0.2 so that the server cannot link
# the local files instead of receiving them.
set -euo pipefail
# shellcheck source=bench-common.sh
source "$(dirname "$0")/bench-common.sh"
rounds="${BENCH_ROUNDS:-3}"
mib="${BENCH_MIB:-600}"
upload_mib="${BENCH_UPLOAD_MIB:-1024}"
rate_kib=7800

bench_build lumbrin
bench_instance
"$build/bin/simdrive" --dir "$instance/drives" add 0 >/dev/null
# A DVD writer beside it: the uploads of 1 GiB are DVD projects (lumbrin
# refuses a CD project that cannot fit on a CD before it sends anything).
"$build/bin/simdrive" --dir "$instance/drives" add 1 --address 1,0,0 --vendor HL-DT-ST \
  --model "DVD+-RW GSA-H10N" --media DVD+R,DVD+RW >/dev/null
extra_config="imageOnTheFly=on
ejectOnReservation=off
burnProof=off
maxMBytesPerSession=2000
maxMBytesInSpoolDir=20000
maxOpenSessions=8"
export REDodorudSimThroughput="$rate_kib"
bench_start_daemon

# The project: files of 10 MiB (random, so nothing compresses), and the
# uploads' source, a sparse file of 1 GiB.
project="$instance/project"
mkdir -p "$project"
for i in $(seq $((mib / 10))); do head -c $((10 << 20)) /dev/urandom > "$project/part$i.bin"; done
truncate -s "${upload_mib}M" "$instance/upload.bin"

cat > "$instance/status-poll.py" <<'PY'
# Fetches /status.html 50 times a second until the file named by argv[2]
# exists; prints count, failures, p50 and p99 in milliseconds.
import os, socket, sys, time
port, stop = int(sys.argv[1]), sys.argv[2]
latencies, failures, next_at = [], 0, time.monotonic()
while not os.path.exists(stop):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /status.html HTTP/1.0\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        if b" 200 " not in data.split(b"\r\n", 1)[0]:
            failures += 1
    except OSError:
        failures += 1
    latencies.append((time.monotonic() - start) * 1000)
    next_at += 0.02
    time.sleep(max(0, next_at - time.monotonic()))
latencies.sort()
pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else 0
print(f"{len(latencies)} {failures} {pick(0.5):.1f} {pick(0.99):.1f}")
PY

cat > "$instance/upload.py" <<'PY'
# Uploads argv[3] through lumbrin again and again until the file argv[4]
# exists. After each "Uploaded" the client is ended (its burn request would
# wait for the busy writer) and the server drops the session with the
# connection. Prints how many uploads finished and their mean seconds.
import os, subprocess, sys, time
lumbrin, server, path, stop = sys.argv[1:5]
times = []
while not os.path.exists(stop):
    start = time.monotonic()
    run = subprocess.Popen([lumbrin, "--server", server, "burn", "--medium", "DVD+R", path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen = []
    for line in run.stdout:
        seen.append(line)
        if line.startswith("Uploaded "):
            times.append(time.monotonic() - start)
            break
    else:
        sys.exit("upload failed:\n" + "".join(seen))
    run.kill()
    run.communicate(timeout=60)
print(f"{len(times)}x{sum(times) / max(len(times), 1):.1f}s")
PY

results="$instance/results"
: > "$results"
echo "== ${mib} MiB data CD streamed at ${rate_kib} KiB/s (52x), $rounds rounds, burnProof off"
echo "   load before: $(bench_load)"
for round in $(seq "$rounds"); do
  "$build/bin/simdrive" --dir "$instance/drives" insert 0 CD-R >/dev/null
  rm -f "$instance"/log/*cdrecord* 2>/dev/null || true
  stop="$instance/stop.$round"
  "$build/bin/lumbrin" --server "127.0.0.1:$port" --verbose burn "$project" \
    > "$instance/burn.$round.out" 2>&1 &
  burner=$!
  # The load starts with the laser: the first progress line of the writer.
  until grep -q "Starting to write" "$instance/burn.$round.out" 2>/dev/null; do
    kill -0 "$burner" 2>/dev/null || { cat "$instance/burn.$round.out"; exit 1; }
    sleep 0.2
  done
  python3 "$instance/status-poll.py" "$port" "$stop" > "$instance/poll.$round" &
  poller=$!
  uploaders=()
  for u in 1 2 3 4; do
    python3 "$instance/upload.py" "$build/bin/lumbrin" "127.0.0.2:$port" "$instance/upload.bin" \
      "$stop" > "$instance/upload.$round.$u" 2>&1 &
    uploaders+=($!)
  done
  burn_status=0
  wait "$burner" || burn_status=$?
  touch "$stop"
  wait "$poller"
  for pid in "${uploaders[@]}"; do wait "$pid" || true; done
  out="$instance/burn.$round.out"
  python3 - "$out" "$round" "$burn_status" "$rate_kib" "$instance/poll.$round" \
    "$instance"/upload."$round".* >> "$results" <<'PY'
import re, sys
out, rnd, status, rate = open(sys.argv[1], errors="replace").read(), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
poll = open(sys.argv[5]).read().split()
uploads = [open(p).read().strip() for p in sys.argv[6:]]
text = out.replace("\r", "\n")
total = re.search(r"Total bytes read/written: (\d+)/", text)
# Progress lines while the image still streams: the last 7 MB are the
# buffers draining after the input ended.
lines = re.findall(r"Track \d+: +(\d+) of +(\d+) MB written \(fifo +(\d+)%\) \[buf +(\d+)%\]", text)
streaming = [l for l in lines if int(l[0]) <= int(l[1]) - 7]
fifos = [int(l[2]) for l in streaming]
bufs = [int(l[3]) for l in streaming]
took = re.search(r"Writing +time: +([\d.]+)s", text)
summary = re.search(r"fifo was (\d+) times empty and (\d+) times full, min fill was (\d+)%", text)
underrun = "Buffer underrun" in text
size = int(total.group(1)) if total else 0
ideal = size / (rate * 1024)
secs = float(took.group(1)) if took else float("nan")
print("|".join(map(str, [rnd, status, underrun, size, f"{secs:.1f}", f"{ideal:.1f}",
      min(fifos) if fifos else -1, min(bufs) if bufs else -1,
      summary.group(3) if summary else -1, summary.group(1) if summary else -1,
      *poll, " ".join(uploads)])))
PY
  tail -1 "$results" | awk -F'|' '{printf "  round %s: exit %s, underrun %s, %s bytes in %s s (size/speed %s s), lowest fifo %s%% / buf %s%% in the progress lines, summary min fill %s%%, %s times empty; status page %s fetches, %s failed, p50 %s ms, p99 %s ms; uploads (count x mean) %s\n", $1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15}'
done
echo "   load after: $(bench_load)"
python3 - "$results" <<'PY'
import sys
rows = [l.strip().split("|") for l in open(sys.argv[1])]
if not rows:
    sys.exit("no burn finished")
times = [float(r[4]) for r in rows]
ideal = float(rows[0][5])
print("\n== summary")
print(f"burn time best {min(times):.1f} s, spread {min(times):.1f}-{max(times):.1f} s, "
      f"size/speed {ideal:.1f} s: best {(min(times) / ideal - 1) * 100:+.1f} %, "
      f"worst {(max(times) / ideal - 1) * 100:+.1f} %")
print(f"underruns: {sum(r[2] == 'True' for r in rows)} of {len(rows)} burns; failed burns: "
      f"{sum(r[1] != '0' for r in rows)}")
print(f"lowest fifo fill over all rounds: {min(int(r[6]) for r in rows)} % (progress lines), "
      f"{min(int(r[8]) for r in rows)} % (writer's summary); lowest drive buffer "
      f"{min(int(r[7]) for r in rows)} %")
print(f"/status.html p99 per round: {', '.join(r[13] + ' ms' for r in rows)}")
PY
