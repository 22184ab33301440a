#!/usr/bin/env bash
# Runs a test program as the unprivileged user "nobody". Root may read and
# write any file and keeps set-user-ID bits through a write, so some cases
# prove something only as an ordinary user. Exits 77 (skipped) when not run
# as root (the suite itself already ran as an ordinary user), without
# setpriv, or when "nobody" cannot reach the program, as in a build under /root.
set -u
if [ "$(id -u)" != 0 ]; then
  echo "skipped: already an ordinary user"
  exit 77
fi
if ! command -v setpriv >/dev/null; then
  echo "skipped: no setpriv"
  exit 77
fi
run_as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! "${run_as_nobody[@]}" test -x "$1"; then
  echo "skipped: user nobody cannot run $1"
  exit 77
fi
exec "${run_as_nobody[@]}" "$@"
