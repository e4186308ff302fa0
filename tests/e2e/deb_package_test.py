#!/usr/bin/env python3
"""The Debian package end to end: built from debian/ by dpkg-buildpackage
through the same script as `make deb` (once as VERSION, once as an upgrade),
inspected, checked by lintian, then installed into a scratch root with dpkg
--root (maintainer scripts run outside a chroot with DPKG_ROOT set, as dpkg
does for such roots), where the installed agent is run as ordinary members
of the group "users", upgraded while it runs, removed and purged.

    deb_package_test.py VERSION DEPS_DIR

DEPS_DIR holds the libraries' unpacked sources, whose notices the package's
copyright file must carry.  Needs root (dpkg, chown in the postinst, running agents as other users);
exits 77, which CTest reports as skipped, otherwise.
"""
import fnmatch
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD_DEB = os.path.join(SOURCE, "scripts", "build-deb.sh")
INSTALL_DIR = "/opt/tavro-agent"
AGENT = INSTALL_DIR + "/bin/tavro-agent"
USERS_GID = 100
# The hicolor theme's sizes from the panel's 16 to the 256 of a scaled application menu.
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
CONFFILES = {"/etc/xdg/autostart/tavro-agent.desktop", INSTALL_DIR + "/data/config/rt.xml"}

VERSION = None
DEPS_DIR = None


