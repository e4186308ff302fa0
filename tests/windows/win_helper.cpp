// A Windows test helper that the tests under Wine run beside the agent.
//
//   tavro-win-helper menu-exit     open the tray menu as a click would and
//                                  choose its last line (Exit) by keyboard
//   tavro-win-helper close         post WM_CLOSE to the hidden window
//   tavro-win-helper has-icon      exit 0 once the hidden window's tray icon
//                                  exists, 1 if it still does not after the
//                                  wait limit (the agent adds its icon just
//                                  after it starts serving)
//   tavro-win-helper tray-shown    exit 0 if Wine's own notification area
//                                  (shown while it holds any icon) is on
//                                  screen, 1 if not
//   tavro-win-helper wait-gone PID exit 0 once process PID has ended (or
//                                  never existed), 1 if it still runs after
//                                  STILL_RUNNING_MS
//   tavro-win-helper hold-desktop FILE
//                                  keep the desktop (Wine's explorer and its
//                                  notification area) up until killed: hold
//                                  a hidden window on it, create FILE once
//                                  the notification area's window exists,
//                                  then never end; 3 if it never appears
//
// Copied into the document folder under a name ending in ".cgi", it is a CGI
// program instead: it answers with its current directory as the body and its
// process id in the header X-Process-Id.  The query changes what it does:
//   stay     it then never ends
//   stderr   it first writes 2000 lines (about 120 KB) to its standard error
//   sink     it first notes its process id in the file <id>.pid in its
//            folder, then reads its whole input
//   cat      it copies its input to its output as it reads, and nothing
//            else: the input holds the whole reply, header block included
//
// Exit codes: 0 done, 1 the checked condition does not hold, 2 the agent's
// window was not found, 3 the popup menu did not appear, 64 bad usage.
// Windows, the icon and the menu are waited for up to WAIT_LIMIT_MS, a bound
// for a run gone wrong only: an emulated 32-bit machine on a loaded host
// runs the agent some fifty times slower than a real one.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* AGENT_TITLE = "Tavro Agent";
constexpr UINT ID_TRAY_ICON = 100;
constexpr DWORD WAIT_LIMIT_MS = 300000;
// How long wait-gone lets a process run before it reports it running.
constexpr DWORD STILL_RUNNING_MS = 10000;
constexpr DWORD POLL_MS = 20;

// Polls for a top-level window of `window_class` (and `title`, unless null).
HWND wait_for_window(const char* window_class, const char* title) {
    for (DWORD waited = 0; waited < WAIT_LIMIT_MS; waited += POLL_MS) {
        if (HWND window = FindWindowA(window_class, title)) return window;
        Sleep(POLL_MS);
    }
    return nullptr;
}

int choose_exit_from_menu() {
    HWND agent = wait_for_window(AGENT_TITLE, AGENT_TITLE);
    if (agent == nullptr) return 2;
    PostMessageA(agent, WM_USER, ID_TRAY_ICON, WM_RBUTTONUP);
    HWND popup = wait_for_window("#32768", nullptr);
    if (popup == nullptr) return 3;
    // Up from no selection wraps to the last line.
    PostMessageA(popup, WM_KEYDOWN, VK_UP, 0);
    PostMessageA(popup, WM_KEYDOWN, VK_RETURN, 0);
    return 0;
}

int close_agent_window() {
    HWND agent = wait_for_window(AGENT_TITLE, AGENT_TITLE);
    if (agent == nullptr) return 2;
    PostMessageA(agent, WM_CLOSE, 0, 0);
    return 0;
}

// Changing an icon succeeds only while the notification area holds it.
int wait_for_icon() {
    HWND agent = wait_for_window(AGENT_TITLE, AGENT_TITLE);
    if (agent == nullptr) return 2;
    NOTIFYICONDATAA data = {};
    data.cbSize = NOTIFYICONDATAA_V1_SIZE;
    data.hWnd = agent;
    data.uID = ID_TRAY_ICON;
    data.uFlags = NIF_TIP;
    std::snprintf(data.szTip, sizeof data.szTip, "%s", AGENT_TITLE);
    for (DWORD waited = 0; waited < WAIT_LIMIT_MS; waited += POLL_MS) {
        if (Shell_NotifyIconA(NIM_MODIFY, &data)) return 0;
        Sleep(POLL_MS);
    }
    return 1;
}

