#!/bin/bash
# tarvix.exe, the window, started and ended in the machine as a person would:
# on an Xvfb server of its own, in a Wine session of its own, started with
# the sample as its input; its window appears by its title, its client area is
# 417 x 335 and its log lists what tarvix-cli --headers lists; a click on
# "Exit" ends it with status 0, and its Wine session then ends with no Wine
# process left behind. What the window shows is read with window_probe.exe.
# usage: window.sh TARVIX_EXE PROBE_EXE LINUX_CLI SAMPLE_EXE
# The check waits TARVIX_VM_WINDOW_LIMIT seconds at most (default 480); what
# it started is ended at any exit, within a minute.
#
# The session of its own: the machine's prefix seen through an overlay of
# its own (a prefix at another place has a wineserver of its own), so the
# idle session the other checks share is neither disturbed nor counted, and
# the window's desktop is started on this check's display.
set -u
tarvix=$1 probe=$2 cli=$3 sample=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/runtime_dlls_common.sh"
source "$here/../../app/xvfb.sh"
limit=${TARVIX_VM_WINDOW_LIMIT:-480}
readonly title='Tarvix by the Tarvix developers (https://tarvix.invalid)'
fail() { echo "FAIL (after $SECONDS s): $*"; exit 1; }
SECONDS=0

# Every wait ends at the check's limit (past it, each gets a last second).
remaining() {
  local left=$((limit - SECONDS))
  echo $((left > 0 ? left : 1))
}
waiting() { wait_seconds=$(remaining); wait_for "$@"; }

# wine for a 32-bit program, wine64 for a 64-bit one (the same check runs
# the 64-bit build on a host that cannot run 32-bit code).
loader() {
  if objdump -f "$1" 2>/dev/null | grep pei-x86-64 >/dev/null; then echo /usr/lib/wine/wine64; else echo wine; fi
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# window_probe.exe's output without CRs; its status is the probe's.
probe() {
  local out status
  out=$(timeout "$(remaining)" "$(loader "$probe")" "$probe" "$@" 2>/dev/null)
  status=$?
  printf '%s\n' "$out" | tr -d '\r'
  return $status
}

session=/tmp/tarvix-window
app_pid= xvfb_pid=
# This session's live Wine processes, one a line.
session_processes() {
  local pid
  wine_processes | while read -r pid _; do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -xF "WINEPREFIX=$session/prefix" >/dev/null &&
      ps -o pid=,etimes=,args= -p "$pid"
  done
}
end_session() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null
  if mountpoint -q "$session/prefix"; then
    timeout 30 env WINEPREFIX="$session/prefix" wineserver -k 2>/dev/null
    timeout 30 env WINEPREFIX="$session/prefix" wineserver -w 2>/dev/null
    umount "$session/prefix" 2>/dev/null || umount -l "$session/prefix"
  fi
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
  ! mountpoint -q "$session/layer" || umount -l "$session/layer"
}
trap end_session EXIT
trap 'exit 143' TERM

mkdir -p "$session/layer" "$session/prefix"
mount -t tmpfs tmpfs "$session/layer" || fail "cannot mount a tmpfs for the session's prefix"
mkdir -p "$session/layer/upper" "$session/layer/work"
mount -t overlay overlay -o "lowerdir=$WINEPREFIX,upperdir=$session/layer/upper,workdir=$session/layer/work" \
  "$session/prefix" || fail "cannot lay an overlay over the prefix $WINEPREFIX"
export WINEPREFIX=$session/prefix
start_xvfb "$session" 1024 768

"$cli" --headers "$sample" >headers.txt 2>&1 || fail "tarvix-cli --headers failed: $(cat headers.txt)"
# The log as window_probe.exe prints a control's text: lines joined by \n.
expected_log=$(awk '{ printf "%s%s", sep, $0; sep = "\\n" }' headers.txt)

# The session's desktop first, and waited for: a program that has to start
# it gives up when it is not up within Wine's few seconds, which the
# emulation's pace can exceed ("The explorer process failed to start").
# The prefix's own explorer: a 32-bit prefix (made where the host runs no
# 32-bit programs, see vm.sh) has no 64-bit one.
explorer_loader=/usr/lib/wine/wine64
grep -qx '#arch=win32' "$WINEPREFIX/system.reg" && explorer_loader=wine
"$explorer_loader" 'C:\windows\system32\explorer.exe' /desktop </dev/null >explorer.out 2>&1 &
timeout "$(remaining)" xdotool search --sync --class '^explorer\.exe$' >/dev/null ||
  fail "Wine's desktop did not start: $(tr -d '\r' <explorer.out)"
echo "window: Wine's desktop up after $SECONDS s"

"$(loader "$tarvix")" "$tarvix" "$(windows_path "$sample")" </dev/null >tarvix.out 2>tarvix.err &
app_pid=$!
timeout "$(remaining)" xdotool search --sync --onlyvisible --name '^Tarvix by ' >/dev/null ||
  fail "the window did not appear: $(tr -d '\r' <tarvix.err)"
echo "window: appeared after $SECONDS s"

waiting eval 'probe geometry "$title" >geometry.txt' || fail "window_probe.exe found no window titled $title"
read -r _ cx cy cw ch <<<"$(grep '^client ' geometry.txt)"
[ "$cw" = 417 ] && [ "$ch" = 335 ] || fail "client area ${cw}x${ch}, not 417x335"
echo "window: client area ${cw}x${ch} at $cx,$cy ($SECONDS s)"

# The controls once the log has the headers of the file named at start (the
# log's text, the last field, has TABs of its own).
log_text() { grep -P '^106\t' controls.txt | cut -f5-; }
log_listed() { probe controls "$title" >controls.txt && [ -n "$(log_text)" ]; }
waiting log_listed || fail "the log stays empty: $(cat controls.txt)"
[ "$(log_text)" = "$expected_log" ] ||
  fail "the log is not what tarvix-cli --headers lists: $(log_text)"
echo "window: the log lists the sample's $(wc -l <headers.txt) header lines ($SECONDS s)"

# "Exit", clicked at its centre.
read -r x y w h <<<"$(awk -F'\t' '$1 == 108 && $5 == "Exit" { print $3 }' controls.txt)"
[ -n "${h:-}" ] || fail "no Exit button among the controls: $(cat controls.txt)"
xdotool mousemove --sync $((cx + x + w / 2)) $((cy + y + h / 2)) click 1
waiting eval '! kill -0 "$app_pid" 2>/dev/null' || fail "Exit did not end the program"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" = 0 ] || fail "tarvix.exe ended with status $status: $(tr -d '\r' <tarvix.err)"
echo "window: Exit ended the program with status 0 ($SECONDS s)"

# With its last program gone, Wine ends the session's services and server.
timeout "$(remaining)" wineserver -w || fail "the session's wineserver did not end"
waiting eval '[ -z "$(session_processes)" ]' ||
  fail "Wine processes left behind: $(session_processes)"
echo "ok: no Wine process left; the whole check took $SECONDS s"
