#!/bin/sh
# Builds the Windows Installer package TavroAgent.msi from TavroAgent.wxs with
# msitools' wixl.
#
#   build-msi.sh x86|x64 VERSION TREE LAYOUT CLOSE_DLL SOURCE_DIR OUTPUT_MSI
#
# TREE is the installation a Windows build installs (cmake --install), which
# the package installs as it is, LAYOUT the build's installation_layout.json,
# which names the tree's folders and files.  The tests pass a changed copy
# of the tree to build an older package.  Debian 12's wixl (0.101) finds
# sources only relative to its working folder, so the inputs are staged in a
# scratch folder; what it cannot write (Permanent and NeverOverwrite
# components, a component's condition, a 64-bit registry search, a command
# line run in a folder as custom action, more secure properties) is written
# into the built package's tables afterwards with msibuild.
set -eu
arch=$1 version=$2 tree=$3 layout=$4 close_dll=$5 source_dir=$6 output=$7
source_dir=$(cd "$source_dir" && pwd)

# The layout's names, for the folders TavroAgent.wxs nests: the document
# folder inside the program's, the configuration two folders down, the log
# one, the notices in the installation folder itself.
names=$(python3 - "$layout" <<'PYTHON'
import json
import sys
layout = json.load(open(sys.argv[1]))
documents, config, log, notices = (layout[key].split("/") for key in ("documents", "config", "log", "notices"))
if len(documents) != 2 or documents[0] != layout["bin"] or len(config) != 3 or len(log) != 2 or len(notices) != 1:
    sys.exit("build-msi: %s is not laid out as TavroAgent.wxs nests its folders" % sys.argv[1])
print("\n".join((layout["bin"], documents[1], config[0], config[1], config[2], log[0], log[1], notices[0])))
PYTHON
)
{ read -r bin_dir; read -r document_dir; read -r data_dir; read -r config_dir; read -r config_name
  read -r log_dir; read -r log_name; read -r notices_name; } <<NAMES
$names
NAMES

case $arch in
    x86) win64=no program_files=ProgramFilesFolder system=SystemFolder bit64=0 ;;
    x64) win64=yes program_files=ProgramFiles64Folder system=System64Folder bit64=256 ;;
    *) echo "build-msi: unknown architecture $arch" >&2; exit 2 ;;
esac
# msidbComponentAttributes: Permanent 16, NeverOverwrite 128, 64-bit 256.
permanent=$((bit64 + 16))
kept_and_never_overwritten=$((bit64 + 16 + 128))
# The search for an earlier start at log-on reads the registry view the
# package writes: msidbLocatorTypeRawValue 2, and 64-bit 16.
logon_start_search=$((2 + bit64 / 16))
# A custom action of type 34 (a command line run in a folder), deferred (1024),
# not impersonated (2048), its exit code ignored (64).
deferred_system_program=$((34 + 1024 + 2048 + 64))
# The start at log-on is installed with AUTOSTART=1 and, like every
# component, removed with the product.  Windows Installer reads a component's
# condition only when installing it; Wine's reads it at removal too and keeps
# a component whose condition is false there.
logon_start_condition='AUTOSTART = 1 OR REMOVE ~= "ALL"'
# The properties an elevated installation takes from the command line: the
# two MajorUpgrade's searches set, and AUTOSTART.
secure_properties="WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;AUTOSTART"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/res" "$stage/tree"
cp -R "$tree/." "$stage/tree"
cp "$close_dll" "$stage/TavroAgentClose.dll"
cp "$source_dir/res/tray.ico" "$stage/res/"

cd "$stage"
documents=tree/$bin_dir/$document_dir
find "$documents" -type f | LC_ALL=C sort |
    wixl-heat -p "$documents/" --directory-ref HTDOCSDIR --component-group DemoSite --var var.DemoSite --win64 >demo-site.wxs
wixl -a "$arch" -D Version="$version" -D Win64=$win64 -D ProgramFilesFolder=$program_files \
    -D SystemFolder=$system -D SourceDir=. -D CloseDll=TavroAgentClose.dll \
    -D BinDir="$bin_dir" -D AgentExe="tree/$bin_dir/TavroAgent.exe" -D DocumentDir="$document_dir" \
    -D DemoSite="$documents" -D DataDir="$data_dir" -D ConfigDir="$config_dir" -D ConfigName="$config_name" \
    -D ConfigSource="tree/$data_dir/$config_dir/$config_name" -D LogDir="$log_dir" -D LogName="$log_name" \
    -D LogSource="tree/$log_dir/$log_name" -D NoticesName="$notices_name" -D NoticesSource="tree/$notices_name" \
    -o package.msi "$source_dir/packaging/windows/TavroAgent.wxs" demo-site.wxs
msibuild package.msi -q "UPDATE \`Component\` SET \`Attributes\` = $kept_and_never_overwritten WHERE \`Component\` = 'Configuration'" \
    -q "UPDATE \`Component\` SET \`Attributes\` = $permanent WHERE \`Component\` = 'LogFolder'" \
    -q "UPDATE \`Component\` SET \`Attributes\` = $kept_and_never_overwritten WHERE \`Component\` = 'LogFile'" \
    -q "UPDATE \`Component\` SET \`Condition\` = '$logon_start_condition' WHERE \`Component\` = 'StartAtLogOn'" \
    -q "UPDATE \`CustomAction\` SET \`Type\` = $deferred_system_program WHERE \`Action\` = 'GiveLogFileToAdministrators'" \
    -q "UPDATE \`CustomAction\` SET \`Type\` = $deferred_system_program WHERE \`Action\` = 'LetUsersWriteLog'" \
    -q "UPDATE \`RegLocator\` SET \`Type\` = $logon_start_search WHERE \`Signature_\` = 'FindLogOnStart'" \
    -q "UPDATE \`Property\` SET \`Value\` = '$secure_properties' WHERE \`Property\` = 'SecureCustomProperties'"
cd - >/dev/null
cp "$stage/package.msi" "$output"
