// A shell whose hidden window cannot be created could never be stopped, so
// it ends at once with an ERROR entry and exit code 1.  Kept apart from the
// other shell tests because it needs the window class to be taken by a class
// whose windows refuse creation.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tray/tray_shell.h"

namespace {

TEST(TrayShellStartTest, WindowThatCannotBeCreatedEndsTheProcessWithOne) {
    // The class name is taken by a class whose windows refuse creation.
    EXPECT_EXIT(
        {
            WNDCLASSA refusing = {};
            refusing.lpfnWndProc = [](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
                return message == WM_CREATE ? -1 : 0;
            };
            refusing.lpszClassName = AGENT_TITLE;
            RegisterClassA(&refusing);
            run_tray_shell(nullptr, nullptr, nullptr, 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
