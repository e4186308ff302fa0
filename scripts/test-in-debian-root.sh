#!/bin/sh
# Runs the README's `make test` as a new user of a Debian release would: in a
# fresh root of that release, from a clone of this repository's current
# commit (uncommitted changes are not in it).
#
#   test-in-debian-root.sh SUITE [DEB]
#
# SUITE is trixie (Debian 13) or bookworm (Debian 12).  DEB, a package of the
# agent built elsewhere (on another release), is then installed into the same
# root with apt, run and purged by scripts/debian-root/check-installed-deb.py.
#
# The root is made once by debootstrap (minbase with make, git,
# ca-certificates and sudo) from the machine's own Debian mirror, so a
# user's mirror or proxy is honoured, and kept untouched in
# ${XDG_CACHE_HOME:-~/.cache}/tavro-agent/debian-SUITE/root-KEY, KEY being a
# digest of what it is made from (suite, mirror, packages and the recipe
# below); older ones are removed.  Each run works in a copy of it (run/, left
# for a look until the next run, its output in run.log beside it).  The
# packages `make test` installs are downloaded once into archives/ there,
# which every run's apt shares; they are installed anew in each run.
#
# The root runs in a mount and PID namespace of its own: the kernel unmounts
# its /proc, /sys, /dev, /dev/pts and /dev/shm and ends every process left in
# it (a test's X server or wineserver) when the run ends, however it ends.
# It is entered by pivot_root, not chroot, since a process in a chroot may not
# make the user namespaces the build's offline test runs in.  Needs root.
set -eu
suite=$1
deb=${2:-}
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib/debian-archive.sh"

[ "$(id -u)" -eq 0 ] || { echo "test-in-debian-root: needs root (debootstrap, mounts)" >&2; exit 1; }
if [ -n "$deb" ]; then
    [ -f "$deb" ] || { echo "test-in-debian-root: no package $deb" >&2; exit 1; }
    deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
fi
mirror=$(debian_archive_mirror)
[ -n "$mirror" ] || { echo "test-in-debian-root: no Debian archive found in /etc/apt" >&2; exit 1; }
security=$(debian_archive_lines deb | sed 's/\[[^]]*\] //' | awk '$2 ~ /security/ { print $2; exit }')
include=make,git,ca-certificates,sudo

cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavro-agent/debian-$suite
mkdir -p "$cache/archives/partial"
cache=$(cd "$cache" && pwd)
# One run of a release at a time: a second would replace the first's root.
exec 9>"$cache/lock"
flock -n 9 || { echo "test-in-debian-root: a run in Debian $suite is in progress already" >&2; exit 1; }

# The root as debootstrap leaves it, with apt's sources for the same mirror
# and no services started by the packages installed into it later (a chroot
# has no init to own them).
make_root() {
    root=$1
    debootstrap --variant=minbase --include="$include" "$suite" "$root" "$mirror" \
        > "$root.log" 2>&1 || { tail -n 20 "$root.log" >&2; return 1; }
    # In a container debootstrap may leave /proc as a link to the host's.
    if [ -L "$root/proc" ]; then rm "$root/proc" && mkdir "$root/proc"; fi
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    [ -f "$root$keyring" ] && signed="[signed-by=$keyring] " || signed=""
    {
        echo "deb $signed$mirror $suite main"
        echo "deb $signed$mirror $suite-updates main"
        [ -z "$security" ] || echo "deb $signed$security $suite-security main"
    } > "$root/etc/apt/sources.list"
    printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    rm -rf "$root"/var/cache/apt/archives/*.deb "$root/debootstrap"
}

key=$( { echo "$suite $mirror $security $include"; sed -n '/^make_root()/,/^}/p' "$0"; } |
       sha256sum | cut -c1-16)
pristine=$cache/root-$key
if [ ! -d "$pristine" ]; then
    started=$(date +%s)
    echo "test-in-debian-root: making a Debian $suite root from $mirror"
    rm -rf "$pristine.work"
    make_root "$pristine.work"
    mv "$pristine.work" "$pristine"
    mv "$pristine.work.log" "$cache/root.log"
    find "$cache" -maxdepth 1 -name 'root-*' ! -name "root-$key" -exec rm -rf {} +
    echo "test-in-debian-root: root made in $(( $(date +%s) - started )) s"
fi

run=$cache/run
rm -rf "$run"
cp -a "$pristine" "$run"
cp /etc/resolv.conf /etc/hosts "$run/etc/"
# apt's proxy settings, if the machine has any, for the root's apt too.
apt-config dump | grep -i '^Acquire::[a-z]*::Proxy' > "$run/etc/apt/apt.conf.d/01proxy" || true

commit=$(git -C "$here" rev-parse HEAD)
[ -z "$(git -C "$here" status --porcelain --untracked-files=no)" ] ||
    echo "test-in-debian-root: uncommitted changes are not tested; the root gets commit $commit"
git clone -q --no-checkout "$here" "$run/root/tavro-agent"
git -C "$run/root/tavro-agent" checkout -q --detach "$commit"
if [ -n "$deb" ]; then
    mkdir -p "$run/root/built-elsewhere"
    cp "$deb" "$here/scripts/debian-root/check-installed-deb.py" "$run/root/built-elsewhere/"
fi

# What a login shell of the root's administrator would have, and the
# machine's proxy variables.
environment="HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=${TERM:-dumb}"
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    eval "value=\${$name:-}"
    [ -z "$value" ] || environment="$environment $name=$value"
done
# Inside the root: the README's command, then the package built elsewhere.
inside='cd /root/tavro-agent && make test'
if [ -n "$deb" ]; then
    inside="$inside && python3 /root/built-elsewhere/check-installed-deb.py /root/built-elsewhere/$(basename "$deb")"
fi

echo "test-in-debian-root: make test in Debian $suite, commit $commit (output in $cache/run.log)"
started=$(date +%s)
status=0
# shellcheck disable=SC2016
unshare --mount --pid --fork --kill-child --propagation private sh -euc '
    run=$1 archives=$2 environment=$3 inside=$4
    mount --bind "$run" "$run"
    mount -t proc proc "$run/proc"
    mount --rbind /sys "$run/sys"
    mount --bind /dev "$run/dev"
    mount --bind /dev/pts "$run/dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$run/dev/shm"
    mount --bind "$archives" "$run/var/cache/apt/archives"
    cd "$run"
    mkdir -p .old-root
    pivot_root . .old-root
    exec chroot . /bin/sh -c "umount -l /.old-root && rmdir /.old-root && exec env -i $environment /bin/sh -c \"\$0\"" "$inside"
' test-in-debian-root "$run" "$cache/archives" "$environment" "$inside" > "$cache/run.log" 2>&1 || status=$?
elapsed=$(( $(date +%s) - started ))

tail -n 40 "$cache/run.log"
if [ "$status" -eq 0 ]; then
    echo "test-in-debian-root: passed in Debian $suite in $elapsed s"
else
    echo "test-in-debian-root: FAILED in Debian $suite (exit $status) after $elapsed s; the root is in $run" >&2
fi
exit "$status"
