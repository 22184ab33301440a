#!/bin/bash
# Runs one 32-bit Windows program under Wine (the prefix is a 32-bit one) and
# prints its output without Wine's CR; the program's exit status is the job's.
program=$1
shift
if objdump -f "$program" 2>/dev/null | grep -q pei-x86-64; then
  echo "$program is a 64-bit program; the virtual machine's Wine prefix is 32-bit" >&2
  exit 1
fi
wine "$program" "$@" >program.out 2>program.err
status=$?
tr -d '\r' <program.out
tr -d '\r' <program.err >&2
exit $status
