#!/bin/sh
# Reports one check of a shared boot (checks_job.sh) as a test result: prints
# its output and exits with its status.
# usage: report_check.sh RESULTS NAME
results=$1
name=$2
if [ ! -f "$results/$name/status" ]; then
  echo "FAIL: the virtual machine did not run the check $name; the test vm_boot says why"
  exit 1
fi
cat "$results/$name/log"
exit "$(cat "$results/$name/status")"
