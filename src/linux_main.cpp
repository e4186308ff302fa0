// Process entry on Linux, as WinMain is on Windows: the agent first becomes
// the reaper of what its CGI programs leave behind, then the tray shell runs
// over the StatusNotifierItem backend.

#include "core/agent_server.h"
#include "platform/child_processes.h"
#include "platform/standard_descriptors.h"
#include "tray/linux/status_notifier_backend.h"
#include "tray/tray_shell.h"

int main() {
    open_null_on_closed_standard_descriptors();
    end_child_processes_with_agent();
    return run_tray_shell({start_agent_server, stop_agent_server}, status_notifier_tray_backend());
}
