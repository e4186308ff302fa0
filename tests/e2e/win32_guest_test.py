#!/usr/bin/env python3
"""The 32-bit Windows product itself, TavroAgent.exe, TavroAgentSetup.exe
and TavroAgent.msi as `make windows` leaves them, run under Wine in an
emulated 32-bit PC (QEMU, no hardware help) booted from the image that
scripts/win32-guest/build-image.sh keeps.  This host runs no 32-bit code, so
nothing of the product runs here: the guest runs it, and the checks talk to
it over HTTP through QEMU's forwards of the guest's loopback ports to this
host's loopback, and to the guest's command server (control.py) for
everything else: files, processes, exit codes, logs.  One guest serves the
whole run; it starts from the cached image and never writes to it.

    win32_guest_test.py WIN32_BUILD_DIR OUT_DIR

WIN32_BUILD_DIR holds the product and the test programs of the same build
(TavroAgentMenuProbe.exe, tavro-win-helper.exe) and the installation's
layout, installation_layout.json.  The image comes from build-image.sh
(made first when the cache has none), used under its cache's lock so that
no build removes it while the guest runs.  The guest's console goes to
OUT_DIR/console.log; the time each step took goes to standard error.

Every wait is for an event: the command server answering, a port answering,
a process ending, a file appearing; the bounds (GENEROUS) are only there
for a run that went wrong.  The guest runs programs some ten to fifty times
slower than this host does, and slower still on a loaded host.
"""
import base64
import fcntl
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
WIN32_BUILD_DIR = OUT_DIR = IMAGE_DIR = None

WINE = "/usr/lib/wine/wine"
PROGRAMS = "/opt/tavro"  # where the build's programs go in the guest
HELPER = PROGRAMS + "/tavro-win-helper.exe"
CONTROL_PORT = 8022
# The guest's ports the agents listen on (on the guest's 127.0.0.1), each
# forwarded to a free port of this host's loopback.
SITE_PORT, TAKEN_PORT, NON_ASCII_PORT, INSTALLED_PORT = 8080, 8081, 8082, 9998
FORWARDED = (SITE_PORT, NON_ASCII_PORT, INSTALLED_PORT)
GENEROUS = 300
# An installer's whole run: many Wine programs one after the other.
INSTALLER_BOUND = 3 * GENEROUS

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


