#!/bin/sh
# Runs the Windows tests under Wine, and again (at most three runs in all)
# when Wine's own server crashed during the run.
#
#   run_windows_tests.sh WINESERVER_LOG WINEPREFIX COMMAND...
#
# Debian 12's wineserver 8.0 now and then aborts in its socket poll code
# ("server/sock.c: complete_async_poll: Assertion `output->count ==
# signaled_count' failed"), in one run of two to four here, at different
# points of the run, most often while the agents answer many requests in a
# row.  That ends every Wine process at once, so every test after it fails
# for a reason that lies in Wine, not in the agent.  Only that crash, found
# in the server's own log, earns another run; any other failure is the
# result.
#
# Wine's services (winedevice.exe) outlive a crashed server, and a new server
# in the same prefix would come up beside them, so each run starts with no
# process left in the prefix.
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
    if [ "$attempt" -ge 3 ] || ! grep -q "complete_async_poll: Assertion" "$log" 2>/dev/null; then
        exit "$status"
    fi
    echo "run_windows_tests: wineserver crashed in its socket poll code (Wine 8.0), running the Windows tests again:" >&2
    grep "Assertion" "$log" >&2
    attempt=$((attempt + 1))
done
