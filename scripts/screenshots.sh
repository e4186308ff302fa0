#!/bin/bash
# Makes the README's pictures from the real program:
#   screenshots.sh BUILD_DIR DEST
# DEST/tray-menu.png   the agent's menu open in Xfce's panel on a virtual X
#                      screen, cropped to the panel and the menu (taken by the
#                      panel test, which clicks the icon like a user)
# DEST/first-page.png  the demo site's first page, served by a staged agent,
#                      in headless Chromium at 1280x800
# Needs the build with its tests, and `install-deps.sh screenshots`.
set -eu

build=$(cd "$1" && pwd)
dest=$2
mkdir -p "$dest"

work=$(mktemp -d /tmp/tavro-screenshots-XXXXXX)
agent_pid=""
cleanup() {
    if [ -n "$agent_pid" ]; then
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The tray: the panel test leaves its screenshot of the open menu in the build folder.
rm -f "$build/tray-panel.png"
"$build/tests/tray_panel_test" --gtest_filter='TrayPanelTest.PanelShowsTheIcon*' >"$work/tray.log" 2>&1 ||
    { cat "$work/tray.log" >&2; exit 1; }
cp "$build/tray-panel.png" "$dest/tray-menu.png"

# The first page: a staged agent on a free loopback port, without a session
# bus (no icon is needed here).
cmake --install "$build" --prefix "$work/stage" >/dev/null
layout() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$build/installation_layout.json" "$1"; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/stage/$(layout config)" <<EOF
<config>
  <Field keyId="ZelmoAgent">
    <item_property><value>127.0.0.1:$port</value></item_property>
  </Field>
</config>
EOF
env -u DBUS_SESSION_BUS_ADDRESS "$work/stage/$(layout bin)/tavro-agent" &
agent_pid=$!
listening=""
for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then listening=yes; break; fi
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$listening" ]; then
    echo "screenshots: the agent did not start:" >&2
    cat "$work/stage/$(layout log)" >&2
    exit 1
fi

chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$work/chromium" \
    --window-size=1280,800 --screenshot="$work/first-page.png" "http://127.0.0.1:$port/" >"$work/chromium.log" 2>&1 ||
    { cat "$work/chromium.log" >&2; exit 1; }
# Fewer colours keep the picture small; the page is mostly flat colour and text.
pngtopam "$work/first-page.png" | pnmquant 64 2>/dev/null | pnmtopng -compression 9 >"$dest/first-page.png"

kill -TERM "$agent_pid"
wait "$agent_pid" || { echo "screenshots: the agent did not stop cleanly" >&2; exit 1; }
agent_pid=""
ls -l "$dest/tray-menu.png" "$dest/first-page.png"
