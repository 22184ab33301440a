#!/bin/sh
# Runs a 32-bit Windows program under Wine: wine32_run.sh PREFIX PROGRAM ARGS...
# (the interface of tests/windows/wine_run.sh, for 32-bit programs).
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
exec wine "$@"
