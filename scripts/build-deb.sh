#!/bin/sh
# Builds the Debian package of the agent:
#   build-deb.sh AGENT_BINARY VERSION OUTPUT_DIR
# writes OUTPUT_DIR/tavro-agent_<VERSION>_<arch>.deb and prints its path.
# The package tree is laid out in OUTPUT_DIR/deb-tree (replaced on every run);
# its files come from packaging/deb/, demo/ and res/.  Dependencies are those
# of the shared libraries the stripped binary links, as dpkg-shlibdeps finds
# them, and libsystemd0, which the tray loads at run time (it calls the
# va_list forms of sd-bus calls, which came with systemd 246).  Ownership in
# the package is root:root throughout (dpkg-deb --root-owner-group), so no
# fakeroot is needed; the group-owned log folder is made by the postinst
# script.
set -eu
binary=$1
version=$2
output=$(mkdir -p "$3" && cd "$3" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
packaging="$here/packaging/deb"
arch=$(dpkg --print-architecture)
tree="$output/deb-tree"
opt="$tree/opt/tavro-agent"
doc="$tree/usr/share/doc/tavro-agent"

umask 022
rm -rf "$tree"
mkdir -p "$opt/bin" "$opt/data/config" "$doc" "$tree/DEBIAN" \
         "$tree/etc/xdg/autostart" "$tree/usr/share/applications" \
         "$tree/usr/lib/systemd/user" "$tree/usr/share/lintian/overrides"

install -m 0755 "$binary" "$opt/bin/tavro-agent"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$opt/bin/tavro-agent"
cp -R "$here/demo/htdocs" "$opt/bin/htdocs"
find "$opt/bin/htdocs" -type d -exec chmod 0755 {} +
find "$opt/bin/htdocs" -type f -perm /u+x -exec chmod 0755 {} +
find "$opt/bin/htdocs" -type f ! -perm /u+x -exec chmod 0644 {} +
install -m 0644 "$here/demo/rt.xml" "$opt/data/config/rt.xml"

install -m 0644 "$packaging/autostart.desktop" "$tree/etc/xdg/autostart/tavro-agent.desktop"
install -m 0644 "$packaging/menu.desktop" "$tree/usr/share/applications/tavro-agent.desktop"
install -m 0644 "$packaging/tavro-agent.service" "$tree/usr/lib/systemd/user/tavro-agent.service"
python3 "$here/res/make_tray_icon.py" --hicolor "$tree/usr/share/icons/hicolor"

date=$(date -R ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"})
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "$packaging/changelog" | gzip -9n > "$doc/changelog.gz"
install -m 0644 "$packaging/copyright" "$doc/copyright"
install -m 0644 "$here/README.md" "$doc/README.md"
install -m 0644 "$packaging/lintian-overrides" "$tree/usr/share/lintian/overrides/tavro-agent"

# dpkg-shlibdeps reads the package's name from a debian/control beside it.
shlibs_dir="$output/deb-shlibs"
rm -rf "$shlibs_dir"
mkdir -p "$shlibs_dir/debian"
printf 'Source: tavro-agent\n\nPackage: tavro-agent\nArchitecture: any\n' > "$shlibs_dir/debian/control"
depends=$(cd "$shlibs_dir" && dpkg-shlibdeps -O "$opt/bin/tavro-agent" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
rm -rf "$shlibs_dir"
[ -n "$depends" ] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

installed_size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
    -e "s/@DEPENDS@/$depends/" "$packaging/control.in" > "$tree/DEBIAN/control"
install -m 0644 "$packaging/conffiles" "$tree/DEBIAN/conffiles"
for script in postinst prerm postrm; do
    install -m 0755 "$packaging/$script" "$tree/DEBIAN/$script"
done
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$tree/DEBIAN/md5sums"

package="$output/tavro-agent_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$package" > /dev/null
echo "$package"
