#!/bin/sh
# Makes the emulated 32-bit machine the Windows product is tested in, from
# Debian packages only, in WORK_DIR (new or empty):
#
#   make-image.sh WORK_DIR DEBS_DIR
#
# DEBS_DIR keeps the downloaded packages for the next time.  The image is
#
#   disk.qcow2   the root file system: Debian 12 i386 (minbase and
#                packages.list), our files from root/, a Wine prefix
#   vmlinuz      the root's kernel
#   initrd.img   a small initramfs of ours (initramfs-init, the root's
#                busybox and the disk and network drivers)
#
# and exists only when all of it worked (build-image.sh, which keeps the
# images, takes WORK_DIR as the image only when this script succeeded).
#
# debootstrap resolves and downloads the packages and lays out the root
# (its first stage).  Its second stage, dpkg configuring every package,
# would have to run in the emulated machine, since this host runs no 32-bit
# code, and measured there at about 10 s per dpkg step, some 500 of them.
# So every package is unpacked here instead, as dpkg would lay out its
# files, and the machine boots only once, with tavro-guest-setup as its
# first process, for what the tests need of the maintainer scripts' work
# (the linker's cache, libwine's zlib1.dll) and for the Wine prefix.  The
# root thus has no dpkg database: it is a test machine, not a system to
# upgrade.
set -eu
work=$1
debs=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" "$debs"
root=$work/root
started=$(date +%s)

packages=$(grep -v '^#' "$here/packages.list" | paste -sd, -)
# The machine's own Debian mirror (or proxy), whichever release it runs: the
# guest is Debian 12 either way.
. "$here/../lib/debian-archive.sh"
mirror=$(debian_archive_mirror)
[ -n "$mirror" ] || { echo "make-image: no Debian archive found in /etc/apt" >&2; exit 1; }
debootstrap --cache-dir="$(cd "$debs" && pwd)" --foreign --arch=i386 --variant=minbase \
    --include="$packages" bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
# Into the merged /usr layout debootstrap made: bin, lib and sbin stay links.
for deb in "$root"/var/cache/apt/archives/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$root"
done
# The one maintainer script the tests need, run at the first boot: libwine's
# postinst turns the mingw zlib1.dll into the Wine builtin its user32.dll
# loads.
mkdir -p "$root/usr/local/lib/tavro-guest"
dpkg-deb --ctrl-tarfile "$root"/var/cache/apt/archives/libwine_*.deb | tar -x -O ./postinst \
    > "$root/usr/local/lib/tavro-guest/libwine.postinst"
rm -rf "$root/debootstrap" "$root"/var/cache/apt/archives/*.deb
cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
# In a container debootstrap leaves /proc as a link to the host's.
if [ -L "$root/proc" ]; then rm "$root/proc" && mkdir "$root/proc"; fi
mkdir -p "$root/usr/local/sbin" "$root/usr/local/lib/tavro-guest"
install -m 755 "$here/root/tavro-guest-setup" "$here/root/tavro-guest-init" "$root/usr/local/sbin/"
install -m 644 "$here/root/control.py" "$here/root/environment" "$root/usr/local/lib/tavro-guest/"
echo tavro-guest > "$root/etc/hostname"
echo "make-image: packages downloaded and unpacked in $(( $(date +%s) - started )) s"

# The kernel's module list, made here; the initramfs gets the drivers it
# needs in their dependencies' order.
kernel=$(ls "$root/boot" | sed -n 's/^vmlinuz-//p')
depmod -b "$root" "$kernel"
initramfs=$work/initramfs
mkdir -p "$initramfs/bin" "$initramfs/modules" "$initramfs/proc" "$initramfs/dev" "$initramfs/newroot"
cp "$root/bin/busybox" "$initramfs/bin/"
install -m 755 "$here/initramfs-init" "$initramfs/init"
for driver in virtio_pci virtio_blk ext4 virtio_net; do
    modprobe -d "$root" -S "$kernel" --show-depends "$driver" | sed -n 's/^insmod //p'
done | awk '!seen[$1]++ { print $1 }' | while read -r module; do
    cp "$module" "$initramfs/modules/"
    basename "$module" >> "$initramfs/modules.order"
done
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.img"
cp "$root/boot/vmlinuz-$kernel" "$work/vmlinuz"

# The disk made from the directory, without mounting anything here.
mkfs.ext4 -q -F -L tavro-guest -d "$root" "$work/disk.raw" 3G

started=$(date +%s)
timeout 3600 qemu-system-i386 -nographic -no-reboot -m 1024 -smp 2 -accel tcg,thread=multi \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
    -append "console=ttyS0 panic=1 tavro.init=/usr/local/sbin/tavro-guest-setup" \
    -drive "file=$work/disk.raw,format=raw,if=virtio" -nic none \
    < /dev/null > "$work/setup-console.log" 2>&1 || true
if ! grep -q TAVRO-SETUP-DONE "$work/setup-console.log"; then
    echo "make-image: the first boot did not finish; its console, kernel lines left out:" >&2
    grep -av '^\[ *[0-9]*\.[0-9]*\] ' "$work/setup-console.log" | tail -n 40 >&2
    exit 1
fi
grep '^tavro-guest-setup:' "$work/setup-console.log" | tr -d '\r'
echo "make-image: first boot took $(( $(date +%s) - started )) s"

qemu-img convert -O qcow2 "$work/disk.raw" "$work/disk.qcow2"
rm -rf "$work/disk.raw" "$root" "$initramfs"
