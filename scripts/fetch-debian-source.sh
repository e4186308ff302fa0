#!/bin/sh
# Fetch one Debian source package into a folder of the build, unpack it with
# Debian's own patches applied, then apply ours.
#
#   fetch-debian-source.sh DEPS_DIR PACKAGE VERSION PATCH_DIR
#
# Leaves the source tree in DEPS_DIR/PACKAGE and a stamp file beside it; a
# second call with the same version and patches does nothing.  apt runs with a
# private configuration under DEPS_DIR/apt whose deb-src entries copy the
# Debian archives the machine already uses, so the machine's own sources and
# package lists are never touched.
set -eu

deps_dir=$1
package=$2
version=$3
patch_dir=$4

mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
tree="$deps_dir/$package"
stamp="$deps_dir/$package.stamp"

patch_sum=$(cat "$patch_dir"/*.patch 2>/dev/null | sha256sum | cut -d' ' -f1)
wanted="$version $patch_sum"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -d "$tree" ]; then
    exit 0
fi

apt_dir="$deps_dir/apt"
sources="$apt_dir/sources.list"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# Every Debian archive the machine is configured with, as deb-src lines.  Both
# the deb822 (*.sources) and the one-line (sources.list) forms are read; other
# vendors' archives are left out because they publish no sources for us.
{
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush() {
                if (uris != "" && suites != "" && enabled != "no") {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (i = 1; i <= n; i++) {
                        if (u[i] !~ /debian/) continue
                        for (j = 1; j <= m; j++) {
                            opt = signed != "" ? "[signed-by=" signed "] " : ""
                            print "deb-src " opt u[i] " " s[j] " " comps
                        }
                    }
                }
                uris = suites = comps = signed = enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            {
                key = tolower($1); sub(/:$/, "", key)
                val = $0; sub(/^[^:]*:[ \t]*/, "", val)
                if (key == "uris") uris = val
                else if (key == "suites") suites = val
                else if (key == "components") comps = val
                else if (key == "signed-by") signed = val
                else if (key == "enabled") enabled = tolower(val)
            }
            END { flush() }
        ' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[ \t]*deb[ \t]\+\(.*debian.*\)$/deb-src \1/p' "$f"
    done
} | sort -u > "$sources"

if [ ! -s "$sources" ]; then
    echo "fetch-debian-source: no Debian archive found in /etc/apt" >&2
    exit 1
fi

apt_private() {
    apt-get -q \
        -o Dir::Etc::SourceList="$sources" \
        -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State::Lists="$apt_dir/lists" \
        -o Dir::Cache="$apt_dir/cache" \
        -o APT::Sandbox::User=root \
        -o Debug::NoLocking=1 \
        "$@"
}

work="$deps_dir/$package.download"
rm -rf "$work" "$tree"
mkdir -p "$work"
if ! ( cd "$work" && apt_private source --download-only "$package=$version" ) >"$work.log" 2>&1; then
    apt_private update >>"$work.log" 2>&1 || { cat "$work.log" >&2; exit 1; }
    ( cd "$work" && apt_private source --download-only "$package=$version" ) >>"$work.log" 2>&1 \
        || { cat "$work.log" >&2; exit 1; }
fi

dsc=$(ls "$work"/*.dsc)
dpkg-source -x "$dsc" "$tree" >>"$work.log" 2>&1 || { cat "$work.log" >&2; exit 1; }

for p in "$patch_dir"/*.patch; do
    [ -f "$p" ] || continue
    patch -d "$tree" -p1 --forward --batch --quiet < "$p" || {
        echo "fetch-debian-source: $p does not apply to $package $version" >&2
        exit 1
    }
done

rm -rf "$work"
echo "$wanted" > "$stamp"
