// Process entry on Linux: the tray shell over the StatusNotifierItem backend,
// as WinMain is on Windows.

#include "core/agent_server.h"
#include "tray/linux/status_notifier_backend.h"
#include "tray/tray_shell.h"

int main() { return run_tray_shell({start_agent_server, stop_agent_server}, status_notifier_tray_backend()); }
