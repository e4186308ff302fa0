#!/bin/sh
# Lays out a demo installation of the agent:
#   stage.sh AGENT_BINARY DEST
# gives DEST/bin/<agent>, DEST/bin/htdocs (the demo site),
# DEST/data/config/rt.xml and an empty DEST/log.  An existing log is kept.
set -eu
binary=$1
dest=$2
here=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$dest/bin" "$dest/data/config" "$dest/log"
rm -rf "$dest/bin/htdocs"
cp -R "$here/demo/htdocs" "$dest/bin/htdocs"
cp "$here/demo/rt.xml" "$dest/data/config/rt.xml"
cp "$binary" "$dest/bin/"
