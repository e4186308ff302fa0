#!/bin/sh
# Cross-compiles the Windows program for both architectures and leaves the
# product, the 32-bit TavroAgent.exe, TavroAgentSetup.exe and TavroAgent.msi,
# in build/.
#
#   build-windows.sh DEPS_DIR JOBS [WERROR]
#
# WERROR ON makes a warning in our own code an error (make test), as in the
# Linux build.
# Both builds share DEPS_DIR with the Linux build, so the third-party sources
# are unpacked and patched once.  The builds are CMakePresets.json's
# windows-i686 (build/win32) and windows-x86_64 (build/win64).
set -eu
deps_dir=$1
jobs=$2
werror=${3:-OFF}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

for preset in windows-i686 windows-x86_64; do
    cmake --preset "$preset" -DTAVRO_DEPS_DIR="$deps_dir" -DTAVRO_WARNINGS_AS_ERRORS="$werror"
    cmake --build --preset "$preset" -j "$jobs"
done
cp build/win32/TavroAgent.exe build/win32/TavroAgentSetup.exe build/win32/TavroAgent.msi build/
