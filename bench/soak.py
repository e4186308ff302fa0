#!/usr/bin/python3
"""Soak test of the agent: a long mixed load at about 80% of its measured
capacity, watching whether anything the agent holds grows.

The agent runs in an installation of its own, laid out as the build's
installation_layout.json says, on 127.0.0.1.  The steady load comes from wrk with
soak_mix.lua: the 1 KiB page, its revalidations (If-None-Match with
If-Modified-Since as browsers send them, and If-Modified-Since alone: 304;
If-None-Match alone, which the agent answers in full), a /bin/sh CGI
program and a listing of 1,000 files, one wrk thread per connection.  Its capacity is measured first with
the same mix at full speed; the soak then paces every connection to
--load of it.  Beside it, this script makes Digest logins to a protected
folder (a challenge, the right password, a wrong one) and sends a round of
hostile requests (overlong targets and heads, path traversal, bad header
names, foreign Host, control characters, the password file) a few times a
second, each with the status it must get.

Every second it samples the agent's resident set, open descriptors, threads
and log size.  The run passes when every request got its expected status,
the agent ends cleanly on SIGTERM, and no sample series grows: the last
window (a minute, or a third of a shorter run) may exceed the first by at
most the series' tolerance, each window summed up by its largest sample
(the median for descriptors, see SERIES).  Windows of equal length, because
the figures swing with the requests in flight at the moment of the sample;
the first window takes in what the agent allocates once (malloc arenas,
thread stacks touched) and the last one what it would have leaked by then.

It writes summary.md, samples.csv and rss_fds.png (gnuplot) into --out.
Exit status: 0 when the run passes, 1 when it does not.
"""

import argparse
import hashlib
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# No __pycache__ of run_bench in the source tree.
sys.dont_write_bytecode = True
from run_bench import Agent, agent_document_folder, free_port, http_status, process_tree, read_layout  # noqa: E402

LISTED_FILES = 1000
DIGEST_USER = "soak"
DIGEST_REALM = "mydomain.com"
# Each series: key, label, unit, how a window is summed up, and how much
# more the last window may show than the first.  Descriptors swing with the
# CGI requests in flight (three pipes and a connection each), so their
# windows are compared by the median, which a leak moves and a burst does
# not; the others by the largest sample.  Tolerances: a few pages of heap,
# the median's own spread, no thread, no byte of log.
SERIES = [("rss_kib", "RSS", "KiB", "max", 256), ("fds", "open descriptors", "", "median", 3),
          ("threads", "threads", "", "max", 0), ("log_bytes", "log size", "bytes", "max", 0)]
STATISTICS = {"max": max, "median": statistics.median}
WINDOW_S = 60.0
REPLY_TIMEOUT_S = 30.0


def make_installation(work, binary, password, layout):
    """An installation of the agent in `work`, laid out as `layout` says;
    returns its Agent."""
    htdocs = agent_document_folder(work, layout)
    os.makedirs(os.path.join(htdocs, "list"))
    os.makedirs(os.path.join(htdocs, "private"))
    with open(os.path.join(htdocs, "1k.html"), "wb") as out:
        out.write((b"<p>" + b"x" * 1017 + b"</p>")[:1024])
    with open(os.path.join(htdocs, "hello.cgi"), "w") as out:
        out.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello\\n'\n")
    os.chmod(os.path.join(htdocs, "hello.cgi"), 0o755)
    for i in range(LISTED_FILES):
        with open(os.path.join(htdocs, "list", "file-%04d.txt" % i), "w") as out:
            out.write("%d\n" % i)
    with open(os.path.join(htdocs, "private", "secret.txt"), "w") as out:
        out.write("the secret")
    ha1 = hashlib.md5(("%s:%s:%s" % (DIGEST_USER, DIGEST_REALM, password)).encode()).hexdigest()
    with open(os.path.join(htdocs, "private", ".htpasswd"), "w") as out:
        out.write("%s:%s:%s\n" % (DIGEST_USER, DIGEST_REALM, ha1))
    with open(os.path.join(os.path.dirname(htdocs), "outside.txt"), "w") as out:
        out.write("outside")
    return Agent(work, htdocs, binary, layout)


def exchange(port, raw):
    """Sends `raw` on a new connection and returns (status, head, body) of
    the reply read to its end; status None when no reply came."""
    chunks = []
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT_S) as conn:
            conn.sendall(raw)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
    except OSError:
        if not chunks:
            return None, "", b""
    reply = b"".join(chunks)
    head, _, body = reply.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return (int(match.group(1)) if match else None), head.decode("latin-1"), body


