#!/bin/bash
# Tests of vm.sh itself. usage: rig_test.sh CASE STATE
#   failing_job     a job's output and status come back; the console log stays
#   hung_job        a job that never ends is stopped at the time limit (124)
#   killed_rig      vm.sh killed with SIGKILL leaves no QEMU behind
#   missing_qemu    no QEMU on PATH: a clear failure, not a skip
#   host_untouched  a job that writes into the host's root changes nothing there
set -u
here=$(cd "$(dirname "$0")" && pwd)
case_name=$1
state=$2
work=$state/rig-tests/$case_name
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

# The QEMU processes whose results share is this test's folder.
qemus() { pgrep -f -- "qemu-system-x86_64 .*path=$work" || true; }

case "$case_name" in
  failing_job)
    printf 'echo "inside: $(uname -m)"\necho to-stderr >&2\nexit 7\n' >"$work/job.sh"
    bash "$here/vm.sh" --dir "$state" --no-prefix --out "$work/run" "$work/job.sh" >"$work/stdout" 2>"$work/stderr"
    status=$?
    cat "$work/stdout" "$work/stderr"
    [ $status -eq 7 ] || fail "status $status, not the job's 7"
    grep -qx 'inside: x86_64' "$work/stdout" || fail "the job's output is missing"
    grep -qx 'to-stderr' "$work/stdout" || fail "the job's error output is missing"
    [ -s "$work/run/console.log" ] || fail "no console log kept for the failed job"
    ;;
  hung_job)
    printf 'echo started\nsleep 100000\n' >"$work/job.sh"
    start=$SECONDS
    bash "$here/vm.sh" --dir "$state" --no-prefix --timeout 60 --out "$work/run" "$work/job.sh" >"$work/stdout" 2>"$work/stderr"
    status=$?
    cat "$work/stdout" "$work/stderr"
    [ $status -eq 124 ] || fail "status $status, not 124"
    [ $((SECONDS - start)) -lt 90 ] || fail "took $((SECONDS - start)) s for a limit of 60 s"
    grep -q 'time limit of 60 s' "$work/stderr" || fail "no message about the time limit"
    [ -f "$work/run/console.log" ] || fail "no console log kept"
    [ -z "$(qemus)" ] || fail "QEMU still runs"
    ;;
  killed_rig)
    printf 'sleep 100000\n' >"$work/job.sh"
    bash "$here/vm.sh" --dir "$state" --no-prefix --out "$work/run" "$work/job.sh" >"$work/stdout" 2>&1 &
    rig=$!
    for _ in $(seq 100); do [ -n "$(qemus)" ] && break; sleep 0.1; done
    [ -n "$(qemus)" ] || fail "QEMU did not start"
    sleep 2
    kill -KILL "$rig"
    wait "$rig" 2>/dev/null
    for _ in $(seq 50); do [ -z "$(qemus)" ] && break; sleep 0.1; done
    [ -z "$(qemus)" ] || { kill -KILL $(qemus); fail "QEMU outlived the killed vm.sh"; }
    echo "ok: QEMU ended with the killed vm.sh"
    ;;
  missing_qemu)
    empty=$work/bin
    mkdir -p "$empty"
    for tool in bash dirname cat mkdir flock sed; do ln -s "$(command -v $tool)" "$empty/$tool"; done
    PATH=$empty bash "$here/vm.sh" --dir "$state" --no-prefix "$work/job.sh" >"$work/stdout" 2>&1
    status=$?
    cat "$work/stdout"
    [ $status -eq 1 ] || fail "status $status, not 1"
    grep -q 'qemu-system-x86_64 is missing (Debian package qemu-system-x86' "$work/stdout" ||
      fail "no clear message"
    ;;
  host_untouched)
    probe=$work/probe keep=$work/keep
    echo host >"$probe"
    echo keep >"$keep"
    printf 'echo guest >%q\nrm -f %q\ntouch /tarvix-vm-probe %q\necho done\n' \
      "$probe" "$keep" "$work/new-file" >"$work/job.sh"
    bash "$here/vm.sh" --dir "$state" --no-prefix --out "$work/run" "$work/job.sh" >"$work/stdout" 2>&1
    status=$?
    cat "$work/stdout"
    [ $status -eq 0 ] || fail "status $status"
    [ "$(cat "$probe")" = host ] || fail "the job changed a host file"
    [ -f "$keep" ] || fail "the job removed a host file"
    [ ! -e /tarvix-vm-probe ] && [ ! -e "$work/new-file" ] || fail "the job made a host file"
    echo "ok: the host's files are as they were"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
