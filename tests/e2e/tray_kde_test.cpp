// The agent's icon in KDE Plasma: kded holds the StatusNotifierWatcher (as
// in a Plasma session, KDE_FULL_SESSION and KDE_SESSION_VERSION say so:
// kded5 beside Debian 12's Plasma 5.27, kded6 beside Debian 13's 6.3) and
// plasmashell's system tray is the host, on a virtual X screen with software
// rendering, a private session bus and a temporary home in which Plasma lays
// out its default desktop.  The test clicks like a user with xdotool and
// looks at the screen.
//
// The icon is its teal disc in the panel's right half, left of the clock
// (Plasma 6's panel floats, a few rows above the screen's edge); the
// menu is what changes above the panel's right half once the icon is
// clicked.  Plasma opens the menu on a
// left click only because the item answers Activate with UnknownMethod.
// Without a window manager, the panel is not drawn while a menu is open, so
// the menu is looked for above the panel only.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installation.h"
#include "session_bus.h"
#include "virtual_screen.h"

using namespace tavro_test;
namespace fs = std::filesystem;

namespace {

const char* const WATCHER = "org.kde.StatusNotifierWatcher";

const int SCREEN_WIDTH = 1024;
const int SCREEN_HEIGHT = 768;
// Where the clock begins: right of this the panel changes every minute.
const int CLOCK_LEFT = SCREEN_WIDTH * 85 / 100;
const int PARK_X = 10;
const int PARK_Y = 10;

// Bounds on waits for Plasma, which starts with software rendering:
// generous, for a machine busy with other tests.
const int DESKTOP_TIMEOUT_MS = 120000;
const int STEP_TIMEOUT_MS = 30000;

const Rgb PANEL_BACKGROUND{239, 240, 241};

bool click(int x, int y, int button) {
    return run_command("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
                       std::to_string(button) + " mousemove " + std::to_string(PARK_X) + " " +
                       std::to_string(PARK_Y)) == 0;
}

// The rows of the panel along the bottom of a screenshot: its first row and
// the row past its last one.
struct PanelRows {
    int top = SCREEN_HEIGHT;
    int bottom = SCREEN_HEIGHT;
    int height() const { return bottom - top; }
    bool operator==(const PanelRows& other) const { return top == other.top && bottom == other.bottom; }
};

// The lowest run of rows of Breeze's light background at the screen's middle
// column in the bottom quarter of `shot`; empty when there is none.
PanelRows panel_rows(const Screenshot& shot) {
    const int lowest_top = SCREEN_HEIGHT * 3 / 4;
    auto is_panel = [&](int y) { return shot.at(SCREEN_WIDTH / 2, y).distance(PANEL_BACKGROUND) < 8; };
    PanelRows rows;
    while (rows.bottom > lowest_top && !is_panel(rows.bottom - 1)) --rows.bottom;
    rows.top = rows.bottom;
    while (rows.top > lowest_top && is_panel(rows.top - 1)) --rows.top;
    return rows;
}

// What is known of each Plasma release the test drives, and how it differs.
struct PlasmaRelease {
    int plasma_major;
    // The daemon that loads the StatusNotifierWatcher, and its package.
    const char* kded;
    const char* session_version;
};
const PlasmaRelease KNOWN_RELEASES[] = {
    {5, "kded5", "5"},  // Debian 12: Plasma 5.27
    {6, "kded6", "6"},  // Debian 13: Plasma 6.3
};

// The release installed (plasma-workspace with its kded), or none.
std::optional<PlasmaRelease> installed_release() {
    const int plasma = installed_major_version("plasma-workspace");
    for (const PlasmaRelease& release : KNOWN_RELEASES) {
        if (release.plasma_major == plasma && installed_major_version(release.kded) == plasma) return release;
    }
    return std::nullopt;
}

class TrayKdeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<PlasmaRelease> release = installed_release();
        if (!release) {
            GTEST_SKIP() << "written for KDE Plasma 5 with kded5 (Debian 12) and Plasma 6 with kded6 (Debian 13); "
                            "installed: plasma-workspace "
                         << installed_major_version("plasma-workspace") << ", kded5 "
                         << installed_major_version("kded5") << ", kded6 " << installed_major_version("kded6");
        }
        release_ = *release;
        home_ = make_private_home("tavro-kde-home", true);
        ASSERT_FALSE(home_.empty());
        setenv("KDE_FULL_SESSION", "true", 1);
        setenv("KDE_SESSION_VERSION", release_.session_version, 1);
        setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("QT_QUICK_BACKEND", "software", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SESSION_MANAGER");

        screen_ = std::make_unique<VirtualScreen>(SCREEN_WIDTH, SCREEN_HEIGHT);
        bus_ = std::make_unique<PrivateSessionBus>();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        client_ = bus_->connect();
        ASSERT_NE(client_, nullptr);

        port_ = free_port();
        installation_.set_listen_spec("127.0.0.1:" + std::to_string(port_));
        installation_.add_page("index.html", "served");
    }

