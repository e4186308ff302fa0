// Process entry on Windows: the agent's CGI programs are tied to its
// lifetime first, then the tray shell runs the program.

#include <windows.h>

#include "platform/child_processes.h"
#include "tray/tray_shell.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line, int show_command) {
    end_child_processes_with_agent();
    return run_tray_shell(instance, previous_instance, command_line, show_command);
}
