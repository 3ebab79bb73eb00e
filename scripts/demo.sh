#!/usr/bin/env bash
# Installs what is missing, builds, lays out a local instance in demo/ and
# runs the server there in the foreground on two simulated writers.
#
#   scripts/demo.sh            # port 12411 (DEMO_PORT=n to choose another)
#   scripts/demo.sh --layout   # only build and lay out the instance
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
demo="${DEMO_DIR:-$root/demo}"
port="${DEMO_PORT:-12411}"

"$root/scripts/install-deps.sh"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

mkdir -p "$demo"/{etc,spool,log,home,export,http,drives}
chmod 700 "$demo"/spool "$demo"/log
[ -d "$root/www" ] && cp -r "$root/www/." "$demo/http/"

cat > "$demo/etc/config" <<CONF
# The demo instance of REDodorud: simulated writers, everything below $demo.
portNo=$port
spoolDir=$demo/spool
logDir=$demo/log
homeDir=$demo/home
exportDir=$demo/export
httpDir=$demo/http
simulation=on
cdrecordSimulationPath=$build/bin/cdrecord-dummy
cdrdaoSimulationPath=$build/bin/cdrdao-dummy
growisofsSimulationPath=$build/bin/growisofs-dummy
DVDplusRW_formatSimulationPath=$build/bin/dvd+rw-format-dummy
verifySimulationPath=$build/bin/QVNverify-dummy
logLevel=3
CONF
cat > "$demo/etc/config-root" <<CONF
user=$(id -un)
group=$(id -gn)
CONF
[ -f "$demo/etc/accounts" ] || : > "$demo/etc/accounts"

# Two simulated writers with blank media.
export REDodorudSimulation="$demo/drives"
if [ -x "$build/bin/simdrive" ] && [ ! -d "$demo/drives/0" ]; then
  "$build/bin/simdrive" add 0
  "$build/bin/simdrive" add 1 --address 1,0,0 --vendor HL-DT-ST --model "DVD+-RW GSA-H10N" --media CD-R,CD-RW,DVD+R,DVD+RW --device /dev/sr1
  "$build/bin/simdrive" set 0 throughput=1500 graceStepMs=300
  "$build/bin/simdrive" set 1 throughput=3000 graceStepMs=300
  "$build/bin/simdrive" insert 0 CD-R blank
  "$build/bin/simdrive" insert 1 CD-RW blank
fi

echo "demo instance: $demo"
[ "${1:-}" = "--layout" ] && exit 0

echo "REDodorud listens on port $port (HTTP and the client protocol); Ctrl-C ends it."
export REDodorudConfig="$demo/etc/config"
export pidFile="$demo/REDodorud.pid"
exec "$build/bin/REDodorud" --fg --stdout
