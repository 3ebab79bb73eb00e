#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${REDODORUD_BUILD:-$root/build}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DREDODORUD_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The slowest real-tools tests (label real-tools-slow) run in CI, which sets
# REDODORUD_SLOW_TESTS=1; `ctest -L real-tools` runs them all.
exclude=()
[ "${REDODORUD_SLOW_TESTS:-0}" = 1 ] || exclude=(-LE real-tools-slow)
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "${exclude[@]}"
