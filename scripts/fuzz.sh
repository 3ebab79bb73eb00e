#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs them.
#
#   scripts/fuzz.sh                   every target for 10 million executions
#   scripts/fuzz.sh --runs N          every target for N executions
#   scripts/fuzz.sh --seconds S       every target for S seconds (CI's short run)
#   scripts/fuzz.sh ... NAME...       only these targets (fuzz_NAME)
#
# At most FUZZ_JOBS targets run at once (default 4; the build uses
# FUZZ_BUILD_JOBS, default 5), and one input may take FUZZ_UNIT_TIMEOUT
# seconds (default 20) before it counts as a hang. Each starts from its
# seeds in fuzz/seeds/NAME (the regression inputs of faults found earlier are
# seeds too, so a fault that comes back fails at once) and keeps what it
# learns in $REDODORUD_FUZZ_BUILD/corpus/NAME. A crash leaves its input in
# $REDODORUD_FUZZ_BUILD/artifacts/NAME/ and makes the script fail; mend the
# fault, then add the input to fuzz/seeds/NAME as regression-<what>.
# One line per target reports executions, seconds and executions per second.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${REDODORUD_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-4}"
# One input that runs longer than this many seconds is a hang: a failure
# with its input kept (without it, a looping parser would stall the run,
# since the time limit is only checked between inputs).
unit_timeout="${FUZZ_UNIT_TIMEOUT:-20}"
limit=(-runs=10000000)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) limit=(-runs="$2"); shift 2 ;;
    --seconds) limit=(-max_total_time="$2"); shift 2 ;;
    -*) echo "usage: $0 [--runs N | --seconds S] [target...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREDODORUD_FUZZ=ON >/dev/null
# The build may be one wider than the runs (this machine's limit is 5).
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-5}" --target fuzz_all >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$root"/fuzz/seeds/*/; do targets+=("$(basename "$seeds")"); done
fi

# No allocation stacks: a report still names the faulting access, and
# every allocation is a good deal cheaper.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:malloc_context_size=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local name="$1" program="$build/fuzz/fuzz_$1"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name"
  local out="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  [ -x "$program" ] || { echo "$name: no program $program (a line in fuzz/CMakeLists.txt?)"; return 1; }
  local start end status=0
  start=$(date +%s.%N)
  "$program" "${limit[@]}" -timeout="$unit_timeout" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$root/fuzz/seeds/$name" >"$out" 2>&1 || status=$?
  end=$(date +%s.%N)
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -1)
  runs=${runs:-0}
  awk -v n="$name" -v r="$runs" -v s="$start" -v e="$end" -v st="$status" 'BEGIN {
    t = e - s; printf "%-16s %12d executions %9.1f s %10.0f exec/s  %s\n", n, r, t, (t > 0 ? r / t : 0),
      (st == 0 ? "ok" : "FAILED (see log)") }'
  if [ "$status" -ne 0 ]; then
    grep -E "ERROR|SUMMARY|Test unit written|invariant failed" "$out" | head -5 | sed "s/^/  $name: /"
    return 1
  fi
}

mkdir -p "$build/logs"
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$build/logs/$name.summary"
  { run_one "$name" && echo "passed"; } > "$build/logs/$name.summary" 2>&1 &
done
wait
failed=0
for name in "${targets[@]}"; do
  grep -v '^passed$' "$build/logs/$name.summary" || true  # an empty summary prints nothing
  grep -qx passed "$build/logs/$name.summary" || failed=1
done
exit "$failed"
