#!/usr/bin/env bash
# Installs what is missing, builds Tarvix and its Windows sample program, and
# removes the sample's FWAITs: the log goes to the terminal, the patched copy
# to out/release/sample/x87demo-patched.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release
sample="$root/out/release/sample/x87demo.exe"
"$root/out/release/cli/tarvix-cli" "$sample" "${sample%.exe}-patched.exe"
