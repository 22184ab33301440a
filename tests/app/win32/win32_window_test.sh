#!/usr/bin/env bash
# Runs tarvix.exe under wine64 on a private Xvfb server and works it with
# xdotool as a person would: the window appears by its title, centred, with a
# client area of 417 x 335 and the controls of its layout table; "Input file"
# and a path typed into the open dialog (with spaces) list the sample's
# headers as tarvix-cli.exe --headers does and prefill the range, the last
# line in view; Ctrl+A, a drag, a double-click and the context menu copy what
# they select, and typing goes into the log; "Output file" and a typed path,
# then "Go!", write what tarvix-cli.exe writes and log what it logs; a
# read-only output gives the error box, a missing input the general error
# report, with their texts; crafted files of the fuzz corpus list what
# tarvix-cli.exe --headers lists; "Exit" ends the program with status 0. Started again with a file whose path holds non-ASCII characters,
# it lists that file's headers. What the window shows is read with
# window_probe.exe.
#   win32_window_test.sh WINE_RUN PREFIX TARVIX_EXE TARVIX_CLI_EXE PROBE_EXE SAMPLE_EXE
set -euo pipefail
wine_run=$1 prefix=$2 tarvix=$3 cli=$4 probe=$5 sample=$6
corpus=$(cd "$(dirname "$0")/../../../fuzz/corpus" && pwd)

for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -f "$sample" ] || { echo "no sample program at $sample: build the release flavour first" >&2; exit 1; }

fail() { echo "FAIL (after ${SECONDS} s): $*" >&2; exit 1; }
SECONDS=0
readonly screen_width=1024 screen_height=768
source "$(dirname "$0")/wine_session.sh"
start_wine_session "$wine_run" "$prefix" "$screen_width" "$screen_height"

wine() { "$wine64" "$@"; }
# A console program, kept off the display.
console_wine() { env -u DISPLAY "$wine64" "$@"; }
probe() { wine "$probe" "$@" 2>/dev/null | tr -d '\r'; }

# Typed paths have spaces; the file named on the command line non-ASCII
# characters too (xdotool types those by remapping a key for each, which Wine
# follows too late to see the character).
folder="$work/a folder with spaces"
mkdir -p "$folder" "$work/ß Ω 中文 é"
input="$folder/input sample.exe"
cp "$sample" "$input"
cp "$sample" "$work/ß Ω 中文 é/ßample ü.exe"
win_input=$(windows_path "$input")
win_output=$(windows_path "$folder/output.exe")
win_named=$(windows_path "$work/ß Ω 中文 é/ßample ü.exe")
console_wine "$cli" --headers "$win_input" >"$work/headers.txt" 2>"$work/cli-errors.txt" ||
  fail "tarvix-cli.exe --headers failed: $(cat "$work/cli-errors.txt")"
console_wine "$cli" "$win_input" "$(windows_path "$work/cli.exe")" >"$work/cli-log.txt" 2>/dev/null ||
  fail "tarvix-cli.exe failed"

wine "$tarvix" 2>"$work/tarvix.log" &
app_pid=$!
readonly title='Tarvix by the Tarvix developers (https://tarvix.invalid)'
timeout 60 xdotool search --sync --onlyvisible --name '^Tarvix by ' >/dev/null ||
  fail "the window did not appear: $(cat "$work/tarvix.log")"
wait_for eval 'probe geometry "$title" >"$work/geometry"' || fail "the probe found no window titled $title"

# The client area, the frame centred on the work area, the fixed frame and
# the focus on "Input file".
read -r _ fx fy fw fh < <(grep '^frame ' "$work/geometry")
read -r _ cx cy cw ch < <(grep '^client ' "$work/geometry")
read -r _ wx wy ww wh < <(grep '^work ' "$work/geometry")
[ "$cw" = 417 ] && [ "$ch" = 335 ] || fail "client area ${cw}x${ch}, not 417x335"
dx=$((fx - wx - (ww - fw) / 2)) dy=$((fy - wy - (wh - fh) / 2))
[ "${dx#-}" -le 1 ] && [ "${dy#-}" -le 1 ] ||
  fail "frame ${fw}x${fh} at $fx,$fy is not centred on the work area ${ww}x${wh} at $wx,$wy"
grep -qx 'frame-style close' "$work/geometry" ||
  fail "not a fixed frame with a close box only: $(grep frame-style "$work/geometry")"
wait_for eval 'probe geometry "$title" | grep -qx "focus 101"' || fail "the focus is not on Input file"
echo "window: client ${cw}x${ch} at $cx,$cy, frame centred, fixed (${SECONDS} s)"

