// The hidden window's procedure is where every desktop event arrives: the
// icon's callbacks (a left or right button's release, or a left double click,
// opens the menu; moves and presses do nothing), the menu's WM_COMMAND, close
// requests and the end of the session.  WM_CLOSE is answered here instead of
// by the default procedure, which would destroy the window and end the loop
// with the service still running and the icon left behind.  The icon record
// is the first, shortest version of NOTIFYICONDATAA (NOTIFYICONDATAA_V1_SIZE),
// which every Windows version takes; it is filled once and used to add the
// icon, to add it again after a taskbar restart and to remove it.  The menu
// is built anew for each click from the published lines, and destroyed once
// TrackPopupMenu returns; the WM_NULL posted before that makes the menu close
// properly when the user clicks elsewhere.

#include "tray/win32/win32_backend.h"

#include <cstdio>
#include <vector>

namespace {

const TrayEvents* tray_events = nullptr;
HWND hidden_window = nullptr;
std::vector<TrayMenuLine> menu_lines;
NOTIFYICONDATAA tray_icon_record;
bool icon_shown = false;

// The message the taskbar broadcasts when it (re)starts.
UINT taskbar_created_message() {
    static const UINT message = RegisterWindowMessageA("TaskbarCreated");
    return message;
}

void show_tray_menu(HWND window) {
    HMENU menu = CreatePopupMenu();
    for (const TrayMenuLine& line : menu_lines) {
        switch (line.kind) {
            case TrayMenuLineKind::TITLE:
                AppendMenuA(menu, MF_STRING | MF_GRAYED, ID_MENU_TITLE, line.text);
                break;
            case TrayMenuLineKind::SEPARATOR:
                AppendMenuA(menu, MF_SEPARATOR, ID_MENU_TITLE, nullptr);
                break;
            case TrayMenuLineKind::EXIT:
                AppendMenuA(menu, MF_STRING, ID_MENU_EXIT, line.text);
                break;
        }
    }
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

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (LOWORD(wParam) == ID_MENU_EXIT) tray_events->exit_chosen();
            break;
        case WM_TRAY_CALLBACK:
            if (opens_menu(lParam)) show_tray_menu(window);
            break;
        case WM_CLOSE:
            tray_events->end_of_session();
            return 0;
        case WM_ENDSESSION:
            if (wParam) tray_events->end_of_session();
            break;
        default:
            if (message == taskbar_created_message() && icon_shown) Shell_NotifyIconA(NIM_ADD, &tray_icon_record);
            break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

bool open_hidden_window(const TrayEvents* events) {
    tray_events = events;
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.lpszClassName = AGENT_TITLE;
    RegisterClassA(&window_class);
    hidden_window = CreateWindowExA(0, AGENT_TITLE, AGENT_TITLE, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr);
    if (hidden_window == nullptr) return false;
    ShowWindow(hidden_window, SW_HIDE);
    return true;
}

void publish_menu(const TrayMenuLine* lines, size_t count) { menu_lines.assign(lines, lines + count); }

void show_icon(const char* tooltip) {
    tray_icon_record.cbSize = NOTIFYICONDATAA_V1_SIZE;
    tray_icon_record.hWnd = hidden_window;
    tray_icon_record.uID = ID_TRAY_ICON;
    tray_icon_record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_icon_record.uCallbackMessage = WM_TRAY_CALLBACK;
    tray_icon_record.hIcon = static_cast<HICON>(
        LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_TRAY), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
    std::snprintf(tray_icon_record.szTip, sizeof tray_icon_record.szTip, "%s", tooltip);
    icon_shown = true;
    Shell_NotifyIconA(NIM_ADD, &tray_icon_record);
}

// Ends on the quit message, or on an error such as the window being gone.
void run_message_loop() {
    MSG message;
    while (GetMessageA(&message, hidden_window, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

void post_quit() { PostQuitMessage(0); }

void remove_icon() {
    icon_shown = false;
    Shell_NotifyIconA(NIM_DELETE, &tray_icon_record);
}

const TrayBackend WIN32_TRAY_BACKEND = {open_hidden_window, publish_menu, show_icon, run_message_loop,
                                          post_quit, remove_icon};

}  // namespace

const TrayBackend& win32_tray_backend() { return WIN32_TRAY_BACKEND; }
