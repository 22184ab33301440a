#!/usr/bin/env bash
# Runs tarvix as a real X11 program on a private Xvfb server and works it with
# xdotool, once on the bare server and once under a window manager (openbox):
# started with a file, the window appears centred at 417 x 335 and its log
# lists that file's headers (copied out through the clipboard); the input and
# output are typed into the file dialogs, each button opening its dialog at
# the first click; "Go!" writes what tarvix-cli writes, and "Exit" ends the
# program with status 0.
#   x11_window_test.sh TARVIX TARVIX_CLI SAMPLE_EXE
set -euo pipefail
tarvix=$1
cli=$2
sample=$3

if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is not installed (Debian package xvfb): skipped"
  exit 77
fi
for tool in xdotool xclip openbox; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian package $tool)" >&2; exit 1; }
done

readonly screen_width=1024 screen_height=768
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-x11-XXXXXX")
xvfb_pid=
wm_pid=
app_pid=
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$app_pid"
  stop "$wm_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($session): $*" >&2; exit 1; }
session=start

# The server stays up between the two sessions, so the window manager never
# arrives during a reset.
source "$(dirname "$0")/xvfb.sh"
start_xvfb "$work" "$screen_width" "$screen_height"
export QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none
# The dialogs' last folders are kept in a settings file of the test's own.
export XDG_CONFIG_HOME=$work/config

cp "$sample" "$work/input.exe"
"$cli" --headers "$work/input.exe" >"$work/headers.txt"
"$cli" "$work/input.exe" "$work/cli.exe" >/dev/null


# One session: the program started with the input on its command line, then
# both files typed into the dialogs, a run, and "Exit".
run_session() {
  session=$1
  rm -f "$work/output"
  "$tarvix" "$work/input.exe" 2>"$work/tarvix.log" &
  app_pid=$!

  main=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tarvix by ' | head -n1) ||
    fail "the window did not appear: $(cat "$work/tarvix.log")"
  check_geometry

  # The headers of the file named on the command line are in the log.
  xdotool windowfocus "$main"
  wait_for has_focus "$main" || fail "the window did not get the keyboard focus"
  xdotool mousemove --window "$main" 200 200 click 1 key ctrl+a ctrl+c
  wait_for eval 'xclip -o -selection clipboard >"$work/log.txt" 2>/dev/null' ||
    fail "the log could not be copied"
  printf '\n' >>"$work/log.txt"
  cmp -s "$work/log.txt" "$work/headers.txt" ||
    fail "the log is not the headers of the file named on the command line: $(cat "$work/log.txt")"
  echo "$session: started with a file, the log lists its headers"

  # Straight from one dialog to the next button: every click counts.
  type_into_dialog 52 20 "$work/input.exe"  # InputFileBtn
  type_into_dialog 52 60 "$work/output"     # OutputFileBtn; no extension is added
  xdotool mousemove --window "$main" 81 316 click 1  # GoBtn
  for _ in $(seq 100); do
    [ -s "$work/output" ] && break
    sleep 0.1
  done
  [ -f "$work/output.exe" ] && fail "an extension was added to the typed output name"
  cmp "$work/output" "$work/cli.exe" || fail "the window's output differs from tarvix-cli's"
  echo "$session: typed paths, the run wrote $work/output as tarvix-cli does"

  xdotool mousemove --window "$main" 334 316 click 1  # ExitBtn
  for _ in $(seq 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && fail "Exit did not end the program"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=
  [ "$status" = 0 ] || fail "tarvix ended with status $status: $(cat "$work/tarvix.log")"
  echo "$session: Exit, status 0"
}

# 417 x 335, centred: on the bare server the window itself, under the window
# manager its frame (the manager adds a title bar and borders).
check_geometry() {
  eval "$(xdotool getwindowgeometry --shell "$main")"
  [ "$WIDTH" = 417 ] && [ "$HEIGHT" = 335 ] || fail "window is ${WIDTH}x${HEIGHT}, not 417x335"
  local want_x=$(((screen_width - 417) / 2)) want_y=$(((screen_height - 335) / 2))
  if [ "$session" = bare ]; then
    [ "$X" = "$want_x" ] && [ "$Y" = "$want_y" ] ||
      fail "window at $X,$Y, not centred at $want_x,$want_y"
  else
    # The frame's corners from xwininfo: the client's minus the decorations.
    local frame
    frame=$(xwininfo -id "$main" -frame | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}')
    read -r fx fy fw fh <<<"$frame"
    local centre_x=$((fx + fw / 2)) centre_y=$((fy + fh / 2))
    [ $((centre_x - screen_width / 2)) -le 40 ] && [ $((screen_width / 2 - centre_x)) -le 40 ] &&
      [ $((centre_y - screen_height / 2)) -le 40 ] && [ $((screen_height / 2 - centre_y)) -le 40 ] ||
      fail "frame ${fw}x${fh} at $fx,$fy is not centred"
  fi
  echo "$session: window ${WIDTH}x${HEIGHT} at $X,$Y"
}

# The program's visible windows other than the main one.
other_windows() {
  xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -vx "$main" || true
}
has_dialog() { [ -n "$(other_windows)" ]; }
has_focus() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
is_gone() { ! xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -x "$1" >/dev/null; }
# Clicks the button at (x, y) of the window once, types a full path into the
# dialog that opens and presses Enter; the dialog and everything it showed go.
type_into_dialog() {
  local x=$1 y=$2 path=$3 dialog
  xdotool mousemove --window "$main" "$x" "$y" click 1
  wait_for has_dialog || fail "no dialog opened at the first click on the button at $x,$y"
  dialog=$(other_windows | head -n1)
  xdotool windowfocus "$dialog"
  wait_for has_focus "$dialog" || fail "the dialog did not get the keyboard focus"
  sleep 0.3
  xdotool type --delay 10 "$path"
  sleep 0.5
  xdotool key Return
  wait_for is_gone "$dialog" || fail "the dialog did not accept $path"
  wait_for eval '! has_dialog' ||
    fail "a window of the dialog stays open: $(for w in $(other_windows); do xdotool getwindowname "$w"; done)"
}

run_session bare

wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
for _ in 1 2 3; do
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  wait_for eval 'wm_running || ! kill -0 "$wm_pid" 2>/dev/null' || true
  wm_running && break
  stop "$wm_pid"
  wm_pid=
  sleep 0.5
done
wm_running || fail "openbox did not start: $(cat "$work/openbox.log")"
run_session openbox