def guest_image():
    """The folder of the image the guest boots from, and the open lock file
    that keeps it: held shared until the run ends, so that no build removes
    the image meanwhile (build-image.sh removes older images only when no
    run holds it).  Ends this process with build-image.sh's status when
    there is no image (77, reported as skipped: no root to make one)."""
    cache = os.environ.get("TAVRO_WIN32_GUEST_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tavro-agent", "win32-guest")
    os.makedirs(cache, exist_ok=True)
    lock = open(os.path.join(cache, "use.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_SH)
    built = subprocess.run([os.path.join(SOURCE, "scripts", "win32-guest", "build-image.sh"), cache],
                           stdout=subprocess.PIPE)
    if built.returncode != 0:
        sys.exit(built.returncode)
    return built.stdout.decode().strip(), lock


class Guest:
    """The emulated machine: booted with -snapshot, so its disk image stays
    as built; ports[p] is this host's port for the guest's loopback port p."""

    def __init__(self, image_dir):
        self.ports = {port: free_port() for port in FORWARDED + (CONTROL_PORT,)}
        forwards = ",".join(f"hostfwd=tcp:127.0.0.1:{self.ports[p]}-127.0.0.1:{p}" for p in FORWARDED)
        forwards += f",hostfwd=tcp:127.0.0.1:{self.ports[CONTROL_PORT]}-:{CONTROL_PORT}"
        os.makedirs(OUT_DIR, exist_ok=True)
        self.console = open(os.path.join(OUT_DIR, "console.log"), "wb")
        self.qemu = subprocess.Popen(
            ["qemu-system-i386", "-nographic", "-no-reboot", "-snapshot", "-m", "1024", "-smp", "2",
             "-accel", "tcg,thread=multi", "-kernel", os.path.join(image_dir, "vmlinuz"),
             "-initrd", os.path.join(image_dir, "initrd.img"), "-append", "console=ttyS0 panic=1",
             "-drive", f"file={os.path.join(image_dir, 'disk.qcow2')},format=qcow2,if=virtio",
             "-nic", f"user,model=virtio-net-pci,{forwards}"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)

    def request(self, **request):
        # The guest bounds the request by its own timeout; a minute more for the way there and back.
        bound = request.get("timeout", GENEROUS) + 60
        with socket.create_connection(("127.0.0.1", self.ports[CONTROL_PORT]), timeout=bound) as connection:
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


def http_exchange(port, raw, timeout=GENEROUS, complete=None):
    """All bytes the server sends for `raw` until it closes the connection,
    or until they are `complete` (a test of the bytes so far, for a reply
    on a connection kept open), or until it has sent nothing for `timeout`
    seconds."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(raw)
        reply = b""
        while complete is None or not complete(reply):
            try:
                chunk = connection.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            reply += chunk
    return reply


def http_get(port, path, headers="", method="GET"):
    """(status, headers by lower-case name, body) of a request with Connection: close."""
    raw = http_exchange(port, f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{headers}\r\n"
                        .encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, body


def refused(port):
    """Whether nothing answers on the host's `port` (QEMU accepts, the guest refuses)."""
    try:
        return http_exchange(port, b"GET / HTTP/1.0\r\n\r\n") == b""
    except OSError:
        return True


def config_with_listen_spec(spec):
    return ('<?xml version="1.0"?>\n<config>\n  <Field keyId="ZelmoAgent">\n'
            f"    <item_property><value>{spec}</value></item_property>\n  </Field>\n</config>\n")


class Installation:
    """An installation of the 32-bit agent (or of `program`, another build
    of it) in the guest under /root/NAME, laid out as the build's
    installation_layout.json says, listening on the guest's
    127.0.0.1:`port`."""

    def __init__(self, name, port, program="TavroAgent.exe"):
        with open(os.path.join(WIN32_BUILD_DIR, "installation_layout.json")) as f:
            layout = json.load(f)
        self.root = "/root/" + name
        self.port = port
        self.bin = self.root + "/" + layout["bin"]
        self.agent = self.bin + "/" + program
        self.htdocs = self.root + "/" + layout["documents"]
        self.config_path = self.root + "/" + layout["config"]
        self.log_path = self.root + "/" + layout["log"]
        self.wine_errors = self.root + "/wine-errors.txt"
        folders = " ".join(quoted(folder) for folder in
                           (self.htdocs, os.path.dirname(self.config_path), os.path.dirname(self.log_path)))
        guest.check(f"rm -rf {quoted(self.root)} && mkdir -p {folders} "
                    f"&& cp {PROGRAMS}/{program} {quoted(self.agent)}")
        guest.put(self.config_path, config_with_listen_spec(f"127.0.0.1:{port}").encode())

    def add_page(self, relative, content):
        path = self.htdocs + "/" + relative
        guest.check("mkdir -p " + quoted(os.path.dirname(path)))
        guest.put(path, content)

    def log(self):
        return guest.get(self.log_path) or b""


def setUpModule():
    global guest
    started = time.monotonic()
    guest = Guest(IMAGE_DIR)
    guest.wait_until_up()
    step("boot until the command server answers", started)

    started = time.monotonic()
    guest.check(f"mkdir -p {PROGRAMS}")
    for program in ("TavroAgent.exe", "TavroAgentSetup.exe", "TavroAgent.msi", "TavroAgentMenuProbe.exe",
                    "tavro-win-helper.exe"):
        with open(os.path.join(WIN32_BUILD_DIR, program), "rb") as source:
            guest.put(f"{PROGRAMS}/{program}", source.read())
    # One X screen and one booted Wine server for the whole run, as in the
    # tests of the 64-bit build.
    guest.start("exec Xvfb :0 -screen 0 640x480x24 -nolisten tcp")
    guest.check("until [ -e /tmp/.X11-unix/X0 ]; do sleep 0.2; done")
    # The server and the services wineboot starts outlive the command: their
    # output goes elsewhere, or the command's output would never end.
    guest.check(f"/usr/lib/wine/wineserver -p >/dev/null 2>&1 && {WINE} wineboot >/dev/null 2>&1")
    # One desktop for the whole run too.  Wine closes the desktop, with its
    # explorer and notification area, a second after the last window on it
    # went, that is after every test's agent; the next agent's first window
    # then starts another explorer and waits for it for a fixed 10 s only.
    # On a busy machine that is too short, and the agent found no desktop
    # to make its window on: it ended with 1 and "Can't create the agent's
    # window" before it ever served.  The helper holds a window on the
    # desktop until the guest powers off, and notes when the notification
    # area is up.  Its own first window meets the same 10 s: should that
    # run out, a new holder tries again, and finds the explorer the first
    # one started if it has come up meanwhile.
    for _ in range(3):
        holder = guest.start(f"exec {WINE} {HELPER} hold-desktop 'Z:\\tmp\\desktop-held'")
        status = None
        while status is None and not guest.exists("/tmp/desktop-held"):
            status = guest.wait(holder, timeout=1)
        if status is None:
            break
        print(f"win32 guest: the desktop holder ended with {status}", file=sys.stderr, flush=True)
    else:
        raise RuntimeError("the desktop never came up")
    step("programs copied in, Wine booted", started)


def tearDownModule():
    started = time.monotonic()
    guest.power_off()
    step("power off", started)


class GuestTest(unittest.TestCase):
    """Each test's time to standard error, and the checks that wait for an
    agent in the guest."""

    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        step(self.id().rsplit(".", 1)[-1], self.started)

    def start_agent(self, executable, wine_errors):
        """The agent at `executable` started as a person would, from "/",
        with Wine's own error messages kept in the guest's file
        `wine_errors` for the report of a failed check; ended at the end of
        the test if it still runs then, so that a failed test leaves its
        port to the next."""
        agent = guest.start(f"cd / && WINEDEBUG=-all,err+all exec {WINE} {quoted(executable)} 2>{quoted(wine_errors)}")
        self.addCleanup(self.end_if_running, agent)
        return agent

    @staticmethod
    def end_if_running(agent):
        if guest.wait(agent, timeout=0) is None:
            guest.run(f"kill -9 {agent}")
            guest.wait(agent)

    def start(self, installation):
        return self.start_agent(installation.agent, installation.wine_errors)

    def assert_served(self, port, agent, log_path, wine_errors):
        """Waits until the agent (the guest's process `agent`) answers on
        the host's `port`; fails with what the guest knows once the agent
        has ended, or GENEROUS seconds passed.  Until the agent listens, QEMU
        accepts and then closes at once."""
        deadline = time.monotonic() + GENEROUS
        while True:
            # QEMU closes at once while nothing listens; an agent that
            # listens answers, however slowly.
            try:
                reply = http_exchange(port, b"GET / HTTP/1.0\r\n\r\n", max(1, deadline - time.monotonic()))
                if reply.startswith(b"HTTP/"):
                    return
            except OSError:
                pass
            status = guest.wait(agent, timeout=1)
            if status is not None or time.monotonic() > deadline:
                break
        self.fail(f"not served; the agent's exit status: {status}\nits log: {guest.get(log_path)!r}\n"
                  f"Wine's errors: {guest.get(wine_errors)!r}")

    def assert_installation_served(self, installation, agent):
        self.assert_served(guest.ports[installation.port], agent, installation.log_path, installation.wine_errors)

    def assert_crlf_entry(self, log, entry):
        """`log` ends in the agent's entry `entry`, written in CR LF; returns
        what came before it."""
        entry_start = log.rfind(b"[20")
        self.assertNotEqual(entry_start, -1, log)
        match = AGENT_ENTRY_CRLF.fullmatch(log[entry_start:])
        self.assertIsNotNone(match, log)
        self.assertEqual(match.group(1).decode(), entry)
        return log[:entry_start]


class AgentTest(GuestTest):
    def test_serves_shows_its_icon_and_stops_on_wm_close_with_an_empty_log(self):
        site = Installation("tavro-win-site", SITE_PORT)
        site.add_page("data.txt", b"static text")
        site.add_page("listed/first.txt", b"1")
        agent = self.start(site)
        port = guest.ports[SITE_PORT]
        self.assert_installation_served(site, agent)

        status, headers, body = http_get(port, "/data.txt")
        self.assertEqual((status, body), (200, b"static text"))
        self.assertIn(b"first.txt", http_get(port, "/listed/")[2])
        raw = http_exchange(port, ("GET /data.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-Modified-Since: "
                                   + headers["last-modified"] + "\r\n\r\n").encode(),
                            complete=lambda reply: b"\r\n\r\n" in reply)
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

    def test_byte_ranges_of_a_sparse_file_past_4_gib(self):
        """32-bit offsets and sizes would wrap at 2 GiB (signed) or 4 GiB:
        ranges across both edges and at the end of a 5 GiB file, whose
        blocks are never written but at the marks."""
        size = 5 * 2**30 + 11
        marks = {2**31 - 4: b"two-GiB-edge", 2**32 - 5: b"four-GiB-edge", size - 7: b"the-end"}
        site = Installation("tavro-win-large", SITE_PORT)
        big = site.htdocs + "/big.bin"
        guest.check("python3 -c " + quoted(
            f"with open({big!r}, 'wb') as f:\n    f.truncate({size})\n"
            + "".join(f"    f.seek({offset}); f.write({mark!r})\n" for offset, mark in marks.items())))
        agent = self.start(site)
        port = guest.ports[SITE_PORT]
        self.assert_installation_served(site, agent)

        def content(first, last):
            data = bytearray(last + 1 - first)
            for offset, mark in marks.items():
                for at in range(max(first, offset), min(last + 1, offset + len(mark))):
                    data[at - first] = mark[at - offset]
            return bytes(data)

        status, headers, body = http_get(port, "/big.bin", method="HEAD")
        self.assertEqual((status, headers["content-length"], body), (200, str(size), b""))
        self.assertTrue(headers["etag"].endswith(f'.{size:x}"'), headers["etag"])
        # (Range header, status, first and last byte sent or None)
        cases = [(f"bytes={offset}-{offset + len(mark) - 1}", 206, offset, offset + len(mark) - 1)
                 for offset, mark in marks.items()]
        cases += [(f"bytes={2**32}-{2**32 + 3}", 206, 2**32, 2**32 + 3),
                  (f"bytes={size - 7}-", 206, size - 7, size - 1),
                  (f"bytes={size - 4}-{size + 100}", 206, size - 4, size - 1),
                  (f"bytes={size}-", 416, None, None)]
        for range_, status, first, last in cases:
            body = b"" if first is None else content(first, last)
            content_range = f"bytes */{size}" if first is None else f"bytes {first}-{last}/{size}"
            with self.subTest(range_):
                got_status, got_headers, got_body = http_get(port, "/big.bin", f"Range: {range_}\r\n")
                self.assertEqual((got_status, got_headers.get("content-range"), got_headers.get("content-length"),
                                  got_body), (status, content_range, str(len(body)), body))

        self.assertEqual(guest.helper("close"), 0)
        self.assertEqual(guest.wait(agent), 0)
        self.assertEqual(site.log(), b"")

    def test_menu_opened_on_the_icons_callback_has_its_three_lines_and_exit_ends_the_agent(self):
        # The agent with a hook that writes down the menu's lines, which
        # Wine keeps private to the process that built the menu.
        site = Installation("tavro-win-menu", SITE_PORT, "TavroAgentMenuProbe.exe")
        agent = self.start(site)
        self.assert_installation_served(site, agent)

        self.assertEqual(guest.helper("menu-exit"), 0)
        self.assertEqual(guest.wait(agent), 0)
        self.assertTrue(refused(guest.ports[SITE_PORT]))
        self.assertEqual(guest.get(site.bin + "/menu-lines.txt"),
                         b"102 grayed Tavro Agent\r\n102 separator \r\n101 enabled Exit\r\n")
        self.assertEqual(site.log(), b"")

    def test_startup_failures_exit_with_one_and_log_their_entry_in_crlf(self):
        cases = [
            # (what, prepare the installation, its entry, a line of the HTTP library's before it or None)
            ("port taken", lambda site: None,
             f"Failed to start Agent. The port[127.0.0.1:{TAKEN_PORT}] is used by another application.",
             f"cannot bind to 127.0.0.1:{TAKEN_PORT}: 10048 (Address already in use)\r\n"),
            ("configuration file broken", lambda site: guest.put(site.config_path, b"<config><Field"),
             "Can't load xml", None),
        ]
        holder = guest.start("exec python3 -c 'import socket, time\n"
                             f"s = socket.socket(); s.bind((\"127.0.0.1\", {TAKEN_PORT})); s.listen()\n"
                             "open(\"/tmp/held\", \"w\").close(); time.sleep(3600)'")
        try:
            guest.check("until [ -e /tmp/held ]; do sleep 0.2; done")
            for what, prepare, entry, library_line in cases:
                with self.subTest(what):
                    site = Installation("tavro-win-failing", TAKEN_PORT)
                    prepare(site)
                    self.assertEqual(guest.wait(self.start(site)), 1, guest.get(site.wine_errors))
                    before = self.assert_crlf_entry(site.log(), entry)
                    if library_line is None:
                        self.assertEqual(before, b"", "one entry only")
                    else:
                        self.assertIn(library_line.encode(), before)
                    self.assertEqual(guest.helper("tray-shown"), 1, "no icon was ever added")
        finally:
            guest.run(f"kill {holder}")

    def test_installation_under_a_non_ascii_folder_serves_and_logs(self):
        site = Installation("tavro-win-\u00dcber", NON_ASCII_PORT)
        site.add_page("data.txt", b"static text")
        agent = self.start(site)
        port = guest.ports[NON_ASCII_PORT]
        self.assert_installation_served(site, agent)
        self.assertEqual(http_get(port, "/data.txt")[2], b"static text")

        # A second copy fails on the taken port; its entry reaches the log
        # under the non-ASCII folder.
        self.assertEqual(guest.wait(self.start(site)), 1)
        self.assertIn(b"[ERROR] Failed to start Agent.", site.log())

        self.assertEqual(guest.helper("close"), 0)
        self.assertEqual(guest.wait(agent), 0)


class InstallerTest(GuestTest):
    # Both installers install here, one test after the other; each test
    # starts from no installation at all.
    FOLDER = "/root/.wine/drive_c/Program Files/Tavro Agent"

    def setUp(self):
        super().setUp()
        guest.check("rm -rf " + quoted(self.FOLDER))

    def start_installed_agent(self):
        """The installed agent as installed: its own configuration, 127.0.0.1:9998."""
        agent = self.start_agent(self.FOLDER + "/bin/TavroAgent.exe", "/root/installed-wine-errors.txt")
        self.assert_served(guest.ports[INSTALLED_PORT], agent, self.FOLDER + "/log/Durnel.log",
                           "/root/installed-wine-errors.txt")
        return agent

    def test_silent_install_serves_then_uninstall_stops_the_agent_and_keeps_log_and_data(self):
        folder = self.FOLDER
        start_menu = "/root/.wine/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tavro Agent"

        status, output = guest.run(f"{WINE} {PROGRAMS}/TavroAgentSetup.exe /S", INSTALLER_BOUND)
        self.assertEqual(status, 0, output)
        for installed in ("bin/TavroAgent.exe", "bin/htdocs/index.html", "bin/htdocs/hello.cgi", "data/config/rt.xml",
                          "log", "Uninstall.exe", "THIRD-PARTY-NOTICES.txt"):
            self.assertTrue(guest.exists(folder + "/" + installed), installed)
        self.assertTrue(guest.exists(start_menu + "/Tavro Agent.lnk"))
        with open(os.path.join(SOURCE, "demo", "rt.xml"), "rb") as demo:
            self.assertEqual(guest.get(folder + "/data/config/rt.xml"), demo.read())

        agent = self.start_installed_agent()
        port = guest.ports[INSTALLED_PORT]
        self.assertIn(b"<h1>Tavro Agent</h1>", http_get(port, "/")[2])
        # The demo site's CGI program, the 32-bit Windows build, greeting
        # with the name escaped; empty pairs before the name are passed over.
        status, _, body = http_get(port, "/hello.cgi?" + "&" * 300 + "name=%3Cscript%3E")
        self.assertEqual(status, 200, body)
        self.assertIn(b"<h2>Hello, &lt;script&gt;!</h2>", body)

        # The uninstaller runs from a copy of itself and returns at once.
        self.assertEqual(guest.run(f"{WINE} {quoted(folder + '/Uninstall.exe')} /S", INSTALLER_BOUND)[0], 0)
        self.assertEqual(guest.wait(agent), 0, "stopped as by Exit")
        self.assertTrue(refused(port))
        # The copy goes on after the uninstaller returned: wait for what it removes.
        gone = " && ".join(f"[ ! -e {quoted(path)} ]" for path in
                           (folder + "/bin", folder + "/Uninstall.exe", start_menu))
        self.assertEqual(guest.run(f"until {gone}; do sleep 0.5; done", INSTALLER_BOUND)[0], 0,
                         "bin/, Uninstall.exe and the Start-menu folder are gone")
        self.assertTrue(guest.exists(folder + "/log"))
        self.assertTrue(guest.exists(folder + "/data/config/rt.xml"))

    def test_msi_installed_with_msiexec_serves_and_its_removal_closes_the_agent_and_keeps_log_and_data(self):
        folder = self.FOLDER
        msi = windows_path(PROGRAMS + "/TavroAgent.msi")
        # Wine's msiexec puts the entries of a per-machine package into the
        # user's Start menu.
        start_menu = "/root/.wine/drive_c/users/root/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tavro Agent"

        status, output = guest.run(f"{WINE} msiexec /i {quoted(msi)} /qn", INSTALLER_BOUND)
        self.assertEqual(status, 0, output)
        for installed in ("bin/TavroAgent.exe", "bin/htdocs/index.html", "bin/htdocs/hello.cgi", "data/config/rt.xml",
                          "log/Durnel.log", "THIRD-PARTY-NOTICES.txt"):
            self.assertTrue(guest.exists(folder + "/" + installed), installed)
        self.assertTrue(guest.exists(start_menu + "/Tavro Agent.lnk"))
        with open(os.path.join(WIN32_BUILD_DIR, "hello.cgi"), "rb") as cgi:
            self.assertEqual(guest.get(folder + "/bin/htdocs/hello.cgi"), cgi.read())

        agent = self.start_installed_agent()
        port = guest.ports[INSTALLED_PORT]
        self.assertIn(b"<h1>Tavro Agent</h1>", http_get(port, "/")[2])
        guest.put(folder + "/log/Durnel.log", b"an earlier entry\r\n")

        # The package's closing step, the 32-bit DLL, asks the agent to end
        # as Exit does before its files go.
        status, output = guest.run(f"{WINE} msiexec /x {quoted(msi)} /qn", INSTALLER_BOUND)
        self.assertEqual(status, 0, output)
        self.assertEqual(guest.wait(agent), 0, "closed as by Exit")
        self.assertTrue(refused(port))
        self.assertFalse(guest.exists(folder + "/bin"))
        self.assertFalse(guest.exists(start_menu))
        self.assertTrue(guest.exists(folder + "/data/config/rt.xml"))
        self.assertTrue(guest.get(folder + "/log/Durnel.log").startswith(b"an earlier entry\r\n"))


if __name__ == "__main__":
    WIN32_BUILD_DIR, OUT_DIR = sys.argv[1:3]
    del sys.argv[1:3]
    started = time.monotonic()
    # Held until this process ends.
    IMAGE_DIR, image_lock = guest_image()
    step("guest image " + IMAGE_DIR, started)
    unittest.main(verbosity=2)
