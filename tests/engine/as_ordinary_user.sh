#!/usr/bin/env bash
# Runs a test program as the unprivileged user "nobody"; exit 77 (skipped)
# when that user cannot reach the program, as in a build under /root.
set -u
run_as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! "${run_as_nobody[@]}" test -x "$1"; then
  echo "skipped: user nobody cannot run $1"
  exit 77
fi
exec "${run_as_nobody[@]}" "$@"
