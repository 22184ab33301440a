#!/usr/bin/env bash
# Takes the README's picture of tarvix.exe: under wine64 on a private Xvfb
# server, with Wine drawing the window's frame itself (there is no window
# manager), after picking INPUT as the file named on the command line.
#   window_shot.sh WINE_RUN PREFIX TARVIX_EXE PROBE_EXE INPUT.exe OUTPUT.png
# PREFIX is a Wine prefix of the picture's own (made on first use).
set -euo pipefail
wine_run=$1 prefix=$2 tarvix=$3 probe=$4 input=$(realpath "$5") output=$6

fail() { echo "window_shot.sh: $*" >&2; exit 1; }
source "$(dirname "$0")/wine_session.sh"
start_wine_session "$wine_run" "$prefix" 800 600
env -u DISPLAY "$wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1

readonly title='Tarvix by the Tarvix developers (https://tarvix.invalid)'
"$wine64" "$tarvix" "Z:$(printf '%s' "$input" | tr / '\\')" 2>/dev/null &
app_pid=$!
listed() { [ -n "$("$wine64" "$probe" text "$title" 106 2>/dev/null)" ]; }
wait_for listed || fail "the window did not list the input's headers"
sleep 1  # the last paint
"$wine64" "$probe" shot "$title" 'Z:'"$(printf '%s' "$work/shot.bmp" | tr / '\\')" ||
  fail "no picture taken"

# The bitmap (24-bit, bottom-up) as a PNG file.
python3 - "$work/shot.bmp" "$output" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
offset, = struct.unpack_from("<I", data, 10)
width, height = struct.unpack_from("<ii", data, 18)
stride = (width * 3 + 3) // 4 * 4
rows = []
for y in range(height - 1, -1, -1):
    row = data[offset + y * stride: offset + y * stride + width * 3]
    rows.append(b"\0" + bytes(b for i in range(0, len(row), 3) for b in (row[i + 2], row[i + 1], row[i])))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
PY
echo "window_shot.sh: wrote $output"
