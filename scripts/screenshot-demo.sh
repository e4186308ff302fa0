#!/bin/sh
# Takes pictures of the demo site as a browser draws it: runs a copy of the
# staged installation on a free port and has headless Chromium save the
# first page, the CGI program's page, the server-side include page and the
# listing as PNG files.
#
#   screenshot-demo.sh STAGE_DIR OUT_DIR
set -eu
stage=$1
out=$2
work=$(mktemp -d)
agent_pid=""
cleanup() {
    [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

cp -R "$stage" "$work/installation"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s|<value>[^<]*</value>|<value>127.0.0.1:$port</value>|" "$work/installation/data/config/rt.xml"
DBUS_SESSION_BUS_ADDRESS= "$work/installation/bin/tavro-agent" &
agent_pid=$!
python3 - "$port" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit("the agent did not start listening")
PY

mkdir -p "$out"
for page in index:/ hello:/hello.cgi?name=visitor include:/include.shtml files:/files/; do
    # Root runs Chromium only without its sandbox.
    chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$work/profile" --window-size=1280,900 \
        --screenshot="$out/demo-${page%%:*}.png" "http://127.0.0.1:$port${page#*:}" >/dev/null 2>&1
    echo "$out/demo-${page%%:*}.png"
done
