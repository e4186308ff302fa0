// The exit sequence is the same for the menu's Exit, a close request and the
// end of the session: stop the service (which waits until it has ended), then
// remove the icon, then post the quit message.  It runs once; a second
// request arriving while the first is handled finds the service already
// stopped.  The window procedure handles WM_CLOSE itself instead of letting
// the default procedure destroy the window, which would end the loop with the
// service still running and the icon left behind.

#include "tray/tray_shell.h"

#include <cstdio>

#include "core/agent_log.h"
#include "core/agent_server.h"

namespace {

// The tray icon record, filled once and used to add and remove the icon.
NOTIFYICONDATAA tray_icon_record;

// The message the notification area broadcasts when it (re)starts.
UINT taskbar_created_message() {
    static const UINT message = RegisterWindowMessageA("TaskbarCreated");
    return message;
}

void run_exit_sequence() {
    static bool exiting = false;
    if (exiting) return;
    exiting = true;
    stop_agent_server();
    Shell_NotifyIconA(NIM_DELETE, &tray_icon_record);
    PostQuitMessage(0);
}

void show_tray_menu(HWND window) {
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING | MF_GRAYED, ID_MENU_TITLE, AGENT_TITLE);
    AppendMenuA(menu, MF_SEPARATOR, ID_MENU_TITLE, nullptr);
    AppendMenuA(menu, MF_STRING, ID_MENU_EXIT, "Exit");
    POINT cursor;
    GetCursorPos(&cursor);
    SetForegroundWindow(window);
    TrackPopupMenu(menu, 0, cursor.x, cursor.y, 0, window, nullptr);
    PostMessageA(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

bool opens_menu(LPARAM mouse_message) {
    return mouse_message == WM_LBUTTONUP || mouse_message == WM_LBUTTONDBLCLK || mouse_message == WM_RBUTTONUP;
}

}  // namespace

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            start_agent_server();
            break;
        case WM_COMMAND:
            if (LOWORD(wParam) == ID_MENU_EXIT) run_exit_sequence();
            break;
        case WM_TRAY_CALLBACK:
            if (opens_menu(lParam)) show_tray_menu(window);
            break;
        case WM_CLOSE:
            run_exit_sequence();
            return 0;
        case WM_ENDSESSION:
            if (wParam) run_exit_sequence();
            break;
        default:
            if (message == taskbar_created_message()) Shell_NotifyIconA(NIM_ADD, &tray_icon_record);
            break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

int run_tray_shell(HINSTANCE, HINSTANCE, LPSTR, int) {
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.lpszClassName = AGENT_TITLE;
    RegisterClassA(&window_class);

    HWND window = CreateWindowExA(0, AGENT_TITLE, AGENT_TITLE, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    if (window == nullptr) fatal_stop("%s", "Can't create the agent's window");
    ShowWindow(window, SW_HIDE);

    tray_icon_record.cbSize = NOTIFYICONDATAA_V1_SIZE;
    tray_icon_record.hWnd = window;
    tray_icon_record.uID = ID_TRAY_ICON;
    tray_icon_record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_icon_record.uCallbackMessage = WM_TRAY_CALLBACK;
    tray_icon_record.hIcon = static_cast<HICON>(
        LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_TRAY), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
    std::snprintf(tray_icon_record.szTip, sizeof tray_icon_record.szTip, "%s", AGENT_TITLE);
    Shell_NotifyIconA(NIM_ADD, &tray_icon_record);

    MSG message;
    while (GetMessageA(&message, window, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
