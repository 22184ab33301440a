#!/usr/bin/env bash
# Times tarvix-cli end to end in the default mode against --unchecked on each
# FILE: what the removal check costs a whole run, save included. The two
# alternate, each after a sync, the order swapping every round so that neither
# always meets the other's writeback; prints the medians of wall and user
# time, their ratio and the load average before and after.
# Usage: bench/cli_vs_unchecked.sh [-n ROUNDS (default 9)] [-c path/to/tarvix-cli] FILE...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=$root/out/release/cli/tarvix-cli
rounds=9
while getopts n:c: option; do
  case $option in
    n) rounds=$OPTARG ;;
    c) cli=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-n ROUNDS] [-c CLI] FILE..." >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# "wall user" of one run in seconds, after a sync.
TIMEFORMAT='%3R %3U'
timed() {
  sync
  { time "$@" > /dev/null 2>&1; } 2>&1
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf 'load average before: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %8s %8s %8s %8s %7s\n' file default unchecked 'user d' 'user u' ratio
for file in "$@"; do
  cat "$file" > /dev/null  # both start from a warm page cache
  : > "$work/default" && : > "$work/unchecked"
  for i in $(seq "$rounds"); do
    if ((i % 2)); then
      timed "$cli" "$file" "$work/out-default" >> "$work/default"
      timed "$cli" --unchecked "$file" "$work/out-unchecked" >> "$work/unchecked"
    else
      timed "$cli" --unchecked "$file" "$work/out-unchecked" >> "$work/unchecked"
      timed "$cli" "$file" "$work/out-default" >> "$work/default"
    fi
  done
  d=$(cut -d' ' -f1 "$work/default" | median) u=$(cut -d' ' -f1 "$work/unchecked" | median)
  du=$(cut -d' ' -f2 "$work/default" | median) uu=$(cut -d' ' -f2 "$work/unchecked" | median)
  printf '%-16s %8.3f %8.3f %8.3f %8.3f %6.2fx\n' "$(basename "$file")" "$d" "$u" "$du" "$uu" \
    "$(awk -v a="$d" -v b="$u" 'BEGIN { print (b > 0) ? a / b : 0 }')"
  printf '  default:   %s\n  unchecked: %s\n' "$(cut -d' ' -f1 "$work/default" | tr '\n' ' ')" \
    "$(cut -d' ' -f1 "$work/unchecked" | tr '\n' ' ')"
done
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
