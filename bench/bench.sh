#!/bin/sh
# make bench: installs wrk, nginx and lighttpd, builds CivetWeb's standalone
# server beside the agent (same Debian source, same patches, same flags) and
# runs the side-by-side benchmark.  Extra arguments go to run_bench.py.
#
#   bench/bench.sh BUILD_DIR [run_bench.py options]
set -eu
build_dir=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

"$here/../scripts/install-deps.sh" bench
cmake --build "$build_dir" --target civetweb-standalone
exec /usr/bin/python3 "$here/run_bench.py" \
    --agent "$build_dir/tavro-agent" --layout "$build_dir/installation_layout.json" \
    --settings "$build_dir/service_settings.json" \
    --civetweb "$build_dir/third_party/civetweb-standalone" "$@"
