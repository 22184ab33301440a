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

# The Windows path of a Unix one (Wine's drive Z: is the root).
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# The visible top-level window with exactly this title, once it is there.
window_titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }

# click ID clicks the control with this id at its centre: its place is read
# from $work/controls.txt (window_probe.exe controls), the client area's
# origin on the screen from $cx and $cy.
click() {
  local line x y w h
  line=$(awk -F'\t' -v id="$1" '$1 == id {print $3}' "$work/controls.txt")
  read -r x y w h <<<"$line"
  xdotool mousemove --sync $((cx + x + w / 2)) $((cy + y + h / 2)) click 1
}

# type_into_dialog BUTTON DIALOG_TITLE PATH clicks a button, types a path into the file dialog titled DIALOG_TITLE that opens
# and presses Enter; the dialog goes.
type_into_dialog() {
  local button=$1 dialog_title=$2 path=$3 dialog
  click "$button"
  wait_for eval '[ -n "$(window_titled "$dialog_title")" ]' || fail "no dialog \"$dialog_title\" opened"
  dialog=$(window_titled "$dialog_title")
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  sleep 0.5
  xdotool type --delay 20 "$path"
  # The typed name must be in the dialog's name field before Enter.
  sleep 0.5
  xdotool key Return
  wait_for eval '[ -z "$(window_titled "$dialog_title")" ]' || fail "the dialog did not accept $path"
}
