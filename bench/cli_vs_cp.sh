#!/usr/bin/env bash
# Times tarvix-cli end to end on a file of random bytes against a durable copy
# of the same file (read it, write it, flush it to disk: dd bs=4M
# conv=fdatasync), the floor of a run that must not lose its output. The two
# alternate, each after a sync, and the medians of the pairs are compared.
# Prints the ratio and tarvix-cli's peak memory.
# Usage: bench/cli_vs_cp.sh [path/to/tarvix-cli] [size in MiB, default 512] [pairs, default 9]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$root/out/release/cli/tarvix-cli}
mib=${2:-512}
pairs=${3:-9}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c "$((mib << 20))" /dev/urandom > "$work/input.bin"
cat "$work/input.bin" > /dev/null  # both start from a warm page cache

seconds() {  # wall time of "$@" in seconds, after a sync
  sync
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

copy_times=() cli_times=()
for i in $(seq "$pairs"); do
  # Alternate which goes first, so that neither always meets the other's
  # writeback.
  if ((i % 2)); then
    copy_times+=("$(seconds dd if="$work/input.bin" of="$work/copy.bin" bs=4M conv=fdatasync)")
    cli_times+=("$(seconds "$cli" "$work/input.bin" "$work/output.bin")")
  else
    cli_times+=("$(seconds "$cli" "$work/input.bin" "$work/output.bin")")
    copy_times+=("$(seconds dd if="$work/input.bin" of="$work/copy.bin" bs=4M conv=fdatasync)")
  fi
done
copy_time=$(printf '%s\n' "${copy_times[@]}" | median)
cli_time=$(printf '%s\n' "${cli_times[@]}" | median)
peak_kib=$(/usr/bin/time -f %M "$cli" "$work/input.bin" "$work/output.bin" 2>&1 >/dev/null | tail -1)
cmp -s "$work/input.bin" "$work/copy.bin" || { echo "cli_vs_cp: the copy differs" >&2; exit 1; }

printf 'input            %d MiB of random bytes, median of %d alternating pairs\n' "$mib" "$pairs"
printf 'durable copy     %.3f s   (dd bs=4M conv=fdatasync: %s)\n' "$copy_time" "${copy_times[*]}"
printf 'tarvix-cli       %.3f s   (%s)\n' "$cli_time" "${cli_times[*]}"
printf 'ratio            %.2f x the durable copy\n' "$(awk -v a="$cli_time" -v b="$copy_time" 'BEGIN { print a / b }')"
printf 'peak memory      %d MiB (input + %d MiB)\n' "$((peak_kib / 1024))" "$((peak_kib / 1024 - mib))"
