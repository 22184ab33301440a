#!/usr/bin/env bash
# Builds the release flavour and the Debian package of tarvix and tarvix-cli
# from it (CPack): out/deb/tarvix_VERSION-1_ARCH.deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" release
rm -rf "$root/out/deb"
cpack -G DEB --config "$root/out/release/CPackConfig.cmake" -B "$root/out/deb" >/dev/null
rm -rf "$root/out/deb/_CPack_Packages"
ls "$root"/out/deb/tarvix_*.deb
