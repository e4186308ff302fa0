#!/bin/sh
# Builds the Windows Installer package TavroAgent.msi from TavroAgent.wxs with
# msitools' wixl.
#
#   build-msi.sh x86|x64 VERSION AGENT_EXE CLOSE_DLL DEMO_CGI SOURCE_DIR DEMO_SITE OUTPUT_MSI
#
# DEMO_SITE is the folder installed as bin\htdocs; its *.cgi files, scripts
# for Linux, are left out and DEMO_CGI, the demo CGI program built for
# Windows, takes the place of hello.cgi, as in the NSIS installer.  The tests pass a changed
# copy of demo/htdocs to build an older package.  Debian 12's wixl (0.101)
# finds sources only relative to its working folder, so the inputs are staged
# in a scratch folder (the log file it installs, empty, is made there); what
# it cannot write (Permanent and NeverOverwrite components, a component's
# condition, a 64-bit registry search, a command line run in a folder as
# custom action, more secure properties) is written into the built
# package's tables afterwards with msibuild.
set -eu
arch=$1 version=$2 agent_exe=$3 close_dll=$4 demo_cgi=$5 source_dir=$6 demo_site=$7 output=$8
source_dir=$(cd "$source_dir" && pwd)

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
mkdir -p "$stage/res" "$stage/demo/htdocs"
cp "$agent_exe" "$stage/TavroAgent.exe"
cp "$close_dll" "$stage/TavroAgentClose.dll"
cp "$source_dir/res/tray.ico" "$stage/res/"
cp "$source_dir/demo/rt.xml" "$stage/demo/"
: >"$stage/Durnel.log"
cp -R "$demo_site/." "$stage/demo/htdocs"
find "$stage/demo/htdocs" -name '*.cgi' -delete
cp "$demo_cgi" "$stage/demo/htdocs/hello.cgi"

cd "$stage"
find demo/htdocs -type f | LC_ALL=C sort |
    wixl-heat -p demo/htdocs/ --directory-ref HTDOCSDIR --component-group DemoSite --var var.DemoSite --win64 >demo-site.wxs
wixl -a "$arch" -D Version="$version" -D Win64=$win64 -D ProgramFilesFolder=$program_files \
    -D SystemFolder=$system \
    -D AgentExe=TavroAgent.exe -D CloseDll=TavroAgentClose.dll -D SourceDir=. -D DemoSite=demo/htdocs \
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
