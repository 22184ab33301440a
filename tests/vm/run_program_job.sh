#!/bin/bash
# Runs one Windows program under Wine (wine for a 32-bit program, wine64 for
# a 64-bit one) and prints its output without Wine's CRs; the program's exit
# status is the job's.
program=$1
shift
loader=wine
if objdump -f "$program" 2>/dev/null | grep pei-x86-64 >/dev/null; then loader=/usr/lib/wine/wine64; fi
"$loader" "$program" "$@" >program.out 2>program.err
status=$?
tr -d '\r' <program.out
tr -d '\r' <program.err >&2
exit $status
