#!/usr/bin/env bash
# Runs a job as root in a small virtual machine that runs 32-bit programs:
# QEMU (TCG, no KVM needed) boots Debian's amd64 kernel with the host's root
# shared read-only over 9p under a tmpfs overlay, so everything installed on
# the host (Wine included) is there, and nothing the job does reaches the host
# except through its results folder.
#
# usage: vm.sh [options] JOB.sh [ARGS...]    runs `bash JOB.sh ARGS` inside
#        vm.sh [options] PROGRAM.exe [ARGS...]  runs one Windows program under Wine
#        vm.sh [options] --prepare            fetches the kernel, builds the initramfs
#                                             and makes the Wine prefix, and stops
# options:
#   --dir STATE      the build's VM folder (default: out/win32/tests/vm, or $TARVIX_VM_DIR)
#   --out FOLDER     the job's results folder (default: STATE/runs/NAME); emptied first
#   --timeout SECS   hard limit for the whole boot (default 600)
#   --no-prefix      a job that needs no Wine prefix
#
# Inside, the job runs with its working folder at the results folder ($VM_OUT),
# Wine set up for the build's prefix ($WINEPREFIX, reused copy-on-write), and
# its standard output and error in FOLDER/job.log, which is printed here
# afterwards. The exit status is the job's; 124 when the time limit ended it,
# 1 when the machine could not run it. The console log stays in
# FOLDER/console.log when the job failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

state=${TARVIX_VM_DIR:-$root/out/win32/tests/vm}
out=
limit=600
with_prefix=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) state=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --no-prefix) with_prefix=no; shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { sed -n '9,15p' "$0" >&2; exit 2; }

die() { echo "vm.sh: $*" >&2; exit 1; }
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || die "qemu-system-x86_64 is missing (Debian package qemu-system-x86; scripts/install-deps.sh)"
mkdir -p "$state"
state=$(cd "$state" && pwd)

# Kernel and initramfs: once per build folder, by whichever run comes first.
(
  flock 9
  bash "$here/prepare_vm.sh" "$state"
) 9>"$state/prepare.lock" || die "cannot prepare the virtual machine's kernel (see above)"

# No desktop entries, no Mono or Gecko, no HID or USB drivers: a quicker start.
wine_overrides="winemenubuilder.exe,mscoree,mshtml,winehid.sys,hidclass.sys,winebus.sys,wineusb.sys="

# boot NAME OUT JOB ARGS...: boots once and runs JOB. Sets $status.
boot() {
  local name=$1 run=$2 job=$3
  shift 3
  mkdir -p "$run"
  run=$(cd "$run" && pwd)
  rm -rf "$run/out" "$run/job.log" "$run/job.status" "$run/console.log"
  mkdir -p "$run/out"
  {
    echo "# written by vm.sh: the job's environment, then the job"
    printf 'export VM_OUT=/vmshare/out VM_STATE=%q VM_ROOT=%q\n' "$state" "$root"
    printf 'export WINEPREFIX=%q\n' "$state/prefix"
    printf 'export WINEDEBUG=-all WINEDLLOVERRIDES=%q LC_ALL=C.UTF-8\n' "$wine_overrides"
    printf 'exec /bin/bash %q' "$job"
    printf ' %q' "$@"
    echo
  } >"$run/job.sh"

  local console=$run/console.log started=$SECONDS
  # --pdeathsig: QEMU dies with this script, even when it is killed.
  # no_timer_check: under a loaded host the emulated timer can miss the
  # kernel's IO-APIC check, which would panic the boot.
  nice -n 10 setpriv --pdeathsig KILL -- "$qemu" \
    -nodefaults -no-user-config -display none -monitor none -no-reboot \
    -accel tcg -cpu max,-smap -smp 1 -m 3072 \
    -kernel "$state/kernel/vmlinux" -initrd "$state/kernel/initramfs.cpio.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off no_timer_check" \
    -serial "file:$console" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=results,path="$run",security_model=none \
    -device virtio-9p-pci,fsdev=results,mount_tag=results \
    </dev/null >"$run/qemu.log" 2>&1 &
  qemu_pid=$!
  local waited=0
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$limit" ]; then
      kill -KILL "$qemu_pid" 2>/dev/null || true
      wait "$qemu_pid" 2>/dev/null || true
      qemu_pid=
      tail -n 30 "$run/job.log" 2>/dev/null || true
      echo "vm.sh: $name: stopped at the time limit of $limit s; the console's last lines:" >&2
      tail -n 20 "$console" >&2 || true
      status=124
      return
    fi
    sleep 0.2
  done
  wait "$qemu_pid" || true
  qemu_pid=
  cat "$run/job.log" 2>/dev/null || true
  if [ ! -f "$run/job.status" ]; then
    echo "vm.sh: $name: the machine stopped before the job ended (after $((SECONDS - started)) s):" >&2
    cat "$run/qemu.log" >&2
    tail -n 30 "$console" >&2 || true
    status=1
    return
  fi
  status=$(cat "$run/job.status")
  echo "vm.sh: $name: boot and job took $((SECONDS - started)) s, job status $status" >&2
  [ "$status" -ne 0 ] || rm -f "$console"
}

