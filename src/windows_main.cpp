// Process entry on Windows: the agent's CGI programs are tied to its
// lifetime first, then the tray shell runs the program over the Win32
// backend.

#include <windows.h>

#include "core/agent_server.h"
#include "platform/child_processes.h"
#include "tray/tray_shell.h"
#include "tray/win32/win32_backend.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    end_child_processes_with_agent();
    return run_tray_shell({start_agent_server, stop_agent_server}, win32_tray_backend());
}
