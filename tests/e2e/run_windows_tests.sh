#!/bin/sh
# Runs the Windows tests under Wine, once, and says so when Wine's own server
# crashed during the run.
#
#   run_windows_tests.sh WINESERVER_LOG WINEPREFIX COMMAND...
#
# Debian 12's wineserver 8.0 aborts in its socket poll code ("server/sock.c:
# complete_async_poll: Assertion `output->count == signaled_count' failed")
# when one select() lists a socket in both its read and its except set and
# the peer's FIN arrives between the server's looks at the two.  CivetWeb's
# Windows poll did that on every wait for reading (patch 32 ends it), most
# visibly while a closed connection was drained.  The abort ends every Wine
# process at once, so the tests after it fail for a reason the gtest output
# does not show: this script names it.  The run is not repeated: that crash
# had its cause in the agent's own socket use, so a new one is a failure to
# look into, not noise to run past.
#
# Wine's services (winedevice.exe) outlive a crashed server, and a new server
# in the same prefix would come up beside them, so the run starts with no
# process left in the prefix from an earlier one.
set -u
log=$1
prefix=$2
shift 2

# The processes started with this prefix in their environment.
prefix_processes() {
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" = "$$" ] && continue
        if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
            echo "$pid"
        fi
    done
}

end_prefix_processes() {
    tries=0
    while pids=$(prefix_processes) && [ -n "$pids" ] && [ "$tries" -lt 100 ]; do
        kill -9 $pids 2>/dev/null
        sleep 0.1
        tries=$((tries + 1))
    done
}

end_prefix_processes
rm -f "$log"
"$@"
status=$?
if grep -q "Assertion" "$log" 2>/dev/null; then
    echo "run_windows_tests: Wine's server crashed during the run, ending every Wine process; failures above may follow from it:" >&2
    grep "Assertion" "$log" >&2
    [ "$status" -eq 0 ] && status=1
fi
exit "$status"
