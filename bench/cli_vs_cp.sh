#!/usr/bin/env bash
# Times tarvix-cli end to end on a file of random bytes against cp of the same
# file, in the same run, and prints the ratio and tarvix-cli's peak memory.
# Usage: bench/cli_vs_cp.sh [path/to/tarvix-cli] [size in MiB, default 512]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$root/out/release/cli/tarvix-cli}
mib=${2:-512}
runs=5
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c "$((mib << 20))" /dev/urandom > "$work/input.bin"
cat "$work/input.bin" > /dev/null  # both start from a warm page cache

seconds() {  # runs "$@" $runs times, prints the best wall time in seconds
  local best=
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}

cp_time=$(seconds cp "$work/input.bin" "$work/copy.bin")
cli_time=$(seconds "$cli" "$work/input.bin" "$work/output.bin")
peak_kib=$(/usr/bin/time -f %M "$cli" "$work/input.bin" "$work/output.bin" 2>&1 >/dev/null | tail -1)

printf 'input            %d MiB of random bytes (best of %d runs each)\n' "$mib" "$runs"
printf 'cp               %.3f s\n' "$cp_time"
printf 'tarvix-cli       %.3f s\n' "$cli_time"
printf 'ratio            %.2f x cp\n' "$(awk -v a="$cli_time" -v b="$cp_time" 'BEGIN { print a / b }')"
printf 'peak memory      %d MiB (input + %d MiB)\n' "$((peak_kib / 1024))" "$((peak_kib / 1024 - mib))"
