#!/usr/bin/env python3
"""The 32-bit Windows product itself, TavroAgent.exe and TavroAgentSetup.exe
as `make windows` leaves them, run under Wine in an emulated 32-bit PC
(QEMU, no hardware help) booted from the image that
scripts/win32-guest/build-image.sh made.  This host runs no 32-bit code, so
nothing of the product runs here: the guest runs it, and the checks talk to
it over HTTP through QEMU's forwards of the guest's loopback ports to this
host's loopback, and to the guest's command server (control.py) for
everything else: files, processes, exit codes, logs.  One guest serves the
whole run; it starts from the cached image and never writes to it.

    win32_guest_test.py IMAGE_DIR WIN32_BUILD_DIR

WIN32_BUILD_DIR holds TavroAgent.exe, TavroAgentSetup.exe and the helper
tavro-win-helper.exe of the same build, and the installation's layout,
installation_layout.json.  The guest's console goes to
IMAGE_DIR/../console.log; the time each step took goes to standard error.
"""
import base64
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
IMAGE_DIR = WIN32_BUILD_DIR = None

WINE = "/usr/lib/wine/wine"
PROGRAMS = "/opt/tavro"  # where the build's programs go in the guest
HELPER = PROGRAMS + "/tavro-win-helper.exe"
CONTROL_PORT = 8022
# The guest's ports the agents listen on (on the guest's 127.0.0.1), each
# forwarded to a free port of this host's loopback.
SITE_PORT, TAKEN_PORT, NON_ASCII_PORT, INSTALLED_PORT = 8080, 8081, 8082, 9998
FORWARDED = (SITE_PORT, NON_ASCII_PORT, INSTALLED_PORT)
# Everything in the guest runs some ten to fifty times slower than here.
GENEROUS = 300

AGENT_ENTRY_CRLF = re.compile(rb"\[\d{4}-\d\d-\d\d \d{1,2}:\d{1,2}:\d{1,2}\] \[ERROR\] ([^\r\n]*)\r\n")
NOT_MODIFIED = re.compile(
    rb"HTTP/1\.1 304 Not Modified\r\n"
    rb"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"
    rb"Connection: keep-alive\r\n"
    rb"Etag: (\"[0-9a-f]+\.[0-9a-f]+\")\r\n\r\n")

guest = None


