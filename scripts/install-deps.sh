#!/usr/bin/env bash
# Installs what building and testing Tarvix needs on Debian 12, as root.
# Does nothing when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config                      # build
  libgtest-dev libbenchmark-dev                         # tests, benchmarks
  libcapstone-dev python3 python3-pefile                # reference disassembler and PE parser
  clang libclang-rt-14-dev                              # fuzzers (libFuzzer, sanitizers)
  gcc-mingw-w64-i686 binutils-mingw-w64-i686 nasm       # the Windows sample program
  wine wine32:i386                                      # real 32-bit Windows DLLs; Wine itself
  python3-unicorn                                       # x86 emulator: the sample before and after
  libzydis-dev libzycore-dev                            # x86 decoder of the FWAIT removal check
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install the missing packages" >&2
  exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
