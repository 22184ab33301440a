# Sourced by the test and the picture of tarvix.exe, which run it under
# wine64 on an Xvfb server of their own. The caller defines `fail`.
#
# start_wine_session WINE_RUN PREFIX WIDTH HEIGHT sets up the Wine prefix
# (with wine_run.sh, once), exports Wine's environment, makes the scratch
# folder $work and starts the server; at exit the program ($app_pid), the
# prefix's wineserver and the server end and $work goes. A prefix of the
# caller's own keeps its wineserver and desktop apart from other tests.
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb.sh"

start_wine_session() {
  local wine_run=$1 prefix
  prefix=$(realpath -m "$2")
  /bin/sh "$wine_run" "$prefix" --init
  wine64=/usr/lib/wine/wine64
  [ -x "$wine64" ] || wine64=$(command -v wine64)
  export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all LC_ALL=C.UTF-8
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-win32-XXXXXX")
  xvfb_pid=
  app_pid=
  trap stop_wine_session EXIT
  start_xvfb "$work" "$3" "$4"
  # Wine is slow under load.
  wait_seconds=30
}

stop_wine_session() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
  "$(dirname "$wine64")/wineserver" -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
