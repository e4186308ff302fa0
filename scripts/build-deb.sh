#!/bin/sh
# Builds the Debian package from debian/ with dpkg-buildpackage, the Debian
# way, in a copy of the source tree inside OUTPUT_DIR: dpkg-buildpackage
# writes its results beside the tree it builds, and the copy keeps them, and
# the files a package build leaves in debian/, out of the clone and out of
# the folder the clone is in.
#
#   build-deb.sh OUTPUT_DIR [VERSION ...]
#
# Writes OUTPUT_DIR/tavro-agent_<version>_<arch>.deb (with its .buildinfo
# and .changes) for the version of debian/changelog, or once for each
# VERSION given (the package test builds an upgrade that way), and prints
# each package's path on a line of its own; the build's own output goes to
# standard error.  The copy, OUTPUT_DIR/source, is made anew on every run;
# the versions after the first are packaged from the tree the first
# compiled.  JOBS (default 2) is the build's parallelism.
set -eu
output=$(mkdir -p "$1" && cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")/.." && pwd)
source="$output/source"
arch=$(dpkg --print-architecture)

rm -rf "$source"
mkdir -p "$source"
# The checkout's files, changed and new ones included; without git (a source
# tarball), everything but the build folder.
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    (cd "$here" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do if [ -e "$f" ] || [ -L "$f" ]; then printf "%s\0" "$f"; fi; done' sh |
        tar --null -T - -cf -) | tar -C "$source" -xf -
else
    tar -C "$here" --exclude=./build --exclude=./.git -cf - . | tar -C "$source" -xf -
fi

[ $# -gt 0 ] || set -- ""
clean=""
for version in "$@"; do
    if [ -n "$version" ]; then
        sed -i "1s/^tavro-agent ([^)]*)/tavro-agent ($version)/" "$source/debian/changelog"
    fi
    # shellcheck disable=SC2086
    (cd "$source" && dpkg-buildpackage -b -us -uc $clean -j"${JOBS:-2}") >&2
    clean=-nc
    built=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
    echo "$output/tavro-agent_${built}_$arch.deb"
done
