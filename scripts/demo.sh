#!/usr/bin/env bash
# Installs what is missing, builds, lays out a local instance in demo/,
# starts the server there on two simulated writers with blank media and a
# reader, burns a sample project with lumbrin (two copies on the CD writer,
# then one DVD+RW on the second writer), copies the first CD from the reader
# onto a blank CD-R, and keeps the server running until Ctrl-C.
#
#   scripts/demo.sh            # port 12411 (DEMO_PORT=n to choose another)
#   scripts/demo.sh --layout   # only build and lay out the instance
#
# DEMO_DIR chooses the instance directory (default demo/), DEMO_BUILD the
# build directory (default build-demo/: a Release build of its own, so the
# tests' sanitizer build in build/ stays as it is), DEMO_JOBS the parallel
# build jobs (default: all processors). DEMO_REAL_TOOLS=1 burns with the
# real Debian tools (wodim, growisofs, dvd+rw-format, cdrdao) on emulated
# drives (build/lib/libmmcdrive.so preloaded) instead of the simulated tools.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${DEMO_BUILD:-$root/build-demo}"
demo="${DEMO_DIR:-$root/demo}"
port="${DEMO_PORT:-12411}"
jobs="${DEMO_JOBS:-$(nproc)}"

if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
  cat >&2 <<TEXT
demo.sh: running as $(id -un) without password-less sudo.
  Installing missing Debian packages and linking cdrecord, cdrdao and mkisofs
  under /home/REDodorud/bin (the server's fixed tool paths) need root. If
  they are not there yet, run scripts/install-deps.sh once as root first.
  A server that is not root also needs its writing tools set-user-id root:
  its installation checks will say so on the status page, and it refuses
  clients until then. Run the demo as root to see it burn.
TEXT
fi
"$root/scripts/install-deps.sh" || echo "demo.sh: scripts/install-deps.sh failed; going on with what is installed" >&2
for tool in /home/REDodorud/bin/mkisofs /home/REDodorud/bin/cdrecord; do
  if [ ! -x "$tool" ]; then
    echo "demo.sh: $tool is missing: the server cannot make images without it." >&2
    echo "         Run scripts/install-deps.sh as root once." >&2
    exit 1
  fi
done
mkdir -p "$demo"
buildLog="$demo/build.log"
: > "$buildLog"
# Builds the targets, showing one progress line ("[ 42%] REDodorud ...")
# instead of the compiler's output, which goes to $buildLog.
build_targets() {
  local shown=0  # in a pipe: the next tenth worth a line
  if ! cmake --build "$build" -j "$jobs" --target "$@" 2>&1 | tee -a "$buildLog" |
    while IFS= read -r line; do
      case "$line" in
        \[*%\]*)
          step="${line%%\]*}]"
          percent="${step//[^0-9]/}"
          if [ -t 1 ]; then
            printf '\r  building %s %s' "$step" "$*"
          elif [ "${percent:-0}" -ge "$shown" ] && [ $((percent % 10)) -eq 0 ]; then
            echo "  building $step"
            shown=$((percent + 1))
          fi
          ;;
      esac
    done; then
    [ -t 1 ] && echo
    return 1
  fi
  [ -t 1 ] && echo
  return 0
}
# Configured every time (quick when nothing changed), so targets that a
# newer tree added are known before they are asked for.
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "demo.sh: configuring a Release build in $build"
  configure=(-DCMAKE_BUILD_TYPE=Release)
else
  configure=()
fi
cmake -S "$root" -B "$build" "${configure[@]}" >>"$buildLog" 2>&1 ||
  { echo "demo.sh: cmake failed, see $buildLog" >&2; tail -n 20 "$buildLog" >&2; exit 1; }