def hostile_requests(port):
    """(what, raw request, expected status): cases from the agent's hostile
    request tests that need nothing but this installation."""
    host = "127.0.0.1:%d" % port

    def get(target, headers=""):
        return ("GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (target, host, headers)).encode()

    many_headers = "".join("X-Filler-%d: a\r\n" % i for i in range(70))
    return [
        ("overlong target", get("/" + "a" * 5000), 404),
        ("oversized request head", get("/", "X-Filler: " + "f" * 20000 + "\r\n"), 400),
        ("more headers than kept", get("/", many_headers), 431),
        ("foreign Host", b"GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403),
        ("dot segments", get("/../outside.txt"), 404),
        ("encoded dots", get("/%2e%2e/outside.txt"), 404),
        ("encoded backslashes", get("/..%5c..%5coutside.txt"), 404),
        ("no leading slash", get("../outside.txt"), 400),
        ("CR LF in the path", get("/x%0d%0aSet-Cookie:%20a=1/%2e%2e/list"), 400),
        ("NUL in the path", get("/1k.html%00.txt"), 400),
        ("header name with brackets", get("/", "Bad[name]: 1\r\n"), 400),
        ("password file", get("/private/.htpasswd"), 401),
        ("writing outside", ("PUT /../outside.txt HTTP/1.1\r\nHost: %s\r\nContent-Length: 1\r\n"
                             "Connection: close\r\n\r\nx" % host).encode(), 401),
        ("redirect to another site", get("//evil.example/%2e%2e/list"), 301),
    ]


def digest_header(challenge_head, method, uri, password):
    nonce = re.search(r'nonce="([^"]*)"', challenge_head).group(1)
    ha1 = hashlib.md5(("%s:%s:%s" % (DIGEST_USER, DIGEST_REALM, password)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    nc, cnonce = "00000001", os.urandom(8).hex()
    response = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2)).encode()).hexdigest()
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
            'cnonce="%s", response="%s"\r\n' % (DIGEST_USER, DIGEST_REALM, nonce, uri, nc, cnonce, response))


