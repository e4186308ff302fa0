#!/usr/bin/python3
"""Side-by-side benchmark of the agent, CivetWeb's standalone server (built
from the agent's own source and patches, and Debian's unpatched build),
nginx and lighttpd on 127.0.0.1.

All of them serve one generated document folder with keep-alive off on the
server side.  Start, idle memory and Exit are measured over fresh starts of
each server; the loads run against all four servers started side by side,
one server loaded at a time.  Rounds rotate the order of the servers and
every load interleaves across them, so that other work on the machine
disturbs all of them alike.  The table gives the median of each figure and
its ratio to nginx, then the goals and whether this run met them.  Load
comes from wrk; everything else is measured here with plain sockets and
/proc.  The CGI figures have a baseline without any server: a small C
program (fork_exec_baseline.c, compiled for the run) that starts the same
CGI program with its pipes as fast as it can, with as many at a time as
wrk has connections.

Idle wake-ups are counted with all servers started side by side and left
alone after one request each: the voluntary context switches of all their
processes' threads over a fixed idle period.  The agent is counted twice,
once as the others are and once as a desktop starts it, with a session bus
of its own on which a StatusNotifierWatcher (status_notifier_watcher.c,
compiled for the run) has taken its item; its idle RSS is read there too.

A second table is taken with the servers on two cores and wrk on the
others, so that the servers rather than the load generator bound the
figures, and nginx with two workers beside nginx with one: each server's
processor time and system calls per request, p99 latency at 10, 100 and
1,000 connections, and the resident set after ten listings of a
20,000-file folder at once and again some seconds later.

Only the Python standard library is used.
"""

import argparse
import json
import math
import os
import platform
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SMALL_FILE = "1k.html"
BIG_FILE = "big.bin"
CGI_FILE = "hello.cgi"
LISTED_FOLDER = "list/"
LISTED_FILES = 1000
BURST_FOLDER = "many/"
BURST_FILES = 20000
BURST_LISTINGS = 10
BIG_SIZE = 100 << 20
# Time allowed for a server to come up or to end before the run fails.
PROCESS_TIMEOUT_S = 10.0
CGI_CONNECTIONS = 4
# A load average from which the bench warns that the machine is not quiet.
QUIET_LOAD = 1.5
HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_CIVETWEB = "/usr/bin/civetweb"

# What each row shows: key, label, unit, whether more is better.
METRICS = [
    ("static_rps", "1 KiB static, Connection: close", "req/s", True),
    ("static_p50_ms", "1 KiB static, p50 latency", "ms", False),
    ("static_p99_ms", "1 KiB static, p99 latency", "ms", False),
    ("big_mbps", "100 MiB file", "MB/s", True),
    ("cgi_rps", "CGI (/bin/sh)", "req/s", True),
    ("listing_rps", "listing of 1,000 files", "req/s", True),
    ("start_ms", "start, exec to first 200", "ms", False),
    ("exit_ms", "idle Exit, signal to process end", "ms", False),
    ("idle_rss_mib", "idle RSS", "MiB", False),
    ("idle_rss_bus_mib", "idle RSS with a session bus", "MiB", False),
    ("idle_wakeups_per_s", "idle wake-ups per second", "1/s", False),
    ("idle_wakeups_bus_per_s", "idle wake-ups per second, with a session bus", "1/s", False),
    ("loaded_rss_mib", "loaded RSS (peak)", "MiB", False),
]

