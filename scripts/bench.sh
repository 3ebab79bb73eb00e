#!/usr/bin/env bash
# Builds an optimised tree in build-bench/ and runs the benchmarks:
#   the 200-connection load test, the upload throughput against socat.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

"$root/scripts/install-deps.sh"
dpkg -s socat >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq socat; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"
export REDODORUD_BIN="$build/bin"
"$build/tests/load_test" | grep -E '^load:|PASSED|FAILED'
"$build/bench/upload_bench" "${UPLOAD_MIB:-1024}"
# MP3 conversion during the upload against mpg123 decoding alone.
"$build/bench/audio_bench" "${AUDIO_ROUNDS:-3}"
