#!/usr/bin/env bash
# The web server benchmark: an optimised tree in build-bench/, the daemon on
# a loopback port serving the shipped web directory plus one 4 KiB static
# file, and lighttpd on another loopback port serving the same file. wrk
# measures requests per second and latency percentiles, every request on a
# new connection (our server speaks HTTP/1.0 and closes after every answer,
# so lighttpd is asked to close too), for
#   - the static file from lighttpd (the reference);
#   - the static file from the daemon;
#   - "/status.html" from the daemon (the page built for every request).
# The three run one after the other in each round, rounds alternate, and
# the summary gives the best round of each with the spread over the rounds,
# because this machine is shared and noisy.
#
#   scripts/bench-web.sh            # 3 rounds of 5 s, 32 connections, 2 threads
#   BENCH_ROUNDS=5 BENCH_SECONDS=10 BENCH_CONNECTIONS=50 scripts/bench-web.sh
#
# Everything runs on 127.0.0.1; the processes it starts are ended at exit.
set -euo pipefail
# shellcheck source=bench-common.sh
source "$(dirname "$0")/bench-common.sh"
seconds="${BENCH_SECONDS:-5}"
rounds="${BENCH_ROUNDS:-3}"
connections="${BENCH_CONNECTIONS:-32}"
threads="${BENCH_THREADS:-2}"

bench_packages wrk lighttpd
bench_build
bench_instance
head -c 4096 /dev/urandom | base64 -w 64 | head -c 4096 > "$instance/http/static4k.txt"
"$build/bin/simdrive" --dir "$instance/drives" add 0 >/dev/null
"$build/bin/simdrive" --dir "$instance/drives" insert 0 CD-R >/dev/null
bench_start_daemon
lport="$(free_port)"
while [ "$lport" = "$port" ]; do lport="$(free_port)"; done

cat > "$instance/lighttpd.conf" <<CONF
server.document-root = "$instance/http"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$instance/lighttpd.err"
server.pid-file = "$instance/lighttpd.pid"
mimetype.assign = (".txt" => "text/plain", ".html" => "text/html")
CONF
bench_spawn lighttpd -D -f "$instance/lighttpd.conf"
wait_port "$lport"
# The status page must be a real page, not an error page.
curl_like() { exec 3<>"/dev/tcp/127.0.0.1/$1"; printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3; head -1 <&3; exec 3>&-; }
for check in "$port /static4k.txt" "$port /status.html" "$lport /static4k.txt"; do
  # shellcheck disable=SC2086
  line="$(curl_like $check | tr -d '\r')"
  case "$line" in *" 200 "*) ;; *) echo "GET $check: $line" >&2; exit 1 ;; esac
done

results="$instance/results"
: > "$results"
run() {  # name, round, URL: one wrk run, a line "name|round|req/s|p50|p99" in $results
  local name="$1" round="$2" url="$3"
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "Connection: close" "$url")"
  local rate p50 p99 failed
  rate="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  # Connections that got no answer (refused, reset, timed out) and answers
  # other than 2xx/3xx: a fast server that turns requests away is no faster.
  failed="$(awk '/Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
                 /Non-2xx or 3xx responses:/ {n += $5} END {print n + 0}' <<<"$out")"
  printf '%s|%s|%s|%s|%s|%s\n' "$name" "$round" "$rate" "$p50" "$p99" "$failed" >> "$results"
  printf '  round %s %-24s %10s req/s   p50 %-9s p99 %-9s failed %s\n' \
    "$round" "$name" "$rate" "$p50" "$p99" "$failed"
}

echo "== wrk -t$threads -c$connections -d${seconds}s, new connection per request, $rounds rounds"
echo "   load before: $(bench_load)"
for round in $(seq "$rounds"); do
  run "lighttpd static" "$round" "http://127.0.0.1:$lport/static4k.txt"
  run "REDodorud static" "$round" "http://127.0.0.1:$port/static4k.txt"
  run "REDodorud /status.html" "$round" "http://127.0.0.1:$port/status.html"
done
echo "   load after: $(bench_load)"

python3 - "$results" <<'PY'
import sys
def ms(text):
    for unit, factor in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * factor
    return float(text)
rows = {}
failures = {}
for line in open(sys.argv[1]):
    name, rnd, rate, p50, p99, failed = line.strip().split("|")
    rows.setdefault(name, []).append((float(rate), ms(p50), ms(p99)))
    failures[name] = failures.get(name, 0) + int(failed)
best = {}
print("\n== summary: best round (req/s), spread over the rounds, latency of the best round")
for name, runs in rows.items():
    top = max(runs, key=lambda r: r[0])
    low = min(r[0] for r in runs)
    best[name] = top
    print(f"{name:24s} best {top[0]:9.0f} req/s  spread {low:.0f}-{top[0]:.0f} "
          f"({(top[0] - low) / top[0] * 100:.0f} %)  p50 {top[1]:.2f} ms  p99 {top[2]:.2f} ms  "
          f"(p99 best {min(r[2] for r in runs):.2f} ms)")
ref, ours, page = best["lighttpd static"], best["REDodorud static"], best["REDodorud /status.html"]
per_round = [o[0] / r[0] for r, o in zip(rows["lighttpd static"], rows["REDodorud static"])]
print(f"static against lighttpd: {ours[0] / ref[0]:.2f} (best against best; "
      f"per round {', '.join(f'{x:.2f}' for x in per_round)})")
p99_static = min(r[2] for r in rows["REDodorud static"])
p99_page = min(r[2] for r in rows["REDodorud /status.html"])
print(f"/status.html p99 against static p99: {p99_page / p99_static:.2f} "
      f"({p99_page:.2f} ms against {p99_static:.2f} ms, best rounds)")
print("requests without a good answer: " +
      ", ".join(f"{name} {count}" for name, count in failures.items()))
PY
