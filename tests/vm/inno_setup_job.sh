#!/bin/bash
# The job of the boot that runs Inno Setup's checks (checks/inno_setup.sh):
# checks_job.sh with its plan, in a Wine prefix set up for installers first.
#  - Wine's null graphics driver: the installer makes its windows even when
#    it shows none, and no display runs here. Written into the prefix (the
#    machine's own copy) before Wine starts, since the session's first
#    processes choose the driver.
#  - No debugger: a program that crashes ends, with its status, instead of
#    waiting in winedbg until its time limit.
# usage: inno_setup_job.sh PLAN
set -eu
printf '\n[Software\\\\Wine\\\\Drivers] %s\n"Graphics"="null"\n' "$(date +%s)" >>"$WINEPREFIX/user.reg"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"
exec /bin/bash "$(dirname "$0")/checks_job.sh" "$1"