def step(what, started):
    print(f"win32 guest: {what}: {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def windows_path(guest_path):
    return "Z:" + guest_path.replace("/", "\\")


class Guest:
    """The emulated machine: booted with -snapshot, so its disk image stays
    as built; ports[p] is this host's port for the guest's loopback port p."""

    def __init__(self):
        self.ports = {port: free_port() for port in FORWARDED + (CONTROL_PORT,)}
        forwards = ",".join(f"hostfwd=tcp:127.0.0.1:{self.ports[p]}-127.0.0.1:{p}" for p in FORWARDED)
        forwards += f",hostfwd=tcp:127.0.0.1:{self.ports[CONTROL_PORT]}-:{CONTROL_PORT}"
        self.console = open(os.path.join(IMAGE_DIR, "..", "console.log"), "wb")
        self.qemu = subprocess.Popen(
            ["qemu-system-i386", "-nographic", "-no-reboot", "-snapshot", "-m", "1024", "-smp", "2",
             "-accel", "tcg,thread=multi", "-kernel", os.path.join(IMAGE_DIR, "vmlinuz"),
             "-initrd", os.path.join(IMAGE_DIR, "initrd.img"), "-append", "console=ttyS0 panic=1",
             "-drive", f"file={os.path.join(IMAGE_DIR, 'disk.qcow2')},format=qcow2,if=virtio",
             "-nic", f"user,model=virtio-net-pci,{forwards}"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)

    def request(self, **request):
        with socket.create_connection(("127.0.0.1", self.ports[CONTROL_PORT]), timeout=GENEROUS + 60) as connection:
            connection.sendall(json.dumps(request).encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = connection.recv(65536)
                if not chunk:
                    raise ConnectionError("the guest's command server closed the connection")
                reply += chunk
        answer = json.loads(reply)
        if "error" in answer:
            raise RuntimeError("guest: " + answer["error"])
        return answer

    def wait_until_up(self):
        """QEMU accepts on a forwarded port at once; the guest's server is
        up once a request gets its answer."""
        deadline = time.monotonic() + 2 * GENEROUS
        while time.monotonic() < deadline:
            if self.qemu.poll() is not None:
                raise RuntimeError("QEMU ended, see console.log")
            try:
                return self.run("true")
            except (OSError, ValueError):
                time.sleep(1)
        raise RuntimeError("the guest's command server never answered")

    def run(self, command, timeout=GENEROUS):
        """The command's exit status (None when it outlived `timeout`) and its output."""
        answer = self.request(op="run", command=command, timeout=timeout)
        return answer["status"], answer["output"]

    def check(self, command, timeout=GENEROUS):
        status, output = self.run(command, timeout)
        if status != 0:
            raise RuntimeError(f"guest: {command} -> {status}\n{output}")
        return output

    def start(self, command):
        return self.request(op="start", command=command)["id"]

    def wait(self, process, timeout=GENEROUS):
        return self.request(op="wait", id=process, timeout=timeout)["status"]

    def put(self, path, data):
        self.request(op="put", path=path, data=base64.b64encode(data).decode())

    def get(self, path):
        """The file's bytes, or None when it does not exist."""
        data = self.request(op="get", path=path)["data"]
        return None if data is None else base64.b64decode(data)

    def exists(self, path):
        return self.run("test -e " + quoted(path))[0] == 0

    def helper(self, arguments):
        return self.run(f"{WINE} {HELPER} {arguments}")[0]

    def power_off(self):
        try:
            self.request(op="poweroff")
            self.qemu.wait(GENEROUS)
        except (OSError, RuntimeError, subprocess.TimeoutExpired):
            self.qemu.kill()
            self.qemu.wait()
        self.console.close()


def http_exchange(port, raw, timeout=GENEROUS):
    """All bytes the server sends for `raw` until it closes the connection
    or sends nothing more for a while after some bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(raw)
        reply = b""
        while True:
            try:
                chunk = connection.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            reply += chunk
            connection.settimeout(5)
    return reply


def http_get(port, path, headers=""):
    """(status, headers by lower-case name, body) of a GET with Connection: close."""
    raw = http_exchange(port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{headers}\r\n".encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, body


def wait_until_served(port, path="/"):
    """Whether the agent answers on the host's `port` within GENEROUS seconds.
    Until the guest's agent listens, QEMU accepts and then closes at once."""
    deadline = time.monotonic() + GENEROUS
    while time.monotonic() < deadline:
        try:
            if http_exchange(port, f"GET {path} HTTP/1.0\r\n\r\n".encode(), timeout=30).startswith(b"HTTP/"):
                return True
        except OSError:
            pass
        time.sleep(1)
    return False


def refused(port):
    """Whether nothing answers on the host's `port` (QEMU accepts, the guest refuses)."""
    try:
        return http_exchange(port, b"GET / HTTP/1.0\r\n\r\n", timeout=30) == b""
    except OSError:
        return True


def config_with_listen_spec(spec):
    return ('<?xml version="1.0"?>\n<config>\n  <Field keyId="ZelmoAgent">\n'
            f"    <item_property><value>{spec}</value></item_property>\n  </Field>\n</config>\n")


class Installation:
    """An installation of the 32-bit agent in the guest under /root/NAME,
    laid out as the build's installation_layout.json says, listening on the
    guest's 127.0.0.1:`port`."""

    def __init__(self, name, port):
        with open(os.path.join(WIN32_BUILD_DIR, "installation_layout.json")) as f:
            layout = json.load(f)
        self.root = "/root/" + name
        self.port = port
        self.agent = self.root + "/" + layout["bin"] + "/TavroAgent.exe"
        self.htdocs = self.root + "/" + layout["documents"]
        self.log_path = self.root + "/" + layout["log"]
        config = self.root + "/" + layout["config"]
        folders = " ".join(quoted(folder) for folder in
                           (self.htdocs, os.path.dirname(config), os.path.dirname(self.log_path)))
        guest.check(f"rm -rf {quoted(self.root)} && mkdir -p {folders} "
                    f"&& cp {PROGRAMS}/TavroAgent.exe {quoted(self.agent)}")
        guest.put(config, config_with_listen_spec(f"127.0.0.1:{port}").encode())

    def add_page(self, relative, content):
        path = self.htdocs + "/" + relative
        guest.check("mkdir -p " + quoted(os.path.dirname(path)))
        guest.put(path, content)

    def start(self):
        """The agent started as a person would, from "/"."""
        return guest.start(f"cd / && exec {WINE} {quoted(self.agent)}")

    def log(self):
        return guest.get(self.log_path) or b""


def setUpModule():
    global guest
    started = time.monotonic()
    guest = Guest()
    guest.wait_until_up()
    step("boot until the command server answers", started)

    started = time.monotonic()
    guest.check(f"mkdir -p {PROGRAMS}")
    for program in ("TavroAgent.exe", "TavroAgentSetup.exe", "tavro-win-helper.exe"):
        with open(os.path.join(WIN32_BUILD_DIR, program), "rb") as source:
            guest.put(f"{PROGRAMS}/{program}", source.read())
    # One X screen and one booted Wine server for the whole run, as in the
    # tests of the 64-bit build.
    guest.start("exec Xvfb :0 -screen 0 640x480x24 -nolisten tcp")
    guest.check("until [ -e /tmp/.X11-unix/X0 ]; do sleep 0.2; done", timeout=60)
    # The server and the services wineboot starts outlive the command: their
    # output goes elsewhere, or the command's output would never end.
    guest.check(f"/usr/lib/wine/wineserver -p >/dev/null 2>&1 && {WINE} wineboot >/dev/null 2>&1")
    step("programs copied in, Wine booted", started)


def tearDownModule():
    started = time.monotonic()
    guest.power_off()
    step("power off", started)


class TimedTest(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        step(self.id().rsplit(".", 1)[-1], self.started)


class AgentTest(TimedTest):
    def test_serves_shows_its_icon_and_stops_on_wm_close_with_an_empty_log(self):
        site = Installation("tavro-win-site", SITE_PORT)
        site.add_page("data.txt", b"static text")
        site.add_page("listed/first.txt", b"1")
        agent = site.start()
        port = guest.ports[SITE_PORT]
        self.assertTrue(wait_until_served(port))

        status, headers, body = http_get(port, "/data.txt")
        self.assertEqual((status, body), (200, b"static text"))
        self.assertIn(b"first.txt", http_get(port, "/listed/")[2])
        raw = http_exchange(port, ("GET /data.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-Modified-Since: "
                                   + headers["last-modified"] + "\r\n\r\n").encode(), timeout=30)
        match = NOT_MODIFIED.fullmatch(raw)
        self.assertIsNotNone(match, raw)
        self.assertEqual(match.group(2).decode(), headers["etag"])
        self.assertTrue(headers["etag"].endswith('.b"'), "the size, 11, in hex")

        self.assertEqual(guest.helper("has-icon"), 0)
        self.assertEqual(guest.helper("tray-shown"), 0)
        self.assertEqual(guest.helper("close"), 0)
        self.assertEqual(guest.wait(agent), 0)
        self.assertTrue(refused(port))
        self.assertEqual(guest.helper("tray-shown"), 1, "the icon went with the agent")
        self.assertEqual(site.log(), b"")

    def test_taken_port_ends_it_with_one_and_its_entry_in_crlf(self):
        site = Installation("tavro-win-taken", TAKEN_PORT)
        holder = guest.start("exec python3 -c 'import socket, time\n"
                             f"s = socket.socket(); s.bind((\"127.0.0.1\", {TAKEN_PORT})); s.listen()\n"
                             "open(\"/tmp/held\", \"w\").close(); time.sleep(3600)'")
        guest.check("until [ -e /tmp/held ]; do sleep 0.2; done", timeout=60)
        try:
            self.assertEqual(guest.wait(site.start()), 1)
        finally:
            guest.run(f"kill {holder}")
        log = site.log()
        entry_start = log.rfind(b"[20")
        self.assertNotEqual(entry_start, -1, log)
        match = AGENT_ENTRY_CRLF.fullmatch(log[entry_start:])
        self.assertIsNotNone(match, log)
        self.assertEqual(match.group(1).decode(),
                         f"Failed to start Agent. The port[127.0.0.1:{TAKEN_PORT}] is used by another application.")
        self.assertIn(f"cannot bind to 127.0.0.1:{TAKEN_PORT}".encode(), log[:entry_start])
        self.assertEqual(guest.helper("tray-shown"), 1, "no icon was ever added")

    def test_installation_under_a_non_ascii_folder_serves_and_logs(self):
        site = Installation("tavro-win-\u00dcber", NON_ASCII_PORT)
        site.add_page("data.txt", b"static text")
        agent = site.start()
        port = guest.ports[NON_ASCII_PORT]
        self.assertTrue(wait_until_served(port))
        self.assertEqual(http_get(port, "/data.txt")[2], b"static text")

        # A second copy fails on the taken port; its entry reaches the log
        # under the non-ASCII folder.
        self.assertEqual(guest.wait(site.start()), 1)
        self.assertIn(b"[ERROR] Failed to start Agent.", site.log())

        self.assertEqual(guest.helper("close"), 0)
        self.assertEqual(guest.wait(agent), 0)


class InstallerTest(TimedTest):
    def test_silent_install_serves_then_uninstall_stops_the_agent_and_keeps_log_and_data(self):
        folder = "/root/.wine/drive_c/Program Files/Tavro Agent"
        start_menu = "/root/.wine/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tavro Agent"

        status, output = guest.run(f"{WINE} {PROGRAMS}/TavroAgentSetup.exe /S")
        self.assertEqual(status, 0, output)
        for installed in ("bin/TavroAgent.exe", "bin/htdocs/index.html", "data/config/rt.xml", "log", "Uninstall.exe"):
            self.assertTrue(guest.exists(folder + "/" + installed), installed)
        self.assertTrue(guest.exists(start_menu + "/Tavro Agent.lnk"))
        with open(os.path.join(SOURCE, "demo", "rt.xml"), "rb") as demo:
            self.assertEqual(guest.get(folder + "/data/config/rt.xml"), demo.read())

        # The installed agent as installed: its own configuration, 127.0.0.1:9998.
        agent = guest.start(f"cd / && exec {WINE} {quoted(folder + '/bin/TavroAgent.exe')}")
        port = guest.ports[INSTALLED_PORT]
        self.assertTrue(wait_until_served(port))
        self.assertIn(b"<h1>Tavro Agent</h1>", http_get(port, "/")[2])

        # The uninstaller runs from a copy of itself and returns at once.
        self.assertEqual(guest.run(f"{WINE} {quoted(folder + '/Uninstall.exe')} /S")[0], 0)
        self.assertEqual(guest.wait(agent), 0, "stopped as by Exit")
        self.assertTrue(refused(port))
        # The copy goes on after the uninstaller returned: wait for what it removes.
        gone = " && ".join(f"[ ! -e {quoted(path)} ]" for path in
                           (folder + "/bin", folder + "/Uninstall.exe", start_menu))
        self.assertEqual(guest.run(f"until {gone}; do sleep 0.5; done", timeout=GENEROUS)[0], 0,
                         "bin/, Uninstall.exe and the Start-menu folder are gone")
        self.assertTrue(guest.exists(folder + "/log"))
        self.assertTrue(guest.exists(folder + "/data/config/rt.xml"))


if __name__ == "__main__":
    IMAGE_DIR, WIN32_BUILD_DIR = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
