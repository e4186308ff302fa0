// Test-only process entry: the agent exactly as TavroAgent.exe runs it, plus
// a hook on its user-interface thread that writes down every popup menu the
// shell is about to show.  Wine keeps a menu's lines private to the process
// that built it, so they can only be read from inside; the test reads the
// file "menu-lines.txt" beside the executable, one line per menu line:
// "<id> <separator|grayed|enabled> <text>".

#include <windows.h>

#include <cstdio>

#include "core/agent_server.h"
#include "platform/child_processes.h"
#include "platform/exe_path.h"
#include "tray/tray_shell.h"
#include "tray/win32/win32_backend.h"

namespace {

void write_menu_lines(HMENU menu) {
    char path[MAX_PATH];
    if (!exe_relative_path("menu-lines.txt", path, sizeof path)) return;
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) return;
    int count = GetMenuItemCount(menu);
    for (int position = 0; position < count; ++position) {
        char text[128] = "";
        MENUITEMINFOA item = {};
        item.cbSize = sizeof item;
        item.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
        item.dwTypeData = text;
        item.cch = sizeof text;
        if (!GetMenuItemInfoA(menu, static_cast<UINT>(position), TRUE, &item)) continue;
        const char* kind = (item.fType & MFT_SEPARATOR) ? "separator"
                           : (item.fState & MFS_GRAYED) ? "grayed"
                                                        : "enabled";
        std::fprintf(file, "%u %s %s\n", item.wID, kind, text);
    }
    std::fclose(file);
}

// Sees every message sent to a window of this thread before its procedure
// does; the menu announces itself to its owner with WM_INITMENUPOPUP.
LRESULT CALLBACK watch_sent_messages(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const CWPSTRUCT* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (sent->message == WM_INITMENUPOPUP) write_menu_lines(reinterpret_cast<HMENU>(sent->wParam));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    end_child_processes_with_agent();
    SetWindowsHookExA(WH_CALLWNDPROC, watch_sent_messages, nullptr, GetCurrentThreadId());
    return run_tray_shell({start_agent_server, stop_agent_server}, win32_tray_backend());
}
