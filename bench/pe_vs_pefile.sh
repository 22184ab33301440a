#!/usr/bin/env bash
# Times reading a DLL's headers, imports and exports with the PE reader
# (bench_pe_reader) and with Debian's python3-pefile, and prints the ratio.
# Usage: bench/pe_vs_pefile.sh [path/to/bench_pe_reader] [file.dll]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/out/release/bench/bench_pe_reader}
file=${2:-$(ls -d /usr/lib/gcc/i686-w64-mingw32/*-win32 | sort -V | tail -1)/libstdc++-6.dll}
[ -x "$bench" ] || { echo "no $bench: configure with -DTARVIX_BUILD_BENCH=ON and build bench_pe_reader" >&2; exit 1; }
/usr/bin/python3 -c 'import pefile' || { echo "/usr/bin/python3 cannot import pefile: install python3-pefile" >&2; exit 1; }
cat "$file" > /dev/null  # both start from a warm page cache

# Best of 5 repetitions on both sides, so that other load on the machine
# weighs on neither.
ours_ms=$(TARVIX_BENCH_PE=$file "$bench" --benchmark_filter=BM_ReadFromFile --benchmark_format=json \
            --benchmark_min_time=0.5 --benchmark_repetitions=5 2>/dev/null |
          /usr/bin/python3 -c 'import json,sys
runs = [b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print(min(runs))')

pefile_ms=$(/usr/bin/python3 - "$file" <<'PY'
import sys, timeit, pefile
path = sys.argv[1]
dirs = [pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]]
def read():
    pe = pefile.PE(path, fast_load=True)          # DOS, file and optional headers, sections
    pe.parse_data_directories(directories=dirs)   # DIRECTORY_ENTRY_IMPORT and _EXPORT
    pe.close()
runs = 5
print(min(timeit.repeat(read, number=1, repeat=runs)) * 1000)
PY
)

awk -v f="$file" -v o="$ours_ms" -v p="$pefile_ms" 'BEGIN {
  printf "file:     %s\n", f
  printf "tarvix:   %10.3f ms per read (headers + imports + exports, best of 5)\n", o
  printf "pefile:   %10.3f ms per read (best of 5)\n", p
  printf "ratio:    %10.1f x faster\n", p / o
}'