# Every control in tab order: id, class, place, flags, text at start.
probe controls "$title" >"$work/controls.txt"
cat >"$work/expected-controls.txt" <<'TABLE'
101	Button	8 8 89 25	tabstop	Input file
102	Button	8 48 89 25	tabstop	Output file
103	Edit	104 8 305 21	tabstop readonly autohscroll	
104	Edit	104 48 305 21	tabstop readonly autohscroll	
105	Button	8 128 401 169	-	Execution Log
106	TarvixLog	10 143 397 152	tabstop vscroll	
107	Button	44 304 75 25	tabstop disabled	Go!
108	Button	297 304 75 25	tabstop	Exit
109	Edit	80 88 121 21	tabstop autohscroll	0
110	Edit	288 88 121 21	tabstop autohscroll	0
111	Static	8 92 64 13	-	Base of Code
112	Static	216 92 60 13	-	Size of Code
TABLE
# A label grows to its caption where the font is wider, up to a few pixels
# before its field: its width is at least the table's.
awk -F'\t' 'BEGIN { OFS = "\t" }
  $2 == "Static" {
    split($3, p, " "); want = $1 == 111 ? 64 : 60; field = $1 == 111 ? 80 : 288
    if (p[3] >= want && p[1] + p[3] <= field - 2) p[3] = want
    $3 = p[1] " " p[2] " " p[3] " " p[4]
  }
  { print }' "$work/controls.txt" >"$work/controls-as-table.txt"
diff "$work/expected-controls.txt" "$work/controls-as-table.txt" ||
  fail "the controls are not those of the layout table"
echo "controls: the layout table, in tab order (${SECONDS} s)"

log_text() { probe text "$title" 106; }
field() { probe text "$title" "$1"; }

type_into_dialog 101 Open "$win_input"
wait_for eval '[ "$(field 103)" = "$win_input" ]' || fail "the input field shows '$(field 103)'"
log_text >"$work/log.txt"
printf '\n' >>"$work/log.txt"
cmp -s "$work/log.txt" "$work/headers.txt" ||
  fail "the log is not tarvix-cli.exe --headers: $(diff "$work/headers.txt" "$work/log.txt")"
size_of_code=$(sed -n 's/^Size of Code\t0*\([0-9A-F]\{8\}\)$/\1/p' "$work/headers.txt")
[ "$(field 110)" = "\$$size_of_code" ] || fail "Size of Code field '$(field 110)', not \$$size_of_code"
[ "$(field 109)" != '$00000000' ] || fail "Base of Code field not prefilled"
echo "input: typed path picked, headers listed, range $(field 109) $(field 110) (${SECONDS} s)"

# The log in view: its last line at the bottom. It is read like an edit, in
# wrapped rows.
last_line_in_view() {
  local view
  view=$(probe view "$title" 106)
  [[ "$view" =~ ^([0-9]+)\ lines,\ lines\ ([0-9]+)\ to\ ([0-9]+)\ in\ view$ ]] &&
    [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[3]}" ] && echo "$view"
}
view=$(last_line_in_view) || fail "the log's last line is not in view: $(probe view "$title" 106)"
[[ "$view" != *"lines 1 to"* ]] || fail "the headers fit the log, so its scrolling goes untested: $view"

# Copying from the log: the clipboard's text must become exactly $work/$1.
clipboard() { wine "$probe" clipboard 2>/dev/null; }
clipboard_holds() { clipboard >"$work/clipboard.txt" && cmp -s "$work/clipboard.txt" "$work/$1"; }
expect_clipboard() {
  wait_for clipboard_holds "$1" ||
    fail "$2: the clipboard holds '$(cat "$work/clipboard.txt")', not '$(cat "$work/$1")'"
}
# The log's text as the clipboard takes it: CR LF between lines.
log_text | python3 -c 'import sys; sys.stdout.write(sys.stdin.read().replace("\n", "\r\n"))' >"$work/log-crlf.txt"
probe rows "$title" 106 >"$work/rows.txt"
read -r row_x row_y _ row_height _ <"$work/rows.txt"
# Ctrl+A and Ctrl+C in the log: all of it.
xdotool mousemove --sync $((row_x + 1)) $((row_y + row_height / 2)) click 1
xdotool key --clearmodifiers ctrl+a ctrl+c
expect_clipboard log-crlf.txt "Ctrl+A, Ctrl+C"
# A drag from the start of the second row in view to the end of the fourth:
# just those rows' text.
read -r from_x from_y _ _ from_char _ < <(sed -n 2p "$work/rows.txt")
read -r _ to_y right_x _ _ to_char < <(sed -n 4p "$work/rows.txt")
python3 -c 'import sys; t = open(sys.argv[1], newline="").read(); sys.stdout.write(t[int(sys.argv[2]):int(sys.argv[3])])' \
  "$work/log-crlf.txt" "$from_char" "$to_char" >"$work/dragged.txt"
