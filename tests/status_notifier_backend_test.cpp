// The Linux tray backend on its own: a stop signal ends its loop as the end
// of the session, also with no session bus to show the icon on (which then
// stays unloaded), and the icon carries every size a panel draws at.  What
// it does on a bus is tested with the real program (e2e/tray_bus_test.cpp,
// e2e/tray_panel_test.cpp).  A loop ends once per process, so those cases
// run in a forked child (death tests) that reports by exit code.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tray/linux/status_notifier_backend.h"
#include "tray/linux/tray_icon.h"

namespace {

int ends_of_session = 0;
int exits_chosen = 0;

const TrayEvents COUNTING_EVENTS = {
    [] { ++exits_chosen; },
    [] {
        ++ends_of_session;
        status_notifier_tray_backend().quit();
    },
};

bool libsystemd_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libsystemd") != std::string::npos;
}

// Opens the backend with no session bus, shows the icon, raises
// `signal_number` and runs the loop; exits with 0 when the loop ended on one
// end of the session and libsystemd was never loaded.
[[noreturn]] void run_without_bus_and_raise(int signal_number) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    const TrayBackend& backend = status_notifier_tray_backend();
    const TrayMenuLine menu[] = {{TrayMenuLineKind::EXIT, "Exit"}};
    if (!backend.open(&COUNTING_EVENTS)) std::exit(2);
    backend.publish_menu(menu, 1);
    backend.show_icon("Tavro Agent");
    raise(signal_number);
    backend.run_until_quit();
    std::exit(ends_of_session == 1 && exits_chosen == 0 && !libsystemd_mapped() ? 0 : 3);
}

TEST(StatusNotifierBackendTest, StopSignalEndsTheLoopAsTheEndOfTheSessionWithoutASessionBus) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        EXPECT_EXIT(run_without_bus_and_raise(signal_number), ::testing::ExitedWithCode(0), "");
    }
}

// The images of icon resource 200, each drawn at its size: a transparent
// corner around an opaque disc.
TEST(StatusNotifierBackendTest, IconHasEveryPanelSize) {
    std::vector<int> widths;
    for (size_t i = 0; i < TRAY_ICON_PIXMAP_COUNT; ++i) {
        const IconPixmap& pixmap = TRAY_ICON_PIXMAPS[i];
        SCOPED_TRACE(pixmap.width);
        widths.push_back(pixmap.width);
        EXPECT_EQ(pixmap.height, pixmap.width);
        const unsigned char* corner = pixmap.argb;
        const unsigned char* centre = pixmap.argb + (pixmap.width / 2 * pixmap.width + pixmap.width / 2) * 4;
        EXPECT_EQ(corner[0], 0) << "transparent outside the drawing";
        EXPECT_EQ(centre[0], 255) << "opaque inside";
    }
    EXPECT_EQ(widths, (std::vector<int>{16, 22, 24, 32, 48, 64}));
}

}  // namespace
