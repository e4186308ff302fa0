// Windows, the message queue and menus of the Win32 stand-in.
//
// Everything runs on the one thread that calls GetMessageA, as in a Win32
// program, so the state needs no locks.  GetMessageA is the only place that
// waits: it sleeps in poll() on two descriptors, the pipe that the signal
// handler writes to (SIGINT, SIGTERM and SIGHUP become WM_CLOSE, the way a
// Windows session asks a program to close) and the session bus connection of
// the notification area.  A destroyed window's object is kept, marked dead, so
// a stale handle is recognised instead of dangling.

#include "tray/linux/win32_api.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tray/linux/stand_in.h"

// Gives the tray shell its window procedures, message delivery and menus without a real window
// system. CreateWindowExA looks up a class stored by RegisterClassA, and everything then goes
// through the procedure found there: SendMessageA and DispatchMessageA call it at once, while
// PostMessageA only queues for GetMessageA to hand out. The ui() object holds the shared state,
// and handles are plain pointers to objects it owns. A class must be registered before a window of
// it is created, and icon and menu calls are passed on to the notifier functions.
struct Win32Window {
    WNDPROC procedure;
    bool alive;
};

struct Win32Menu {
    std::vector<MenuLine> lines;
};

// Has no content because only its address matters: LoadImageA compares it with the handle it is
// given.
struct Win32Instance {};

namespace {

struct UserInterfaceThread {
    std::map<std::string, WNDPROC> classes;
    // Held by pointer so that a handle stays valid when the vector grows. Entries are never
    // erased, so the address of a dead window cannot be reused by a new one.
    std::vector<std::unique_ptr<Win32Window>> windows;
    std::vector<std::unique_ptr<Win32Menu>> menus;
    std::deque<MSG> queue;
    // A flag beside the queue instead of a message in it, so that GetMessageA can deliver what is
    // already queued before it reports the quit.
    bool quit_posted = false;
    int quit_code = 0;
    std::map<std::string, UINT> registered_messages;
    int signal_pipe[2] = {-1, -1};

