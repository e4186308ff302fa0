#!/bin/sh
# Look for a newer Debian revision of the source packages kept in
# third_party/debian/ and take it in when the series of our patches still
# applies; or, on purpose, move one package to another upstream version.
#
#   refresh-third-party.sh [--release RELEASE] [PACKAGE ...]
#   refresh-third-party.sh --upstream VERSION [--release RELEASE] PACKAGE
#
# Without --upstream only a revision of the same upstream version is taken
# (Debian's fixes to the release of the library we have), so every build stays
# the same agent, and nothing is taken unless our series applies to it.
# --upstream VERSION (1.16, say, for 1.16+dfsg) takes the newest revision of
# that upstream version instead: a deliberate change of the product, never
# made by a plain refresh.  The package's files are replaced even when our
# series no longer applies, and the patches that do not are listed, to be
# reworked before the next build.
#
# The archives are those the machine's apt already uses, read through a
# private apt configuration under build/refresh; nothing of the machine's
# apt state changes.  --release RELEASE (trixie, say) adds that Debian
# release's suites of the same archives (trixie, trixie-updates,
# trixie-security), for a package the machine's own release does not carry.
# Leaves the new files in place for review and commit with git.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/debian-archive.sh"

usage() {
    echo "usage: refresh-third-party.sh [--upstream VERSION] [--release RELEASE] [PACKAGE ...]" >&2
    exit 2
}

wanted_upstream=
release=
while [ $# -gt 0 ]; do
    case $1 in
        --upstream) [ $# -ge 2 ] || usage; wanted_upstream=$2; shift 2 ;;
        --release) [ $# -ge 2 ] || usage; release=$2; shift 2 ;;
        -*) usage ;;
        *) break ;;
    esac
done
# Both go into apt's configuration and command line: a release is a suite's
# name, a version what Debian's version syntax allows.
case $release in *[!a-z0-9]*) usage ;; esac
case $wanted_upstream in *[!A-Za-z0-9.+~]*) usage ;; esac
if [ -n "$wanted_upstream" ] && [ $# -ne 1 ]; then
    echo "refresh-third-party: --upstream names the version of one package" >&2
    usage
fi
for package in "$@"; do
    [ -d "$root/third_party/debian/$package" ] || {
        echo "refresh-third-party: no package $package in third_party/debian" >&2
        exit 1
    }
done

work="$root/build/refresh"
apt_dir="$work/apt"
rm -rf "$work"
mkdir -p "$apt_dir"
{
    debian_archive_lines deb-src
    [ -z "$release" ] || debian_release_lines deb-src "$release"
} | sort -u > "$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
    echo "refresh-third-party: no Debian archive found in /etc/apt" >&2
    exit 1
fi
apt_private "$apt_dir" apt-get update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }

# Whether a Debian version's upstream part is upstream: exactly, or with
# Debian's repacking suffix (1.16+dfsg for 1.16).
is_of_upstream() {
    version_upstream=${1%-*}
    version_upstream=${version_upstream#*:}
    [ "$version_upstream" = "$2" ] || [ "${version_upstream%%+*}" = "$2" ]
}

# The patches of PATCH_DIR's series that do not apply to TREE without fuzz,
# each tried on the tree left by those before it that did.
patches_not_applying() {
    tree=$1
    patch_dir=$2
    for name in $(sed -e '/^[[:space:]]*#/d' -e '/^[[:space:]]*$/d' "$patch_dir/series"); do
        if patch -d "$tree" -p1 --forward --batch --fuzz=0 --dry-run < "$patch_dir/$name" >/dev/null 2>&1; then
            patch -d "$tree" -p1 --forward --batch --quiet --fuzz=0 < "$patch_dir/$name"
        else
            echo "$name"
        fi
    done
}

packages=${*:-$(ls "$root/third_party/debian")}
for package in $packages; do
    folder="$root/third_party/debian/$package"
    current=$(sed -n 's/^Version: *//p' "$folder"/*.dsc)
    newest=
    for candidate in $(apt_private "$apt_dir" apt-cache showsrc "$package" | sed -n 's/^Version: *//p'); do
        if [ -n "$wanted_upstream" ]; then
            is_of_upstream "$candidate" "$wanted_upstream" || continue
        else
            [ "${candidate%-*}" = "${current%-*}" ] || continue
        fi
        if [ -z "$newest" ] || dpkg --compare-versions "$candidate" gt "$newest"; then newest=$candidate; fi
    done
    if [ -n "$wanted_upstream" ] && [ -z "$newest" ]; then
        echo "$package: no revision of upstream $wanted_upstream in the archives searched ($apt_dir/sources.list)" >&2
        [ -n "$release" ] || echo "  (--release names the Debian release that carries it)" >&2
        exit 1
    fi
    if [ -z "$newest" ] || ! dpkg --compare-versions "$newest" gt "$current"; then
        if [ -n "$wanted_upstream" ] && [ "$newest" != "$current" ]; then
            echo "$package: $newest is older than $current, which the repository holds" >&2
            exit 1
        fi
        echo "$package: $current is the newest revision of ${current%-*} in the archives searched"
        continue
    fi

    download="$work/$package"
    mkdir -p "$download"
    ( cd "$download" && apt_private "$apt_dir" apt-get source --download-only "$package=$newest" ) \
        >"$work/$package.log" 2>&1 || { cat "$work/$package.log" >&2; exit 1; }
    if [ -z "$wanted_upstream" ]; then
        if ! "$root/scripts/unpack-debian-source.sh" "$work/deps" "$download"/*.dsc \
                "$root/third_party/patches/$package"; then
            echo "$package: $newest is downloaded in $download, but our series does not apply to it" >&2
            exit 1
        fi
    else
        # dpkg-source checks the files against the .dsc and applies Debian's
        # own patches, as the build's unpack step will.
        mkdir -p "$work/unpacked"
        dpkg-source -x "$download"/*.dsc "$work/unpacked/$package" >"$work/$package.unpack.log" 2>&1 ||
            { cat "$work/$package.unpack.log" >&2; exit 1; }
        not_applying=$(patches_not_applying "$work/unpacked/$package" "$root/third_party/patches/$package")
    fi
    rm -f "$folder"/*
    cp "$download"/*.dsc "$download"/*.tar.* "$folder/"
    if [ -z "$wanted_upstream" ]; then
        echo "$package: $current -> $newest; our series applies.  Build, run make test, then commit $folder."
    elif [ -z "$not_applying" ]; then
        echo "$package: $current -> $newest, a new upstream version; our series applies.  Build, run make test, then commit $folder."
    else
        echo "$package: $current -> $newest, a new upstream version.  These patches of third_party/patches/$package do not apply to it without fuzz; rework them before the next build:"
        echo "$not_applying" | sed 's/^/  /'
    fi
done
