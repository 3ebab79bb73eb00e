#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, but
# only those that are missing (one apt-get update at most).
set -euo pipefail

packages=(
  cmake g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcrypt-dev libiso9660-dev
  libudfread-dev
  wodim genisoimage cdrdao growisofs sox mpg123 vorbis-tools bsd-mailx lame
  tgt libiscsi-bin libiscsi-dev
  chromium
  dpkg-dev logrotate curl adduser lintian man-db bash-completion systemd
  python3 python3-prometheus-client
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The server runs cdrecord, cdrdao and mkisofs from fixed paths under
# /home/REDodorud/bin that its configuration cannot change: link the Debian
# tools there when they are missing (needs root; skipped otherwise).
if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  $sudo mkdir -p /home/REDodorud/bin
  for tool in cdrecord:wodim cdrdao:cdrdao mkisofs:genisoimage; do
    name="${tool%%:*}" target="/usr/bin/${tool##*:}"
    [ -e "/home/REDodorud/bin/$name" ] || $sudo ln -s "$target" "/home/REDodorud/bin/$name"
  done
fi
