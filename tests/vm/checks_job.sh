#!/bin/bash
# The job of one boot that runs many checks: PLAN holds one check a line,
# NAME, a TAB, then the check's script and arguments separated by TABs. Each
# check runs in a folder of its own under the results folder, which gets its
# output (NAME/log) and exit status (NAME/status), read back as its own test
# result by report_check.sh. The checks run in the plan's order; a check that
# exceeds TARVIX_VM_CHECK_LIMIT seconds (default 600) is stopped.
set -u
plan=$1
limit=${TARVIX_VM_CHECK_LIMIT:-600}
failed=0
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/checks/wine_keeper.sh"
while IFS=$'\t' read -r -a fields; do
  [ ${#fields[@]} -ge 2 ] || continue
  name=${fields[0]}
  mkdir -p "$VM_OUT/$name"
  start=$(date +%s)
  (cd "$VM_OUT/$name" && timeout -k 5 "$limit" /bin/bash "${fields[@]:1}") >"$VM_OUT/$name/log" 2>&1
  status=$?
  [ $status -ne 124 ] || echo "stopped at the time limit of $limit s" >>"$VM_OUT/$name/log"
  echo $status >"$VM_OUT/$name/status"
  echo "$name: status $status, $(( $(date +%s) - start )) s"
  [ $status -eq 0 ] || failed=$((failed + 1))
done <"$plan"
echo "$failed checks failed"
exit 0