# The rows of the table with the servers on their own cores.
PINNED_METRICS = [
    ("pinned_rps", "1 KiB, 100 connections", "req/s", True),
    ("cpu_us_per_request", "1 KiB, 100 connections: server processor time per request", "µs", False),
    ("syscalls_per_request", "1 KiB, 100 connections: system calls per request", "1", False),
    ("pinned_p99_10_ms", "1 KiB, 10 connections: p99 latency", "ms", False),
    ("pinned_p99_100_ms", "1 KiB, 100 connections: p99 latency", "ms", False),
    ("pinned_p99_1000_ms", "1 KiB, 1,000 connections: p99 latency", "ms", False),
    ("burst_rss_mib", "RSS right after ten listings of 20,000 files at once", "MiB", False),
    ("burst_rss_later_mib", "RSS {wait:g} s after them", "MiB", False),
]
PINNED_CONNECTIONS = (10, 100, 1000)
# The load whose processor time and system calls are counted.
COUNTED_CONNECTIONS = 100
# How many cores the servers share; wrk gets the others.
SERVER_CORES = 2
# At most this many wrk threads: enough to load servers on two cores.
MOST_WRK_THREADS = 5
# Seconds of the load that strace counts: ptrace slows every server many
# times over, so the count, not the rate, is what it is for.
STRACE_SECONDS = 1


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def http_status(port, target, timeout=1.0):
    """Status code of a GET, or None when nothing answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
            conn.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode())
            head = conn.recv(64)
    except OSError:
        return None
    match = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return int(match.group(1)) if match else None


def make_document_folder(folder):
    os.makedirs(os.path.join(folder, LISTED_FOLDER))
    with open(os.path.join(folder, SMALL_FILE), "wb") as out:
        out.write((b"<p>" + b"x" * 1017 + b"</p>")[:1024])
    with open(os.path.join(folder, BIG_FILE), "wb") as out:
        block = bytes(range(256)) * 4096
        for _ in range(BIG_SIZE // len(block)):
            out.write(block)
    cgi = os.path.join(folder, CGI_FILE)
    with open(cgi, "w") as out:
        out.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello\\n'\n")
    os.chmod(cgi, 0o755)
    for i in range(LISTED_FILES):
        with open(os.path.join(folder, LISTED_FOLDER, "file-%04d.txt" % i), "w") as out:
            out.write("%d\n" % i)
    os.makedirs(os.path.join(folder, BURST_FOLDER))
    for i in range(BURST_FILES):
        with open(os.path.join(folder, BURST_FOLDER, "file-%05d.txt" % i), "w") as out:
            out.write("%d\n" % i)
    os.chmod(folder, 0o755)
    # Write-back of the new files would otherwise slow whichever server
    # comes first.
    os.sync()


class Server:
    """One server under test: how to start it in `work` serving `docroot`."""

    serves_cgi = True
    # Variables added to the environment it starts in.
    environment = {}

    def __init__(self, name, work, docroot):
        self.name = name
        self.work = os.path.join(work, name)
        self.docroot = docroot
        os.makedirs(self.work, exist_ok=True)

    def command(self, port):
        raise NotImplementedError


def read_layout(path):
    """The installation's layout as the build describes it
    (installation_layout.json, from cmake/InstallationLayout.cmake): paths
    relative to an installation's root under "bin", "documents", "config"
    and "log"."""
    with open(path) as f:
        layout = json.load(f)
    for key in ("bin", "documents", "config", "log"):
        if not isinstance(layout.get(key), str) or os.path.isabs(layout[key]) or ".." in layout[key].split("/"):
            raise ValueError("%s: no relative path under %r" % (path, key))
    return layout


def agent_document_folder(work, layout):
    """The document folder of the agent's installation in `work`."""
    return os.path.join(work, "agent", layout["documents"])


class Agent(Server):
    """The agent in an installation of its own, laid out as `layout` says,
    whose document folder is the shared one itself (a symbolic link would
    cost every request a lookup more)."""

    def __init__(self, work, docroot, binary, layout):
        super().__init__("agent", work, docroot)
        self.config = os.path.join(self.work, layout["config"])
        os.makedirs(os.path.dirname(self.config))
        os.makedirs(os.path.dirname(os.path.join(self.work, layout["log"])))
        if os.path.normpath(docroot) != os.path.normpath(os.path.join(self.work, layout["documents"])):
            raise ValueError("the document folder must be the agent's own")
        self.binary = os.path.join(self.work, layout["bin"], os.path.basename(binary))
        shutil.copy(binary, self.binary)

    def command(self, port):
        with open(self.config, "w") as out:
            out.write('<?xml version="1.0"?>\n<config>\n  <Field keyId="ZelmoAgent">\n'
                      "    <item_property><value>127.0.0.1:%d</value></item_property>\n"
                      "  </Field>\n</config>\n" % port)
        return [self.binary]


def agent_passed_settings(path):
    """The (name, value) pairs the agent hands the library besides its three
    start-up options: the "passed" rows of its settings table, as the build
    writes them to service_settings.json."""
    with open(path) as table:
        options = json.load(table)["options"]
    return [(option["name"], option["value"]) for option in options if option["source"] == "passed"]


class CivetWeb(Server):
    # The agent's settings, as the standalone server takes them: set from
    # the agent's settings table before any server is made.
    SETTINGS = []

    def __init__(self, work, docroot, binary):
        super().__init__("civetweb", work, docroot)
        self.binary = binary
        self.settings = self.SETTINGS

    def command(self, port):
        args = [self.binary, "-listening_ports", "127.0.0.1:%d" % port, "-document_root", self.docroot,
                "-error_log_file", os.path.join(self.work, "error.log")]
        for name, value in self.settings:
            args += ["-" + name, value]
        return args


