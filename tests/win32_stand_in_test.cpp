// The Linux stand-in for Win32 behaves as the tray shell expects Win32 to:
// creation, the queue, quitting, closing, signals, resources, and an icon
// that cannot be added without a session bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tray/linux/stand_in.h"
#include "tray/linux/win32_api.h"

namespace {

// Shared by every window that uses recording_proc and never reset between tests, so a test that
// compares the whole list clears it first. The closing test clears it only after creating its
// window, which keeps WM_CREATE out of the comparison.
std::vector<UINT> seen_messages;

// Records the message before passing it on, so a message sent from inside DefWindowProcA lands
// after the one that caused it: WM_CLOSE, then WM_DESTROY.
LRESULT recording_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    seen_messages.push_back(message);
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT refusing_proc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_CREATE ? -1 : 0; }

// The result of the registration is ignored, so each test needs a class name of its own: a name
// already taken would keep its earlier procedure. Returns null when the window procedure refuses
// WM_CREATE.
HWND create_window(const char* class_name, WNDPROC procedure) {
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = procedure;
    window_class.lpszClassName = class_name;
    RegisterClassA(&window_class);
    return CreateWindowExA(0, class_name, class_name, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                           nullptr);
}

TEST(Win32StandInTest, CreationDeliversCreateBeforeReturningAndMayBeRefused) {
    seen_messages.clear();
    HWND window = create_window("creation", recording_proc);
    ASSERT_NE(window, nullptr);
    // No message has been fetched yet, so WM_CREATE can only have come by a direct call during
    // creation, not through the queue.
    EXPECT_EQ(seen_messages, std::vector<UINT>{WM_CREATE});
    EXPECT_EQ(create_window("refused", refusing_proc), nullptr);
    EXPECT_EQ(CreateWindowExA(0, "no such class", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);

    WNDCLASSA duplicate = {};
    duplicate.lpfnWndProc = recording_proc;
    duplicate.lpszClassName = "creation";
    EXPECT_EQ(RegisterClassA(&duplicate), 0) << "a class name is registered once";
}

TEST(Win32StandInTest, PostedMessagesComeInOrderAndQuitComesLast) {
    HWND window = create_window("queue", recording_proc);
    PostMessageA(window, WM_USER, 1, 0);
    // Asked for between the two posts, yet it has to wait until the queue is empty: the loop below
    // gets 1, then 2, then the quit with its exit code 7 in wParam.
    PostQuitMessage(7);
    PostMessageA(window, WM_USER, 2, 0);

    MSG msg;
    ASSERT_EQ(GetMessageA(&msg, window, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 1u);
    ASSERT_EQ(GetMessageA(&msg, window, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 2u);
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
}

TEST(Win32StandInTest, DefaultCloseDestroysTheWindowAndEndsItsLoop) {
    HWND window = create_window("closing", recording_proc);
    seen_messages.clear();
    PostMessageA(window, WM_CLOSE, 0, 0);
    // Still queued when the close is dispatched, to show that destroying a window discards its
    // waiting messages.
    PostMessageA(window, WM_USER, 0, 0);

    MSG msg;
    ASSERT_EQ(GetMessageA(&msg, window, 0, 0), TRUE);
    DispatchMessageA(&msg);
    EXPECT_EQ(seen_messages, (std::vector<UINT>{WM_CLOSE, WM_DESTROY}));
    // -1 is the error result for a window that no longer exists. It is not zero, so a message loop
    // has to test for > 0 to end here.
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), -1) << "the queued WM_USER went with the window";
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
}

TEST(Win32StandInTest, StopSignalsBecomeCloseRequests) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // Each signal gets its own child process, so "signalled" can be registered anew each time.
        // A signal left to its default action would kill the child, which ExitedWithCode(0) does
        // not accept.
        EXPECT_EXIT(
            {
                HWND window = create_window("signalled", recording_proc);
                raise(signal_number);
                MSG msg;
                bool closed = GetMessageA(&msg, window, 0, 0) == TRUE && msg.message == WM_CLOSE;
                std::exit(closed ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(Win32StandInTest, RegisteredMessagesAreStableAndDistinct) {
    UINT taskbar = RegisterWindowMessageA("TaskbarCreated");
    // Registered messages lie from 0xC000 up, clear of the WM_USER range that windows use
    // privately.
    EXPECT_GE(taskbar, 0xC000u);
    EXPECT_EQ(RegisterWindowMessageA("TaskbarCreated"), taskbar);
    EXPECT_NE(RegisterWindowMessageA("Something else"), taskbar);
}

// Resource 200 carries every size a panel asks for, as a Windows icon group
// does, each drawn at that size: a transparent corner around an opaque disc.
TEST(Win32StandInTest, IconResourceTwoHundredHasEveryPanelSize) {
    auto icon = static_cast<HICON>(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(200), IMAGE_ICON, 16, 16,
                                              LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(icon->resource, nullptr);
    std::vector<int> widths;
    for (size_t i = 0; i < icon->resource->pixmap_count; ++i) {
        const IconPixmap& pixmap = icon->resource->pixmaps[i];
        SCOPED_TRACE(pixmap.width);
        widths.push_back(pixmap.width);
        EXPECT_EQ(pixmap.height, pixmap.width);
        const unsigned char* corner = pixmap.argb;
        // Four bytes a pixel, alpha first, row after row: at width 16 the centre is row 8, column
        // 8, so byte (8 * 16 + 8) * 4 = 544.
        const unsigned char* centre = pixmap.argb + (pixmap.width / 2 * pixmap.width + pixmap.width / 2) * 4;
        EXPECT_EQ(corner[0], 0) << "transparent outside the drawing";
        EXPECT_EQ(centre[0], 255) << "opaque inside";
    }
    EXPECT_EQ(widths, (std::vector<int>{16, 22, 24, 32, 48, 64}));
    EXPECT_EQ(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(201), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR),
              nullptr);
}

TEST(Win32StandInTest, IconCannotBeAddedWithoutASessionBus) {
    // The variables are removed in the child only, so later tests keep theirs. Both must go, as a
    // session bus can also be found through its socket in XDG_RUNTIME_DIR.
    EXPECT_EXIT(
        {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("XDG_RUNTIME_DIR");
            NOTIFYICONDATAA data = {};
            data.cbSize = NOTIFYICONDATAA_V1_SIZE;
            data.hWnd = create_window("no bus", recording_proc);
            data.uID = 1;
            std::exit(Shell_NotifyIconA(NIM_ADD, &data) == FALSE ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
