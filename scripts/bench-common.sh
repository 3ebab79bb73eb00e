# Shared by the benchmark scripts (sourced, not run): the Release build in a
# build directory of the benchmark's own, a daemon instance on a free
# loopback port, and the cleanup of every process the benchmark started.
#
#   bench_build TARGET...      builds the targets into $build
#   bench_instance             makes $instance with config, spool, log, web, drives
#   bench_start_daemon         starts REDodorud (config extended by $extra_config)
#   bench_spawn CMD...         starts CMD in the background, ended at exit
#   free_port, wait_port PORT
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
pids=()
instance=""

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$instance" ] && [ -z "${BENCH_KEEP:-}" ]; then rm -rf "$instance"; fi
}
trap bench_cleanup EXIT

bench_packages() {  # the benchmark's own tools, installed when missing
  local missing=()
  for package in "$@"; do dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package"); done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

bench_build() {  # the daemon, its simulated tools (the start-up checks them), and TARGET...
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 5 --target REDodorud simdrive cdrecord-dummy growisofs-dummy \
    dvd+rw-format-dummy setScheduler "$@" >"$build/bench-build.log" 2>&1 ||
    { tail -30 "$build/bench-build.log"; exit 1; }
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # until something accepts on the port (10 s at most)
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

bench_spawn() {
  "$@" &
  pids+=($!)
}

bench_instance() {
  instance="$(mktemp -d /tmp/redodorud-bench-XXXXXX)"
  mkdir -p "$instance"/{etc,spool,log,home,export,http,drives}
  chmod 700 "$instance"/spool "$instance"/log
  cp -r "$root/www/." "$instance/http/"
  : > "$instance/etc/accounts"
  port="$(free_port)"
}

# The path of a simulated tool: the built one, else a stand-in that answers
# the start-up check's version call (as the test harness does).
simulated_tool() {  # program, version line
  if [ -x "$build/bin/$1" ]; then echo "$build/bin/$1"; return; fi
  mkdir -p "$instance/bin"
  printf '#!/bin/sh\n[ "$1" = -version ] && { echo %q; exit 0; }\nexit 1\n' "$2" > "$instance/bin/$1"
  chmod 755 "$instance/bin/$1"
  echo "$instance/bin/$1"
}

bench_start_daemon() {
  cat > "$instance/etc/config" <<CONF
portNo=$port
spoolDir=$instance/spool
logDir=$instance/log
homeDir=$instance/home
exportDir=$instance/export
httpDir=$instance/http
simulation=on
cdrecordSimulationPath=$build/bin/cdrecord-dummy
cdrdaoSimulationPath=$(simulated_tool cdrdao-dummy "")
growisofsSimulationPath=$build/bin/growisofs-dummy
DVDplusRW_formatSimulationPath=$build/bin/dvd+rw-format-dummy
verifySimulationPath=$(simulated_tool QVNverify-dummy "")
setSchedulerPath=$build/bin/setScheduler
logLevel=1
# Every client of a benchmark runs on 127.0.0.1, which the caps per address
# count like any other host: they would measure the caps instead of the
# server, so they are lifted to the totals here, and the totals set for the
# benchmarks' loads (a key may be given once: BENCH_CAP sets the totals).
maxConnectionsPerAddress=${BENCH_CAP:-1000}
maxUndecidedPerAddress=0
maxConnectionThreads=${BENCH_CAP:-512}
maxConnectionThreadsPerAddress=0
maxProjectsPerAddress=1000
${extra_config:-}
CONF
  cat > "$instance/etc/config-root" <<CONF
user=$(id -un)
group=$(id -gn)
CONF
  export REDodorudSimulation="$instance/drives"
  # The descriptor limit is set explicitly too (the bounds above follow
  # from it): 4,096, four times the packaged unit's, unless BENCH_NOFILE
  # asks for another.
  bench_spawn env REDodorudConfig="$instance/etc/config" pidFile="$instance/REDodorud.pid" \
    prlimit --nofile="${BENCH_NOFILE:-4096}:" "$build/bin/REDodorud" --fg --stdout > "$instance/daemon.out" 2>&1
  wait_port "$port"
}

bench_load() { echo "$(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"; }
