#!/bin/sh
# Runs the Windows tests under Wine, and once more when Wine's own server
# crashed during the run.
#
#   run_windows_tests.sh WINESERVER_LOG COMMAND...
#
# Debian 12's wineserver 8.0 now and then aborts in its socket poll code
# ("server/sock.c: complete_async_poll: Assertion `output->count ==
# signaled_count' failed"), seen in about one run in four here, at different
# points of the run.  That ends every Wine process at once, so every test
# after it fails for a reason that lies in Wine, not in the agent.  Only that
# crash, found in the server's own log, earns a second run; any other failure
# is the result.
set -u
log=$1
shift
attempt=1
while :; do
    rm -f "$log"
    "$@"
    status=$?
    [ "$status" -eq 0 ] && exit 0
    if [ "$attempt" -ge 2 ] || ! grep -q "complete_async_poll: Assertion" "$log" 2>/dev/null; then
        exit "$status"
    fi
    echo "run_windows_tests: wineserver crashed in its socket poll code (Wine 8.0), running the Windows tests once more:" >&2
    grep "Assertion" "$log" >&2
    attempt=2
done
