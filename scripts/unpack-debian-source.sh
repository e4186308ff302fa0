#!/bin/sh
# Unpack one of the Debian source packages kept in the repository into a
# folder of the build, with Debian's own patches applied, then apply ours in
# the order PATCH_DIR/series gives (one file name a line, quilt's form; blank
# lines and lines starting with '#' are skipped).
#
#   unpack-debian-source.sh DEPS_DIR DSC PATCH_DIR
#
# The series is the only list: a .patch file it does not name, or a name it
# lists without the file, stops the build, so that a patch is never left out
# or applied in an order no one chose.
#
# dpkg-source checks every file the .dsc lists against its size and
# checksums before it unpacks, so a damaged or altered tarball stops the
# build.  Leaves the source tree in DEPS_DIR/PACKAGE and a stamp file beside
# it; a second call with the same package and patches does nothing.  No
# network: everything comes from the repository.
set -eu

deps_dir=$1
dsc=$2
patch_dir=$3

package=$(sed -n 's/^Source: *//p' "$dsc")
version=$(sed -n 's/^Version: *//p' "$dsc")
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
tree="$deps_dir/$package"
stamp="$deps_dir/$package.stamp"

series="$patch_dir/series"
[ -f "$series" ] || { echo "unpack-debian-source: $series is missing" >&2; exit 1; }
patches=$(sed -e '/^[[:space:]]*#/d' -e '/^[[:space:]]*$/d' "$series")
# One name a line and nothing else (no quilt options: every patch is -p1).
echo "$patches" | grep -v -x '[A-Za-z0-9][A-Za-z0-9._+-]*\.patch' | while IFS= read -r line; do
    [ -n "$line" ] || continue
    echo "unpack-debian-source: $series: \"$line\" is not the name of a .patch file" >&2
    exit 1
done || exit 1
duplicate=$(echo "$patches" | sort | uniq -d)
[ -z "$duplicate" ] || { echo "unpack-debian-source: $series names $duplicate twice" >&2; exit 1; }
for name in $patches; do
    [ -f "$patch_dir/$name" ] || { echo "unpack-debian-source: $series names $name, which is not in $patch_dir" >&2; exit 1; }
done
for p in "$patch_dir"/*.patch; do
    [ -f "$p" ] || continue
    echo "$patches" | grep -qxF "${p##*/}" || {
        echo "unpack-debian-source: ${p##*/} is in $patch_dir but not named in $series" >&2
        exit 1
    }
done

# The .dsc names the tarballs with their checksums, so its own digest, the
# series and the patches say everything about the tree.
wanted="$version $(for name in $patches; do cat "$patch_dir/$name"; done | cat "$dsc" "$series" - | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -d "$tree" ]; then
    exit 0
fi

log="$deps_dir/$package.log"
rm -rf "$tree" "$stamp"
# Without the uploaders' keys dpkg-source only warns that it cannot check the
# .dsc's signature; the checksums it checks all the same, and the .dsc itself
# is pinned by the repository's history.
dpkg-source -x "$dsc" "$tree" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

# No fuzz: a patch whose context has moved is one to look at again, not to
# place by guesswork.
for name in $patches; do
    patch -d "$tree" -p1 --forward --batch --quiet --fuzz=0 < "$patch_dir/$name" || {
        echo "unpack-debian-source: $name does not apply to $package $version" >&2
        exit 1
    }
done

echo "$wanted" > "$stamp"
