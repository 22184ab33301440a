#!/bin/bash
# A sample program as a real 32-bit program under Wine.
# usage: sample.sh original EXE
#          runs it: it checks its own results and must exit with 0; its
#          output is kept as EXE's reference (../NAME.original.out)
#        sample.sh patched CLI EXE MODE
#          patches the whole file with tarvix-cli in MODE (default, strict,
#          unchecked), runs the copy, and compares its output with the
#          original's, byte for byte
set -u
fail() { echo "FAIL: $*"; exit 1; }
run() { # program: output in run.out (as Wine wrote it), status in $status
  wine "$1" >run.out 2>run.err </dev/null
  status=$?
  tr -d '\r' <run.out
}
case "$1" in
  original)
    exe=$2
    reference=../$(basename "$exe" .exe).original.out
    rm -f "$reference"
    run "$exe"
    [ $status -eq 0 ] || { cat run.err; fail "the original exits with status $status"; }
    cp run.out "$reference"
    echo "ok: the original program's own checks pass"
    ;;
  patched)
    cli=$2 exe=$3 mode=$4
    reference=../$(basename "$exe" .exe).original.out
    [ -f "$reference" ] || fail "the original program did not run (see its check)"
    flags=(--start 0 --length 0)
    [ "$mode" = default ] || flags+=("--$mode")
    "$cli" "${flags[@]}" "$exe" patched.exe >tarvix.log 2>&1 || { cat tarvix.log; fail "tarvix-cli failed"; }
    grep -E '^(Removed|Kept) ' tarvix.log
    cmp -s "$exe" patched.exe && fail "tarvix-cli changed nothing"
    run ./patched.exe
    [ $status -eq 0 ] || { cat run.err; fail "the patched program ($mode) exits with status $status"; }
    cmp run.out "$reference" || fail "the patched program ($mode) prints something else than the original"
    echo "ok: the patched program ($mode) passes its own checks and prints the same bytes"
    ;;
  *) fail "unknown step $1" ;;
esac
