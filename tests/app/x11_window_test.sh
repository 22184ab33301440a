#!/usr/bin/env bash
# Runs tarvix as a real X11 program on a private Xvfb server and works it with
# xdotool: the window appears centred at 417 x 335, the input and output are
# typed into the file dialogs, "Go!" writes what tarvix-cli writes, and "Exit"
# ends the program with status 0.
#   x11_window_test.sh TARVIX TARVIX_CLI SAMPLE_EXE
set -euo pipefail
tarvix=$1
cli=$2
sample=$3

if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is not installed (Debian package xvfb): skipped"
  exit 77
fi
command -v xdotool >/dev/null || { echo "xdotool is not installed (Debian package xdotool)" >&2; exit 1; }

readonly screen_width=1024 screen_height=768
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-x11-XXXXXX")
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The server picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 "${screen_width}x${screen_height}x24" -nolisten tcp \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none

cp "$sample" "$work/input.exe"
"$tarvix" 2>"$work/tarvix.log" &
app_pid=$!

main=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tarvix by ' | head -n1) ||
  fail "the window did not appear: $(cat "$work/tarvix.log")"

eval "$(xdotool getwindowgeometry --shell "$main")"
[ "$WIDTH" = 417 ] && [ "$HEIGHT" = 335 ] || fail "window is ${WIDTH}x${HEIGHT}, not 417x335"
want_x=$(((screen_width - 417) / 2))
want_y=$(((screen_height - 335) / 2))
[ "$X" = "$want_x" ] && [ "$Y" = "$want_y" ] || fail "window at $X,$Y, not centred at $want_x,$want_y"
echo "window: ${WIDTH}x${HEIGHT} at $X,$Y"

# The program's visible windows other than the main one.
other_windows() {
  xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -vx "$main" || true
}
# Waits until `condition` holds, up to 10 s.
wait_for() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
has_dialog() { [ -n "$(other_windows)" ]; }
is_gone() { ! xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -qx "$1"; }
# Clicks the button at (x, y) of the window, types a full path into the dialog
# that opens and presses Enter.
type_into_dialog() {
  local x=$1 y=$2 path=$3 dialog
  xdotool mousemove --window "$main" "$x" "$y" click 1
  wait_for has_dialog || fail "no dialog opened for the button at $x,$y"
  dialog=$(other_windows | head -n1)
  xdotool windowfocus "$dialog"
  wait_for eval '[ "$(xdotool getwindowfocus 2>/dev/null)" = "$dialog" ]' ||
    fail "the dialog did not get the keyboard focus"
  sleep 0.3
  xdotool type --delay 10 "$path"
  sleep 0.5
  xdotool key Return
  wait_for is_gone "$dialog" || fail "the dialog did not accept $path"
  # Without a window manager the completer's list of names can outlive the
  # dialog; a click on an empty spot of the window closes it.
  xdotool mousemove --window "$main" 210 78 click 1
  wait_for eval '! has_dialog' || fail "a window of the dialog stays open"
}

type_into_dialog 52 20 "$work/input.exe"   # InputFileBtn
type_into_dialog 52 60 "$work/output"      # OutputFileBtn; no extension is added
xdotool mousemove --window "$main" 81 316 click 1  # GoBtn
for _ in $(seq 100); do
  [ -s "$work/output" ] && break
  sleep 0.1
done
[ -f "$work/output.exe" ] && fail "an extension was added to the typed output name"
"$cli" "$work/input.exe" "$work/cli.exe" >/dev/null
cmp "$work/output" "$work/cli.exe" || fail "the window's output differs from tarvix-cli's"
echo "typed paths: the run wrote $work/output as tarvix-cli does"

xdotool mousemove --window "$main" 334 316 click 1  # ExitBtn
for _ in $(seq 100); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "Exit did not end the program"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" = 0 ] || fail "tarvix ended with status $status: $(cat "$work/tarvix.log")"
echo "Exit: status 0"
