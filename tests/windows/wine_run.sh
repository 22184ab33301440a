#!/bin/sh
# Runs a 64-bit Windows program under wine64: wine_run.sh PREFIX PROGRAM ARGS...
# PREFIX is a Wine prefix of the build's own, set up on first use (or by
# `wine_run.sh PREFIX --init`). Wine's own messages are kept out of the
# program's output; its exit status is the program's.
set -eu
prefix=$1
shift
case "$prefix" in /*) ;; *) prefix=$PWD/$prefix ;; esac

wine64=
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine64=$candidate; break; fi
done
if [ -z "$wine64" ]; then
  echo "wine_run.sh: wine64 not found; the Windows tests need Debian's wine64 (scripts/install-deps.sh)" >&2
  exit 1
fi

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer dialogs, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine turns the command line into wide characters by the locale's charset.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

# Tests may start together: one of them sets the prefix up, under a lock.
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      if ! "$wine64" wineboot --init >"$prefix.log" 2>&1; then
        echo "wine_run.sh: wineboot failed to set up $prefix (see $prefix.log)" >&2
        exit 1
      fi
      "$(dirname "$wine64")/wineserver" -w 2>/dev/null || true
    fi
  ) 9>"$prefix.lock"
fi
[ "${1:-}" = --init ] && exit 0
exec "$wine64" "$@"
