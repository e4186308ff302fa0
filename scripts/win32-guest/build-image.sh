#!/bin/sh
# Keeps the images of the emulated 32-bit machine the Windows product is
# tested in, outside any clone, so that a machine pays for one only once:
#
#   build-image.sh [CACHE_DIR]
#
# prints the folder of the image that this checkout's recipe makes (its
# disk.qcow2, vmlinuz and initrd.img), made first by make-image.sh when
# CACHE_DIR has none.  CACHE_DIR is by default
# ${XDG_CACHE_HOME:-~/.cache}/tavro-agent/win32-guest.  There the image is
# image-KEY, KEY a digest of everything it is made from (make-image.sh,
# packages.list, initramfs-init, root/), so a change to any of them makes a
# new one; debs/ keeps the downloaded packages.
#
# Runs of the tests and builds share the cache:
# - one build at a time (build.lock); a run that finds another building the
#   image it needs waits for it instead of building it twice;
# - an image is made in a work folder and renamed into place only once
#   make-image.sh succeeded, so an interrupted build leaves no image that is
#   taken as good (its work folder goes at the next build);
# - a run holds use.lock shared while its machine runs (win32_guest_test.py
#   does), and older images are removed only when no run holds it.
# Messages go to standard error; standard output is the image's folder.
# Making an image needs root (debootstrap); without it, and without the
# image, the script ends with 77, which the tests report as skipped.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache_dir=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/tavro-agent/win32-guest}
mkdir -p "$cache_dir"
cache_dir=$(cd "$cache_dir" && pwd)
key=$(cd "$here" && cat make-image.sh packages.list initramfs-init root/* | sha256sum | cut -c1-16)
image_dir=$cache_dir/image-$key

exec 8>"$cache_dir/build.lock"
if [ ! -d "$image_dir" ] && ! flock -n 8; then
    echo "build-image: waiting for another build of the guest image to end" >&2
    flock 8
fi
if [ ! -d "$image_dir" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "build-image: making the guest image needs root" >&2; exit 77; }
    # Left by an interrupted build; no build runs now, as this one holds the lock.
    rm -rf "$cache_dir"/image-*.work
    work=$image_dir.work
    echo "build-image: making the guest image $image_dir (some 10 to 30 minutes)" >&2
    started=$(date +%s)
    "$here/make-image.sh" "$work" "$cache_dir/debs" >&2
    sync "$work/disk.qcow2" "$work/vmlinuz" "$work/initrd.img"
    mv "$work" "$image_dir"
    echo "build-image: guest image made in $(( $(date +%s) - started )) s" >&2
fi
exec 8>&-

# Older images, when no run is using any image.
exec 9>"$cache_dir/use.lock"
if flock -n 9; then
    find "$cache_dir" -maxdepth 1 -name 'image-*' ! -name "image-$key" ! -name '*.work' -exec rm -rf {} +
fi
echo "$image_dir"
