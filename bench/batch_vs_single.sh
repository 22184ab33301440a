#!/usr/bin/env bash
# Times tarvix-cli over a whole folder against the same files run one by one.
# The folder is Wine's 32-bit DLLs and programs (about 700 files). The run
# over the folder (--output-dir, a job per core) should take no longer than
# 1.2 x the one-file runs' total divided by the number of cores, and writing
# the report (--report) under 5 % of its time. Each kind of run is timed in
# alternating rounds, with the disk left to settle between commands, and the
# medians compared. Prints the figures and the load average.
# Usage: bench/batch_vs_single.sh [path/to/tarvix-cli] [rounds, default 3] [settle seconds, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$root/out/release/cli/tarvix-cli}
rounds=${2:-3}
settle=${3:-5}
. "$root/tests/support/wine_dlls.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

# The files the folder run patches, from its own report: the one-file runs
# take exactly these.
"$cli" --output-dir "$work/out" --report "$work/files.json" "$wine_dlls" > /dev/null
python3 -c '
import json, sys
for f in json.load(open(sys.argv[1]))["files"]:
    if f["state"] == "done":
        print(f["path"])' "$work/files.json" > "$work/files.txt"
count=$(wc -l < "$work/files.txt")
cat "$wine_dlls"/* > /dev/null  # every run starts from a warm page cache

seconds() {  # wall time of "$@" in seconds, after a sync and a pause for the disk
  sync
  sleep "$settle"
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

one_by_one() {
  while IFS= read -r file; do
    "$cli" "$file" "$work/single.dll"
  done < "$work/files.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

single_times=() folder_times=() report_times=()
for i in $(seq "$rounds"); do
  rm -rf "$work/out"
  single_times+=("$(seconds one_by_one)")
  rm -rf "$work/out"
  folder_times+=("$(seconds "$cli" --output-dir "$work/out" "$wine_dlls")")
  rm -rf "$work/out"
  report_times+=("$(seconds "$cli" --output-dir "$work/out" --report "$work/report.json" "$wine_dlls")")
done
single=$(printf '%s\n' "${single_times[@]}" | median)
folder=$(printf '%s\n' "${folder_times[@]}" | median)
report=$(printf '%s\n' "${report_times[@]}" | median)

printf 'files            %d PE files of %s, %d cores, median of %d rounds, %s s to settle\n' \
  "$count" "$wine_dlls" "$cores" "$rounds" "$settle"
printf 'one by one       %.3f s in all (%s); / %d cores = %.3f s\n' "$single" "${single_times[*]}" \
  "$cores" "$(awk -v a="$single" -v c="$cores" 'BEGIN { print a / c }')"
printf 'folder           %.3f s (%s)\n' "$folder" "${folder_times[*]}"
printf 'ratio            %.2f x the one-file total / cores\n' \
  "$(awk -v f="$folder" -v a="$single" -v c="$cores" 'BEGIN { print f / (a / c) }')"
printf 'with --report    %.3f s (%s): the report %.1f %% of the run (%d bytes)\n' "$report" \
  "${report_times[*]}" "$(awk -v r="$report" -v f="$folder" 'BEGIN { print 100 * (r - f) / r }')" \
  "$(stat -c %s "$work/report.json")"
printf 'load average     %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
