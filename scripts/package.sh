#!/usr/bin/env bash
# Builds the Debian package: a Release build of its own (build-package/, or
# $REDODORUD_PACKAGE_BUILD), installed below /usr, packed by CPack. Prints
# the path of the .deb on its last line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${REDODORUD_PACKAGE_BUILD:-$root/build-package}"
jobs="${REDODORUD_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j "$jobs" --target packagedPrograms >/dev/null
rm -f "$build"/redodorud_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/redodorud_*.deb)
echo "$deb"
