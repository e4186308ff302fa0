#!/bin/sh
# Builds the installer TavroAgentSetup.exe from TavroAgent.nsi with makensis.
#
#   build-setup.sh x86|amd64 TREE LAYOUT SOURCE_DIR OUTPUT_EXE
#
# TREE is the installation a Windows build installs (cmake --install), which
# the installer installs as it is, LAYOUT the build's installation_layout.json,
# which names the tree's folders and files.  The tests pass a changed copy
# of the tree to build an older installer.
set -eu
arch=$1 tree=$2 layout=$3 source_dir=$4 output=$5

# The layout's paths as the script takes them, with Windows' separators:
# each a -D option of makensis.
defines=$(python3 - "$layout" <<'PYTHON'
import json
import sys
layout = json.load(open(sys.argv[1]))
windows = lambda path: path.replace("/", "\\")
config_dir = layout["config"].rsplit("/", 1)[0]
print("\n".join((
    "-DAGENT=" + windows(layout["bin"] + "/TavroAgent.exe"),
    "-DBIN_DIR=" + windows(layout["bin"]),
    "-DDOCUMENT_DIR=" + windows(layout["documents"]),
    "-DDATA_DIR=" + windows(config_dir.split("/")[0]),
    "-DCONFIG_DIR=" + windows(config_dir),
    "-DCONFIG_IN_TREE=" + layout["config"],
    "-DLOG_DIR=" + windows(layout["log"].rsplit("/", 1)[0]),
    "-DLOG_FILE=" + windows(layout["log"]),
)))
PYTHON
)

# One option a line, each taken whole.
IFS='
'
# shellcheck disable=SC2086
makensis -V2 "-DARCH=$arch" "-DTREE=$tree" "-DSOURCE_DIR=$source_dir" "-DOUTFILE=$output" $defines \
    "$source_dir/packaging/windows/TavroAgent.nsi"