// Without a notification area on the X screen, Wine shows its icons in a
// window of its own, and hides that window while it holds none: the X11
// driver's "__winex11_standalone_tray" up to Wine 8, explorer's tray window
// "Shell_TrayWnd" in later ones (Wine 10 on Debian 13).  Wine 8 has a
// Shell_TrayWnd too, hidden, so either class shown counts.
int check_wine_tray_shown() {
    for (const char* tray_class : {"__winex11_standalone_tray", "Shell_TrayWnd"}) {
        HWND tray = FindWindowA(tray_class, nullptr);
        if (tray != nullptr && IsWindowVisible(tray)) return 0;
    }
    return 1;
}

int wait_until_gone(const char* pid_text) {
    DWORD pid = static_cast<DWORD>(std::strtoul(pid_text, nullptr, 10));
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return 0;
    DWORD result = WaitForSingleObject(process, STILL_RUNNING_MS);
    CloseHandle(process);
    return result == WAIT_OBJECT_0 ? 0 : 1;
}

// Wine closes a desktop, and ends the explorer that shows it, a second after
// the last program with a window on it has ended; the next program's first
// window then starts another explorer and waits for it for a fixed 10 s
// only.  A program holding a window of its own keeps the first one.
int hold_desktop(const char* ready_file) {
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.lpszClassName = "TavroDesktopHolder";
    RegisterClassA(&window_class);
    if (CreateWindowExA(0, window_class.lpszClassName, "", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                        nullptr) == nullptr) {
        return 2;
    }
    if (wait_for_window("Shell_TrayWnd", nullptr) == nullptr) return 3;
    CloseHandle(CreateFileA(ready_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    return 0;
}

bool called_as_cgi(const char* program) {
    size_t length = std::strlen(program);
    return length > 4 && _stricmp(program + length - 4, ".cgi") == 0;
}

// The reply goes out in one write, past the C runtime's text mode and
// buffering, so that the server has all of it before the program waits.
int answer_as_cgi() {
    const char* query = std::getenv("QUERY_STRING");
    const std::string what = query != nullptr ? query : "";
    if (what == "cat") {
        char buffer[8192];
        DWORD got = 0, written = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
            if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, got, &written, nullptr)) return 1;
        }
        return 0;
    }
    if (what == "stderr") {
        for (int i = 0; i < 2000; ++i) {
            char line[96];
            int length = std::snprintf(line, sizeof line, "stderr-line-%d ..................................\r\n", i);
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
        }
    } else if (what == "sink") {
        char name[32];
        std::snprintf(name, sizeof name, "%lu.pid", GetCurrentProcessId());
        CloseHandle(CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        char input[4096];
        DWORD got = 0;
        // Only taken in, never used.
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), input, sizeof input, &got, nullptr) && got > 0) continue;
    }
    char folder[MAX_PATH] = "";
    GetCurrentDirectoryA(sizeof folder, folder);
    char reply[MAX_PATH + 128];
    int length = std::snprintf(reply, sizeof reply, "Content-Type: text/plain\r\nX-Process-Id: %lu\r\n\r\n%s\n",
                               GetCurrentProcessId(), folder);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), reply, static_cast<DWORD>(length), &written, nullptr);
    if (what == "stay") Sleep(INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (called_as_cgi(argv[0])) return answer_as_cgi();
    if (argc == 2 && std::strcmp(argv[1], "menu-exit") == 0) return choose_exit_from_menu();
    if (argc == 2 && std::strcmp(argv[1], "close") == 0) return close_agent_window();
    if (argc == 2 && std::strcmp(argv[1], "has-icon") == 0) return wait_for_icon();
    if (argc == 2 && std::strcmp(argv[1], "tray-shown") == 0) return check_wine_tray_shown();
    if (argc == 3 && std::strcmp(argv[1], "wait-gone") == 0) return wait_until_gone(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "hold-desktop") == 0) return hold_desktop(argv[2]);
    std::fprintf(stderr,
                 "usage: tavro-win-helper menu-exit|close|has-icon|tray-shown|wait-gone PID|hold-desktop FILE\n");
    return 64;
}