    void TearDown() override {
        agent_.reset();
        plasma_.reset();
        kded_.reset();
        sd_bus_flush_close_unref(client_);
        bus_.reset();
        screen_.reset();
        if (!home_.empty()) fs::remove_all(home_);
    }

    bool watcher_present() { return name_has_owner(client_, WATCHER); }

    bool host_registered() {
        int registered = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_get_property(client_, WATCHER, "/StatusNotifierWatcher", WATCHER, "IsStatusNotifierHostRegistered",
                                &error, &reply, "b") >= 0) {
            sd_bus_message_read(reply, "b", &registered);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return registered != 0;
    }

    // Starts the release's kded and waits for its StatusNotifierWatcher.
    bool start_watcher() {
        kded_ = std::make_unique<DesktopProcess>(std::vector<std::string>{release_.kded}, home_ + "/kded.log");
        bool started = wait_until([&] { return watcher_present(); }, DESKTOP_TIMEOUT_MS);
        if (!started) ADD_FAILURE() << "no watcher: " << read_file(home_ + "/kded.log");
        return started;
    }

    // Starts plasmashell and waits until its system tray is the watcher's
    // host and the panel is drawn and has stopped changing.
    bool start_plasma() {
        plasma_ = std::make_unique<DesktopProcess>(std::vector<std::string>{"plasmashell", "--no-respawn"},
                                                   home_ + "/plasma.log");
        if (!wait_until([&] { return host_registered(); }, DESKTOP_TIMEOUT_MS)) {
            ADD_FAILURE() << "no host: " << read_file(home_ + "/plasma.log");
            return false;
        }
        std::optional<Screenshot> previous;
        bool settled = wait_until(
            [&] {
                Screenshot shot;
                const PanelRows panel = panel_rows(shot);
                bool same = shot.valid() && panel.height() > 24 && previous && panel_rows(*previous) == panel &&
                            !shot.box_of_changes_since(*previous, tray_area(panel));
                previous = shot;
                if (same) {
                    tray_area_ = tray_area(panel);
                    menu_area_ = Box{SCREEN_WIDTH / 2, SCREEN_HEIGHT / 2, SCREEN_WIDTH, panel.top - 1};
                }
                return same;
            },
            DESKTOP_TIMEOUT_MS);
        if (!settled) ADD_FAILURE() << "the panel did not settle: " << read_file(home_ + "/plasma.log");
        return settled;
    }

    // The panel's part between its middle and the clock, inside its border.
    static Box tray_area(const PanelRows& panel) {
        return Box{SCREEN_WIDTH / 2, panel.top + 2, CLOCK_LEFT, panel.bottom};
    }

    // Waits until the icon shows, the same in two screenshots in a row (it
    // fades in, and the panel makes room for it); its box on the screen.
    std::optional<Box> wait_for_icon() {
        std::optional<Box> icon, previous;
        wait_until(
            [&] {
                previous = icon;
                icon = Screenshot().box_of_pixels_like(AGENT_ICON_TEAL, tray_area_);
                return icon && previous == icon && icon->width() >= 8 && icon->height() >= 8;
            },
            STEP_TIMEOUT_MS);
        return icon;
    }

    bool wait_until_icon_gone() {
        return wait_until([&] { return !Screenshot().box_of_pixels_like(AGENT_ICON_TEAL, tray_area_); }, STEP_TIMEOUT_MS);
    }

