"""The guest's end of the host's commands: one JSON request per connection
on TCP port ARGV[1], answered with one JSON line.

    {"op": "run", "command": SH, "timeout": S}  -> {"status": N, "output": TEXT}
    {"op": "start", "command": SH}               -> {"id": N}
    {"op": "wait", "id": N, "timeout": S}        -> {"status": N or null}
    {"op": "put", "path": P, "data": BASE64}     -> {}
    {"op": "get", "path": P}                     -> {"data": BASE64 or null}
    {"op": "poweroff"}                           -> {}   and the server ends

Commands run under /bin/sh with this process's environment; a started one
keeps running in the background until waited for.  A run's output ends when
every process holding it has ended, so a program it leaves running in the
background needs its output sent elsewhere.  Output is decoded as
UTF-8 with replacement; file contents travel as base64, byte for byte.
"""
import base64
import json
import socket
import socketserver
import subprocess
import sys

started = {}


def handle(request):
    op = request["op"]
    if op == "run":
        try:
            result = subprocess.run(["/bin/sh", "-c", request["command"]], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    timeout=request.get("timeout", 600))
            return {"status": result.returncode, "output": result.stdout.decode("utf-8", "replace")}
        except subprocess.TimeoutExpired as timeout:
            return {"status": None, "output": (timeout.output or b"").decode("utf-8", "replace")}
    if op == "start":
        process = subprocess.Popen(["/bin/sh", "-c", request["command"]], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started[process.pid] = process
        return {"id": process.pid}
    if op == "wait":
        try:
            return {"status": started[request["id"]].wait(request.get("timeout", 60))}
        except subprocess.TimeoutExpired:
            return {"status": None}
    if op == "put":
        with open(request["path"].encode("utf-8"), "wb") as target:
            target.write(base64.b64decode(request["data"]))
        return {}
    if op == "get":
        try:
            with open(request["path"].encode("utf-8"), "rb") as source:
                return {"data": base64.b64encode(source.read()).decode("ascii")}
        except FileNotFoundError:
            return {"data": None}
    if op == "poweroff":
        return {}
    return {"error": "unknown op " + op}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        request = json.loads(self.rfile.readline())
        try:
            reply = handle(request)
        except Exception as error:  # reported to the host, which fails its test
            reply = {"error": repr(error)}
        self.wfile.write(json.dumps(reply).encode("utf-8") + b"\n")
        if request["op"] == "poweroff":
            self.server.stopping = True


class Server(socketserver.TCPServer):
    allow_reuse_address = True
    stopping = False


with Server(("0.0.0.0", int(sys.argv[1])), Handler) as server:
    while not server.stopping:
        server.handle_request()
