#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, but
# only those that are missing (one apt-get update at most).
set -euo pipefail

packages=(
  cmake g++ libgtest-dev libgmock-dev libbenchmark-dev libcrypt-dev
  wodim genisoimage cdrdao growisofs sox mpg123 vorbis-tools bsd-mailx lame
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
