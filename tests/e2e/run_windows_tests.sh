#!/bin/sh
# Runs the Windows tests under Wine, and once more when Wine's own server
# crashed during the run.
#
#   run_windows_tests.sh WINESERVER_LOG WINEPREFIX COMMAND...
#
# Debian 12's wineserver 8.0 now and then aborts in its socket poll code
# ("server/sock.c: complete_async_poll: Assertion `output->count ==
# signaled_count' failed"), seen in about one run in four here, at different
# points of the run.  That ends every Wine process at once, so every test
# after it fails for a reason that lies in Wine, not in the agent.  Only that
# crash, found in the server's own log, earns a second run; any other failure
# is the result.
#
# Wine's services (winedevice.exe) outlive a crashed server, and a new server
# in the same prefix then came up beside them: here every run after such a
# crash crashed the same way, at the same request, until they were ended.
# So each attempt starts with no process left in the prefix.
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

attempt=1
while :; do
    end_prefix_processes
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
