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
# are unpacked and patched once.
set -eu
deps_dir=$1
jobs=$2
werror=${3:-OFF}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

for target in i686-w64-mingw32:win32 x86_64-w64-mingw32:win64; do
    triplet=${target%%:*}
    dir=build/${target##*:}
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-$triplet.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DTAVRO_DEPS_DIR="$deps_dir" -DBUILD_TESTING=OFF \
        -DTAVRO_WARNINGS_AS_ERRORS="$werror"
    cmake --build "$dir" -j "$jobs"
done
cp build/win32/TavroAgent.exe build/win32/TavroAgentSetup.exe build/win32/TavroAgent.msi build/