    ~UserInterfaceThread() {
        for (int fd : signal_pipe) {
            if (fd >= 0) close(fd);
        }
    }
};

// Built on first use, so a call made during static initialisation elsewhere still finds it
// constructed.
UserInterfaceThread& ui() {
    static UserInterfaceThread thread;
    return thread;
}

// A plain copy of the pipe's write end, so that the signal handler need not go through ui().
int signal_write_fd = -1;

// Restricted to write(), which is async-signal-safe; queueing a message here could corrupt a deque
// the interrupted code is changing. errno is restored because that code may be about to read it.
extern "C" void on_close_signal(int) {
    const int saved_errno = errno;
    const char byte = 1;
    ssize_t ignored = write(signal_write_fd, &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

void catch_close_signals() {
    UserInterfaceThread& thread = ui();
    // Later windows reuse the pipe and handlers set up for the first.
    if (thread.signal_pipe[0] >= 0) return;
    // Non-blocking at both ends: the handler must not hang on a full pipe, and drain_close_signals
    // reads until nothing is left. If the pipe cannot be made, the signals keep their existing
    // disposition.
    if (pipe2(thread.signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Set before the handlers are installed, since a signal may arrive right after sigaction.
    signal_write_fd = thread.signal_pipe[1];
    struct sigaction action = {};
    action.sa_handler = on_close_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

// Compares addresses without dereferencing the argument, so null or an unknown pointer simply
// gives false.
bool is_live_window(HWND window) {
    for (const auto& candidate : ui().windows) {
        if (candidate.get() == window) return candidate->alive;
    }
    return false;
}

// Merges all waiting signals into one WM_CLOSE per live window. With 20 bytes in the pipe, the
// reads return 16 and 4, the third finds it empty, and one round of messages is posted.
void drain_close_signals() {
    UserInterfaceThread& thread = ui();
    if (thread.signal_pipe[0] < 0) return;
    char bytes[16];
    bool signalled = false;
    while (read(thread.signal_pipe[0], bytes, sizeof bytes) > 0) signalled = true;
    if (signalled) post_to_all_windows(WM_CLOSE, 0, 0);
}

// Takes the oldest message that fits the filter; messages for other windows keep their place and
// order.
bool take_queued_message(MSG* msg, HWND filter) {
    auto& queue = ui().queue;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (filter == nullptr || it->hwnd == filter) {
            *msg = *it;
            queue.erase(it);
            return true;
        }
    }
    return false;
}

// A signal arriving after drain_close_signals but before poll() is not lost, as its byte stays in
// the pipe and makes poll() return at once.
void wait_for_events() {
    pollfd waiting[2];
    nfds_t count = 0;
    // Waits without limit unless notifier_fd sets a shorter time.
    int timeout_ms = -1;
    if (ui().signal_pipe[0] >= 0) waiting[count++] = {ui().signal_pipe[0], POLLIN, 0};
    short bus_events = 0;
    int bus_fd = notifier_fd(&bus_events, &timeout_ms);
    if (bus_fd >= 0) waiting[count++] = {bus_fd, bus_events, 0};
    poll(waiting, count, timeout_ms);
    // Runs whatever poll() returned, so a timeout or an interrupting signal also gives the
    // notifier its turn; GetMessageA then looks at the queue again.
    notifier_process();
}

}  // namespace

void post_to_all_windows(UINT message, WPARAM wParam, LPARAM lParam) {
    for (const auto& window : ui().windows) {
        if (window->alive) PostMessageA(window.get(), message, wParam, lParam);
    }
}

HICON LoadIconA(HINSTANCE, LPCSTR) {
    static Win32Icon stock_application_icon{nullptr};
    return &stock_application_icon;
}

// Returns 0 for an incomplete or already registered class, and a duplicate leaves the first
// procedure in place. The count is taken after insertion, so the first class gets 0xC001.
ATOM RegisterClassA(const WNDCLASSA* window_class) {
    if (window_class == nullptr || window_class->lpszClassName == nullptr || window_class->lpfnWndProc == nullptr) {
        return 0;
    }
    auto inserted = ui().classes.emplace(window_class->lpszClassName, window_class->lpfnWndProc);
    if (!inserted.second) return 0;
    return static_cast<ATOM>(0xC000 + ui().classes.size());
}

HWND CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, void*) {
    auto found = ui().classes.find(class_name == nullptr ? "" : class_name);
    if (found == ui().classes.end()) return nullptr;
    catch_close_signals();
    ui().windows.push_back(std::make_unique<Win32Window>(Win32Window{found->second, true}));
    HWND window = ui().windows.back().get();
    // The window is already listed as live, so the procedure can post to its own handle during
    // WM_CREATE. A result of -1 refuses creation.
    if (window->procedure(window, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

BOOL ShowWindow(HWND, int) { return FALSE; }

BOOL DestroyWindow(HWND window) {
    if (!is_live_window(window)) return FALSE;
    // Sent while the window still counts as live, so the handler can use its handle, for instance
    // to remove its icon.
    window->procedure(window, WM_DESTROY, 0, 0);
    window->alive = false;
    auto& queue = ui().queue;
    // Purged after the window is marked dead, which also catches messages posted during
    // WM_DESTROY.
    for (auto it = queue.begin(); it != queue.end();) {
        it = it->hwnd == window ? queue.erase(it) : it + 1;
    }
    return TRUE;
}

HINSTANCE GetModuleHandleA(LPCSTR module_name) {
    static Win32Instance this_executable;
    return module_name == nullptr ? &this_executable : nullptr;
}

HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int, int, UINT) {
    static std::vector<std::unique_ptr<Win32Icon>> loaded;
    if (instance != GetModuleHandleA(nullptr) || type != IMAGE_ICON) return nullptr;
    // The name is a number carried in a pointer, as MAKEINTRESOURCEA makes it: 200 arrives as
    // address 200 and is never read as text.
    const int id = static_cast<int>(reinterpret_cast<uintptr_t>(name));
    for (size_t i = 0; i < ICON_RESOURCE_COUNT; ++i) {
        if (ICON_RESOURCES[i].id == id) {
            loaded.push_back(std::make_unique<Win32Icon>(Win32Icon{&ICON_RESOURCES[i]}));
            return loaded.back().get();
        }
    }
    return nullptr;
}

BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data) {
    if (data == nullptr || !is_live_window(data->hWnd)) return FALSE;
    switch (message) {
        case NIM_ADD:
            return notifier_add(*data);
        case NIM_DELETE:
            return notifier_delete(*data);
        default:
            return FALSE;
    }
}

// The order matters: a dead window ends the wait with -1, signals become messages before the queue
// is searched, and the quit is reported only when no matching message is left. The quit is
// returned whatever the filter, and clearing the flag means it is reported once per request.
BOOL GetMessageA(MSG* msg, HWND window, UINT, UINT) {
    for (;;) {
        if (window != nullptr && !is_live_window(window)) return -1;
        drain_close_signals();
        if (take_queued_message(msg, window)) return TRUE;
        if (ui().quit_posted) {
            ui().quit_posted = false;
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(ui().quit_code), 0, 0, {0, 0}};
            return FALSE;
        }
        wait_for_events();
    }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
    // A window can die between the fetching of its message and this call, so liveness is checked
    // again.
    if (msg == nullptr || !is_live_window(msg->hwnd)) return 0;
    return msg->hwnd->procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!is_live_window(window)) return 0;
    return window->procedure(window, message, wParam, lParam);
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!is_live_window(window)) return FALSE;
    ui().queue.push_back(MSG{window, message, wParam, lParam, 0, {0, 0}});
    return TRUE;
}

void PostQuitMessage(int exit_code) {
    ui().quit_posted = true;
    ui().quit_code = exit_code;
}

// The same name gives the same number on every call, so separate callers agree on it. Names are
// never removed, which keeps the numbers distinct: the first is 0xC000, the next 0xC001.
UINT RegisterWindowMessageA(LPCSTR name) {
    if (name == nullptr || *name == '\0') return 0;
    auto& registered = ui().registered_messages;
    auto found = registered.find(name);
    if (found != registered.end()) return found->second;
    UINT message = 0xC000 + static_cast<UINT>(registered.size());
    registered.emplace(name, message);
    return message;
}

HMENU CreatePopupMenu() {
    ui().menus.push_back(std::make_unique<Win32Menu>());
    return ui().menus.back().get();
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
    if (menu == nullptr) return FALSE;
    menu->lines.push_back(MenuLine{flags, id, (flags & MF_SEPARATOR) || text == nullptr ? "" : text});
    return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
    auto& menus = ui().menus;
    for (auto it = menus.begin(); it != menus.end(); ++it) {
        if (it->get() == menu) {
            menus.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

// A fixed position is enough, because TrackPopupMenu ignores the coordinates.
BOOL GetCursorPos(POINT* point) {
    if (point == nullptr) return FALSE;
    *point = POINT{0, 0};
    return TRUE;
}

BOOL SetForegroundWindow(HWND window) { return is_live_window(window); }

// Returns without waiting for a choice, unlike a menu that is tracked on screen.
BOOL TrackPopupMenu(HMENU menu, UINT, int, int, int, HWND window, const void*) {
    if (menu == nullptr || !is_live_window(window)) return FALSE;
    notifier_publish_menu(menu->lines);
    return TRUE;
}
