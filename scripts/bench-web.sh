#!/usr/bin/env bash
# The web server benchmark: an optimised tree in build-bench/, the daemon on
# a loopback port serving the shipped web directory plus one 4 KiB static
# file, and lighttpd on another loopback port serving the same file. wrk
# measures requests per second and latency percentiles for
#   - the static file from lighttpd, with keep-alive and with a new
#     connection per request (our server speaks HTTP/1.0 and closes after
#     every answer, so the second figure is the like-for-like one);
#   - the static file from the daemon;
#   - "/status.html" from the daemon (the page built for every request).
#
#   scripts/bench-web.sh            # 10 s per run, 32 connections, 2 threads
#   BENCH_SECONDS=30 BENCH_CONNECTIONS=64 scripts/bench-web.sh
#
# Everything runs on 127.0.0.1; the processes it starts are ended at exit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
seconds="${BENCH_SECONDS:-10}"
connections="${BENCH_CONNECTIONS:-32}"
threads="${BENCH_THREADS:-2}"

missing=()
for package in wrk lighttpd; do dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target REDodorud simdrive cdrecord-dummy >"$build/bench-web-build.log" 2>&1 ||
  { tail -30 "$build/bench-web-build.log"; exit 1; }

instance="$(mktemp -d /tmp/redodorud-bench-web-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$instance"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {  # until something answers HTTP on the port (10 s at most)
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

mkdir -p "$instance"/{etc,spool,log,home,export,http,drives}
chmod 700 "$instance"/spool "$instance"/log
cp -r "$root/www/." "$instance/http/"
head -c 4096 /dev/urandom | base64 -w 64 | head -c 4096 > "$instance/http/static4k.txt"

port="$(free_port)"
lport="$(free_port)"
while [ "$lport" = "$port" ]; do lport="$(free_port)"; done

cat > "$instance/etc/config" <<CONF
portNo=$port
spoolDir=$instance/spool
logDir=$instance/log
homeDir=$instance/home
exportDir=$instance/export
httpDir=$instance/http
simulation=on
cdrecordSimulationPath=$build/bin/cdrecord-dummy
logLevel=1
CONF
cat > "$instance/etc/config-root" <<CONF
user=$(id -un)
group=$(id -gn)
CONF
: > "$instance/etc/accounts"
export REDodorudSimulation="$instance/drives"
"$build/bin/simdrive" --dir "$instance/drives" add 0 >/dev/null
"$build/bin/simdrive" --dir "$instance/drives" insert 0 CD-R >/dev/null

REDodorudConfig="$instance/etc/config" pidFile="$instance/REDodorud.pid" \
  "$build/bin/REDodorud" --fg --stdout > "$instance/daemon.out" 2>&1 &
pids+=($!)

cat > "$instance/lighttpd.conf" <<CONF
server.document-root = "$instance/http"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$instance/lighttpd.err"
server.pid-file = "$instance/lighttpd.pid"
mimetype.assign = (".txt" => "text/plain", ".html" => "text/html")
CONF
lighttpd -D -f "$instance/lighttpd.conf" &
pids+=($!)

wait_port "$port"
wait_port "$lport"
# The status page must be a real page, not an error page.
curl_like() { exec 3<>"/dev/tcp/127.0.0.1/$1"; printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3; head -1 <&3; exec 3>&-; }
for check in "$port /static4k.txt" "$port /status.html" "$lport /static4k.txt"; do
  # shellcheck disable=SC2086
  line="$(curl_like $check | tr -d '\r')"
  case "$line" in *" 200 "*) ;; *) echo "GET $check: $line" >&2; exit 1 ;; esac
done

results=()
run() {  # name, URL, extra wrk arguments...
  local name="$1" url="$2"
  shift 2
  echo "== $name: wrk -t$threads -c$connections -d${seconds}s $* $url"
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url")"
  echo "$out"
  local rate p50 p90 p99
  rate="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p90="$(awk '$1=="90%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  results+=("$(printf '%-34s %10s req/s   p50 %-9s p90 %-9s p99 %s' "$name" "$rate" "$p50" "$p90" "$p99")")
}

run "lighttpd static, keep-alive" "http://127.0.0.1:$lport/static4k.txt"
run "lighttpd static, close" "http://127.0.0.1:$lport/static4k.txt" -H "Connection: close"
run "REDodorud static" "http://127.0.0.1:$port/static4k.txt"
run "REDodorud /status.html" "http://127.0.0.1:$port/status.html"

echo
echo "== summary ($connections connections, $threads threads, ${seconds}s each, loopback)"
printf '%s\n' "${results[@]}"
