#!/bin/sh
# Unpack one of the Debian source packages kept in the repository into a
# folder of the build, with Debian's own patches applied, then apply ours.
#
#   unpack-debian-source.sh DEPS_DIR DSC PATCH_DIR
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

# The .dsc names the tarballs with their checksums, so its own digest and the
# patches' say everything about the tree.
wanted="$version $(cat "$dsc" "$patch_dir"/*.patch 2>/dev/null | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -d "$tree" ]; then
    exit 0
fi

log="$deps_dir/$package.log"
rm -rf "$tree" "$stamp"
# Without the uploaders' keys dpkg-source only warns that it cannot check the
# .dsc's signature; the checksums it checks all the same, and the .dsc itself
# is pinned by the repository's history.
dpkg-source -x "$dsc" "$tree" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

for p in "$patch_dir"/*.patch; do
    [ -f "$p" ] || continue
    patch -d "$tree" -p1 --forward --batch --quiet < "$p" || {
        echo "unpack-debian-source: $p does not apply to $package $version" >&2
        exit 1
    }
done

echo "$wanted" > "$stamp"
