#!/usr/bin/env python3
"""The committed icon files: res/tray.ico (icon resource 200 of both builds)
and demo/htdocs/favicon.ico.  Each must be exactly what res/make_tray_icon.py
draws today, must read back through icoutils' icotool (a decoder of its own)
with the sizes it promises, and keeps the white T sharp at every size; the
demo site, as the build installs it (cmake --install, as `make stage`),
serves the favicon to a browser.

    icon_files_test.py BUILD_DIR
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
DRAW = os.path.join(SOURCE, "res", "make_tray_icon.py")
COMMITTED = {
    "tray.ico": (os.path.join(SOURCE, "res", "tray.ico"), [16, 22, 24, 32, 48, 64]),
    "favicon.ico": (os.path.join(SOURCE, "demo", "htdocs", "favicon.ico"), [16, 32, 48]),
}
TEAL = (0x0F, 0x76, 0x7A)
WHITE = (0xFF, 0xFF, 0xFF)

BUILD_DIR = None


def run(*command):
    result = subprocess.run(command, capture_output=True)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({result.returncode}):\n{result.stderr.decode()}")
    return result.stdout


def icon_images(path):
    """The 32-bit images of an icon file as (size, rows of (r, g, b, a))."""
    with open(path, "rb") as f:
        data = f.read()
    images = []
    for entry in range(struct.unpack_from("<H", data, 4)[0]):
        offset = struct.unpack_from("<I", data, 6 + 16 * entry + 12)[0]
        header_size, width, _, _, bits = struct.unpack_from("<IiiHH", data, offset)
        assert bits == 32, f"{path}: image {entry} has {bits} bits per pixel"
        rows = []
        for y in range(width):
            at = offset + header_size + (width - 1 - y) * width * 4
            rows.append([(p[2], p[1], p[0], p[3]) for p in struct.iter_unpack("BBBB", data[at:at + width * 4])])
        images.append((width, rows))
    return images


class IconFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tavro-icons-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)

    def test_committed_files_are_what_the_script_draws(self):
        for name, (committed, _) in COMMITTED.items():
            with self.subTest(name):
                redrawn = os.path.join(self.work, name)
                run(sys.executable, DRAW, name, redrawn)
                with open(redrawn, "rb") as a, open(committed, "rb") as b:
                    self.assertTrue(a.read() == b.read(), f"{committed} is out of date: run `make icons`")

    def test_icotool_reads_every_size_as_a_32_bit_image(self):
        for name, (committed, sizes) in COMMITTED.items():
            with self.subTest(name):
                listing = run("icotool", "--list", committed).decode().splitlines()
                self.assertEqual(listing, [f"--icon --index={index} --width={size} --height={size} --bit-depth=32 "
                                           "--palette-size=0" for index, size in enumerate(sizes, 1)])
                extracted = os.path.join(self.work, name + "-images")
                os.makedirs(extracted, exist_ok=True)
                run("icotool", "--extract", "--output=" + extracted, committed)
                self.assertEqual(len(os.listdir(extracted)), len(sizes))

    def test_every_size_has_a_sharp_t_on_an_opaque_disc(self):
        for name, (committed, _) in COMMITTED.items():
            for size, rows in icon_images(committed):
                with self.subTest(name=name, size=size):
                    pixels = [p for row in rows for p in row]
                    self.assertEqual(rows[0][0][3], 0, "transparent corner")
                    self.assertEqual(rows[size // 2][size // 4], TEAL + (255,), "opaque teal left of the T")
                    self.assertIn(WHITE + (255,), pixels)
                    # A stroke edge inside a pixel shows as a blend beside the white.
                    blurred = {(x + dx, y + dy) for y, row in enumerate(rows) for x, p in enumerate(row)
                               if p == WHITE + (255,) for dx, dy in ((-1, 0), (1, 0), (0, -1), (0, 1))
                               if rows[y + dy][x + dx] not in (WHITE + (255,), TEAL + (255,))}
                    self.assertEqual(blurred, set(), "pixels half in the T's strokes")

    def test_staged_demo_site_serves_the_favicon(self):
        stage = os.path.join(self.work, "stage")
        run("cmake", "--install", BUILD_DIR, "--prefix", stage)
        with open(os.path.join(BUILD_DIR, "installation_layout.json")) as f:
            layout = json.load(f)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with open(os.path.join(stage, layout["config"]), "w") as f:
            f.write('<?xml version="1.0"?>\n<config>\n  <Field keyId="ZelmoAgent">\n'
                    f"    <item_property><value>127.0.0.1:{port}</value></item_property>\n"
                    "  </Field>\n</config>\n")
        environment = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        agent = subprocess.Popen([os.path.join(stage, layout["bin"], "tavro-agent")], env=environment,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while agent.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.02)
            request = urllib.request.Request(f"http://127.0.0.1:{port}/favicon.ico",
                                             headers={"Accept": "image/avif,image/webp,image/*,*/*;q=0.8"})
            with urllib.request.urlopen(request, timeout=10) as reply:
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.headers["Content-Type"], "image/x-icon")
                with open(COMMITTED["favicon.ico"][0], "rb") as committed:
                    self.assertEqual(reply.read(), committed.read())
        finally:
            agent.terminate()
            agent.wait(15)


if __name__ == "__main__":
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
