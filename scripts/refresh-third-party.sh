#!/bin/sh
# Look for a newer Debian revision of the source packages kept in
# third_party/debian/ and take it in when the series of our patches still
# applies.
#
#   refresh-third-party.sh [PACKAGE ...]      default: every package there
#
# Only a revision of the same upstream version is taken (Debian's fixes to
# CivetWeb 1.15 and TinyXML 2.6.2), so every build stays the same agent.  The
# archives are those the machine's apt already uses, read through a private
# apt configuration under build/refresh; nothing of the machine's apt state
# changes.  Leaves the new files in place for review and commit with git.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/debian-archive.sh"

work="$root/build/refresh"
apt_dir="$work/apt"
rm -rf "$work"
mkdir -p "$apt_dir"
debian_archive_lines deb-src > "$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
    echo "refresh-third-party: no Debian archive found in /etc/apt" >&2
    exit 1
fi
apt_private "$apt_dir" apt-get update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }

packages=${*:-$(ls "$root/third_party/debian")}
for package in $packages; do
    folder="$root/third_party/debian/$package"
    current=$(sed -n 's/^Version: *//p' "$folder"/*.dsc)
    upstream=${current%-*}
    newest=$current
    for candidate in $(apt_private "$apt_dir" apt-cache showsrc "$package" | sed -n 's/^Version: *//p'); do
        [ "${candidate%-*}" = "$upstream" ] || continue
        if dpkg --compare-versions "$candidate" gt "$newest"; then newest=$candidate; fi
    done
    if [ "$newest" = "$current" ]; then
        echo "$package: $current is the newest revision of $upstream in the machine's archives"
        continue
    fi

    download="$work/$package"
    mkdir -p "$download"
    ( cd "$download" && apt_private "$apt_dir" apt-get source --download-only "$package=$newest" ) \
        >"$work/$package.log" 2>&1 || { cat "$work/$package.log" >&2; exit 1; }
    if ! "$root/scripts/unpack-debian-source.sh" "$work/deps" "$download"/*.dsc \
            "$root/third_party/patches/$package"; then
        echo "$package: $newest is downloaded in $download, but our series does not apply to it" >&2
        exit 1
    fi
    rm -f "$folder"/*
    cp "$download"/*.dsc "$download"/*.tar.* "$folder/"
    echo "$package: $current -> $newest; our series applies.  Build, run make test, then commit $folder."
done
