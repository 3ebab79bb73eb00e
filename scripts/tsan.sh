#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests of the code that threads
# share: the log and threads, configuration reload, processes, the queues and
# the writer status table, the spool store and sessions, the socket streams,
# the status server, and the black-box tests that run the daemon with many
# connections at once (the connection front, greeting, admission, load,
# spool, hardening) and the deferred reload, deadlines and slow clients
# (robustness), and the browser API's projects on their socket pairs.
#
# Every process of the run (the tests and each daemon they start) writes its
# ThreadSanitizer reports to $build/tsan-reports; the run fails when any
# report exists, also when the test that started the process passed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${REDODORUD_TSAN_BUILD:-$root/build-tsan}"
jobs="${TSAN_JOBS:-5}"
suites='Thread|Log|ConfigTest|Process|Queue|WaitForService|WriterStatus|WriterQueuesTest'
suites+='|StoreTest|SessionTest|SessionStatic|Socket|ServerSocket|InputStream|PrintWriter'
suites+='|StatusServerTest|Daemon|Load|SpoolTest|HardeningTest|ExportLinksTest|Robustness'
suites+='|ConnectionThreads|ConnectionFrontTest|FrontConnectionTest|ApiTest|PeerCounts|RefusalLog'

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DREDODORUD_TSAN=ON >/dev/null
cmake --build "$build" -j "$jobs" --target core_test config_test process_test queues_test \
  writer_queues_test spool_test netio_test web_unit_test daemon_test load_test \
  spool_blackbox_test hardening_blackbox_test robustness_test connection_threads_test \
  connection_front_test front_connection_test connection_limits_test api_blackbox_test >/dev/null

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1:history_size=4:log_path=$reports/report}"
status=0
ctest --test-dir "$build" -j "$jobs" -R "^($suites)\\." --output-on-failure --timeout 900 || status=1
if compgen -G "$reports/report.*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/report.*
  status=1
fi
exit "$status"
