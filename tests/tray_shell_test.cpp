// The tray shell over the Linux backend's window side, with the agent's
// service and the notification area replaced by recorders: which clicks open
// the menu, what the menu holds, and that every way of leaving runs the exit
// sequence exactly once.  Leaving is one-way, so those cases run in a forked
// child (death tests) that reports by exit code.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "notifier_recorder.h"
#include "service_recorder.h"
#include "tray/tray_shell.h"

using tavro_test::forget_published_menu;
using tavro_test::published_menu;

namespace {

const int& starts = tavro_test::recorded_service_calls().starts;
const int& stops = tavro_test::recorded_service_calls().stops;

class TrayShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WNDCLASSA window_class = {};
        window_class.lpfnWndProc = tray_window_proc;
        window_class.lpszClassName = AGENT_TITLE;
        RegisterClassA(&window_class);
        window_ = CreateWindowExA(0, AGENT_TITLE, AGENT_TITLE, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    }

    // Runs the message loop as the shell does; exits the process with 0 when
    // it ended on the quit message after exactly one stop.
    [[noreturn]] static void finish_loop_and_report() {
        MSG msg;
        BOOL result;
        while ((result = GetMessageA(&msg, window_, 0, 0)) > 0) DispatchMessageA(&msg);
        std::exit(result == 0 && msg.wParam == 0 && stops == 1 ? 0 : 10 + stops);
    }

    static HWND window_;
};

HWND TrayShellTest::window_ = nullptr;

TEST_F(TrayShellTest, CreatingTheWindowStartsTheService) {
    ASSERT_NE(window_, nullptr);
    EXPECT_EQ(starts, 1);
}

TEST_F(TrayShellTest, ReleasesAndDoubleClickOpenTheMenuOtherMouseEventsDoNot) {
    struct Case {
        LPARAM mouse_message;
        bool opens;
    };
    const Case cases[] = {
        {WM_LBUTTONUP, true},    {WM_LBUTTONDBLCLK, true}, {WM_RBUTTONUP, true},   {WM_MOUSEMOVE, false},
        {WM_LBUTTONDOWN, false}, {WM_RBUTTONDOWN, false},  {WM_MBUTTONDOWN, false}, {WM_MBUTTONUP, false},
        {WM_RBUTTONDBLCLK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mouse_message);
        forget_published_menu();
        tray_window_proc(window_, WM_TRAY_CALLBACK, ID_TRAY_ICON, c.mouse_message);
        EXPECT_EQ(!published_menu().empty(), c.opens);
    }
    EXPECT_EQ(stops, 0);
}

TEST_F(TrayShellTest, MenuIsGrayedTitleSeparatorAndExit) {
    forget_published_menu();
    tray_window_proc(window_, WM_TRAY_CALLBACK, ID_TRAY_ICON, WM_RBUTTONUP);
    const auto& lines = published_menu();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "Tavro Agent");
    EXPECT_TRUE(lines[0].is_grayed());
    EXPECT_EQ(lines[0].id, ID_MENU_TITLE);
    EXPECT_TRUE(lines[1].is_separator());
    EXPECT_EQ(lines[1].id, ID_MENU_TITLE);
    EXPECT_EQ(lines[2].text, "Exit");
    EXPECT_FALSE(lines[2].is_grayed() || lines[2].is_separator());
    EXPECT_EQ(lines[2].id, ID_MENU_EXIT);
}

TEST_F(TrayShellTest, TitleCommandDoesNothing) {
    tray_window_proc(window_, WM_COMMAND, ID_MENU_TITLE, 0);
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(PostMessageA(window_, WM_NULL, 0, 0)) << "the window is still there";
}

TEST_F(TrayShellTest, EveryWayOfLeavingStopsOnceAndQuitsWithZero) {
    struct Case {
        const char* what;
        UINT message;
        WPARAM wParam;
    };
    const Case cases[] = {
        {"Exit chosen", WM_COMMAND, ID_MENU_EXIT},
        {"close request", WM_CLOSE, 0},
        {"session ending", WM_ENDSESSION, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                PostMessageA(window_, c.message, c.wParam, 0);
                PostMessageA(window_, WM_CLOSE, 0, 0);  // a second request finds the agent leaving
                finish_loop_and_report();
            },
            ::testing::ExitedWithCode(0), "");
    }
    EXPECT_EXIT(
        {
            raise(SIGTERM);
            finish_loop_and_report();
        },
        ::testing::ExitedWithCode(0), "")
        << "a stop signal is a close request";
}

TEST_F(TrayShellTest, SessionEndingThatIsCancelledChangesNothing) {
    tray_window_proc(window_, WM_ENDSESSION, FALSE, 0);
    EXPECT_EQ(stops, 0);
}

}  // namespace
