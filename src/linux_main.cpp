// Process entry on Linux, as WinMain is on Windows: the agent first becomes
// the reaper of what its CGI programs leave behind, then the tray shell runs
// the program.

#include "platform/child_processes.h"
#include "platform/standard_descriptors.h"
#include "tray/tray_shell.h"

int main() {
    open_null_on_closed_standard_descriptors();
    end_child_processes_with_agent();
    return run_tray_shell(nullptr, nullptr, nullptr, 0);
}