echo "demo.sh: building the server, lumbrin and the simulated drives into $build (log: $buildLog)"
build_targets REDodorud simdrive cdrecord-dummy growisofs-dummy dvd+rw-format-dummy QVNverify \
  lumbrin $([ "${DEMO_REAL_TOOLS:-0}" = 1 ] && echo mmcdrive) ||
  { echo "demo.sh: the build failed, see $buildLog" >&2; tail -n 20 "$buildLog" >&2; exit 1; }
# The other helper programs, where this tree has them (without them the
# demo switches their features off below).
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
optional=()
for target in setScheduler cdrdao-dummy; do
  if grep -q "\.\.\. $target\$" <<<"$targets"; then optional+=("$target"); fi
done
[ ${#optional[@]} -eq 0 ] || build_targets "${optional[@]}" || true

mkdir -p "$demo"/{etc,spool,log,home,export,http,drives,discs}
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
verifySimulationPath=$build/bin/QVNverify
setSchedulerPath=$build/bin/setScheduler
ejectOnReservation=off
# Names are UTF-8 here, as mkisofs expects them for Joliet.
useUTF8=on
logLevel=3
CONF
# Every reload checks the tools the configuration names: features whose
# simulated tool this build does not have yet are switched off.
[ -x "$build/bin/cdrdao-dummy" ] || echo "cdrdao=off" >> "$demo/etc/config"
[ -x "$build/bin/growisofs-dummy" ] && [ -x "$build/bin/dvd+rw-format-dummy" ] ||
  echo "DVDSupport=off" >> "$demo/etc/config"
[ -x "$build/bin/QVNverify" ] || echo "verify=off" >> "$demo/etc/config"
cat > "$demo/etc/config-root" <<CONF
user=$(id -un)
group=$(id -gn)
CONF
if [ "${DEMO_REAL_TOOLS:-0}" = 1 ]; then
  # The real tools on emulated drives: the simulated drives stay, the tools
  # are Debian's, the library that makes /dev/srN the drives is preloaded.
  sed -i -e "s|^cdrecordSimulationPath=.*|cdrecordSimulationPath=/usr/bin/wodim|" \
    -e "s|^cdrdaoSimulationPath=.*|cdrdaoSimulationPath=/usr/bin/cdrdao|" \
    -e "s|^growisofsSimulationPath=.*|growisofsSimulationPath=/usr/bin/growisofs|" \
    -e "s|^DVDplusRW_formatSimulationPath=.*|DVDplusRW_formatSimulationPath=/usr/bin/dvd+rw-format|" \
    -e "/^cdrdao=off/d" -e "/^DVDSupport=off/d" "$demo/etc/config"
  echo "gracetime=2" >> "$demo/etc/config"
  echo "emulatedDrives=$build/lib/libmmcdrive.so" >> "$demo/etc/config-root"
fi
[ -f "$demo/etc/accounts" ] || : > "$demo/etc/accounts"

# The demo's own mail program, found before the system's `mail` in the
# server's PATH: a message goes to a file named after its recipient in
# $demo/mail, so the password of a new account can be read there.
mkdir -p "$demo/bin" "$demo/mail"
cat > "$demo/bin/mail" <<MAIL
#!/bin/sh
# mail -s SUBJECT -- ADDRESS: appends the message to $demo/mail/ADDRESS.
subject=""
[ "\$1" = "-s" ] && { subject="\$2"; shift 2; }
[ "\$1" = "--" ] && shift
to=\$(printf '%s' "\$*" | tr -c 'A-Za-z0-9@._+-' '_')
{ echo "To: \$*"; echo "Subject: \$subject"; echo "Date: \$(date)"; echo; cat; echo; } >> "$demo/mail/\$to"
MAIL
chmod 755 "$demo/bin/mail"

# Two simulated writers with blank media, and a DVD-ROM reader for the
# master of a CD copy. The pace (KB/s, and the milliseconds of each
# countdown step before writing) lets the progress bars be seen while the
# demo still ends in well under a minute.
export REDodorudSimulation="$demo/drives"
simdrive="$build/bin/simdrive"
if [ ! -d "$demo/drives/0" ]; then
  "$simdrive" add 0 >/dev/null
  "$simdrive" add 1 --address 1,0,0 --vendor HL-DT-ST --model "DVD+-RW GSA-H10N" --media CD-R,CD-RW,DVD+R,DVD+RW --device /dev/sr1 >/dev/null
  "$simdrive" insert 0 CD-R blank >/dev/null
fi
if [ ! -d "$demo/drives/2" ]; then
  "$simdrive" add 2 --address 2,0,0 --vendor TOSHIBA --model "DVD-ROM SD-M1712" --media DVD-ROM --device /dev/sr2 >/dev/null
fi
# Writer 2 takes the demo's DVD.
"$simdrive" insert 1 DVD+RW blank >/dev/null
"$simdrive" set 0 throughput=1500 graceStepMs=300 >/dev/null
"$simdrive" set 1 throughput=3000 graceStepMs=300 >/dev/null

echo "demo instance: $demo"
[ "${1:-}" = "--layout" ] && exit 0

# A sample project: a few texts, a directory with a blank and a non-ASCII
# name, and some megabytes of data so the bars have something to show.
sample="$demo/sample"
if [ ! -d "$sample" ]; then
  mkdir -p "$sample/docs/release notes" "$sample/data"
  echo "A sample project burnt by the REDodorud demo." > "$sample/README.txt"
  printf 'Notes with a blank in the directory name.\n' > "$sample/docs/release notes/notes.txt"
  printf 'Un caf\xc3\xa9, s'"'"'il vous pla\xc3\xaet.\n' > "$sample/docs/caf$(printf '\xc3\xa9').txt"
  head -c 6000000 /dev/urandom > "$sample/data/random.bin"
  printf '#!/bin/sh\necho hello from the disc\n' > "$sample/hello.sh"
  chmod 755 "$sample/hello.sh"
fi

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$demo/REDodorud.pid"
}
trap cleanup EXIT
trap 'echo; echo "stopping the server"; exit 0' INT TERM

export REDodorudConfig="$demo/etc/config"
export pidFile="$demo/REDodorud.pid"
PATH="$demo/bin:$PATH" "$build/bin/REDodorud" --fg --stdout > "$demo/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "the server did not start:" >&2; cat "$demo/server.out" >&2; exit 1; }
  sleep 0.1
done
echo "REDodorud (pid ${pids[0]}) listens on port $port; its log: $demo/server.out"

# The operator's part: whenever a writer's tray is open (the server ejects
# a written medium), keep the written disc and put a blank medium in. Once
# a second after the tray was seen open, so the insert never meets the
# server's look at the drive; never while the writer is verifying (the
# server opens and closes the tray before it reads the disc back, which
# the real wodim takes seconds for). The reader (drive 3) holds the master
# of a copy: the server opens it and asks for the master, and the operator
# closes the tray on the master again.
writer_state() {
  curl -s --max-time 5 "http://127.0.0.1:$port/status.json" 2>/dev/null |
    grep -o "\"number\":$1,[^}]*" | grep -o '"state":"[a-z]*"'
}
watch_trays() {
  declare -A copies=()
  while sleep 1; do
    for n in 0 1 2; do
      grep -qx 'tray=open' "$demo/drives/$n/state" 2>/dev/null || continue
      sleep 1
      if [ "$n" = 2 ]; then
        if grep -qx 'medium=none' "$demo/drives/2/state"; then continue; fi
        "$simdrive" load 2 >/dev/null
        echo "  [operator] drive 3: closed the tray on the master"
        continue
      fi
      [ "$(writer_state $((n + 1)))" = '"state":"verifying"' ] && continue
      if [ -s "$demo/drives/$n/disc.img" ]; then
        copies[$n]=$(( ${copies[$n]:-0} + 1 ))
        cp "$demo/drives/$n/disc.img" "$demo/discs/writer$((n + 1))-disc${copies[$n]}.img"
      fi
      if [ "$n" = 0 ]; then type=CD-R; else type=DVD+RW; fi
      "$simdrive" insert "$n" "$type" blank >/dev/null
      echo "  [operator] writer $((n + 1)): took the written disc out, inserted a blank $type"
    done
  done
}
rm -f "$demo"/discs/*.img
watch_trays &
pids+=($!)

echo
echo "\$ lumbrin --server localhost:$port burn --copies 2 --verify --volume-id \"REDodorud demo\" $sample"
status=0
"$build/bin/lumbrin" --server "localhost:$port" burn --copies 2 --verify --volume-id "REDodorud demo" "$sample" || status=$?
sleep 3  # the operator takes out the last disc
if [ "$status" -eq 0 ]; then
  echo
  echo "\$ lumbrin --server localhost:$port burn --medium DVD+RW --verify --volume-id \"REDodorud DVD\" $sample"
  "$build/bin/lumbrin" --server "localhost:$port" burn --medium DVD+RW --verify --volume-id "REDodorud DVD" "$sample" || status=$?
  sleep 3
fi
# A CD copy: the first disc burnt is the master, in the reader (drive 3).
master="$demo/discs/writer1-disc1.img"
if [ "$status" -eq 0 ] && [ -s "$master" ] &&
  "$build/bin/lumbrin" --server "localhost:$port" info 2>/dev/null | grep -q "^CD copies: *yes"; then
  cp "$master" "$demo/master.img"
  "$simdrive" insert 2 CD-ROM closed --image "$demo/master.img" >/dev/null
  echo
  echo "\$ simdrive insert 2 CD-ROM closed --image $demo/master.img   # the master, in drive 3"
  echo "\$ lumbrin --server localhost:$port copy --verify"
  "$build/bin/lumbrin" --server "localhost:$port" copy --verify || status=$?
  sleep 3
fi
echo
if [ "$status" -eq 0 ]; then
  echo "The written discs (exactly the bytes a reader of the medium would see):"
  ls -l "$demo"/discs/*.img 2>/dev/null | sed 's/^/  /'
  first=$(ls "$demo"/discs/*.img 2>/dev/null | head -n 1)
  echo "Inspect them with isoinfo, for example:"
  echo "  isoinfo -R -f -i ${first:-$demo/discs/writer1-disc1.img}        # the file list"
  echo "  isoinfo -d -i ${first:-$demo/discs/writer1-disc1.img}           # the volume header"
  echo "  isoinfo -R -i ${first:-$demo/discs/writer1-disc1.img} -x /README.txt"
  echo "A medium still in a writer reads through its device file, $demo/drives/dev/srN."
else
  echo "lumbrin failed (exit status $status); the server's log is $demo/server.out"
fi
echo
echo "Status page (its recent sessions list the media just burnt): http://localhost:$port/status.html"
echo "Write a CD from the browser, no client to install: http://localhost:$port/burn.html"
echo "The activity logs: $demo/log/sessions, CDinfos and connects"
echo "Burn your own project: $build/bin/lumbrin --server localhost:$port burn DIR"
echo "A blank medium by hand (simulated drive 0 is writer 1, drive 1 is writer 2; REDodorudSimulation=$demo/drives):"
echo "  $simdrive insert 0 CD-R        # writer 1"
echo "  $simdrive insert 1 DVD+RW      # writer 2"
echo "Copy a CD: the master goes into drive 3 ($simdrive insert 2 CD-ROM closed --image FILE),"
echo "  then $build/bin/lumbrin --server localhost:$port copy"
echo "New accounts: lumbrin --server localhost:$port account new NAME NAME@demo; the password arrives in $demo/mail/NAME@demo"
echo "The server keeps running; Ctrl-C stops it."
wait "${pids[0]}"