def run(*command, check=True):
    result = subprocess.run(command, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listen_config(port):
    return ('<?xml version="1.0"?>\n<config>\n  <Field keyId="ZelmoAgent">\n'
            f"    <item_property><value>127.0.0.1:{port}</value></item_property>\n"
            "  </Field>\n</config>\n")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


class AgentAs:
    """The installed agent run by uid `uid` with primary group "users" and no
    other groups, umask 022, from "/" and without a session bus, as a desktop
    session without a notification area would start it."""

    def __init__(self, root, uid):
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={uid}", f"--regid={USERS_GID}", "--clear-groups", "--", root + AGENT],
            cwd="/", env=environment, umask=0o022, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_listening(self, port, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def exit_code(self, timeout=15):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def stop(self, signal_number):
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        return self.exit_code()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class DebPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tavro-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        os.chmod(cls.work, 0o755)  # the agents run as other users
        cls.upgrade_version = VERSION + "+1"
        cls.package, cls.upgrade = run(BUILD_DEB, cls.work + "/deb", VERSION, cls.upgrade_version).stdout.split()
        cls.extracted = cls.work + "/extracted"
        run("dpkg-deb", "-x", cls.package, cls.extracted)

    def test_package_holds_the_layout_with_its_modes(self):
        listing = {}
        for line in run("dpkg-deb", "-c", self.package).stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            listing[path[1:].rstrip("/") or "/"] = (mode, owner)
        expected = [
            (AGENT, "-rwxr-xr-x"),
            (INSTALL_DIR + "/bin/htdocs/index.html", "-rw-r--r--"),
            (INSTALL_DIR + "/bin/htdocs/favicon.ico", "-rw-r--r--"),
            (INSTALL_DIR + "/bin/htdocs/hello.cgi", "-rwxr-xr-x"),
            (INSTALL_DIR + "/bin/htdocs/include.shtml", "-rw-r--r--"),
            (INSTALL_DIR + "/bin/htdocs/files/readme.txt", "-rw-r--r--"),
            (INSTALL_DIR + "/bin/htdocs/private/.htpasswd", "-rw-r--r--"),
            (INSTALL_DIR + "/data/config/rt.xml", "-rw-r--r--"),
            ("/etc/xdg/autostart/tavro-agent.desktop", "-rw-r--r--"),
            ("/usr/share/applications/tavro-agent.desktop", "-rw-r--r--"),
            ("/usr/lib/systemd/user/tavro-agent.service", "-rw-r--r--"),
            *((f"/usr/share/icons/hicolor/{size}x{size}/apps/tavro-agent.png", "-rw-r--r--") for size in ICON_SIZES),
            ("/usr/share/doc/tavro-agent/copyright", "-rw-r--r--"),
        ]
        for path, mode in expected:
            with self.subTest(path=path):
                self.assertIn(path, listing)
                self.assertEqual(listing[path], (mode, "root/root"))
        self.assertNotIn(INSTALL_DIR + "/log", listing, "the log folder is made by the postinst")
        for path, (mode, _) in listing.items():
            self.assertNotEqual(mode[8], "w", f"{path} is world-writable")
        for size in ICON_SIZES:
            with self.subTest(icon_size=size):
                icon = f"{self.extracted}/usr/share/icons/hicolor/{size}x{size}/apps/tavro-agent.png"
                self.assertEqual(png_size(icon), (size, size))

    def test_control_declares_conffiles_and_the_linked_libraries(self):
        fields = run("dpkg-deb", "-f", self.package).stdout
        self.assertIn("Package: tavro-agent\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertIn(f"Architecture: {arch}\n", fields)
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        depended = {d.split()[0] for d in depends.split(", ")}
        self.assertIn("acl", depended, "the postinst runs setfacl")
        self.assertIn("libsystemd0", depended, "the tray loads libsystemd when there is a session bus")
        # Every shared library the installed binary needs comes from a package it depends on.
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run("readelf", "-d", self.extracted + AGENT).stdout)
        self.assertTrue(needed)
        multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()
        for library in needed:
            with self.subTest(library=library):
                owner = run("dpkg", "-S", f"*/{multiarch}/{library}").stdout.split(":")[0]
                self.assertIn(owner, depended)
        conffiles = run("dpkg-deb", "-I", self.package, "conffiles").stdout.split()
        self.assertEqual(set(conffiles), CONFFILES)
        # And apt can satisfy those dependencies on this release.
        simulated = run("apt-get", "install", "--simulate", "--no-install-recommends", self.package).stdout
        self.assertIn(f"Inst tavro-agent ({VERSION} ", simulated)

    def test_copyright_names_files_of_the_tree_and_carries_the_libraries_notices(self):
        copyright = read(self.extracted + "/usr/share/doc/tavro-agent/copyright")
        # Each Files: pattern stands for files of this source tree (in DEP-5, "*" takes "/" too).
        tree = []
        for top, folders, files in os.walk(SOURCE):
            folders[:] = [f for f in folders if os.path.join(top, f) not in (SOURCE + "/build", SOURCE + "/.git")]
            tree += [os.path.relpath(os.path.join(top, name), SOURCE) for name in files]
        patterns = " ".join(re.findall(r"^Files: (.*(?:\n .*)*)", copyright, re.M)).split()
        self.assertIn("third_party/debian/civetweb/*", patterns)
        self.assertIn("third_party/debian/tinyxml/*", patterns)
        for pattern in patterns:
            with self.subTest(pattern=pattern):
                self.assertTrue(any(fnmatch.fnmatchcase(path, pattern) for path in tree), "matches no file")

        # The notices word for word as the libraries' sources give them:
        # CivetWeb's licence (quoted in Markdown, with a link), its MD5 code's,
        # TinyXML's header.
        def words(text):
            return " ".join(re.findall(r"[A-Za-z0-9]+", text))

        def between(path, start, end):
            text = read(os.path.join(DEPS_DIR, path))
            return text[text.index(start):text.index(end, text.index(start))]

        civetweb = between("civetweb/LICENSE.md", "> Copyright", "Lua License")
        civetweb = re.sub(r"\(\[[^\]]*\]\([^)]*\)\)", "", civetweb)
        notices = [
            *(line[len("> Copyright (c)"):] for line in civetweb.splitlines() if line.startswith("> Copyright")),
            civetweb[civetweb.index("Permission is hereby granted"):],
            between("civetweb/src/md5.inl", "1999, 2000, 2002 Aladdin Enterprises", "All rights reserved"),
            between("civetweb/src/md5.inl", "This software is provided", "L. Peter Deutsch"),
            between("tinyxml/tinyxml.h", "This software is provided", "*/"),
            "Lee Thomason",
        ]
        for notice in notices:
            with self.subTest(notice=notice[:60]):
                self.assertIn(words(notice), words(copyright))

    def test_lintian_finds_no_errors_or_warnings(self):
        result = run("lintian", "--fail-on", "error,warning", self.package, check=False)
        reported = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(reported, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_launchers_start_the_installed_agent(self):
        entries = [
            ("/etc/xdg/autostart/tavro-agent.desktop", r"^Exec=(.*)$"),
            ("/usr/share/applications/tavro-agent.desktop", r"^Exec=(.*)$"),
            ("/usr/lib/systemd/user/tavro-agent.service", r"^ExecStart=(.*)$"),
        ]
        for path, pattern in entries:
            with self.subTest(path=path):
                self.assertEqual(re.findall(pattern, read(self.extracted + path), re.M), [AGENT])
        self.assertIn("Icon=tavro-agent\n", read(self.extracted + "/usr/share/applications/tavro-agent.desktop"))

    def start_agent(self, uid):
        agent = AgentAs(self.root, uid)
        self.addCleanup(agent.kill)
        return agent

    def dpkg(self, *arguments):
        return run("dpkg", f"--root={self.root}", f"--log={self.root}/dpkg.log", "--force-script-chrootless",
                   "--force-depends", *arguments)

    def assert_serves(self, agent, port):
        log = self.root + INSTALL_DIR + "/log/Durnel.log"
        self.assertTrue(agent.wait_listening(port), "the installed agent is not listening; its log:\n" + read(log))
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as reply:
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.read().decode(), read(self.root + INSTALL_DIR + "/bin/htdocs/index.html"))

    def test_install_run_upgrade_remove_purge(self):
        self.root = tempfile.mkdtemp(prefix="root-", dir=self.work)
        os.chmod(self.root, 0o755)
        for folder in ("info", "updates", "triggers"):
            os.makedirs(f"{self.root}/var/lib/dpkg/{folder}")
        open(f"{self.root}/var/lib/dpkg/status", "w").close()
        install = self.root + INSTALL_DIR
        log_dir, log_file, config = install + "/log", install + "/log/Durnel.log", install + "/data/config/rt.xml"
        autostart = self.root + "/etc/xdg/autostart/tavro-agent.desktop"
        port = free_port()

        self.dpkg("--install", self.package)
        folder = os.stat(log_dir)
        self.assertEqual((stat.S_IMODE(folder.st_mode), folder.st_uid, folder.st_gid), (0o3775, 0, USERS_GID))
        for top, folders, files in os.walk(install):
            for name in folders + files:
                mode = os.lstat(os.path.join(top, name)).st_mode
                self.assertFalse(mode & stat.S_IWOTH, f"{top}/{name} is world-writable")

        # An administrator's edit of the configuration; every user's agent reads it.
        with open(config, "w") as f:
            f.write(listen_config(port))
        first = self.start_agent(65534)
        self.assert_serves(first, port)

        # Other users share the machine's one agent: theirs find the port taken
        # and say so in the shared log, also in a log file one of them re-created.
        os.remove(log_file)
        for uid in (65533, 65532):
            with self.subTest(second_user=uid):
                self.assertEqual(self.start_agent(uid).exit_code(), 1)
        taken = f"[ERROR] Failed to start Agent. The port[127.0.0.1:{port}] is used by another application."
        self.assertEqual(read(log_file).count(taken), 2)
        created = os.stat(log_file)
        self.assertEqual((stat.S_IMODE(created.st_mode), created.st_uid, created.st_gid), (0o664, 65533, USERS_GID))
        log_before_upgrade = read(log_file)

        # Upgrading stops the running agent cleanly first and keeps configuration and log.
        # The folder as packages before the sticky bit made it gets that bit.
        os.chmod(log_dir, 0o2775)
        self.dpkg("--install", self.upgrade)
        self.assertEqual(stat.S_IMODE(os.stat(log_dir).st_mode), 0o3775)
        self.assertEqual(first.exit_code(), 0)
        self.assertIn(f"Version: {self.upgrade_version}\n", self.dpkg("--status", "tavro-agent").stdout)
        self.assertEqual(read(config), listen_config(port))
        self.assertEqual(read(log_file), log_before_upgrade)

        upgraded = self.start_agent(65534)
        self.assert_serves(upgraded, port)
        self.assertEqual(upgraded.stop(signal.SIGTERM), 0, "SIGTERM ends the agent with code 0")

        # An administrator's own choice for the folder survives the next configuration.
        os.chmod(log_dir, 0o2770)
        self.dpkg("--install", self.upgrade)
        self.assertEqual(stat.S_IMODE(os.stat(log_dir).st_mode), 0o2770)
        os.chmod(log_dir, 0o3775)

        # Removal stops the running agent and leaves configuration and log behind.
        running = self.start_agent(65534)
        self.assertTrue(running.wait_listening(port))
        self.dpkg("--remove", "tavro-agent")
        self.assertEqual(running.exit_code(), 0)
        self.assertFalse(os.path.exists(self.root + AGENT))
        self.assertFalse(os.path.exists(self.root + "/usr/share/applications/tavro-agent.desktop"))
        self.assertEqual(read(config), listen_config(port))
        self.assertEqual(read(log_file), log_before_upgrade)
        self.assertTrue(os.path.exists(autostart))

        self.dpkg("--purge", "tavro-agent")
        self.assertFalse(os.path.exists(install))
        self.assertFalse(os.path.exists(autostart))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("deb_package_test: needs root (dpkg --root, agents run as other users); skipped")
        sys.exit(77)
    VERSION, DEPS_DIR = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