xdotool mousemove --sync $((from_x + 1)) $((from_y + row_height / 2)) mousedown 1
xdotool mousemove --sync $((right_x - 1)) $((to_y + row_height / 2))
xdotool mouseup 1
xdotool key --clearmodifiers ctrl+c
expect_clipboard dragged.txt "a drag over three rows, Ctrl+C"
# A double-click on the row's first word: that word.
python3 -c 'import re, sys; t = open(sys.argv[1], newline="").read(); sys.stdout.write(re.match(r"[^ \t\r\n]*", t[int(sys.argv[2]):]).group())' \
  "$work/log-crlf.txt" "$from_char" >"$work/word.txt"
# Wine pairs a press with the one before it at the same spot within the
# double-click time, and the drag's press was right there: a click on the
# first row first, so that only the two presses below make the double-click.
xdotool mousemove --sync $((row_x + 1)) $((row_y + row_height / 2)) click 1
xdotool mousemove --sync $((from_x + 1)) $((from_y + row_height / 2)) click --repeat 2 --delay 80 1
xdotool key --clearmodifiers ctrl+c
expect_clipboard word.txt "a double-click on a word, Ctrl+C"
# The context menu: Select All, then Copy, each chosen by its key once the
# menu is open.
menu_open() { wine "$probe" menu 2>/dev/null; }
menu_closed() { ! menu_open; }
choose_from_context_menu() {
  xdotool click 3
  wait_for menu_open || fail "no context menu opened"
  xdotool key --clearmodifiers "$1"
  wait_for menu_closed || fail "the context menu did not take '$1'"
}
# (The mouse is still on the word: a --sync move to where it is would wait
# for a motion that never comes.)
xdotool click 1
choose_from_context_menu a
choose_from_context_menu c
expect_clipboard log-crlf.txt "the context menu's Select All and Copy"
# Typing, as into the edit the log stands for: at its end a word, Enter,
# another word, and Backspace takes that word's last letter.
last_line=$(log_text | tail -n1)
xdotool key --clearmodifiers ctrl+End
xdotool type --delay 20 typed
xdotool key Return
xdotool type --delay 20 more
xdotool key BackSpace
typed_end=$(printf '%s\n%s' "${last_line}typed" mor)
wait_for eval '[ "$(log_text | tail -n2)" = "$typed_end" ]' ||
  fail "typing at the log's end left '$(log_text | tail -n2)', not '$typed_end'"
last_line_in_view >/dev/null || fail "the caret's line is not in view after typing: $(probe view "$title" 106)"
echo "log: the last line in view; Ctrl+A, a drag, a double-click and the context menu copy what they select; typing (${SECONDS} s)"

type_into_dialog 102 'Save As' "$win_output"
wait_for eval '[ "$(field 104)" = "$win_output" ]' || fail "the output field shows '$(field 104)'"
click 107
wait_for eval 'log_text | tail -n1 | grep -qx Done.' || fail "the run did not end: $(log_text)"
cmp "$folder/output.exe" "$work/cli.exe" || fail "the window's output differs from tarvix-cli.exe's"
log_text >"$work/run-log.txt"
printf '\n' >>"$work/run-log.txt"
sed "s|^Writing output file: .*|Writing output file: $(printf '%s' "$win_output" | sed 's/[\\&|]/\\&/g')|" \
  "$work/cli-log.txt" | tr -d '\r' >"$work/expected-run-log.txt"
cmp -s "$work/run-log.txt" "$work/expected-run-log.txt" ||
  fail "the run's log differs from tarvix-cli.exe's: $(diff "$work/expected-run-log.txt" "$work/run-log.txt")"
last_line_in_view >/dev/null || fail "after Go! the log's last line is not in view: $(probe view "$title" 106)"
echo "go: the output and the log are tarvix-cli.exe's (${SECONDS} s)"