qemu_pid=
cleanup() {
  if [ -n "$qemu_pid" ]; then kill -KILL "$qemu_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# The Wine prefix: made once per build folder, here on the host with wine64
# (half a minute, where making it inside the machine takes minutes and times
# out on a busy one). A 64-bit prefix runs 32-bit programs too (WoW64), but
# only when wineboot could run the 32-bit half of its set-up; a host whose
# kernel runs no 32-bit programs leaves that half empty, and then the prefix
# is made inside the machine instead (a 32-bit one, about 80 s on a quiet
# host), carried out as one tar file (far quicker over 9p than its thousands
# of files). Jobs read it through the overlay and write into their own
# copy-on-write layer.
host_runs_32_bit() {
  /usr/lib/wine/wine --version >/dev/null 2>&1
}
make_prefix_on_host() {
  local wine64=/usr/lib/wine/wine64 prefix=$state/prefix.new
  [ -x "$wine64" ] || die "wine64 is missing (Debian package wine64; scripts/install-deps.sh)"
  echo "vm.sh: making the Wine prefix $state/prefix" >&2
  rm -rf "$prefix"
  (
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=$wine_overrides
    unset DISPLAY WAYLAND_DISPLAY
    "$wine64" wineboot --init
    # Services no test needs; without them Wine starts about twice as fast.
    for service in Eventlog NDIS nsiproxy PlugPlay; do
      "$wine64" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service" /v Start \
        /t REG_DWORD /d 4 /f
    done
    "$(dirname "$wine64")/wineserver" -w
  ) >"$state/prefix.log" 2>&1 || die "wineboot could not make the Wine prefix (see $state/prefix.log)"
  mv "$prefix" "$state/prefix"
}
make_prefix_in_machine() {
  echo "vm.sh: this host runs no 32-bit programs; making the Wine prefix inside the machine" >&2
  boot prefix "$state/runs/prefix" "$here/make_prefix_job.sh"
  [ "$status" -eq 0 ] || die "could not make the Wine prefix inside the machine"
  rm -rf "$state/prefix.new"
  mkdir -p "$state/prefix.new"
  tar -C "$state/prefix.new" -xf "$state/runs/prefix/out/prefix.tar"
  rm -f "$state/runs/prefix/out/prefix.tar"
  mv "$state/prefix.new" "$state/prefix"
}
make_prefix() {
  [ -f "$state/prefix/system.reg" ] && return
  if host_runs_32_bit; then
    make_prefix_on_host
  else
    make_prefix_in_machine
  fi
}
if [ "$with_prefix" = yes ]; then
  (
    flock 9
    make_prefix
  ) 9>"$state/prefix.lock" || exit 1
fi
[ "$1" = --prepare ] && exit 0

# One Windows program, by hand.
case "$1" in
  *.exe|*.EXE)
    program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    shift
    set -- "$here/run_program_job.sh" "$program" "$@"
    ;;
esac
job=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
[ -f "$job" ] || die "no job script $job"
name=$(basename "$job" .sh)
boot "$name" "${out:-$state/runs/$name}" "$job" "$@"
exit "$status"
