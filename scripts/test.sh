#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build,
# the Windows builds (the 64-bit one under wine64, against the release
# build's tarvix-cli), the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzzers' seed corpora.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

for flavour in release win64 win32 asan fuzz; do
  echo "=== $flavour"
  bash "$root/scripts/build.sh" "$flavour"
  ctest --test-dir "$root/out/$flavour" --output-on-failure -j2 --timeout 600
done
