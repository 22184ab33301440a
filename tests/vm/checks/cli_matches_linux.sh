#!/bin/bash
# The 32-bit tarvix-cli.exe against the Linux tarvix-cli, byte for byte, with
# the same cases as the 64-bit one's test (tests/windows/cli_matches_linux.py).
# usage: cli_matches_linux.sh WINDOWS_CLI LINUX_CLI SAMPLE
root=$(cd "$(dirname "$0")/../../.." && pwd)
exec /usr/bin/python3 "$root/tests/windows/cli_matches_linux.py" \
  --wine-run "$root/tests/vm/checks/wine32_run.sh" --wine-prefix "$WINEPREFIX" \
  --windows-cli "$1" --linux-cli "$2" --sample "$3"
