#!/bin/sh
# Runs the sample program under Wine before and after tarvix-cli has patched
# it, and compares the two outputs. The sample checks its own results and
# exits with 0 only when they are all right.
#
# Exit status 77 (reported as skipped by CTest) when Wine cannot start the
# 32-bit program here: no wine, a kernel without 32-bit support, a timeout.
# Every Wine call is bounded by TARVIX_WINE_TIMEOUT seconds (default 60).
#
# usage: run_under_wine.sh TARVIX_CLI SAMPLE_EXE  (x87demo.exe, x87mixed.exe or x87fixed.exe)

set -u
SKIP=77
cli=$1
exe=$2
limit=${TARVIX_WINE_TIMEOUT:-60}

if ! command -v wine >/dev/null 2>&1; then
    echo "SKIPPED: wine is not installed"
    exit $SKIP
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-wine.XXXXXX") || exit 1
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    # Stop the wineserver of this prefix only, then drop the prefix.
    timeout 20 wineserver -k >/dev/null 2>&1
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

run_wine() { # exe stdout stderr
    timeout -k 5 "$limit" wine "$1" >"$2" 2>"$3" </dev/null
}

# Probe: the unpatched program. Only a start that prints nothing at all
# counts as "Wine cannot run it"; a program that starts and then fails is a
# failure of the test.
run_wine "$exe" "$tmp/before.out" "$tmp/before.err"
status=$?
if ! grep -Eq '^x87(demo|mixed|fixed): ' "$tmp/before.out"; then
    echo "SKIPPED: wine cannot run the 32-bit sample here (exit status $status)"
    tail -n 5 "$tmp/before.err"
    exit $SKIP
fi
tr -d '\r' <"$tmp/before.out" >"$tmp/before.txt"
cat "$tmp/before.txt"
if [ $status -ne 0 ]; then
    echo "FAIL: the unpatched sample exits with status $status"
    exit 1
fi

# Patch the whole file: the sample's routines and the CRT's code.
if ! timeout 60 "$cli" --start 0 --length 0 "$exe" "$tmp/patched.exe" >"$tmp/tarvix.log" 2>&1; then
    cat "$tmp/tarvix.log"
    echo "FAIL: tarvix-cli could not patch the sample"
    exit 1
fi
tail -n 3 "$tmp/tarvix.log"

run_wine "$tmp/patched.exe" "$tmp/after.out" "$tmp/after.err"
status=$?
tr -d '\r' <"$tmp/after.out" >"$tmp/after.txt"
if [ $status -ne 0 ]; then
    cat "$tmp/after.txt" "$tmp/after.err"
    echo "FAIL: the patched sample exits with status $status"
    exit 1
fi
if ! cmp -s "$tmp/before.txt" "$tmp/after.txt"; then
    diff "$tmp/before.txt" "$tmp/after.txt"
    echo "FAIL: the patched sample prints something else"
    exit 1
fi
echo "ok: the patched sample prints the same as the original"
