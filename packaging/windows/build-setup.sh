#!/bin/sh
# Builds the installer TavroAgentSetup.exe from TavroAgent.nsi with makensis.
#
#   build-setup.sh x86|amd64 TREE LAYOUT SOURCE_DIR OUTPUT_EXE
#
# TREE is the installation a Windows build installs (cmake --install), which
# the installer installs as it is, LAYOUT the build's installation_layout.json,
# which names the tree's folders and files.  The tests pass a changed copy
# of the tree to build an older installer.  The uninstaller removes what the
# installer installed and nothing else, so the script is given the list of
# those files and folders, taken from the tree: every file of the program's
# folder and the notices, but neither the configuration nor the log, which
# the uninstaller keeps unless asked.
set -eu
arch=$1 tree=$2 layout=$3 source_dir=$4 output=$5

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The layout's paths as the script takes them, with Windows' separators,
# each a -D option of makensis; and the list, as NSIS commands.
defines=$(python3 - "$layout" "$tree" "$scratch/installed.nsh" <<'PYTHON'
import json
import os
import sys
layout, tree, listing = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
windows = lambda path: path.replace("/", "\\")
config_dir = layout["config"].rsplit("/", 1)[0]
print("\n".join((
    "-DAGENT=" + windows(layout["bin"] + "/TavroAgent.exe"),
    "-DBIN_DIR=" + windows(layout["bin"]),
    "-DDATA_DIR=" + windows(config_dir.split("/")[0]),
    "-DCONFIG_DIR=" + windows(config_dir),
    "-DCONFIG_IN_TREE=" + layout["config"],
    "-DLOG_DIR=" + windows(layout["log"].rsplit("/", 1)[0]),
    "-DLOG_FILE=" + windows(layout["log"]),
    "-DNOTICES_FILE=" + layout["notices"],
    "-DINSTALLED_LIST=" + listing,
)))

def nsis_path(path):
    if '"' in path or "\n" in path:
        sys.exit(f"build-setup: {path!r} cannot be named in an NSIS string")
    return '"$INSTDIR\\' + windows(path).replace("$", "$$") + '"'

files, folders = [layout["notices"]], []
for top, names, found in os.walk(os.path.join(tree, layout["bin"])):
    relative = os.path.relpath(top, tree)
    folders.append(relative)
    files += [os.path.join(relative, name) for name in found]
with open(listing, "w") as out:
    for path in sorted(files):
        out.write(f"Delete {nsis_path(path)}\n")
    # Deepest first; RMDir without /r removes a folder only when empty.
    for path in sorted(folders, key=lambda path: -path.count("/")):
        out.write(f"RMDir {nsis_path(path)}\n")
PYTHON
)

# One option a line, each taken whole.
IFS='
'
# shellcheck disable=SC2086
makensis -V2 "-DARCH=$arch" "-DTREE=$tree" "-DSOURCE_DIR=$source_dir" "-DOUTFILE=$output" $defines \
    "$source_dir/packaging/windows/TavroAgent.nsi"
