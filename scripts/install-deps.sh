#!/bin/sh
# Installs the Debian packages the build and the tests need, and nothing
# when they are all present already.  Uses sudo when not run as root.
#
#   install-deps.sh [GROUP ...]     groups: build (default), test, fuzz, deb, windows, bench, soak, screenshots,
#                                   win32, debian-root
set -eu

packages_build="build-essential cmake pkg-config dpkg-dev ca-certificates patch python3 libsystemd-dev"
# The tray test runs a real panel (Xfce's, whose status tray is the
# StatusNotifier watcher and host) under a virtual X screen, clicks it with
# xdotool and saves a screenshot with xwd and netpbm.
# icotool (icoutils) reads the committed icon files back.
# gnuplot draws the soak's plot, which the soak's short run in the tests draws too.
# htdigest (apache2-utils) makes the password files the README tells users to make.
# ss (iproute2) shows the listening socket's backlog.
packages_test="libgtest-dev dbus-daemon wrk strace iproute2 apache2-utils xfce4-panel xvfb xauth xdotool x11-apps netpbm icoutils gnuplot-nox"
# The tray tests in GNOME Shell (nested, with the AppIndicator extension)
# and in KDE Plasma (kded's watcher, plasmashell's panel); 1.2 GB on disk,
# so only the tests install them.  Plasma's watcher is a module of kded5 on
# Debian 12 (Plasma 5.27) and of kded6 on Debian 13 (Plasma 6.3).  The tests
# know these two releases' desktops and skip themselves beside any other, so
# elsewhere the desktops are not installed.
packages_desktops=""
case $( [ -r /etc/os-release ] && . /etc/os-release && echo "${VERSION_CODENAME:-}" ) in
    bookworm) packages_desktops="gnome-shell gnome-shell-extension-appindicator plasma-desktop plasma-workspace kded5" ;;
    trixie) packages_desktops="gnome-shell gnome-shell-extension-appindicator plasma-desktop plasma-workspace kded6" ;;
esac
# libFuzzer and the sanitizers' runtimes come in a package of clang's own
# version (libclang-rt-14-dev on Debian 12, -19- on 13), added once clang is
# installed.
packages_fuzz="clang"
# The Debian package: its build (dpkg-buildpackage and debhelper), its
# checker, and setfacl for its log folder.
packages_deb="dpkg-dev debhelper lintian acl"
# Cross compilers, the installer builders (NSIS; wixl and msibuild for the
# MSI), and Wine under a virtual X screen for the Windows tests (xwd and
# netpbm take its screenshot).
packages_windows="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix nsis wixl msitools wine64 xvfb xauth x11-apps netpbm"
# The benchmark's load generator and the servers it compares the agent with;
# civetweb is Debian's own build of CivetWeb's server (no system service);
# dbus-daemon gives the agent the session bus a desktop would; strace
# counts the servers' system calls, ss (iproute2) shows their backlogs.
packages_bench="wrk nginx-light lighttpd civetweb dbus-daemon strace iproute2"
# The README's pictures: the tray test's panel, and the first page in a
# headless browser.
packages_screenshots="chromium"
# The soak's load generator and its plot.
packages_soak="wrk gnuplot-nox"
# The emulated 32-bit machine the Windows product runs in: its root made by
# debootstrap, its drivers ordered by kmod, its initramfs packed by cpio,
# its disk made by e2fsprogs, and QEMU to run it.
packages_win32="debootstrap kmod cpio e2fsprogs qemu-system-x86 qemu-utils"
# make test-debian13 and test-debian12: the root made by debootstrap, the
# current commit cloned into it by git.
packages_debian_root="debootstrap git"

wanted=""
fuzz=""
groups=${*:-build}
for group in $groups; do
    case $group in
        build) wanted="$wanted $packages_build" ;;
        test) wanted="$wanted $packages_build $packages_test $packages_desktops" ;;
        fuzz) wanted="$wanted $packages_build $packages_fuzz"; fuzz=yes ;;
        deb) wanted="$wanted $packages_build $packages_deb" ;;
        windows) wanted="$wanted $packages_windows" ;;
        bench) wanted="$wanted $packages_build $packages_bench" ;;
        screenshots) wanted="$wanted $packages_build $packages_test $packages_screenshots" ;;
        soak) wanted="$wanted $packages_build $packages_soak" ;;
        win32) wanted="$wanted $packages_win32" ;;
        debian-root) wanted="$wanted $packages_debian_root" ;;
        *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
    esac
done

# Installs those of the packages named that are not installed yet.
install_missing() {
    missing=""
    for package in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        case $status in
            *" installed") ;;
            *) missing="$missing $package" ;;
        esac
    done
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    echo "Installing:$missing"
    if [ -z "${updated:-}" ]; then
        $sudo apt-get update -q
        updated=yes
    fi
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
}

# shellcheck disable=SC2086
install_missing $wanted
if [ -n "${fuzz:-}" ]; then
    install_missing "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
fi
