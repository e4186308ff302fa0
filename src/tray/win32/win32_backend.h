// The tray backend on Windows: a hidden top-level window, its message loop,
// the notification-area icon through Shell_NotifyIconA and its popup menu.
//
// The window's class and title are both AGENT_TITLE.  Other programs drive a
// running agent through it: WM_CLOSE asks it to end (the installer's closing
// step does), and the icon's callback message with a button's release opens
// the menu as a click on the icon does.  The icon is added again when the
// taskbar announces its restart ("TaskbarCreated").

#ifndef TAVRO_TRAY_WIN32_WIN32_BACKEND_H
#define TAVRO_TRAY_WIN32_WIN32_BACKEND_H

#include <windows.h>

#include "tray/tray_backend.h"

// The icon's identifier within the hidden window.
constexpr UINT ID_TRAY_ICON = 100;
// The menu's command identifiers: Exit, and the grayed title and the
// separator, which never act.
constexpr UINT ID_MENU_EXIT = 101;
constexpr UINT ID_MENU_TITLE = 102;
// The executable's icon resource, the only one it carries.
constexpr int IDI_TRAY = 200;
// The message the notification area sends the window for the icon's mouse
// events, the mouse message in lParam.
constexpr UINT WM_TRAY_CALLBACK = WM_USER;

// The backend, for run_tray_shell.
const TrayBackend& win32_tray_backend();

#endif