# A message box's text: its static control that has text (the icon's has none).
box_text() { probe controls "$1" | awk -F'\t' '$2 == "Static" && $5 != "" {print $5}'; }
# An error box: its title, its text, dismissed with Enter.
expect_box() {
  local box_title=$1 text=$2 box
  wait_for eval '[ -n "$(window_titled "$box_title")" ]' || fail "no box titled $box_title"
  box=$(window_titled "$box_title")
  wait_for eval 'box_text "$box_title" >"$work/box.txt" && [ -s "$work/box.txt" ]' ||
    fail "the box $box_title has no text"
  [ "$(cat "$work/box.txt")" = "$text" ] || fail "box $box_title says '$(cat "$work/box.txt")', not '$text'"
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  xdotool key Return
  wait_for eval '[ -z "$(window_titled "$box_title")" ]' || fail "the box $box_title stays"
}
# A read-only output (no write bits, which Wine takes as the read-only
# attribute): the error box, the run goes on to its end, the old output is as
# it was and nothing is left beside it.
chmod a-w "$folder/output.exe"
click 107
expect_box Error "Cannot save $win_output!"
chmod u+w "$folder/output.exe"
[ "$(log_text | tail -n2)" = "$(printf 'Writing output file: %s\nDone.' "$win_output")" ] ||
  fail "the log does not end with the save: $(log_text | tail -n2)"
cmp "$folder/output.exe" "$work/cli.exe" || fail "a failed save changed the old output"
[ "$(ls "$folder")" = "$(printf 'input sample.exe\noutput.exe')" ] ||
  fail "files left beside the output: $(ls "$folder")"
echo "read-only output: the error box, the old output kept (${SECONDS} s)"

win_missing=$(windows_path "$folder/missing input.exe")
click 101
wait_for eval '[ -n "$(window_titled Open)" ]' || fail "no open dialog"
xdotool windowfocus --sync "$(window_titled Open)" 2>/dev/null || true
sleep 0.5
xdotool type --delay 20 "$win_missing"
sleep 0.5
xdotool key Return
expect_box Tarvix "Cannot open file $win_missing."
[ "$(field 103)" = "$win_missing" ] && [ -z "$(log_text)" ] ||
  fail "after a missing input: field '$(field 103)', log '$(log_text)'"
echo "missing input: the general error report (${SECONDS} s)"

# Crafted files of the fuzz corpus, each picked in turn: the log lists what
# tarvix-cli.exe --headers lists (text starting with MZ, an export table cut
# short, a file cut in its optional header), and the window neither crashes
# nor hangs.
mkdir -p "$work/crafted"
for name in fuzz_pe_reader/text_starting_mz.bin fuzz_pe_reader/crafted_export_table_cut.bin \
            fuzz_pe_checksum/wine_icmp_cut_in_checksum.bin; do
  crafted="$work/crafted/$(basename "$name")"
  cp "$corpus/$name" "$crafted"
  console_wine "$cli" --headers "$(windows_path "$crafted")" >"$work/crafted.txt" 2>"$work/cli-errors.txt" ||
    fail "tarvix-cli.exe --headers failed on $name: $(cat "$work/cli-errors.txt")"
  type_into_dialog 101 Open "$(windows_path "$crafted")"
  listed_crafted() { log_text >"$work/log.txt" && printf '\n' >>"$work/log.txt" && cmp -s "$work/log.txt" "$work/crafted.txt"; }
  wait_for listed_crafted ||
    fail "picking $name, the log is not tarvix-cli.exe --headers: $(diff "$work/crafted.txt" "$work/log.txt")"
done
echo "crafted files: each listed as tarvix-cli.exe --headers lists it (${SECONDS} s)"

click 108
for _ in $(seq 300); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "Exit did not end the program"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" = 0 ] || fail "tarvix.exe ended with status $status: $(cat "$work/tarvix.log")"
echo "exit: status 0 (${SECONDS} s)"

# Started with a file: picked as "Input file" would, whatever its name.
wine "$tarvix" "$win_named" 2>"$work/tarvix.log" &
app_pid=$!
wait_for eval '[ "$(field 103)" = "$win_named" ]' ||
  fail "started with $win_named, the input field shows '$(field 103)': $(cat "$work/tarvix.log")"
wait_for eval 'log_text >"$work/log.txt" && [ -s "$work/log.txt" ]' || fail "nothing listed"
printf '\n' >>"$work/log.txt"
cmp -s "$work/log.txt" "$work/headers.txt" ||
  fail "the log is not the headers of $win_named: $(diff "$work/headers.txt" "$work/log.txt")"
click 108
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" = 0 ] || fail "tarvix.exe ended with status $status"
echo "started with $win_named: its headers listed (${SECONDS} s)"
