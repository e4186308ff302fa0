#!/bin/sh
# Builds the emulated 32-bit machine the Windows product is tested in, from
# Debian packages only, unless CACHE_DIR holds it already:
#
#   build-image.sh CACHE_DIR
#
# The image is kept as CACHE_DIR/image-KEY, KEY being a digest of everything
# it is made from (packages.list, this script, initramfs-init, root/), and
# CACHE_DIR/current points at the one these files make; older ones are
# removed.  An image holds
#
#   disk.qcow2   the root file system: Debian 12 i386 (minbase and
#                packages.list), our files from root/, a Wine prefix
#   vmlinuz      the root's kernel
#   initrd.img   a small initramfs of ours (initramfs-init, the root's
#                busybox and the disk and network drivers)
#
# debootstrap's first stage runs here; its second stage cannot (this host
# runs no 32-bit code), so the machine boots once with tavro-guest-setup as
# its first process to run it, then powers off.  The image appears only when
# all of that worked.
set -eu
cache_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
key=$(cd "$here" && cat packages.list build-image.sh initramfs-init root/* | sha256sum | cut -c1-16)
image_dir=$cache_dir/image-$key
if [ -d "$image_dir" ]; then
    ln -sfn "image-$key" "$cache_dir/current"
    exit 0
fi
work=$image_dir.work
rm -rf "$work" "$image_dir"
mkdir -p "$work"
root=$work/root
started=$(date +%s)

# The downloaded packages stay in CACHE_DIR/debs for the next image.
mkdir -p "$cache_dir/debs"
packages=$(grep -v '^#' "$here/packages.list" | paste -sd, -)
debootstrap --cache-dir="$(cd "$cache_dir/debs" && pwd)" --foreign --arch=i386 --variant=minbase --include="$packages" \
    bookworm "$root" http://deb.debian.org/debian > "$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
echo "build-image: first stage took $(( $(date +%s) - started )) s"

install -m 755 "$here/root/tavro-guest-setup" "$here/root/tavro-guest-init" "$root/usr/local/sbin/"
mkdir -p "$root/usr/local/lib/tavro-guest"
install -m 644 "$here/root/control.py" "$here/root/environment" "$root/usr/local/lib/tavro-guest/"
echo tavro-guest > "$root/etc/hostname"

# The kernel, its modules and busybox, from the packages the first stage
# downloaded; depmod here orders the drivers' dependencies.
unpacked=$work/unpacked
for deb in "$root"/var/cache/apt/archives/linux-image-[0-9]*-686_*.deb "$root"/var/cache/apt/archives/busybox-static_*.deb; do
    dpkg-deb -x "$deb" "$unpacked"
done
kernel=$(ls "$unpacked/boot" | sed -n 's/^vmlinuz-//p')
depmod -b "$unpacked" "$kernel"
initramfs=$work/initramfs
mkdir -p "$initramfs/bin" "$initramfs/modules" "$initramfs/proc" "$initramfs/dev" "$initramfs/newroot"
cp "$unpacked/bin/busybox" "$initramfs/bin/"
install -m 755 "$here/initramfs-init" "$initramfs/init"
for driver in virtio_pci virtio_blk ext4 virtio_net; do
    modprobe -d "$unpacked" -S "$kernel" --show-depends "$driver" | sed -n 's/^insmod //p'
done | awk '!seen[$1]++ { print $1 }' | while read -r module; do
    cp "$module" "$initramfs/modules/"
    basename "$module" >> "$initramfs/modules.order"
done
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.img"
cp "$unpacked/boot/vmlinuz-$kernel" "$work/vmlinuz"

# The disk made from the directory, without mounting anything here.
mkfs.ext4 -q -F -L tavro-guest -d "$root" "$work/disk.raw" 3G

started=$(date +%s)
timeout 3600 qemu-system-i386 -nographic -no-reboot -m 1024 -smp 2 -accel tcg,thread=multi \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
    -append "console=ttyS0 panic=1 tavro.init=/usr/local/sbin/tavro-guest-setup" \
    -drive "file=$work/disk.raw,format=raw,if=virtio" -nic none \
    < /dev/null > "$work/setup-console.log" 2>&1 || true
if ! grep -q TAVRO-SETUP-DONE "$work/setup-console.log"; then
    echo "build-image: the first boot did not finish; its console:" >&2
    tail -n 40 "$work/setup-console.log" >&2
    exit 1
fi
grep '^tavro-guest-setup:' "$work/setup-console.log" | tr -d '\r'
echo "build-image: first boot took $(( $(date +%s) - started )) s"

qemu-img convert -O qcow2 "$work/disk.raw" "$work/disk.qcow2"
mkdir -p "$image_dir"
mv "$work/disk.qcow2" "$work/vmlinuz" "$work/initrd.img" "$image_dir/"
rm -rf "$work"
find "$cache_dir" -maxdepth 1 -name 'image-*' ! -name "image-$key" -exec rm -rf {} +
ln -sfn "image-$key" "$cache_dir/current"
