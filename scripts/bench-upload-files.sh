#!/usr/bin/env bash
# A burn job whose files are uploaded: lumbrin burns a tree of FILES files of
# MIB MiB each (default 60 x 10) onto a simulated DVD+R, against
# genisoimage writing the same tree's image to a file. The server runs as
# nobody and the tree lies in a directory only root can read, so the server
# cannot link the files from the disk: every byte goes through the protocol,
# file after file, as from another machine.
#
# Reported per round: lumbrin's time for the whole job, genisoimage's, and
# the ratio (genisoimage / lumbrin: above 1 would be faster than making the
# image alone). Rounds alternate the two sides; both are pinned to the same
# cores (BENCH_CPUS, default 0-4). Needs root (the server's user).
#
#   scripts/bench-upload-files.sh                  # 3 rounds
#   BENCH_ROUNDS=5 BENCH_FILES=100 BENCH_MIB=4 scripts/bench-upload-files.sh
set -euo pipefail
# shellcheck source=bench-common.sh
source "$(dirname "$0")/bench-common.sh"
rounds="${BENCH_ROUNDS:-3}"
files="${BENCH_FILES:-60}"
mib="${BENCH_MIB:-10}"
cpus="${BENCH_CPUS:-0-4}"
[ "$(id -u)" -eq 0 ] || { echo "needs root: the server runs as nobody" >&2; exit 1; }

bench_packages bc
bench_build lumbrin
bench_instance
"$build/bin/simdrive" --dir "$instance/drives" add 0 --address 0,0,0 --vendor HL-DT-ST \
  --model "DVD+-RW GSA-H10N" --media DVD+R,DVD+RW >/dev/null
extra_config="imageOnTheFly=on
ejectOnReservation=off
ejectOnDone=off
maxMBytesPerSession=8000
maxMBytesInSpoolDir=20000
cdrdao=off
verify=off"
# cdrecord runs with root's rights for a server that is not root, as the
# package installs it (the simulated one gives them up as it starts).
chmod 4755 "$build/bin/cdrecord-dummy" "$build/bin/setScheduler"
# The server's own directories are nobody's; the configuration directory
# takes its password and greeting files.
chmod 755 "$instance"
chown -R nobody:nogroup "$instance"/{spool,log,home,export,drives} "$instance/etc/accounts"
chmod 1777 "$instance/etc"
# bench_start_daemon writes config-root with the caller's user: as nobody here.
id() { if [ "${1:-}" = -un ]; then echo nobody; elif [ "${1:-}" = -gn ]; then echo nogroup; else command id "$@"; fi; }
bench_start_daemon
unset -f id

tree="$(mktemp -d /tmp/redodorud-bench-tree-XXXXXX)"  # 0700, root's
trap 'bench_cleanup; rm -rf "$tree"' EXIT
for i in $(seq "$files"); do head -c "$((mib * 1048576))" /dev/urandom >"$tree/file$i.bin"; done
echo "tree: $files files of $mib MiB; load $(bench_load)"

run_lumbrin() {
  "$build/bin/simdrive" --dir "$instance/drives" insert 0 DVD+R >/dev/null
  local start end
  start=$(date +%s.%N)
  taskset -c "$cpus" "$build/bin/lumbrin" --server "127.0.0.1:$port" burn --medium DVD+R "$tree" \
    >"$instance/lumbrin.out" 2>&1 || { cat "$instance/lumbrin.out" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
run_genisoimage() {
  local start end
  start=$(date +%s.%N)
  taskset -c "$cpus" genisoimage -quiet -R -J -o "$instance/image.iso" "$tree"
  end=$(date +%s.%N)
  rm -f "$instance/image.iso"
  echo "$end - $start" | bc
}
best_l="" best_g=""
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    l=$(run_lumbrin); g=$(run_genisoimage)
  else
    g=$(run_genisoimage); l=$(run_lumbrin)
  fi
  printf 'round %d: lumbrin %.2f s, genisoimage %.2f s, ratio %.2f\n' "$round" "$l" "$g" \
    "$(echo "$g / $l" | bc -l)"
  if [ -z "$best_l" ] || [ "$(echo "$l < $best_l" | bc)" = 1 ]; then best_l=$l; fi
  if [ -z "$best_g" ] || [ "$(echo "$g < $best_g" | bc)" = 1 ]; then best_g=$g; fi
done
printf 'best: lumbrin %.2f s, genisoimage %.2f s, ratio %.2f\n' "$best_l" "$best_g" \
  "$(echo "$best_g / $best_l" | bc -l)"