    // Clicks the icon with `button` and waits for a menu of two lines of
    // text with a separator between them, against `closed`, the screen
    // without it, the same in two screenshots in a row (a menu may show
    // before it is in place); its rows, or none.
    std::optional<MenuRows> open_menu(const Box& icon, int button, const Screenshot& closed) {
        if (!click(icon.center_x(), icon.center_y(), button)) return std::nullopt;
        std::optional<MenuRows> shown, previous;
        bool settled = wait_until(
            [&] {
                previous = std::move(shown);
                shown.reset();
                Screenshot shot;
                std::optional<Box> menu = shot.box_of_changes_since(closed, menu_area_);
                if (!menu) return false;
                MenuRows rows = menu_rows(shot, *menu);
                bool two_lines = rows.texts.size() == 2 &&
                                 std::any_of(rows.separators.begin(), rows.separators.end(), [&](int separator) {
                                     return rows.texts[0].bottom <= separator && separator < rows.texts[1].top;
                                 });
                if (two_lines) shown = rows;
                return shown && previous && *previous == *shown;
            },
            STEP_TIMEOUT_MS);
        if (!settled) return std::nullopt;
        return shown;
    }

    void start_agent() {
        agent_ = std::make_unique<AgentProcess>(installation_, port_, "127.0.0.1", bus_->address());
        ASSERT_TRUE(agent_->running());
    }

    PlasmaRelease release_{};
    std::string home_;
    std::unique_ptr<VirtualScreen> screen_;
    std::unique_ptr<PrivateSessionBus> bus_;
    sd_bus* client_ = nullptr;
    std::unique_ptr<DesktopProcess> kded_;
    std::unique_ptr<DesktopProcess> plasma_;
    Box tray_area_, menu_area_;
    Installation installation_;
    int port_ = 0;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(TrayKdeTest, IconShowsEitherClickOpensTheMenuAndExitEndsTheAgent) {
    ASSERT_TRUE(start_watcher());
    ASSERT_TRUE(start_plasma());

    ASSERT_NO_FATAL_FAILURE(start_agent());
    std::optional<Box> icon = wait_for_icon();
    ASSERT_TRUE(icon) << "no icon in the panel";
    EXPECT_TRUE(icon->width() <= tray_area_.height() && icon->height() <= tray_area_.height())
        << "icon " << icon->width() << "x" << icon->height();
    for (int button : {3, 1}) {
        SCOPED_TRACE("button " + std::to_string(button));
        // Found again before each click: Plasma may still be laying out its
        // tray, and the icon may have moved since the last one.
        icon = wait_for_icon();
        ASSERT_TRUE(icon) << "no icon in the panel";
        const Screenshot closed;
        std::optional<MenuRows> menu = open_menu(*icon, button, closed);
        ASSERT_TRUE(menu) << "no menu of two lines and a separator above the icon";
        if (button == 1) {
            const Box& exit_line = menu->texts[1];
            ASSERT_TRUE(click(exit_line.center_x(), exit_line.center_y(), 1));
        } else {
            ASSERT_EQ(run_command("xdotool key Escape"), 0);
            ASSERT_TRUE(wait_until([&] { return !Screenshot().box_of_changes_since(closed, menu_area_); },
                                   STEP_TIMEOUT_MS))
                << "the menu stays open";
            EXPECT_TRUE(agent_->running());
        }
    }
    EXPECT_EQ(agent_->wait_exit(STEP_TIMEOUT_MS), 0);
    EXPECT_TRUE(wait_until_icon_gone()) << "the icon stays in the panel";
}

// The panel restarts with the watcher still there and reads the item from
// it; a restarted watcher gets the item registered again.
TEST_F(TrayKdeTest, IconReturnsAfterThePanelOrTheWatcherRestarts) {
    ASSERT_TRUE(start_watcher());
    ASSERT_TRUE(start_plasma());
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(wait_for_icon());

    ASSERT_TRUE(plasma_->stop());
    ASSERT_TRUE(start_plasma());
    EXPECT_TRUE(wait_for_icon()) << "no icon in the restarted panel";

    ASSERT_TRUE(kded_->stop());
    ASSERT_TRUE(wait_until([&] { return !watcher_present(); }, STEP_TIMEOUT_MS));
    ASSERT_TRUE(wait_until_icon_gone()) << "the panel drops its items with the watcher";
    ASSERT_TRUE(start_watcher());
    EXPECT_TRUE(wait_for_icon()) << "no icon after the watcher's restart";

    ASSERT_TRUE(agent_->running());
    EXPECT_EQ(http_get(port_, "/").body, "served");
    EXPECT_EQ(agent_->stop(SIGTERM), 0);
}

}  // namespace
