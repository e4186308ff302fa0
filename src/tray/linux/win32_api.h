// The subset of the Win32 user-interface and shell interfaces that the tray
// shell uses, for Linux.
//
// The tray shell is written once against Win32; on Windows it includes the
// real headers, here it includes this one.  Names, types, constants and
// semantics follow Win32 for the calls listed below, and only as far as the
// shell relies on them:
//   - one thread; window classes; windows that receive WM_CREATE inside
//     CreateWindowExA; a posted-message queue; GetMessageA returns 0 for the
//     quit message and -1 once the window it waits for is gone;
//     DefWindowProcA turns WM_CLOSE into DestroyWindow;
//   - SIGINT, SIGTERM and SIGHUP post WM_CLOSE to every window;
//   - the notification area is a freedesktop StatusNotifierItem on the
//     session bus, whose menu hosts read through com.canonical.dbusmenu; a
//     host asking for the menu reaches the window as the icon's callback
//     message with WM_RBUTTONUP, a click on the item as the callback with
//     WM_LBUTTONUP, WM_MBUTTONUP or WM_RBUTTONUP for the left, middle or right
//     button, TrackPopupMenu publishes the menu, and choosing an item posts
//     WM_COMMAND with its identifier;
//   - a new StatusNotifierWatcher on the bus is announced to every window as
//     the registered message "TaskbarCreated".

#ifndef TAVRO_TRAY_LINUX_WIN32_API_H
#define TAVRO_TRAY_LINUX_WIN32_API_H

#include <cstddef>
#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
using DWORD = uint32_t;
using WORD = uint16_t;
using LONG = int32_t;
using UINT_PTR = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LPCSTR = const char*;
using LPSTR = char*;
using ATOM = WORD;
using HANDLE = void*;

struct Win32Window;
struct Win32Menu;
struct Win32Icon;
struct Win32Instance;
using HWND = Win32Window*;
using HMENU = Win32Menu*;
using HICON = Win32Icon*;
using HINSTANCE = Win32Instance*;
using HCURSOR = HICON;
using HBRUSH = void*;

#define WINAPI
#define CALLBACK
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

struct NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    char szTip[64];
};
#define NOTIFYICONDATAA_V1_SIZE (offsetof(NOTIFYICONDATAA, szTip) + 64)

inline WORD LOWORD(uintptr_t value) { return static_cast<WORD>(value & 0xffff); }
#define MAKEINTRESOURCEA(id) reinterpret_cast<LPSTR>(static_cast<uintptr_t>(static_cast<WORD>(id)))
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_USER = 0x0400;

constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr int SW_HIDE = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTCOLOR = 0;

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_SEPARATOR = 0x0800;

HICON LoadIconA(HINSTANCE instance, LPCSTR name);
ATOM RegisterClassA(const WNDCLASSA* window_class);
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
BOOL ShowWindow(HWND window, int command);
BOOL DestroyWindow(HWND window);
HINSTANCE GetModuleHandleA(LPCSTR module_name);
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height, UINT load);
BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data);
BOOL GetMessageA(MSG* msg, HWND window, UINT filter_min, UINT filter_max);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exit_code);
UINT RegisterWindowMessageA(LPCSTR name);
HMENU CreatePopupMenu();
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
BOOL DestroyMenu(HMENU menu);
BOOL GetCursorPos(POINT* point);
BOOL SetForegroundWindow(HWND window);
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const void* rect);

#endif
