#!/usr/bin/env bash
# The Debian package on this machine: builds it (scripts/package.sh), installs
# it with dpkg, checks the owners and modes it gave, starts the service (with
# systemd when it runs, else the unit's own command line) on a simulated
# writer, checks the status page, that every installation check passed, a
# burn with lumbrin and a log rotation with the package's logrotate file;
# then removes the package (the service stops, the configuration stays) and
# purges it (nothing of it is left but the user and group, which Debian
# packages keep).
#
# It runs as root and leaves the machine as it found it, also when a step
# fails: what it finds under /home/REDodorud/bin (the developers' links to the
# Debian tools) is recorded first and put back by the clean-up, the user and
# group are removed again when they were not there before, and the daemon it
# started is stopped by its process id. It refuses to run when the package or
# its directories are already on the machine. The server takes a port of its
# own choosing (portNo 0, REDodorudPortFile).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${REDODORUD_JOBS:-5}"

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test.sh: needs root (dpkg -i, the user cdwriter); skipped" >&2
  exit 0
fi

fail() {
  echo "package-test.sh: FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# One package test at a time on this machine (CI runs may overlap).
exec 9>/run/lock/redodorud-package-test.lock
flock 9

for path in /etc/REDodorud /var/spool/REDodorud /var/log/REDodorud /var/lib/REDodorud \
  /usr/lib/REDodorud /usr/share/REDodorud; do
  [ -e "$path" ] && fail "$path exists: this machine has an installation of its own; not touched"
done
dpkg -s redodorud >/dev/null 2>&1 && fail "the package redodorud is installed; not touched"
for pid_file in /run/REDodorud.pid /run/REDodorud/REDodorud.pid; do
  [ -e "$pid_file" ] || continue
  other=$(cat "$pid_file" 2>/dev/null || true)
  [ -n "$other" ] && [ "$(cat "/proc/$other/comm" 2>/dev/null)" = REDodorud ] &&
    fail "a server started by someone else writes $pid_file (pid $other)"
done

tmp=$(mktemp -d /tmp/redodorud-package-test.XXXXXX)
chmod 755 "$tmp"
daemon_pid=""
we_installed=0

# ---- what was there before
had_user=0 had_group=0 had_home=0 had_bin=0
getent passwd cdwriter >/dev/null && had_user=1
getent group cdwriter >/dev/null && had_group=1
[ -d /home/REDodorud ] && had_home=1
[ -d /home/REDodorud/bin ] && had_bin=1
mkdir "$tmp/before-bin"
if [ "$had_bin" = 1 ]; then cp -a /home/REDodorud/bin/. "$tmp/before-bin/"; fi
# Overrides the package may add (dpkg-statoverride), for the clean-up.
overridden="/usr/bin/setScheduler /usr/bin/QVNverify /usr/lib/REDodorud/bin/cdrecord
/usr/lib/REDodorud/bin/cdrdao /usr/lib/REDodorud/sim/cdrecord-dummy
/usr/lib/REDodorud/sim/cdrdao-dummy /var/spool/REDodorud
/var/log/REDodorud /etc/REDodorud"
snapshot() { # what the clean-up must find as it was
  echo "user $(getent passwd cdwriter || true)"
  echo "group $(getent group cdwriter || true)"
  [ -d /home/REDodorud ] && stat -c 'home %U:%G %a' /home/REDodorud
  [ -d /home/REDodorud/bin ] && stat -c 'bin %U:%G %a' /home/REDodorud/bin &&
    find /home/REDodorud/bin -mindepth 1 -maxdepth 1 -printf 'tool %f -> %l %u:%g %m\n' | sort
  dpkg-statoverride --list | sed 's/^/override /' | sort
}
snapshot >"$tmp/before.txt"

cleanup() {
  status=$?
  trap - EXIT INT TERM
  set +e
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid"
    for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$daemon_pid" 2>/dev/null
  fi
  if [ -d /run/systemd/system ] && [ "$we_installed" = 1 ]; then
    systemctl stop REDodorud.service 2>/dev/null
    rm -rf /etc/systemd/system/REDodorud.service.d
  fi
  if [ "$we_installed" = 1 ] && dpkg -s redodorud >/dev/null 2>&1; then
    dpkg --purge redodorud >"$tmp/cleanup-purge.log" 2>&1 || cat "$tmp/cleanup-purge.log" >&2
  fi
  if [ "$we_installed" = 1 ]; then
    # Should the maintainer scripts have failed: what they and the package
    # made, taken away by hand (none of it existed before, see the checks
    # at the top).
    rm -rf /etc/REDodorud /var/spool/REDodorud /var/log/REDodorud /var/lib/REDodorud \
      /usr/lib/REDodorud /usr/share/REDodorud
    rm -f /run/REDodorud.pid
    rm -rf /run/REDodorud
    for path in $overridden; do
      if dpkg-statoverride --list "$path" >/dev/null 2>&1 &&
        ! grep -q " $path\$" "$tmp/before.txt"; then
        dpkg-statoverride --remove "$path"
      fi
    done
    # /home/REDodorud/bin as it was: what was there put back, the rest removed.
    if [ -d /home/REDodorud/bin ]; then
      find /home/REDodorud/bin -mindepth 1 -maxdepth 1 -printf '%f\n' | while read -r name; do
        [ -e "$tmp/before-bin/$name" ] || [ -L "$tmp/before-bin/$name" ] ||
          rm -f "/home/REDodorud/bin/$name"
      done
    fi
    if [ "$had_bin" = 1 ]; then
      find "$tmp/before-bin" -mindepth 1 -maxdepth 1 -printf '%f\n' | while read -r name; do
        was=$(cd "$tmp/before-bin" && stat -c '%N %U:%G %a' -- "$name")
        now=$(cd /home/REDodorud/bin 2>/dev/null && stat -c '%N %U:%G %a' -- "$name" 2>/dev/null)
        [ "$was" = "$now" ] && continue
        cp -a "$tmp/before-bin/$name" "/home/REDodorud/bin/$name.package-test" &&
          mv -Tf "/home/REDodorud/bin/$name.package-test" "/home/REDodorud/bin/$name"
      done
    else
      rmdir /home/REDodorud/bin 2>/dev/null
    fi
    [ "$had_home" = 1 ] || rmdir /home/REDodorud 2>/dev/null
    [ "$had_user" = 1 ] || ! getent passwd cdwriter >/dev/null || userdel cdwriter
    [ "$had_group" = 1 ] || ! getent group cdwriter >/dev/null || groupdel cdwriter
    snapshot >"$tmp/after.txt"
    if ! diff -u "$tmp/before.txt" "$tmp/after.txt" >&2; then
      echo "package-test.sh: the machine is not as it was (diff above)" >&2
      [ "$status" = 0 ] && status=1
    fi
  fi
  if [ "$status" = 0 ]; then
    rm -rf "$tmp"
  else
    echo "package-test.sh: kept $tmp (the server's output and logs)" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

expect_mode() { # path owner:group octal-mode
  local got
  got=$(stat -c '%U:%G %a' "$1") || fail "$1 is missing"
  [ "$got" = "$2 $3" ] || fail "$1 is $got, expected $2 $3"
}

# ---- build and install
"$root/scripts/install-deps.sh" >/dev/null
step "building the package"
REDODORUD_JOBS="$jobs" "$root/scripts/package.sh" >"$tmp/package.log" 2>&1 ||
  { tail -30 "$tmp/package.log" >&2; fail "scripts/package.sh"; }
deb=$(tail -1 "$tmp/package.log")
[ -f "$deb" ] || fail "no package built"

step "installing $(basename "$deb")"
we_installed=1
dpkg -i "$deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "dpkg -i"; }

step "lintian, manual pages, completion and the unit"
# lintian prints nothing at all (no error, warning or overridden tag). It
# refuses to be trusted as root: it reads the package as nobody.
lint_dir=$(mktemp -d)
cp "$deb" "$lint_dir/package.deb"
chmod 755 "$lint_dir"
chmod 644 "$lint_dir/package.deb"
tags=$(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$lint_dir" \
  lintian "$lint_dir/package.deb" 2>&1 | grep -v "running with root privileges is not recommended" || true)
rm -rf "$lint_dir"
[ -z "$tags" ] || fail "lintian: $tags"
for page in man8/REDodorud.8 man1/lumbrin.1 man1/QVNverify.1 man8/setScheduler.8; do
  warnings=$(MANWIDTH=80 man --warnings -l "/usr/share/man/$page.gz" 2>&1 >/dev/null) ||
    fail "man $page"
  [ -z "$warnings" ] || fail "man $page: $warnings"
done
completed=$(bash -c 'source /usr/share/bash-completion/bash_completion
  source /usr/share/bash-completion/completions/lumbrin
  COMP_WORDS=(lumbrin b); COMP_CWORD=1; COMP_LINE="lumbrin b"; COMP_POINT=${#COMP_LINE}
  _lumbrin; echo "${COMPREPLY[*]}"
  COMP_WORDS=(lumbrin burn --med); COMP_CWORD=2; COMP_LINE="lumbrin burn --med"
  COMP_POINT=${#COMP_LINE}; _lumbrin; echo "${COMPREPLY[*]}"')
[ "$completed" = "$(printf 'burn blank\n--medium')" ] || fail "lumbrin's completion offers: $completed"
unit=/lib/systemd/system/REDodorud.service
verified=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify: $verified"
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for REDodorud.service: \([0-9.]*\).*/\1/p')
echo "   systemd-analyze security: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 5.0) }' || fail "the unit's exposure is $exposure"

step "checking owners and modes"
getent passwd cdwriter >/dev/null || fail "no user cdwriter"
getent group cdwriter >/dev/null || fail "no group cdwriter"
expect_mode /usr/sbin/REDodorud root:root 755
expect_mode /usr/bin/lumbrin root:root 755
for helper in /usr/bin/setScheduler /usr/lib/REDodorud/bin/cdrecord /usr/lib/REDodorud/bin/cdrdao \
  /usr/lib/REDodorud/sim/cdrecord-dummy /usr/lib/REDodorud/sim/cdrdao-dummy; do
  expect_mode "$helper" root:cdwriter 4750
done
verify_tool=""
if [ -e /usr/bin/QVNverify ]; then
  expect_mode /usr/bin/QVNverify root:cdwriter 4750
  verify_tool=/usr/bin/QVNverify
fi
expect_mode /var/spool/REDodorud cdwriter:cdwriter 700
expect_mode /var/log/REDodorud cdwriter:cdwriter 750
expect_mode /etc/REDodorud root:cdwriter 1775
# The home the package makes holds the fixed tool paths: root's, sticky.
[ "$had_home" = 1 ] || expect_mode /home/REDodorud root:cdwriter 1775
expect_mode /etc/REDodorud/config-root root:root 644
expect_mode /etc/REDodorud/accounts cdwriter:cdwriter 600
[ "$(readlink /etc/REDodorud/http)" = /usr/share/REDodorud/http ] || fail "/etc/REDodorud/http"
[ -f /usr/share/REDodorud/http/status.html ] || fail "no web directory"
for pair in cdrecord:/usr/lib/REDodorud/bin/cdrecord cdrdao:/usr/lib/REDodorud/bin/cdrdao \
  mkisofs:/usr/bin/genisoimage cdrecord-dummy:/usr/lib/REDodorud/sim/cdrecord-dummy \
  cdrdao-dummy:/usr/lib/REDodorud/sim/cdrdao-dummy growisofs-dummy:/usr/lib/REDodorud/sim/growisofs-dummy \
  dvd+rw-format-dummy:/usr/lib/REDodorud/sim/dvd+rw-format-dummy; do
  link=/home/REDodorud/bin/${pair%%:*}
  [ "$(readlink "$link")" = "${pair#*:}" ] || fail "$link does not lead to ${pair#*:}"
done
# The server's group runs Debian's cdrecord through the fixed path, with
# root's effective id; anybody else is refused.
as_server() { setpriv --reuid=cdwriter --regid=cdwriter --clear-groups "$@"; }
as_server /home/REDodorud/bin/cdrecord -version 2>&1 | head -1 | grep -q '^Cdrecord' ||
  fail "cdrecord does not run for the server's group"
as_other() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
# Some kernels (this project's CI virtual machine among them) let anybody
# run a file that has any execute bit: the refusal is checked where the
# kernel keeps to the modes.
cp /bin/true "$tmp/probe" && chmod 0700 "$tmp/probe"
if as_other "$tmp/probe" 2>/dev/null; then
  echo "   (this kernel does not enforce execute modes per class: 'others may not run it' not checked)"
elif as_other /home/REDodorud/bin/cdrecord -version >/dev/null 2>&1; then
  fail "cdrecord runs for a user outside the group cdwriter"
fi
# A simulated tool drops the set-user-id rights it was installed with.
as_server /home/REDodorud/bin/cdrecord-dummy -version >/dev/null 2>&1 ||
  fail "cdrecord-dummy -version"

step "the helpers as members of the group"
# The helpers run root's tools only with the argument forms the server
# passes: a member of the group (the server's user, or another member)
# who tries the attack's arguments is refused before the tool runs, and
# setScheduler serves the server's user alone.
as_member() { setpriv --reuid=nobody --regid=cdwriter --clear-groups "$@"; }
refused() { # runner... helper args...
  local out
  out=$("$@" 2>&1) && fail "$* was not refused: $out"
  grep -q "(REDodorud helper): refused: " <<<"$out" || fail "$*: no refusal message: $out"
}
install -d -m 0777 "$tmp/member"
for runner in as_server as_member; do
  refused $runner /home/REDodorud/bin/cdrecord dev=/dev/null textfile=/etc/shadow
  refused $runner /home/REDodorud/bin/cdrecord dev=0,0,0 "-msifile=$tmp/member/msi" -msinfo
  refused $runner /home/REDodorud/bin/cdrecord dev=0,0,0 -data /etc/shadow
  refused $runner /home/REDodorud/bin/cdrdao copy --datafile "$tmp/member/data" --device 0,0,0
done
[ -e "$tmp/member/msi" ] || [ -e "$tmp/member/data" ] && fail "a refused helper wrote a file"
as_member /home/REDodorud/bin/cdrecord -version 2>&1 | grep -q '^Cdrecord' ||
  fail "cdrecord -version does not run for a member of the group"
setpriv --reuid=nobody --regid=cdwriter --clear-groups sleep 30 &
member_sleep=$!
setpriv --reuid=cdwriter --regid=cdwriter --clear-groups sleep 30 &
server_sleep=$!
for pid in "$member_sleep" "$server_sleep"; do # until setpriv has become sleep
  for _ in $(seq 100); do [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ] && break; sleep 0.05; done
done
out=$(as_member /usr/bin/setScheduler "$member_sleep" RR 10 2>&1) &&
  fail "setScheduler served a member of the group who is not the server's user"
grep -q "only the server's user" <<<"$out" || fail "setScheduler: no refusal message: $out"
as_server /usr/bin/setScheduler "$server_sleep" RR 10 ||
  fail "setScheduler refused the server's user on its own process"
chrt -p "$server_sleep" | grep -q SCHED_RR || fail "setScheduler did not change the policy"
kill "$member_sleep" "$server_sleep" 2>/dev/null || true

# ---- the service on a simulated writer
step "the first start's configuration"
# A server started the unit's way on a configuration that does not exist
# yet writes every setting, and useUTF8=on for the unit's UTF-8 locale. It is
# stopped (by its pid) as soon as the file is there.
first="$tmp/first"
install -d -m 0755 "$first"
cp /etc/REDodorud/config-root "$first/config-root"
mapfile -t first_env < <(sed -n 's/^Environment=//p' /lib/systemd/system/REDodorud.service)
env "${first_env[@]}" REDodorudConfig="$first/config" pidFile="$first/pid" \
  REDodorudTimeouts=bindPause=100 /usr/sbin/REDodorud --fg >"$tmp/first.out" 2>&1 &
first_pid=$!
for _ in $(seq 100); do grep -q "^# 7. Options" "$first/config" 2>/dev/null && break; sleep 0.1; done
kill -TERM "$first_pid" 2>/dev/null || true
wait "$first_pid" 2>/dev/null || true
grep -qx "useUTF8=on" "$first/config" || { cat "$first/config" >&2; fail "the first start did not write useUTF8=on"; }
for key in verifySimulationPath cdrecordSimulationPath growisofsSimulationPath writeProtection; do
  grep -q "^$key=" "$first/config" || fail "the first start's configuration lacks $key"
done

step "starting the service"
drives="$tmp/drives"
install -d -o cdwriter -g cdwriter "$drives"
simdrive() { as_server env REDodorudSimulation="$drives" /usr/lib/REDodorud/sim/simdrive "$@" >/dev/null; }
simdrive add 0
simdrive insert 0 CD-R --blocks 20000
# Only features whose simulated tools the package holds as the checks want
# them (set-user-id root): the checks look at each tool.
cdrdao=off
[ -u /home/REDodorud/bin/cdrdao-dummy ] && cdrdao=on
# The verify tool reads the simulated drive's device file itself: under
# simulation it is its own stand-in.
verify=off
[ -n "$verify_tool" ] && verify=on
install -m 0644 -o cdwriter -g cdwriter /dev/stdin /etc/REDodorud/config <<CONF
# Written by scripts/package-test.sh: a port of the server's choosing, a
# simulated writer.
portNo=0
simulation=on
cdrdao=$cdrdao
verify=$verify
verifySimulationPath=${verify_tool:-/usr/bin/QVNverify-dummy}
useUTF8=on
ejectOnReservation=off
logLevel=3
CONF
echo "   features whose simulated tools are installed: cdrdao=$cdrdao verify=$verify"
port_file="$tmp/port"
start_server() {
  rm -f "$port_file"
  if [ -d /run/systemd/system ]; then
    mkdir -p /etc/systemd/system/REDodorud.service.d
    printf '[Service]\nEnvironment=REDodorudSimulation=%s\nEnvironment=REDodorudPortFile=%s\n' \
      "$drives" "$port_file" >/etc/systemd/system/REDodorud.service.d/package-test.conf
    systemctl daemon-reload
    systemctl restart REDodorud.service
    daemon_pid=$(systemctl show -p MainPID --value REDodorud.service)
  else
    # The unit's command line and environment, as systemd would run them.
    local unit=/lib/systemd/system/REDodorud.service unit_env exec_start
    mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit")
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    # shellcheck disable=SC2086
    env "${unit_env[@]}" REDodorudSimulation="$drives" REDodorudPortFile="$port_file" \
      $exec_start >>"$tmp/server.out" 2>&1 &
    daemon_pid=$!
  fi
  for _ in $(seq 300); do
    [ -s "$port_file" ] && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$tmp/server.out" >&2; fail "the server ended"; }
    sleep 0.1
  done
  [ -s "$port_file" ] || fail "the server wrote no port file"
  port=$(cat "$port_file")
  [ "$(cat /run/REDodorud/REDodorud.pid)" = "$daemon_pid" ] || fail "the pid file does not name the server"
  echo "   pid $daemon_pid, port $port"
}
stop_server() {
  if [ -d /run/systemd/system ]; then
    systemctl stop REDodorud.service
  else
    kill -TERM "$daemon_pid"
    for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.2; done
  fi
  ! kill -0 "$daemon_pid" 2>/dev/null || fail "the server did not end on SIGTERM"
}
status_page() { # prints the status page once the server answers
  local page
  for _ in $(seq 100); do
    # The start-up reload runs the checks; the page answers once it is done.
    page=$(curl -sf --max-time 5 "http://127.0.0.1:$port/status.html") && [ -n "$page" ] &&
      { echo "$page"; return 0; }
    sleep 0.2
  done
  fail "the status page did not answer"
}
configuration_error() { # the error box's text, empty when there is none
  sed 's/<[^>]*>/ /g; s/&nbsp;/ /g; s/&quot;/"/g' | grep -A1 "Server Configuration Error" | tail -1 |
    sed 's/^ *//; s/ *Solve\.\.\. *$//' || true
}
start_server

step "status page and installation checks"
error=$(status_page | configuration_error)
[ -z "$error" ] || fail "the installed server reports a configuration error: $error"
lumbrin() { /usr/bin/lumbrin --server "127.0.0.1:$port" "$@"; }
lumbrin info >"$tmp/info.txt" 2>&1 || { cat "$tmp/info.txt" >&2; fail "lumbrin info"; }

step "burning a small tree with lumbrin"
tree="$tmp/tree"
mkdir -p "$tree/sub dir"
echo "burnt by the package test" >"$tree/hello.txt"
head -c 300000 /dev/urandom >"$tree/sub dir/data.bin"
# A name beyond Latin-1 keeps every character on the disc.
mkdir -p "$tree/Документы"
echo "UTF-8" >"$tree/Документы/отчёт.txt"
chmod -R a+rX "$tree"
verify_option=()
[ "$verify" = on ] && verify_option=(--verify)
lumbrin burn "${verify_option[@]}" "$tree" >"$tmp/burn.txt" 2>&1 ||
  { cat "$tmp/burn.txt" >&2; fail "lumbrin burn"; }
if [ "$verify" = on ]; then
  grep -q "written and verified" "$tmp/burn.txt" || { cat "$tmp/burn.txt" >&2; fail "not verified"; }
fi
listing=$(isoinfo -R -f -i "$drives/0/disc.img") || fail "the disc cannot be read"
grep -qx "/hello.txt" <<<"$listing" || fail "hello.txt is not on the disc: $listing"
grep -qx "/sub dir/data.bin" <<<"$listing" || fail "sub dir/data.bin is not on the disc"
grep -qx "/Документы/отчёт.txt" <<<"$listing" || fail "the UTF-8 name came out as: $listing"
isoinfo -R -i "$drives/0/disc.img" -x "/sub dir/data.bin" | cmp -s - "$tree/sub dir/data.bin" ||
  fail "data.bin on the disc differs"
# The set-user-id simulated writer gave its root rights up before it wrote.
[ "$(stat -c %U "$drives/0/disc.img")" = cdwriter ] || fail "the simulated writer wrote as root"

step "log rotation"
log=/var/log/REDodorud/log
grep -q "REDodorud 2.6.0" "$log" || fail "the server does not log to $log"
logrotate -f -s "$tmp/logrotate.state" /etc/logrotate.d/REDodorud ||
  fail "logrotate with /etc/logrotate.d/REDodorud"
[ -f "$log.1" ] || fail "no rotated $log.1"
grep -q "REDodorud 2.6.0" "$log.1" || fail "the rotated file lacks the start-up lines"
# The server reopens the log on SIGHUP: a command after the rotation is
# logged in the new file.
lumbrin info >/dev/null 2>&1 || fail "lumbrin info after the rotation"
for _ in $(seq 50); do grep -q "command: <" "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "command: <" "$log" || fail "the server does not write to the new $log"
grep -q "sigHupHandler: reopening the log file" "$log.1" "$log" || fail "no SIGHUP reached the server"
expect_mode "$log" cdwriter:cdwriter 600
# The activity logs rotate too; the status page's totals stay (checked after
# the restart below).
[ -f /var/log/REDodorud/sessions.1 ] || fail "the sessions log was not rotated"
[ -f /var/log/REDodorud/totals ] || fail "no totals beside the activity logs"
written_in_all() { # the media written in all, as /status.json counts them
  curl -sf --max-time 5 "http://127.0.0.1:$port/status.json" |
    sed -n 's/.*"totals":{[^}]*"sessions":\([0-9]*\).*/\1/p'
}
[ "$(written_in_all)" = 1 ] || fail "the status page does not count the burn: $(written_in_all)"

step "the pid file: a second server is refused, a clean stop removes it"
# A second server on the same port fails at once with the reason and leaves
# the running server's pid file alone; stopped, the server (by then running
# as cdwriter) removes its pid file itself.
if [ ! -d /run/systemd/system ]; then
  # The same configuration with the running server's port in place of 0.
  mkdir -p "$tmp/second"
  sed "s/^portNo=.*/portNo=$port/" /etc/REDodorud/config >"$tmp/second/config"
  cp /etc/REDodorud/config-root "$tmp/second/config-root"
  second_status=0
  env REDodorudConfig="$tmp/second/config" pidFile=/run/REDodorud/REDodorud.pid \
    REDodorudSimulation="$drives" REDodorudTimeouts=bindPause=100 \
    /usr/sbin/REDodorud >"$tmp/second.out" 2>&1 || second_status=$?
  [ "$second_status" -ne 0 ] || fail "a second server beside the running one started"
  grep -q "cannot bind socket to port $port" "$tmp/second.out" ||
    { cat "$tmp/second.out" >&2; fail "the second server did not say why it cannot run"; }
  [ "$(cat /run/REDodorud/REDodorud.pid)" = "$daemon_pid" ] ||
    fail "the second server touched the pid file"
fi
stop_server
for _ in $(seq 50); do [ -e /run/REDodorud/REDodorud.pid ] || break; sleep 0.1; done
[ ! -e /run/REDodorud/REDodorud.pid ] || fail "a clean stop left the pid file"
start_server
[ "$(written_in_all)" = 1 ] || fail "the totals were lost with the rotated sessions log: $(written_in_all)"

step "installation checks with the real tools"
# Without simulation the checks run on /home/REDodorud/bin/cdrecord and
# cdrdao, setScheduler and the verify tool; with no drive on this machine
# the first failure must be the writer detection, which comes after them.
stop_server
sed -i 's/^simulation=on$/simulation=off/' /etc/REDodorud/config
start_server
error=$(status_page | configuration_error)
echo "   configuration error: $error"
case "$error" in
"Cannot autodetect a writer." | 'Error running "cdrecord -scanbus"') ;;
*) fail "expected the writer detection to fail first, got: ${error:-no error}" ;;
esac

# ---- remove, then purge
step "removing the package"
dpkg --remove redodorud >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log" >&2; fail "dpkg --remove"; }
for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$daemon_pid" 2>/dev/null && fail "removing the package did not stop the server"
[ -f /etc/REDodorud/config ] && [ -f /etc/REDodorud/config-root ] && [ -f /etc/REDodorud/accounts ] ||
  fail "removing the package took the configuration"
[ -e /usr/sbin/REDodorud ] && fail "/usr/sbin/REDodorud is still there after the removal"
find "$tmp/before-bin" -mindepth 1 -maxdepth 1 -printf '%f\n' | while read -r name; do
  [ "$(cd /home/REDodorud/bin && stat -c '%N %U:%G' -- "$name" 2>/dev/null)" = \
    "$(cd "$tmp/before-bin" && stat -c '%N %U:%G' -- "$name")" ] ||
    fail "/home/REDodorud/bin/$name is not what it was before the package"
done

step "purging the package"
dpkg --purge redodorud >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log" >&2; fail "dpkg --purge"; }
for path in /etc/REDodorud /var/spool/REDodorud /var/log/REDodorud /var/lib/REDodorud \
  /usr/lib/REDodorud /usr/share/REDodorud /usr/share/doc/redodorud /usr/sbin/REDodorud \
  /usr/bin/lumbrin /usr/bin/setScheduler /lib/systemd/system/REDodorud.service \
  /etc/logrotate.d/REDodorud /run/REDodorud.pid /run/REDodorud; do
  [ -e "$path" ] || [ -L "$path" ] && fail "$path is left after the purge"
done
# Debian packages keep their system user and group; everything else,
# /home/REDodorud/bin and the mode overrides included, is as it was.
leftover=$(snapshot | grep -v -e '^user ' -e '^group ' || true)
expected=$(grep -v -e '^user ' -e '^group ' "$tmp/before.txt" || true)
[ "$leftover" = "$expected" ] || fail "after the purge: $(diff <(echo "$expected") <(echo "$leftover"))"
getent passwd cdwriter >/dev/null || fail "the purge removed the user cdwriter (Debian keeps it)"
daemon_pid=""
step "package test passed"
