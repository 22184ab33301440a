#!/usr/bin/env bash
# Builds what the virtual machine boots, from Debian packages only, into
# STATE (a folder of the build): the newest linux-image-*-amd64 fetched with
# `apt-get download` and unpacked there (never installed), its kernel image
# uncompressed (QEMU boots an uncompressed image straight through PVH, a few
# seconds faster), and an initramfs of busybox-static, the kernel's own 9p,
# virtio and overlay modules, and guest_init.sh as /init.
#
# usage: prepare_vm.sh STATE      (does nothing when STATE/kernel is complete)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$1
kernel_dir=$state/kernel
# A changed guest_init.sh makes a new initramfs (and, simply, a new kernel).
[ -f "$kernel_dir/ready" ] && cmp -s "$here/guest_init.sh" "$kernel_dir/init.sh" && exit 0

die() { echo "prepare_vm.sh: $*" >&2; exit 1; }
busybox=/bin/busybox
if ! [ -x "$busybox" ] || ! "$busybox" --list | grep -x insmod >/dev/null || ldd "$busybox" >/dev/null 2>&1; then
  die "the initramfs needs a static busybox (Debian package busybox-static; scripts/install-deps.sh)"
fi

modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
         9pnet 9pnet_virtio netfs fscache 9p overlay)

rm -rf "$kernel_dir.new"
mkdir -p "$kernel_dir.new/debs" "$kernel_dir.new/initramfs"
cd "$kernel_dir.new"

# linux-image-amd64 depends on exactly the newest kernel package.
package=$(apt-cache depends linux-image-amd64 2>/dev/null |
          sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
[ -n "$package" ] || die "apt knows no linux-image-amd64 (run apt-get update, or scripts/install-deps.sh)"
(cd debs && apt-get download -q "$package" >download.log 2>&1) ||
  die "apt-get download $package failed: $(tail -n 3 debs/download.log)"
deb=$(ls debs/"$package"_*.deb)
version=${package#linux-image-}

dpkg-deb --fsys-tarfile "$deb" |
  tar -x --wildcards "./boot/vmlinuz-$version" "./lib/modules/$version/kernel/*.ko"
rm -f "$deb"

# vmlinuz is a boot stub and an xz stream: the stream starts at the first xz
# magic (FD 37 7A 58 5A 00).
offset=$(LC_ALL=C grep -obUaP -m 1 '\xfd7zXZ\x00' "boot/vmlinuz-$version" | head -n 1 | cut -d: -f1)
[ -n "$offset" ] || die "no xz payload in boot/vmlinuz-$version"
# xz stops at the end of its stream, before the stub's trailer.
xz -dc --single-stream <(tail -c +"$((offset + 1))" "boot/vmlinuz-$version") >vmlinux ||
  die "cannot uncompress boot/vmlinuz-$version"

mkdir -p initramfs/bin initramfs/modules initramfs/proc initramfs/sys initramfs/dev
cp "$busybox" initramfs/bin/busybox
cp "$here/guest_init.sh" initramfs/init
chmod 755 initramfs/init initramfs/bin/busybox
for module in "${modules[@]}"; do
  found=$(find "lib/modules/$version/kernel" -name "$module.ko" | head -n 1)
  [ -n "$found" ] || die "$package has no module $module.ko"
  cp "$found" initramfs/modules/
done
(cd initramfs && find . | "$busybox" cpio -o -H newc 2>/dev/null) | gzip -1 >initramfs.cpio.gz
rm -rf lib boot initramfs
echo "$package" >package
cp "$here/guest_init.sh" init.sh
touch ready
cd /
rm -rf "$kernel_dir"
mv "$kernel_dir.new" "$kernel_dir"