class SideTraffic(threading.Thread):
    """Digest logins and hostile requests at a fixed pace until stopped;
    counts what was sent and what got an unexpected status."""

    def __init__(self, port, password, interval_s):
        super().__init__(daemon=True)
        self.port = port
        self.password = password
        self.interval_s = interval_s
        self.stopping = threading.Event()
        self.kinds = {}
        self.first_failures = []

    def check(self, kind, what, raw, expected, body_part=None):
        status, head, body = exchange(self.port, raw)
        counts = self.kinds.setdefault(kind, [0, 0, 0])
        counts[0] += 1
        if status is None:
            counts[2] += 1
        elif status != expected or (body_part is not None and body_part not in body):
            counts[1] += 1
        if status != expected or (body_part is not None and body_part not in body):
            if len(self.first_failures) < 10:
                self.first_failures.append("%s: %s: got %s, expected %d" % (kind, what, status, expected))
        return head

    def digest_login(self, password, expected):
        host = "127.0.0.1:%d" % self.port
        uri = "/private/secret.txt"
        plain = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (uri, host)).encode()
        challenge = self.check("digest", "challenge", plain, 401)
        if "nonce=" not in challenge:
            return
        authorized = ("GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n"
                      % (uri, host, digest_header(challenge, "GET", uri, password))).encode()
        self.check("digest", "login", authorized, expected, b"the secret" if expected == 200 else None)

    def run(self):
        cases = hostile_requests(self.port)
        turn = 0
        while not self.stopping.wait(self.interval_s):
            if turn % 4 == 0:
                self.digest_login(self.password, 200)
            elif turn % 4 == 2:
                self.digest_login("wrong " + self.password, 401)
            else:
                what, raw, expected = cases[turn // 2 % len(cases)]
                self.check("hostile", what, raw, expected)
            turn += 1


def sample(pid, log_path):
    """The agent's resident set in KiB, open descriptors, threads and log size."""
    figures = {"rss_kib": 0, "threads": 0}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                figures["rss_kib"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                figures["threads"] = int(line.split()[1])
    figures["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    figures["log_bytes"] = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    return figures


def validators(port):
    """The 1 KiB page's ETag and Last-Modified, as the agent sends them."""
    status, head, _ = exchange(port, ("GET /1k.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                                      % port).encode())
    found = {name.lower(): value for name, value in re.findall(r"^([A-Za-z-]+): (.*?)\r?$", head, re.M)}
    if status != 200 or "etag" not in found or "last-modified" not in found:
        raise SystemExit("soak: the 1 KiB page came without its validators:\n" + head)
    return found["etag"], found["last-modified"]


def run_wrk(port, connections, seconds, env):
    """wrk with the soak's mix: (requests per second, {kind: [sent, wrong
    status, no reply]}, socket errors).  wrk counts a read error for every reply
    that ends with its connection (CGI and listings); those are no errors,
    and a reply that never came shows in its kind's "no reply" count."""
    run = subprocess.run(
        ["wrk", "-t%d" % connections, "-c%d" % connections, "-d%ds" % seconds, "--timeout", "%ds" % REPLY_TIMEOUT_S,
         "-s", os.path.join(HERE, "soak_mix.lua"), "http://127.0.0.1:%d/" % port],
        capture_output=True, text=True, timeout=seconds + 60, env=env)
    out = run.stdout
    if run.returncode != 0 or "Requests/sec:" not in out:
        raise SystemExit("soak: wrk failed:\n" + out + run.stderr)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    kinds = {name: [int(n) for n in counts] for name, *counts in
             re.findall(r"^soak-kind (\S+) (\d+) (\d+) (\d+)$", out, re.M)}
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    socket_errors = sum(int(errors.group(i)) for i in (1, 3, 4)) if errors else 0
    return rps, kinds, socket_errors


def growth(samples, key, statistic, tolerance, window_s, elapsed_s):
    """(the first window's statistic, the last window's, grows?)."""
    summed_up = STATISTICS[statistic]
    first = summed_up([s[key] for s in samples if s["t"] <= window_s])
    last = summed_up([s[key] for s in samples if s["t"] >= elapsed_s - window_s])
    return first, last, last > first + tolerance


def plot(samples, out_dir):
    """Writes samples.csv and rss_fds.png (resident set and descriptors over
    time) into `out_dir`; returns the plot's path."""
    data = os.path.join(out_dir, "samples.csv")
    with open(data, "w") as out:
        out.write("t,rss_kib,fds,threads,log_bytes\n")
        for s in samples:
            out.write("%.1f,%d,%d,%d,%d\n" % (s["t"], s["rss_kib"], s["fds"], s["threads"], s["log_bytes"]))
    png = os.path.join(out_dir, "rss_fds.png")
    script = (
        "set terminal pngcairo size 640,300 font 'sans,9'\n"
        "set output '%s'\nset datafile separator ','\nset key bottom right\n"
        "set xlabel 'seconds'\nset ylabel 'RSS (MiB)'\nset y2label 'open descriptors'\n"
        "set autoscale xfix\nset yrange [0:*]\nset y2range [0:*]\nset ytics nomirror\nset y2tics\n"
        "plot '%s' every ::1 using 1:($2/1024) with lines lw 2 title 'RSS', "
        "'' every ::1 using 1:3 axes x1y2 with lines title 'descriptors'\n" % (png, data))
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return png


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", required=True, help="the agent's executable")
    parser.add_argument("--layout", required=True,
                        help="the build's installation_layout.json, where the agent's installation keeps its files")
    parser.add_argument("--duration", type=int, default=600, help="seconds of load (default: ten minutes)")
    parser.add_argument("--load", type=float, default=0.8, help="fraction of the measured capacity")
    parser.add_argument("--capacity-seconds", type=int, default=10, help="seconds of the capacity measurement")
    parser.add_argument("--connections", type=int, default=4, help="wrk connections (and threads)")
    parser.add_argument("--side-interval", type=float, default=0.1,
                        help="seconds between two Digest or hostile requests")
    parser.add_argument("--statuses-only", action="store_true",
                        help="judge the statuses only, not growth (for runs too short to tell)")
    parser.add_argument("--out", required=True, help="folder for summary.md, samples.csv and rss_fds.png")
    args = parser.parse_args()
    if args.duration > 3600:
        parser.error("--duration is at most an hour")

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavro-soak-")
    password = os.urandom(9).hex()
    layout = read_layout(args.layout)
    agent = make_installation(work, os.path.abspath(args.agent), password, layout)
    port = free_port()
    command = agent.command(port)
    log_path = os.path.join(agent.work, layout["log"])
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=agent.work)
    try:
        started = time.monotonic()
        while http_status(port, "/1k.html") != 200:
            if process.poll() is not None or time.monotonic() - started > 10:
                raise SystemExit("soak: the agent did not start")
            time.sleep(0.01)
        etag, last_modified = validators(port)
        env = dict(os.environ, SOAK_ETAG=etag, SOAK_LAST_MODIFIED=last_modified)

        capacity, capacity_kinds, capacity_errors = run_wrk(port, args.connections, args.capacity_seconds, env)
        target = capacity * args.load
        env["SOAK_RATE"] = "%.3f" % (target / args.connections)
        print("soak: capacity %.0f req/s; %d s at %.0f req/s" % (capacity, args.duration, target), file=sys.stderr)

        samples = []
        side = SideTraffic(port, password, args.side_interval)
        load_result = {}
        load = threading.Thread(target=lambda: load_result.update(
            zip(("rps", "kinds", "socket_errors"), run_wrk(port, args.connections, args.duration, env))))
        began = time.monotonic()
        load.start()
        side.start()
        next_sample = began
        while load.is_alive():
            if process.poll() is not None:
                break
            samples.append(dict(sample(process.pid, log_path), t=time.monotonic() - began))
            next_sample += 1.0
            load.join(max(0.0, next_sample - time.monotonic()))
        elapsed = time.monotonic() - began
        side.stopping.set()
        side.join()
        agent_alive = process.poll() is None
        exit_code = None
        if agent_alive:
            process.send_signal(signal.SIGTERM)
            try:
                exit_code = process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                exit_code = "none within 30 s"
    finally:
        if process.poll() is None:
            for pid in reversed(process_tree(process.pid)):
                os.kill(pid, signal.SIGKILL)
            process.wait()
        shutil.rmtree(work, ignore_errors=True)

    failures = []
    if not agent_alive:
        failures.append("the agent ended during the soak (status %s)" % process.returncode)
    elif exit_code != 0:
        failures.append("the agent's exit status on SIGTERM: %s" % exit_code)
    if not load_result:
        failures.append("wrk did not finish")
    kinds = {}
    for source in (capacity_kinds, load_result.get("kinds", {}), side.kinds):
        for kind, counts in source.items():
            kinds[kind] = [a + b for a, b in zip(kinds.get(kind, [0, 0, 0]), counts)]
    for kind, (sent, wrong, unanswered) in sorted(kinds.items()):
        if wrong or unanswered:
            failures.append("%s: of %d requests, %d got a wrong status and %d no reply"
                            % (kind, sent, wrong, unanswered))
    if capacity_errors or load_result.get("socket_errors"):
        failures.append("wrk's socket errors: %d while measuring, %d during the soak"
                        % (capacity_errors, load_result.get("socket_errors", 0)))
    failures += side.first_failures

    window = min(WINDOW_S, elapsed / 3)
    rows = []
    for key, label, unit, statistic, tolerance in SERIES:
        first, last, grows = growth(samples, key, statistic, tolerance, window, elapsed)
        rows.append("| %s | %s | {:,g} | {:,g} | {:,} | %s |".format(first, last, tolerance)
                    % (label + (" (%s)" % unit if unit else ""), statistic, "grows" if grows else "steady"))
        if grows and not args.statuses_only:
            failures.append("%s grows: %s %g in the first %.0f s, %g in the last"
                            % (label, statistic, first, window, last))
    png = plot(samples, args.out)

    total_sent = sum(c[0] for c in kinds.values())
    summary = [
        "Soak: %.0f s of mixed load at %.0f%% of the measured capacity (%.0f req/s of %.0f req/s with %d "
        "connections); %s req/s reached; load average %s at the end."
        % (elapsed, args.load * 100, target, capacity, args.connections,
           "{:,.0f}".format(load_result.get("rps", 0)), open("/proc/loadavg").read().split()[0]),
        "",
        "| requests (capacity run and soak) | sent | wrong status | no reply |",
        "|---|---:|---:|---:|",
    ]
    summary += ["| %s | {:,} | %d | %d |".format(sent) % (kind, wrong, unanswered)
                for kind, (sent, wrong, unanswered) in sorted(kinds.items())]
    summary += ["| all | {:,} | %d | %d |".format(total_sent) % (sum(c[1] for c in kinds.values()),
                                                               sum(c[2] for c in kinds.values())), "",
                "| sampled every second | of each window | first %.0f s | last %.0f s | tolerance | verdict |"
                % (window, window),
                "|---|---|---:|---:|---:|---|"] + rows
    summary += ["", "Result: %s" % ("PASS" if not failures else "FAIL")] + ["- " + f for f in failures]
    text = "\n".join(summary) + "\n"
    with open(os.path.join(args.out, "summary.md"), "w") as out:
        out.write(text)
    print(text + "\nPlot: %s" % png)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
