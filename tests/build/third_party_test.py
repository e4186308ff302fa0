#!/usr/bin/env python3
"""The third-party sources come from the repository alone: configuring a
fresh build in a network namespace with no interface but loopback, with no
proxy in the environment, unpacks both Debian source packages and applies
our patches; a tarball altered by one byte stops the configure, because
dpkg-source checks it against the .dsc.

    third_party_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
OFFLINE = ["unshare", "--net", "--map-root-user"]


def offline_environment():
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["LC_ALL"] = "C"
    return env


def unpack(deps_dir, dsc, patch_dir):
    """The build's own unpack step for one package, with no network."""
    return subprocess.run(
        OFFLINE + [os.path.join(SOURCE, "scripts", "unpack-debian-source.sh"), deps_dir, dsc, patch_dir],
        env=offline_environment(), capture_output=True, text=True)


class ThirdPartyTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tavro-third-party-")
        self.addCleanup(shutil.rmtree, self.work)

    def test_configure_needs_no_network(self):
        build = os.path.join(self.work, "build")
        result = subprocess.run(
            OFFLINE + ["cmake", "-S", SOURCE, "-B", build, "-DTAVRO_WINDOWS_TESTS=OFF"],
            env=offline_environment(), capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for header in ("civetweb/include/civetweb.h", "tinyxml/tinyxml.h"):
            self.assertTrue(os.path.isfile(os.path.join(build, "deps", header)), header)

    def test_every_package_unpacks_and_an_altered_tarball_is_refused(self):
        debian = os.path.join(SOURCE, "third_party", "debian")
        for package in sorted(os.listdir(debian)):
            with self.subTest(package=package):
                patches = os.path.join(SOURCE, "third_party", "patches", package)
                copy = os.path.join(self.work, "altered", package)
                shutil.copytree(os.path.join(debian, package), copy)
                dsc = [f for f in os.listdir(copy) if f.endswith(".dsc")]
                self.assertEqual(len(dsc), 1, os.listdir(copy))

                good = unpack(os.path.join(self.work, "good"), os.path.join(debian, package, dsc[0]), patches)
                self.assertEqual(good.returncode, 0, good.stderr)

                tarball = next(f for f in os.listdir(copy) if ".orig.tar." in f)
                with open(os.path.join(copy, tarball), "r+b") as f:
                    f.seek(1000)
                    byte = f.read(1)
                    f.seek(1000)
                    f.write(bytes([byte[0] ^ 0xFF]))
                bad = unpack(os.path.join(self.work, "bad"), os.path.join(copy, dsc[0]), patches)
                self.assertNotEqual(bad.returncode, 0)
                self.assertIn("checksum", bad.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.work, "bad", package + ".stamp")))


if __name__ == "__main__":
    unittest.main()
