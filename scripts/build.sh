#!/usr/bin/env bash
# Configures and builds one flavour into out/NAME: release, asan, fuzz, or
# win64 and win32 (tarvix.exe and tarvix-cli.exe cross-built with mingw-w64,
# and their zip).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DTARVIX_BUILD_BENCH=ON) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DTARVIX_SANITIZE=ON -DTARVIX_BUILD_FUZZERS=ON -DTARVIX_BUILD_TESTS=OFF
                 -DTARVIX_BUILD_SAMPLE=OFF -DTARVIX_BUILD_APP=OFF) ;;
  # Windows: the engine, the reader, tarvix-cli.exe and the window tarvix.exe
  # (Win32); the 64-bit build also the engine's and the reader's suites and
  # the window's tests, which run under wine64 (the 32-bit one is only
  # checked). No sample, benchmarks or fuzzers.
  win64)   args=(-DCMAKE_BUILD_TYPE=Release
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-w64-mingw32.cmake"
                 -DTARVIX_BUILD_SAMPLE=OFF
                 -DTARVIX_LINUX_BUILD="$root/out/release") ;;
  win32)   args=(-DCMAKE_BUILD_TYPE=Release
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake"
                 -DTARVIX_BUILD_SAMPLE=OFF) ;;
  *) echo "build.sh: unknown flavour '$flavour' (release, asan, fuzz, win64, win32)" >&2; exit 2 ;;
esac
# The Windows flavours fetch Zydis's sources while configuring, so their
# packages and source entries come first; the 64-bit one's tests compare with
# the release build's tarvix-cli and sample, so that is built (or brought up
# to date) first.
case "$flavour" in
  win64|win32) bash "$root/scripts/install-deps.sh" ;;
esac
[ "$flavour" != win64 ] || bash "$0" release
# The project's own code builds without a warning in every flavour.
cmake -S "$root" -B "$root/out/$flavour" -G Ninja -DTARVIX_WERROR=ON "${args[@]}"
cmake --build "$root/out/$flavour"
case "$flavour" in
  win64|win32) (cd "$root/out/$flavour" && cpack -G ZIP >/dev/null) ;;
esac
