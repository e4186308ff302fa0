// The MSI's closing step, TavroAgentClose.dll: a custom action that ends
// every agent running on this desktop before Windows Installer replaces or
// removes its files, as the tray menu's Exit would.
//
// It asks through the hidden window's close request, which the agent answers
// by stopping its service and ending, and waits for each process to end, so
// that the installer finds the executable free.  It does not end a process by
// force: an agent that does not end in time is left to Windows Installer,
// which replaces a file still in use at the next restart.  A DLL rather than a
// program because wixl stores only DLLs in the package for a custom action to
// run; it imports nothing from msi.dll and reports nothing to the log.

#include <windows.h>

#include "tray/tray_shell.h"

namespace {

// Beyond the agent's own bounds on stopping (a CGI program gets 30 s).
constexpr DWORD STOP_BOUND_MS = 60000;

// Sends the close request to one agent window and waits until its process
// has ended or STOP_BOUND_MS has passed.  Returns whether the process ended.
bool close_and_wait(HWND window) {
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
    SendMessageTimeoutA(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, STOP_BOUND_MS, nullptr);
    if (process == nullptr) return !IsWindow(window);
    bool ended = WaitForSingleObject(process, STOP_BOUND_MS) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

}  // namespace

// The custom action's entry.  Closes agent windows one after another until
// none is left or one fails to end.  Always returns ERROR_SUCCESS, so that a
// stuck agent does not fail the installation.
extern "C" __declspec(dllexport) UINT __stdcall CloseRunningAgents(unsigned long) {
    for (HWND window = FindWindowA(AGENT_TITLE, AGENT_TITLE); window != nullptr;
         window = FindWindowA(AGENT_TITLE, AGENT_TITLE)) {
        if (!close_and_wait(window)) break;
    }
    return ERROR_SUCCESS;
}
