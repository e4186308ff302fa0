// The tray shell: the agent's process entry, its hidden window and the
// notification-area icon whose menu offers Exit.
//
// Creating the hidden window starts the HTTP service; Exit (or a request to
// close the window, or the end of the session) stops it, removes the icon and
// ends the message loop.  This is the only code that uses the window system;
// it is written against Win32 and builds on Linux over the project's own
// stand-in for those calls.

#ifndef TAVRO_TRAY_TRAY_SHELL_H
#define TAVRO_TRAY_TRAY_SHELL_H

#include "tray/win32.h"

constexpr const char* AGENT_TITLE = "Tavro Agent";
constexpr UINT ID_TRAY_ICON = 100;
constexpr UINT ID_MENU_EXIT = 101;
constexpr UINT ID_MENU_TITLE = 102;
constexpr int IDI_TRAY = 200;
constexpr UINT WM_TRAY_CALLBACK = WM_USER;

// The process entry.  Registers the window class, creates the hidden window
// (which starts the service or ends the process with exit code 1), adds the
// tray icon and runs the message loop until Exit.  Returns 0 when the loop
// ends.  If the window cannot be created, writes an ERROR entry to the agent
// log and ends the process with exit code 1.  The arguments are not used.
int run_tray_shell(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line, int show_command);

// The hidden window's procedure: starts the service on WM_CREATE, shows the
// menu on the icon's click callbacks, runs the exit sequence on Exit and on
// close requests, re-adds the icon when the notification area comes back.
// Passes every other message to DefWindowProcA.
LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

#endif
