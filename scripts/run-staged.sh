#!/bin/sh
# Runs the staged demo installation in the foreground (make run):
#
#   run-staged.sh STAGE_DIR LAYOUT
#
# LAYOUT is the build's installation_layout.json, which says where in
# STAGE_DIR the agent, its document folder, configuration and log are.
# First says where the agent will serve, read from the staged rt.xml as the
# agent reads it (its default when the file names no address), and how to
# stop it.  The agent writes start-up failures only to its log, so when it
# fails the log's last lines are shown here too.
set -eu
stage=$1
layout() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$2" "$1"; }
config=$stage/$(layout config "$2")
agent=$stage/$(layout bin "$2")/tavro-agent
log=$stage/$(layout log "$2")

python3 - "$config" "$stage/$(layout documents "$2")" <<'PYTHON'
import sys
import xml.etree.ElementTree as ElementTree

config, htdocs = sys.argv[1], sys.argv[2]
spec = "127.0.0.1:9998"
try:
    for field in ElementTree.parse(config).getroot().iter("Field"):
        if field.get("keyId") == "ZelmoAgent":
            value = field.findtext("item_property/value")
            if value and value.strip():
                spec = value.strip()
            break
except (OSError, ElementTree.ParseError) as error:
    print(f"{config} cannot be read ({error}): the agent will say why in its log and stop.")
    sys.exit(0)

addresses = []
for listener in filter(None, (part.strip() for part in spec.split(","))):
    scheme = "https" if listener.endswith("s") else "http"
    listener = listener.rstrip("sr")
    host, _, port = listener.rpartition(":")
    if host in ("", "0.0.0.0", "[::]"):
        addresses.append(f"{scheme}://localhost:{port}/ (and every other address of this machine)")
    else:
        addresses.append(f"{scheme}://{host}:{port}/")
print(f"Tavro Agent serves {htdocs} at " + ", ".join(addresses))
print("Stop it with Exit in its icon's menu (the desktop's notification area) or with Ctrl-C here.")
PYTHON

"$agent" || {
    status=$?
    tail -n 3 "$log" >&2
    exit "$status"
}
