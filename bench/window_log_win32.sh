#!/usr/bin/env bash
# The window's "Go!" to a painted log of 100,000 "Found" lines, in both
# windows on this machine, one after the other: the Qt window (the release
# build's bench_window_log, Qt's offscreen platform) and tarvix.exe (the
# win64 build, under wine64 on an Xvfb server of its own). The input is the
# Qt benchmark's: FLD ST(0),ST(0) and an FWAIT, 100,000 times, after one NOP.
# tarvix.exe is started with it as its input, the output is typed into the
# save dialog, and then "Go!" is clicked RUNS times by window_probe.exe,
# which waits until the click's handler has returned and the window has
# painted, and says how long that took and which of the log's lines are in
# view; the window's processor time is read from its process meanwhile.
#   bash bench/window_log_win32.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
release=$root/out/release win64=$root/out/win64
qt_bench=$release/bench/bench_window_log
tarvix=$win64/app/win32/tarvix.exe probe=$win64/tests/app/win32/window_probe.exe
for built in "$qt_bench" "$tarvix" "$probe"; do
  [ -f "$built" ] || { echo "no $built: bash scripts/build.sh release and win64 first" >&2; exit 1; }
done

fail() { echo "window_log_win32.sh: $*" >&2; exit 1; }
source "$root/tests/app/win32/wine_session.sh"
start_wine_session "$root/tests/windows/wine_run.sh" "$win64/bench-wineprefix" 1024 768

python3 - "$work/many.exe" <<'PY'
import sys
open(sys.argv[1], "wb").write(b"\x90" + b"\xd9\xc0\x9b" * 100000)
PY

echo "--- the Qt window (3 runs, mean)"
"$qt_bench" --benchmark_filter=BM_GoShowsEveryFoundLine

echo "--- tarvix.exe under wine64 ($runs runs)"
readonly title='Tarvix by the Tarvix developers (https://tarvix.invalid)'
probe() { "$wine64" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
"$wine64" "$tarvix" "$(windows_path "$work/many.exe")" 2>"$work/tarvix.log" &
app_pid=$!
wait_for eval '[ "$(probe text "$title" 106)" = "Not a PE File" ]' || fail "the input was not picked"
probe geometry "$title" >"$work/geometry"
read -r _ cx cy _ < <(grep '^client ' "$work/geometry")
probe controls "$title" >"$work/controls.txt"
type_into_dialog 102 'Save As' "$(windows_path "$work/out.exe")"
wait_for eval '[ -n "$(probe text "$title" 104)" ]' || fail "the output was not picked"
# The window's processor time, from its Linux process (Wine runs the program
# in the process it was started as), in milliseconds.
processor_ms() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) * 1000 / tick }' \
    "/proc/$app_pid/stat"
}
for _ in $(seq "$runs"); do
  before=$(processor_ms)
  result=$(probe click "$title" 107 106)
  echo "$result; the window's processor time $(($(processor_ms) - before)) ms"
done
cmp -s "$work/out.exe" <(python3 -c 'import sys; sys.stdout.buffer.write(b"\x90" + b"\xd9\xc0\x90" * 100000)') ||
  fail "the output is not the input with every FWAIT removed"
probe text "$title" 106 | tail -n 2