class DebianCivetWeb(CivetWeb):
    """Debian's own build of CivetWeb's server, unpatched, with those of the
    agent's settings that it knows."""

    @staticmethod
    def check_installed():
        """Stops the run when Debian's package is missing."""
        if not os.access(DEBIAN_CIVETWEB, os.X_OK):
            raise SystemExit("bench: Debian's CivetWeb server (%s, package civetweb) is not installed; "
                             "scripts/install-deps.sh bench installs it" % DEBIAN_CIVETWEB)

    def __init__(self, work, docroot):
        Server.__init__(self, "civetweb-debian", work, docroot)
        self.binary = DEBIAN_CIVETWEB
        usage = subprocess.run([self.binary, "-h"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True).stdout
        known = set(re.findall(r"^\s+-(\w+)", usage, re.M))
        self.settings = [(name, value) for name, value in self.SETTINGS if name in known]
        self.unknown_settings = [name for name, _ in self.SETTINGS if name not in known]


class Nginx(Server):
    serves_cgi = False

    def __init__(self, name, work, docroot, workers=1):
        super().__init__(name, work, docroot)
        self.workers = workers

    def command(self, port):
        conf = os.path.join(self.work, "nginx.conf")
        temp = os.path.join(self.work, "temp")
        os.makedirs(temp, exist_ok=True)
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as out:
            out.write(
                user + "worker_processes %(n)d;\ndaemon off;\nmaster_process on;\n"
                "pid %(w)s/nginx.pid;\nerror_log %(w)s/error.log;\n"
                "events { worker_connections 1024; }\n"
                "http {\n  include /etc/nginx/mime.types;\n  access_log off;\n  sendfile on;\n"
                "  keepalive_timeout 0;\n  client_body_temp_path %(t)s;\n  proxy_temp_path %(t)s;\n"
                "  fastcgi_temp_path %(t)s;\n  uwsgi_temp_path %(t)s;\n  scgi_temp_path %(t)s;\n"
                "  server {\n    listen 127.0.0.1:%(p)d;\n    root %(d)s;\n    autoindex on;\n  }\n}\n"
                % {"w": self.work, "t": temp, "p": port, "d": self.docroot, "n": self.workers})
        return ["nginx", "-p", self.work, "-c", conf]


class Lighttpd(Server):
    def command(self, port):
        conf = os.path.join(self.work, "lighttpd.conf")
        with open(conf, "w") as out:
            out.write(
                'server.modules = ("mod_cgi", "mod_dirlisting")\n'
                'server.document-root = "%(d)s"\nserver.bind = "127.0.0.1"\nserver.port = %(p)d\n'
                'server.errorlog = "%(w)s/error.log"\nserver.max-keep-alive-requests = 0\n'
                'index-file.names = ("index.html")\ndir-listing.activate = "enable"\n'
                'cgi.assign = (".cgi" => "")\n'
                'mimetype.assign = (".html" => "text/html", ".txt" => "text/plain", '
                '"" => "application/octet-stream")\n'
                % {"w": self.work, "p": port, "d": self.docroot})
        return ["lighttpd", "-D", "-f", conf]


def process_tree(pid):
    """`pid` and its children (nginx's workers)."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                pids.append(int(entry))
    return pids


def voluntary_switches(pids):
    """Voluntary context switches of every thread of `pids`, by thread ID:
    each is one time a thread went to sleep and was woken again."""
    switches = {}
    for pid in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                    for line in status:
                        if line.startswith("voluntary_ctxt_switches:"):
                            switches[int(task)] = int(line.split()[1])
            except OSError:
                pass
    return switches


def memory_mib(pids, field):
    total_kib = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith(field + ":"):
                        total_kib += int(line.split()[1])
        except OSError:
            pass
    return total_kib / 1024.0


def parse_duration_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m)$", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def parse_bytes(text):
    value, unit = re.match(r"([\d.]+)([KMGT]?B)", text).groups()
    return float(value) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}[unit]


def run_wrk(port, target, connections, duration, threads=1, cores=None):
    """Requests per second, bytes per second, p50 and p99 in ms, requests
    completed, and errors; wrk runs with `threads` threads (a divisor of
    `connections`: wrk gives each thread the quotient), on `cores` when
    given."""
    pinned = ["taskset", "-c", cores] if cores else []
    out = subprocess.run(
        pinned + ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency",
                  "-H", "Connection: close", "http://127.0.0.1:%d/%s" % (port, target)],
        capture_output=True, text=True, timeout=duration + 30, check=True).stdout
    try:
        result = {
            "requests": int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1)),
            "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "bytes_per_s": parse_bytes(re.search(r"Transfer/sec:\s+(\S+)", out).group(1)),
            "p50_ms": parse_duration_ms(re.search(r"^\s*50%\s+(\S+)", out, re.M).group(1)),
            "p99_ms": parse_duration_ms(re.search(r"^\s*99%\s+(\S+)", out, re.M).group(1)),
            "errors": 0,
        }
    except (AttributeError, ValueError):
        raise RuntimeError("unexpected output from wrk:\n" + out)
    non_2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if non_2xx:
        result["errors"] += int(non_2xx.group(1))
    timeouts = re.search(r"timeout (\d+)", out)
    if timeouts:
        result["errors"] += int(timeouts.group(1))
    return result


class Running:
    """A started server: its process, port and the time to its first 200;
    on `cores` (taskset's list) when given, and so are its children and
    threads."""

    def __init__(self, server, log, cores=None):
        self.port = free_port()
        command = server.command(self.port)
        if cores:
            command = ["taskset", "-c", cores] + command
        environment = dict(os.environ, **server.environment)
        started = time.perf_counter()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                        cwd=server.work, env=environment)
        while http_status(self.port, "/" + SMALL_FILE) != 200:
            if self.process.poll() is not None or time.perf_counter() - started > PROCESS_TIMEOUT_S:
                self.kill()
                raise RuntimeError("%s did not start (see %s)" % (server.name, log.name))
            time.sleep(0.0002)
        self.start_ms = (time.perf_counter() - started) * 1000.0

    def stop(self):
        """Milliseconds from SIGTERM to the end of the process."""
        # A process descriptor becomes readable the moment the process ends;
        # Popen.wait() with a time-out polls in sleeps of up to 50 ms.
        watch = select.poll()
        pidfd = os.pidfd_open(self.process.pid)
        try:
            watch.register(pidfd, select.POLLIN)
            stopped = time.perf_counter()
            self.process.send_signal(signal.SIGTERM)
            ended = watch.poll(PROCESS_TIMEOUT_S * 1000)
            elapsed_ms = (time.perf_counter() - stopped) * 1000.0
        finally:
            os.close(pidfd)
        if not ended:
            self.kill()
            raise RuntimeError("a server did not end within %.0f s of SIGTERM" % PROCESS_TIMEOUT_S)
        self.process.wait()
        return elapsed_ms

    def kill(self):
        """Ends the server and its children (nginx's worker outlives a
        killed master) at once."""
        if self.process.poll() is None:
            for pid in reversed(process_tree(self.process.pid)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.process.wait()


# The loads: figure key, target, wrk connections, what is kept from wrk.
LOADS = [
    ("static", SMALL_FILE, None, lambda r: {"static_rps": r["rps"], "static_p50_ms": r["p50_ms"],
                                             "static_p99_ms": r["p99_ms"]}),
    ("big", BIG_FILE, 1, lambda r: {"big_mbps": r["bytes_per_s"] / 1e6}),
    ("cgi", CGI_FILE, CGI_CONNECTIONS, lambda r: {"cgi_rps": r["rps"]}),
    # One connection: lighttpd answers a second listing of a folder still
    # being listed with 503.
    ("listing", LISTED_FOLDER, 1, lambda r: {"listing_rps": r["rps"]}),
]


def build_fork_exec_baseline(work):
    """The baseline program, compiled into `work`; its path."""
    binary = os.path.join(work, "fork_exec_baseline")
    subprocess.run(["cc", "-O2", "-pthread", "-o", binary, os.path.join(HERE, "fork_exec_baseline.c")], check=True)
    return binary


def run_fork_exec_baseline(binary, program, duration):
    """CGI programs started and collected per second, CGI_CONNECTIONS at a time."""
    out = subprocess.run([binary, program, str(CGI_CONNECTIONS), str(duration)], capture_output=True, text=True,
                         timeout=duration + 30, check=True).stdout
    return float(out)


def build_watcher(work):
    """The StatusNotifierWatcher program, compiled into `work`; its path."""
    binary = os.path.join(work, "status_notifier_watcher")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libsystemd"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", binary, os.path.join(HERE, "status_notifier_watcher.c")] + flags, check=True)
    return binary


class DesktopSession:
    """A session bus of the run's own with a StatusNotifierWatcher on it, as
    a desktop has; ends both on close()."""

    def __init__(self, watcher_binary, log):
        self.processes = []
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True)
        self.processes.append(self.bus)
        self.address = self.read_line(self.bus, "dbus-daemon printed no address")
        self.watcher = subprocess.Popen([watcher_binary, self.address], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=log, text=True)
        self.processes.append(self.watcher)

    @staticmethod
    def read_line(process, failure):
        """The next line `process` prints, within PROCESS_TIMEOUT_S."""
        watch = select.poll()
        watch.register(process.stdout, select.POLLIN)
        if not watch.poll(PROCESS_TIMEOUT_S * 1000):
            raise RuntimeError(failure)
        line = process.stdout.readline().strip()
        if not line:
            raise RuntimeError(failure)
        return line

    def wait_for_item(self):
        """Returns once an item has registered with the watcher."""
        self.read_line(self.watcher, "no item registered with the watcher")

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()


class OnDesktop(Server):
    """A server already set up (the agent) started once more in a desktop
    session: the same installation and command, with the session's bus."""

    def __init__(self, server, session):
        self.name = server.name + " with a session bus"
        self.work = server.work
        self.docroot = server.docroot
        self.server = server
        self.environment = {"DBUS_SESSION_BUS_ADDRESS": session.address}

    def command(self, port):
        return self.server.command(port)


def measure_idle(servers, logs, samples, args):
    """Idle wake-ups per second of every server, and of the agent with a
    session bus, whose idle RSS is taken too: all started side by side, each
    after the one request that showed it serving."""
    running = {}
    session = None
    try:
        for server in servers:
            running[server.name] = Running(server, logs[server.name])
        if "agent" in running:
            agent = next(server for server in servers if server.name == "agent")
            session = DesktopSession(args.watcher_binary, logs["agent"])
            running["agent on a desktop"] = Running(OnDesktop(agent, session), logs["agent"])
            session.wait_for_item()
        time.sleep(args.settle)
        pids = {name: process_tree(r.process.pid) for name, r in running.items()}
        before = {name: voluntary_switches(p) for name, p in pids.items()}
        time.sleep(args.idle_seconds)
        after = {name: voluntary_switches(p) for name, p in pids.items()}
        for name in running:
            woken = sum(count - before[name].get(task, 0) for task, count in after[name].items())
            per_second = woken / args.idle_seconds
            if name == "agent on a desktop":
                samples["agent"].setdefault("idle_wakeups_bus_per_s", []).append(per_second)
                samples["agent"].setdefault("idle_rss_bus_mib", []).append(memory_mib(pids[name], "VmRSS"))
            else:
                samples[name].setdefault("idle_wakeups_per_s", []).append(per_second)
        for r in running.values():
            r.stop()
    finally:
        for r in running.values():
            r.kill()
        if session:
            session.close()


def rotated(items, shift):
    shift %= len(items)
    return items[shift:] + items[:shift]


def measure_start_and_exit(servers, logs, samples, args):
    """Start, idle RSS and Exit: `args.cycles` fresh starts of each server
    per round."""
    for round_index in range(args.rounds):
        for server in rotated(servers, round_index):
            for _ in range(args.cycles):
                running = Running(server, logs[server.name])
                time.sleep(args.settle)
                figures = samples[server.name]
                figures.setdefault("start_ms", []).append(running.start_ms)
                figures.setdefault("idle_rss_mib", []).append(
                    memory_mib(process_tree(running.process.pid), "VmRSS"))
                figures.setdefault("exit_ms", []).append(running.stop())


def measure_loads(servers, logs, samples, baseline, args, began):
    """Every load on every server, all servers running side by side and
    loaded one at a time: the rounds, the loads within a round and the
    servers within a load all interleave, so that other work on the machine
    spreads over all servers alike.  The fork+exec baseline runs right
    after each round's CGI loads, into `baseline`."""
    running = {}
    try:
        for server in servers:
            running[server.name] = Running(server, logs[server.name])
        pids = {name: process_tree(r.process.pid) for name, r in running.items()}
        for round_index in range(args.rounds):
            for _, target, connections, keep in LOADS:
                for server in rotated(servers, round_index):
                    if target == CGI_FILE and not server.serves_cgi:
                        continue
                    result = run_wrk(running[server.name].port, target, connections or args.connections,
                                     args.duration)
                    figures = samples[server.name]
                    for key, value in keep(result).items():
                        figures.setdefault(key, []).append(value)
                    figures["errors"] = figures.get("errors", 0) + result["errors"]
                if target == CGI_FILE:
                    baseline.append(run_fork_exec_baseline(args.baseline_binary, args.cgi_program,
                                                           args.duration))
            print("round %d of %d done (%.0f s)" % (round_index + 1, args.rounds, time.time() - began),
                  file=sys.stderr)
        for server in servers:
            samples[server.name]["loaded_rss_mib"] = [memory_mib(pids[server.name], "VmHWM")]
        for r in running.values():
            r.stop()
    finally:
        for r in running.values():
            r.kill()


def core_split():
    """Where the second table's loads run: the servers' cores and wrk's as
    taskset lists, None both when this process may run on too few cores to
    keep the two apart (wrk then shares all of them), and wrk's threads: as
    many as it has cores, up to MOST_WRK_THREADS, and a divisor of every
    load's connections, since wrk gives each thread the quotient."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) > SERVER_CORES:
        servers, wrk = core_list(available[:SERVER_CORES]), core_list(available[SERVER_CORES:])
        wrk_core_count = len(available) - SERVER_CORES
    else:
        servers = wrk = None
        wrk_core_count = len(available)
    common = math.gcd(*PINNED_CONNECTIONS)
    threads = max(t for t in range(1, min(MOST_WRK_THREADS, wrk_core_count) + 1) if common % t == 0)
    return {"server_cores": servers, "wrk_cores": wrk, "wrk_threads": threads}


def core_list(cores):
    """Sorted core numbers as taskset writes them: runs as ranges."""
    runs = []
    for core in cores:
        if runs and core == runs[-1][1] + 1:
            runs[-1][1] = core
        else:
            runs.append([core, core])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in runs)


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """User and system time of the processes `pids`, all their threads."""
    ticks = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / CLOCK_TICKS


def listen_backlog(port):
    """The backlog of the socket listening on `port`, as the kernel holds
    it (ss's Send-Q of a listening socket), or None without ss."""
    if not shutil.which("ss"):
        return None
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True, check=True).stdout
    fields = out.split()
    return int(fields[2]) if len(fields) > 2 else None


def listing_burst(port):
    """Statuses of BURST_LISTINGS listings of BURST_FOLDER asked for at
    once, returned when the last reply has ended."""
    request = ("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % BURST_FOLDER).encode()
    heads = {}
    deadline = time.monotonic() + 6 * PROCESS_TIMEOUT_S
    try:
        for _ in range(BURST_LISTINGS):
            conn = socket.create_connection(("127.0.0.1", port), timeout=PROCESS_TIMEOUT_S)
            heads[conn.fileno()] = [conn, b""]
        for conn, _ in heads.values():
            conn.sendall(request)
        watch = select.poll()
        for fd in heads:
            watch.register(fd, select.POLLIN)
        open_replies = len(heads)
        while open_replies:
            left_ms = (deadline - time.monotonic()) * 1000
            events = watch.poll(max(left_ms, 0))
            if not events:
                raise RuntimeError("the listing burst did not end within %.0f s" % (6 * PROCESS_TIMEOUT_S))
            for fd, _ in events:
                reply = heads[fd]
                try:
                    data = reply[0].recv(1 << 16)
                except ConnectionResetError:
                    data = b""
                if len(reply[1]) < 16:
                    reply[1] += data[:16]
                if not data:
                    watch.unregister(fd)
                    open_replies -= 1
    finally:
        for conn, _ in heads.values():
            conn.close()
    statuses = []
    for _, head in heads.values():
        match = re.match(rb"HTTP/1\.[01] (\d{3})", head)
        statuses.append(int(match.group(1)) if match else None)
    return statuses


def traced(pids):
    """Whether every thread of `pids` has a tracer."""
    for pid in pids:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                    if any(line.startswith("TracerPid:") and line.split()[1] == "0" for line in status):
                        return False
            except FileNotFoundError:
                pass
    return True


def count_system_calls(pids, port, pinning, log):
    """System calls per completed request of the processes `pids` over
    STRACE_SECONDS of the counted load, as strace -c -f counts them; None
    when strace is missing or cannot attach.  strace runs beside wrk, as
    `pinning` (core_split()) places it."""
    if not shutil.which("strace"):
        return None
    summary = tempfile.NamedTemporaryFile(mode="r", prefix="strace-", suffix=".txt")
    with summary:
        command = ["strace", "-c", "-f", "-o", summary.name] + [arg for pid in pids for arg in ("-p", str(pid))]
        if pinning["wrk_cores"]:
            command = ["taskset", "-c", pinning["wrk_cores"]] + command
        tracer = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            started = time.monotonic()
            while not traced(pids):
                if tracer.poll() is not None or time.monotonic() - started > PROCESS_TIMEOUT_S:
                    return None
                time.sleep(0.01)
            result = run_wrk(port, SMALL_FILE, COUNTED_CONNECTIONS, STRACE_SECONDS, pinning["wrk_threads"],
                             pinning["wrk_cores"])
        finally:
            if tracer.poll() is None:
                tracer.send_signal(signal.SIGINT)
            tracer.wait(PROCESS_TIMEOUT_S)
        total = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total\s*$", summary.read(), re.M)
    # strace ends with 128 + SIGINT when interrupted; the summary says
    # whether it counted.
    if not total or not result["requests"]:
        return None
    return int(total.group(1)) / result["requests"]


def measure_pinned(servers, logs, samples, args):
    """The rows of the second table, with the servers on SERVER_CORES cores
    and wrk on the others when the machine has enough (core_split()); the
    pinning, the listening sockets' backlogs and the burst's statuses are
    returned for the report.  All servers start side by side;
    the listing burst comes first, on servers that have answered nothing
    else, then the loads in rotated rounds as in measure_loads, then the
    system call counts."""
    pinning = core_split()
    running = {}
    try:
        for server in servers:
            running[server.name] = Running(server, logs[server.name], pinning["server_cores"])
        pids = {name: process_tree(r.process.pid) for name, r in running.items()}
        pinning["listen_backlogs"] = {name: listen_backlog(r.port) for name, r in running.items()}
        pinning["burst_statuses"] = {}
        burst_ended = {}
        for server in servers:
            pinning["burst_statuses"][server.name] = listing_burst(running[server.name].port)
            burst_ended[server.name] = time.monotonic()
            samples[server.name]["burst_rss_mib"] = [memory_mib(pids[server.name], "VmRSS")]
        for server in servers:
            time.sleep(max(0.0, burst_ended[server.name] + args.burst_wait - time.monotonic()))
            samples[server.name]["burst_rss_later_mib"] = [memory_mib(pids[server.name], "VmRSS")]
        for round_index in range(args.rounds):
            for connections in PINNED_CONNECTIONS:
                for server in rotated(servers, round_index):
                    before = cpu_seconds(pids[server.name])
                    result = run_wrk(running[server.name].port, SMALL_FILE, connections, args.duration,
                                     pinning["wrk_threads"], pinning["wrk_cores"])
                    used = cpu_seconds(pids[server.name]) - before
                    figures = samples[server.name]
                    figures.setdefault("pinned_p99_%d_ms" % connections, []).append(result["p99_ms"])
                    if connections == COUNTED_CONNECTIONS:
                        figures.setdefault("pinned_rps", []).append(result["rps"])
                        figures.setdefault("cpu_us_per_request", []).append(used * 1e6 / max(result["requests"], 1))
                    figures["errors"] = figures.get("errors", 0) + result["errors"]
        for server in servers:
            calls = count_system_calls(pids[server.name], running[server.name].port, pinning, logs[server.name])
            if calls is not None:
                samples[server.name]["syscalls_per_request"] = [calls]
        for r in running.values():
            r.stop()
    finally:
        for r in running.values():
            r.kill()
    return pinning


def pinned_caption(pinning, names):
    """What the second table's figures were taken on."""
    if pinning["server_cores"]:
        where = ("Servers on cores %s, wrk on cores %s (taskset)"
                 % (pinning["server_cores"], pinning["wrk_cores"]))
    else:
        where = ("Not pinned: with %d cores there is none left for wrk beside the servers' %d, so servers and "
                 "wrk share them" % (len(os.sched_getaffinity(0)), SERVER_CORES))
    backlogs = ", ".join("%s %s" % (name, pinning["listen_backlogs"][name]) for name in names)
    return ("%s; wrk with %d threads; processor time from /proc over the loads, system calls by "
            "strace -c -f over %d s of the same load of their own; listen backlogs (ss): %s"
            % (where, pinning["wrk_threads"], STRACE_SECONDS, backlogs))


def format_value(value):
    if value is None:
        return "–"
    if value >= 100:
        return "{:,.0f}".format(value)
    if value >= 10:
        return "%.1f" % value
    return "%.2f" % value


def table(results, names, metrics=METRICS, **label_values):
    """The medians of `metrics` (labels formatted with `label_values`) and
    their ratios to nginx's, a column for each of `names`."""
    lines = ["| figure (median) | unit | " + " | ".join(names) + " | " +
             " | ".join("%s / nginx" % n for n in names if n != "nginx") + " |",
             "|---|---|" + "---:|" * (len(names) + len([n for n in names if n != "nginx"]))]
    for key, label, unit, _ in metrics:
        label = label.format(**label_values)
        medians = {name: results[name].get(key) for name in names}
        if all(value is None for value in medians.values()):
            continue
        cells = [format_value(medians[name]) for name in names]
        reference = medians.get("nginx")
        for name in names:
            if name == "nginx":
                continue
            if reference and medians[name] is not None:
                cells.append("%.2f" % (medians[name] / reference))
            else:
                cells.append("–")
        lines.append("| %s | %s | %s |" % (label, unit, " | ".join(cells)))
    return "\n".join(lines)


def ratio(value, reference):
    return value / reference if value is not None and reference else None


def goals(results, baseline_rps):
    """(goal, this run's figure, "yes" or "no") for each goal; figure and
    verdict are "–" when a server the goal compares with was not run."""
    def figure(name, key):
        return results.get(name, {}).get(key)

    def agent(key):
        return figure("agent", key)

    def difference(value, reference):
        return value - reference if value is not None and reference is not None else None

    at_least, at_most = (lambda value, bound: value >= bound), (lambda value, bound: value <= bound)
    ratio_text = "%.2f".__mod__
    # Goal, this run's value, bound, comparison, how the value is shown.
    table = [
        ("CGI ≥ 1.0 of lighttpd", ratio(agent("cgi_rps"), figure("lighttpd", "cgi_rps")), 1.0, at_least, ratio_text),
        ("CGI ≥ 0.8 of the fork+exec baseline", ratio(agent("cgi_rps"), baseline_rps), 0.8, at_least,
         lambda value: "%.2f (%s of %s/s)" % (value, format_value(agent("cgi_rps")), format_value(baseline_rps))),
        ("1 KiB static ≥ 1.0 of nginx", ratio(agent("static_rps"), figure("nginx", "static_rps")), 1.0, at_least,
         ratio_text),
        ("1 KiB static p99 ≤ nginx's", ratio(agent("static_p99_ms"), figure("nginx", "static_p99_ms")), 1.0,
         at_most, ratio_text),
        ("listing ≥ 1.0 of nginx", ratio(agent("listing_rps"), figure("nginx", "listing_rps")), 1.0, at_least,
         ratio_text),
        ("idle RSS ≤ CivetWeb standalone + 0.5 MiB",
         difference(agent("idle_rss_mib"), figure("civetweb", "idle_rss_mib")), 0.5, at_most, "%+.2f MiB".__mod__),
        ("start ≤ 10 ms", agent("start_ms"), 10.0, at_most, "%.2f ms".__mod__),
        ("idle Exit ≤ 20 ms", agent("exit_ms"), 20.0, at_most, "%.2f ms".__mod__),
        ("idle wake-ups per second = 0", agent("idle_wakeups_per_s"), 0.0, at_most, "%.2f".__mod__),
        ("idle wake-ups per second with a session bus = 0", agent("idle_wakeups_bus_per_s"), 0.0, at_most,
         "%.2f".__mod__),
        ("100 MiB ≥ 0.9 of nginx", ratio(agent("big_mbps"), figure("nginx", "big_mbps")), 0.9, at_least, ratio_text),
    ]
    return [(goal, "–", "–") if value is None else (goal, shown(value), "yes" if met(value, bound) else "no")
            for goal, value, bound, met, shown in table]


def goals_table(rows):
    lines = ["| goal (agent) | this run | met |", "|---|---:|:-:|"]
    lines += ["| %s | %s | %s |" % row for row in rows]
    return "\n".join(lines)


def load_average():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[0]


def machine_description():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores, Linux %s, %s" % (model, os.cpu_count(), platform.release(),
                                          platform.freedesktop_os_release().get("PRETTY_NAME", ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", required=True, help="the agent's executable")
    parser.add_argument("--layout", required=True,
                        help="the build's installation_layout.json, where the agent's installation keeps its files")
    parser.add_argument("--civetweb", help="CivetWeb's standalone server built from the same source")
    parser.add_argument("--settings", required=True,
                        help="the agent's settings table as JSON (service_settings.json in the build folder)")
    parser.add_argument("--servers", default="agent,civetweb,civetweb-debian,nginx,lighttpd")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cycles", type=int, default=4, help="start/Exit cycles per server and round")
    parser.add_argument("--duration", type=int, default=2, help="seconds of each wrk load")
    parser.add_argument("--connections", type=int, default=16, help="wrk connections for the 1 KiB file")
    parser.add_argument("--settle", type=float, default=0.2, help="idle seconds before RSS and Exit")
    parser.add_argument("--idle-seconds", type=float, default=10.0,
                        help="idle period over which wake-ups are counted")
    parser.add_argument("--idle-only", action="store_true",
                        help="only the idle rows: wake-ups, and the agent's RSS with a session bus")
    parser.add_argument("--burst-wait", type=float, default=10.0,
                        help="seconds after the listing burst at which RSS is read again")
    parser.add_argument("--work", help="folder for the document root and logs (default: a temporary one)")
    parser.add_argument("--json", help="also write the raw figures here")
    args = parser.parse_args()

    # CivetWeb's column means "the same library with the agent's settings".
    CivetWeb.SETTINGS = agent_passed_settings(args.settings)

    names = args.servers.split(",")
    # The second table has nginx with two workers beside nginx with one.
    pinned_names = list(names)
    if "nginx" in names and "nginx-2" not in names:
        pinned_names.insert(names.index("nginx") + 1, "nginx-2")
    every_name = names + [name for name in pinned_names if name not in names]
    if "civetweb-debian" in names:
        DebianCivetWeb.check_installed()
    work = args.work or tempfile.mkdtemp(prefix="tavro-bench-")
    if os.path.exists(work):
        shutil.rmtree(work)
    layout = read_layout(args.layout)
    docroot = agent_document_folder(work, layout)
    make_document_folder(docroot)
    factories = {
        "agent": lambda: Agent(work, docroot, os.path.abspath(args.agent), layout),
        "civetweb": lambda: CivetWeb(work, docroot, os.path.abspath(args.civetweb)),
        "civetweb-debian": lambda: DebianCivetWeb(work, docroot),
        "nginx": lambda: Nginx("nginx", work, docroot),
        "nginx-2": lambda: Nginx("nginx-2", work, docroot, workers=2),
        "lighttpd": lambda: Lighttpd("lighttpd", work, docroot),
    }
    made = {name: factories[name]() for name in every_name}
    servers = [made[name] for name in names]
    pinned_servers = [made[name] for name in pinned_names]

    args.baseline_binary = build_fork_exec_baseline(work)
    args.watcher_binary = build_watcher(work)
    args.cgi_program = os.path.join(docroot, CGI_FILE)

    logs = {server.name: open(os.path.join(server.work, "output.log"), "a") for server in made.values()}
    samples = {name: {"errors": 0} for name in every_name}
    baseline = []
    began = time.time()
    load_before = load_average()
    if float(load_before) >= QUIET_LOAD:
        print("bench: warning: load average %s before the run; figures taken on a machine this busy "
              "say more about the machine than about the servers (quiet: under %.1f)"
              % (load_before, QUIET_LOAD), file=sys.stderr)
    if not args.idle_only:
        measure_start_and_exit(servers, logs, samples, args)
    measure_idle(servers, logs, samples, args)
    if not args.idle_only:
        measure_loads(servers, logs, samples, baseline, args, began)
        pinning = measure_pinned(pinned_servers, logs, samples, args)
    for log in logs.values():
        log.close()

    results = {}
    for name in every_name:
        results[name] = {key: (statistics.median(values) if key != "errors" else values)
                         for key, values in samples[name].items()}

    print("Machine: %s; load average %s before the run, %s after it"
          % (machine_description(), load_before, load_average()))
    if args.idle_only:
        print("Idle rows only; ", end="")
    else:
        print("%d rounds in rotated order, %d start/Exit cycles per server and round, %d s per load, "
              "%d connections for the 1 KiB file; " % (args.rounds, args.cycles, args.duration, args.connections),
              end="")
    print("wake-ups counted over %g s of idleness; keep-alive off on every server; MB = 10^6 bytes\n"
          % args.idle_seconds)
    print(table(results, names))
    baseline_rps = statistics.median(baseline) if baseline else None
    if baseline_rps is not None:
        print("\nCGI baseline without a server: %s programs/s started and collected by fork_exec_baseline, "
              "%d at a time" % (format_value(baseline_rps), CGI_CONNECTIONS))
    for server in servers:
        if getattr(server, "unknown_settings", None):
            print("%s runs without the settings it does not know: %s"
                  % (server.name, ", ".join(server.unknown_settings)))
    if not args.idle_only:
        print("\n" + pinned_caption(pinning, pinned_names) + "\n")
        print(table(results, pinned_names, PINNED_METRICS, wait=args.burst_wait))
        for name in pinned_names:
            answered = pinning["burst_statuses"][name]
            if any(status != 200 for status in answered):
                print("%s answered the burst's %d listings with %s" % (
                    name, len(answered), ", ".join("%s ×%d" % (status, answered.count(status))
                                                  for status in sorted(set(answered), key=str))))
    print("\nGoals, in this run:\n")
    print(goals_table(goals(results, baseline_rps)))
    failed = [name for name in every_name if results[name]["errors"]]
    for name in failed:
        print("\n%s: %d failed requests during the loads" % (name, results[name]["errors"]))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"machine": machine_description(), "results": results, "samples": samples,
                       "fork_exec_baseline": baseline, "pinned": None if args.idle_only else pinning},
                      out, indent=1)
    if not args.work:
        shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
