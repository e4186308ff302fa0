#!/usr/bin/env python3
"""A package of the agent built on another Debian release, on this one:
installed with apt (which resolves its dependencies against this release),
its agent run from the installation as an ordinary member of "users" and
asked for the demo site's first page and CGI program, then purged, which
stops that agent (exit code 0) and leaves none of the package's files.

    check-installed-deb.py PACKAGE.deb

Run as root in a disposable system (make test-debian13 runs it in its
Debian 13 root); it changes that system's packages.  Exits non-zero with
the reason on the first thing that goes wrong.
"""
import os
import socket
import subprocess
import sys
import time
import urllib.request

AGENT = "/opt/tavro-agent/bin/tavro-agent"
CONFIG = "/opt/tavro-agent/data/config/rt.xml"
LEFT_BY_PURGE = ("/opt/tavro-agent", "/etc/xdg/autostart/tavro-agent.desktop",
                 "/usr/share/applications/tavro-agent.desktop")
DEADLINE_S = 30


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True,
                            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, agent):
    deadline = time.monotonic() + DEADLINE_S
    while time.monotonic() < deadline:
        if agent.poll() is not None:
            sys.exit(f"the installed agent ended with {agent.returncode} before listening")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    sys.exit(f"the installed agent did not listen on port {port} within {DEADLINE_S} s")


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=DEADLINE_S) as reply:
        return reply.status, reply.read().decode("utf-8", "replace")


def main():
    package = os.path.abspath(sys.argv[1])
    release = open("/etc/debian_version").read().strip()
    print(f"check-installed-deb: {os.path.basename(package)} on Debian {release}")
    run("apt-get", "install", "-y", "-q", "--no-install-recommends", package)
    run("dpkg-query", "-W", "-f=${Status}\n", "tavro-agent")

    port = free_port()
    with open(CONFIG, "w") as config:
        config.write('<?xml version="1.0"?>\n<config>\n  <Field keyId="ZelmoAgent">\n'
                     f"    <item_property><value>127.0.0.1:{port}</value></item_property>\n"
                     "  </Field>\n</config>\n")
    environment = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}
    agent = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=100", "--clear-groups", "--", AGENT],
                             cwd="/", env=environment)
    try:
        wait_listening(port, agent)
        status, page = get(port, "/")
        if status != 200 or "<html" not in page.lower():
            sys.exit(f"GET / answered {status}:\n{page[:500]}")
        status, page = get(port, "/hello.cgi?name=Trixie")
        if status != 200 or "Trixie" not in page:
            sys.exit(f"GET /hello.cgi answered {status}:\n{page[:500]}")
        print(f"check-installed-deb: installed, serving the demo site and its CGI program on port {port}")

        run("apt-get", "purge", "-y", "-q", "tavro-agent")
        try:
            code = agent.wait(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            sys.exit("purging the package did not stop the running agent")
        if code != 0:
            sys.exit(f"the agent stopped by the purge exited with {code}")
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
    left = [path for path in LEFT_BY_PURGE if os.path.lexists(path)]
    if left:
        sys.exit(f"the purge left {', '.join(left)}")
    known = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "tavro-agent"], capture_output=True, text=True)
    if known.returncode == 0 and known.stdout.split()[-1:] != ["not-installed"]:
        sys.exit(f"dpkg still knows the package after the purge: {known.stdout}")
    print("check-installed-deb: purged; the running agent exited with 0 and no file of the package is left")


if __name__ == "__main__":
    main()
