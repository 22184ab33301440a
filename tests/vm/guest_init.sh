#!/bin/busybox sh
# The virtual machine's first process (/init of the initramfs). It mounts the
# host's root read-only over 9p under a tmpfs overlay, mounts the run folder
# (the results share) at /vmshare, runs /vmshare/job.sh as root in that root,
# writes its exit status next to it, and powers the machine off.
/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "vm-init: $*" >/dev/console; }
fail() { say "$*"; echo o >/proc/sysrq-trigger; sleep 5; reboot -f; }

# The modules come in dependency order.
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
              9pnet 9pnet_virtio netfs fscache 9p overlay; do
  insmod "/modules/$module.ko" || fail "cannot load module $module"
done

mkdir -p /host /rw /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro hostroot /host ||
  fail "cannot mount the host's root"
mount -t tmpfs -o mode=0755 tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /newroot ||
  fail "cannot mount the overlay"
mkdir -p /newroot/vmshare
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results /newroot/vmshare ||
  fail "cannot mount the results share"

# The host's /proc, /sys and /dev show through the share: cover them with the
# guest's own. /tmp stays on the overlay, where the host's files remain visible.
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/dev/shm
# What a devtmpfs lacks and bash's process substitution needs.
ln -s /proc/self/fd /newroot/dev/fd
mount -t tmpfs tmpfs /newroot/run

say "job starting"
chroot /newroot /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  /bin/sh -c 'cd /vmshare/out && exec /bin/sh /vmshare/job.sh "$@"' job \
  </dev/null >/newroot/vmshare/job.log 2>&1
echo $? >/newroot/vmshare/job.status.new
mv /newroot/vmshare/job.status.new /newroot/vmshare/job.status
say "job ended with status $(cat /newroot/vmshare/job.status)"

# Whatever the job left running (a wineserver) goes before the share does.
kill -KILL -1 2>/dev/null
sleep 0.2
sync
umount /newroot/vmshare
reboot -f
