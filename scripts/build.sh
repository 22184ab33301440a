#!/usr/bin/env bash
# Configures and builds one flavour into out/NAME: release, asan or fuzz.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DTARVIX_BUILD_BENCH=ON) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DTARVIX_SANITIZE=ON -DTARVIX_BUILD_FUZZERS=ON -DTARVIX_BUILD_TESTS=OFF
                 -DTARVIX_BUILD_SAMPLE=OFF -DTARVIX_BUILD_APP=OFF) ;;
  *) echo "build.sh: unknown flavour '$flavour' (release, asan, fuzz)" >&2; exit 2 ;;
esac
# The project's own code builds without a warning in every flavour.
cmake -S "$root" -B "$root/out/$flavour" -G Ninja -DTARVIX_WERROR=ON "${args[@]}" >/dev/null
cmake --build "$root/out/$flavour"
