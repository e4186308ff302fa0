// The agent's icon in GNOME Shell with the AppIndicator extension (Debian
// 12's shell 43 with version 46, Debian 13's 48 with version 59): the shell
// runs nested on a virtual X screen (a window of its own, drawn with
// software GL), on a private session bus and an empty private system bus,
// with the extension enabled through a keyfile settings backend in a
// temporary home.  The test clicks like a user with xdotool and looks at the
// screen.
//
// The shell draws its own pointer into its window, so after every click the
// pointer is parked in the same spot, away from what the test looks at.  The
// icon is its teal disc in the right third of the top bar; the menu is what
// changes right below the top bar once the icon is clicked, down to the
// first row without a change.  The shell starts in its overview, whose
// workspace previews lie below the menu in the same columns, past a gap: a
// change there is no part of the menu.  Exit is clicked only once it lights
// up under the pointer, the shell's sign that the line takes the pointer: a
// click the shell does not route to the line is lost without a trace, and
// the agent then never hears of it.  The extension used to drop the item
// about one start in four, and after three shell restarts in four: hence the
// repetitions.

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
// GNOME's top bar at scale 1 is a little shorter than this.
const int TOP_BAR_HEIGHT = 30;
const int PARK_X = 10;
const int PARK_Y = SCREEN_HEIGHT - 10;

// Bounds on waits for the shell, which starts with software GL: generous,
// for a machine busy with other tests.
const int SHELL_TIMEOUT_MS = 120000;
const int STEP_TIMEOUT_MS = 30000;

const int AGENT_STARTS = 8;
const int SHELL_RESTARTS = 4;

const char* const SETTINGS_KEYFILE = R"([org/gnome/shell]
enabled-extensions=['ubuntu-appindicators@ubuntu.com']
disable-user-extensions=false
welcome-dialog-last-shown-version='999'
)";

const Box TRAY_AREA{SCREEN_WIDTH * 2 / 3, 0, SCREEN_WIDTH, TOP_BAR_HEIGHT};
// Right of the shell's notification banners, which come and go below the
// clock (one says that the session runs as root, as tests may).  Its lower
// part holds some of the overview's workspace previews.
const Box MENU_AREA{SCREEN_WIDTH - 244, TOP_BAR_HEIGHT, SCREEN_WIDTH, SCREEN_HEIGHT / 2};

// Moves the pointer to x, y, presses `button` there, and parks the pointer.
bool click(int x, int y, int button) {
    return run_command("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
                       std::to_string(button) + " mousemove " + std::to_string(PARK_X) + " " +
                       std::to_string(PARK_Y)) == 0;
}

// Parks the pointer, with a move on the way so that the shell sees one.
bool park_pointer() {
    return run_command("xdotool mousemove " + std::to_string(PARK_X + 1) + " " + std::to_string(PARK_Y) +
                       " mousemove " + std::to_string(PARK_X) + " " + std::to_string(PARK_Y)) == 0;
}

// The releases of the shell and the extension this test knows the looks
// and the start of: Debian 12's and Debian 13's, which both run nested in a
// window of their own on the X screen and draw the same top bar.  Another
// release may start or look otherwise, so it is skipped until it is known.
struct ShellRelease {
    int shell_major;
    int extension_major;
};
const ShellRelease KNOWN_RELEASES[] = {
    {43, 46},  // Debian 12
    {48, 59},  // Debian 13
};

// True when the shell and the extension installed are one of those releases.
bool known_release_installed() {
    const int shell = installed_major_version("gnome-shell");
    const int extension = installed_major_version("gnome-shell-extension-appindicator");
    for (const ShellRelease& release : KNOWN_RELEASES) {
        if (release.shell_major == shell && release.extension_major == extension) return true;
    }
    return false;
}

// What changed in MENU_AREA since `closed`, from its first changed row down
// to the first row without a change: the menu, drawn from just below the top
// bar.  The overview's workspace previews, further down past a gap, are
// left out: a change in them, as the shell redraws them, is no part of it.
std::optional<Box> menu_box(const Screenshot& shot, const Screenshot& closed) {
    std::optional<Box> changed = shot.box_of_changes_since(closed, MENU_AREA);
    if (!changed) return std::nullopt;
    int bottom = changed->top + 1;
    while (bottom < changed->bottom &&
           shot.box_of_changes_since(closed, Box{MENU_AREA.left, bottom, MENU_AREA.right, bottom + 1})) {
        ++bottom;
    }
    return shot.box_of_changes_since(closed, Box{MENU_AREA.left, changed->top, MENU_AREA.right, bottom});
}

// A menu on the screen: its box, its lines, and the screenshot they were
// read from.
struct ShownMenu {
    Box box;
    MenuRows rows;
    Screenshot shot;
};

class TrayGnomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!known_release_installed()) {
            GTEST_SKIP() << "written for GNOME Shell 43 with the AppIndicator extension v46 (Debian 12) and "
                            "GNOME Shell 48 with v59 (Debian 13); installed: gnome-shell "
                         << installed_major_version("gnome-shell") << ", extension "
                         << installed_major_version("gnome-shell-extension-appindicator");
        }
        home_ = make_private_home("tavro-gnome-home", true);
        ASSERT_FALSE(home_.empty());
        write_file(home_ + "/.config/glib-2.0/settings/keyfile", SETTINGS_KEYFILE);
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("MUTTER_DEBUG_DUMMY_MODE_SPECS",
               (std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT)).c_str(), 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SESSION_MANAGER");

        screen_ = std::make_unique<VirtualScreen>(SCREEN_WIDTH, SCREEN_HEIGHT);
        system_bus_ = std::make_unique<PrivateSessionBus>();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address().c_str(), 1);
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
        shell_.reset();
        sd_bus_flush_close_unref(client_);
        bus_.reset();
        system_bus_.reset();
        screen_.reset();
        if (!home_.empty()) fs::remove_all(home_);
    }

    bool watcher_present() { return name_has_owner(client_, WATCHER); }

    // Starts the shell and waits until the extension's watcher is on the bus
    // and the top bar's right third has stopped changing.  False, with the
    // shell's log in the failure, when it does not get there.
    bool start_shell() {
        shell_ = std::make_unique<DesktopProcess>(
            std::vector<std::string>{"gnome-shell", "--nested", "--wayland", "--no-x11"}, home_ + "/shell.log");
        if (!wait_until([&] { return watcher_present(); }, SHELL_TIMEOUT_MS)) {
            ADD_FAILURE() << "no watcher: " << read_file(home_ + "/shell.log");
            return false;
        }
        // The shell draws the pointer where it last saw it move, which may be
        // before its window was there.
        std::optional<Screenshot> previous;
        bool settled = wait_until(
            [&] {
                park_pointer();
                Screenshot shot;
                bool same = previous && shot.valid() && shot.box_of_pixels_unlike(Rgb{}, TRAY_AREA) &&
                            !shot.box_of_changes_since(*previous, TRAY_AREA);
                previous = shot;
                return same;
            },
            SHELL_TIMEOUT_MS);
        if (!settled) ADD_FAILURE() << "the top bar did not settle: " << read_file(home_ + "/shell.log");
        return settled;
    }

    void stop_shell() {
        ASSERT_TRUE(shell_->stop());
        EXPECT_TRUE(wait_until([&] { return !watcher_present(); }, STEP_TIMEOUT_MS));
    }

    // Waits until the icon shows, the same in two screenshots in a row (it
    // fades in, and the top bar makes room for it); its box on the screen.
    std::optional<Box> wait_for_icon() {
        std::optional<Box> icon, previous;
        wait_until(
            [&] {
                previous = icon;
                icon = Screenshot().box_of_pixels_like(AGENT_ICON_TEAL, TRAY_AREA);
                return icon && previous == icon && icon->width() >= 8 && icon->height() >= 8;
            },
            STEP_TIMEOUT_MS);
        return icon;
    }

    bool wait_until_icon_gone() {
        return wait_until([&] { return !Screenshot().box_of_pixels_like(AGENT_ICON_TEAL, TRAY_AREA); }, STEP_TIMEOUT_MS);
    }

    // Clicks the icon with `button` and waits for a menu of two lines of
    // text with a separator between them, against `closed`, the screen
    // without it, the same in two screenshots in a row (a menu may show
    // before it is in place); its box, rows and the screenshot.  None when it
    // does not show, with both screens saved and named in the failure.
    std::optional<ShownMenu> open_menu(const Box& icon, int button, const Screenshot& closed) {
        if (!click(icon.center_x(), icon.center_y(), button)) return std::nullopt;
        std::optional<ShownMenu> shown, previous;
        bool settled = wait_until(
            [&] {
                previous = std::move(shown);
                shown.reset();
                Screenshot shot;
                std::optional<Box> menu = menu_box(shot, closed);
                if (!menu) return false;
                MenuRows rows = menu_rows(shot, *menu);
                // The menu's rounded border, inside the box of what changed
                // with its shadow, reads as separators above and below.
                bool two_lines = rows.texts.size() == 2 &&
                                 std::any_of(rows.separators.begin(), rows.separators.end(), [&](int separator) {
                                     return rows.texts[0].bottom <= separator && separator < rows.texts[1].top;
                                 });
                if (two_lines) shown = ShownMenu{*menu, rows, shot};
                return shown && previous && previous->rows == shown->rows;
            },
            STEP_TIMEOUT_MS);
        if (!settled) {
            const Box screen{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT};
            closed.save(TAVRO_GNOME_SCREENSHOT_BEFORE, screen);
            Screenshot().save(TAVRO_GNOME_SCREENSHOT_AFTER, screen);
            ADD_FAILURE() << "the screen before the click and " << STEP_TIMEOUT_MS / 1000
                          << " s after it: " << TAVRO_GNOME_SCREENSHOT_BEFORE
                          << ", " << TAVRO_GNOME_SCREENSHOT_AFTER;
            return std::nullopt;
        }
        return shown;
    }

    void start_agent() {
        agent_ = std::make_unique<AgentProcess>(installation_, port_, "127.0.0.1", bus_->address());
        ASSERT_TRUE(agent_->running());
    }

    std::string home_;
    std::unique_ptr<VirtualScreen> screen_;
    std::unique_ptr<PrivateSessionBus> system_bus_;
    std::unique_ptr<PrivateSessionBus> bus_;
    sd_bus* client_ = nullptr;
    std::unique_ptr<DesktopProcess> shell_;
    Installation installation_;
    int port_ = 0;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(TrayGnomeTest, IconShowsAtEveryStartEitherClickOpensTheMenuAndExitEndsTheAgent) {
    ASSERT_TRUE(start_shell());

    for (int start = 1; start <= AGENT_STARTS; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_NO_FATAL_FAILURE(start_agent());
        std::optional<Box> icon = wait_for_icon();
        EXPECT_TRUE(icon) << "no icon in the top bar";
        if (icon) {
            EXPECT_TRUE(icon->width() <= TOP_BAR_HEIGHT && icon->height() <= TOP_BAR_HEIGHT)
                << "icon " << icon->width() << "x" << icon->height();
        }
        EXPECT_EQ(agent_->stop(SIGTERM), 0);
        EXPECT_TRUE(wait_until_icon_gone()) << "the icon stays in the top bar";
    }

    ASSERT_NO_FATAL_FAILURE(start_agent());
    std::optional<Box> icon = wait_for_icon();
    ASSERT_TRUE(icon) << "no icon in the top bar";
    EXPECT_TRUE(icon->width() <= TOP_BAR_HEIGHT && icon->height() <= TOP_BAR_HEIGHT)
        << "icon " << icon->width() << "x" << icon->height();
    const Screenshot closed;
    for (int button : {3, 1}) {
        SCOPED_TRACE("button " + std::to_string(button));
        std::optional<ShownMenu> menu = open_menu(*icon, button, closed);
        ASSERT_TRUE(menu) << "no menu of two lines and a separator below the icon";
        if (button == 1) {
            const Box& exit_line = menu->rows.texts[1];
            ASSERT_TRUE(point_at_menu_line(menu->shot, exit_line, PARK_X, PARK_Y, STEP_TIMEOUT_MS))
                << "Exit does not light up under the pointer";
            ASSERT_TRUE(click(exit_line.left + 2, exit_line.center_y(), 1));
        } else {
            ASSERT_TRUE(click(icon->center_x(), icon->center_y(), button)) << "a second click closes the menu";
            ASSERT_TRUE(wait_until([&] { return !Screenshot().box_of_changes_since(closed, menu->box); },
                                   STEP_TIMEOUT_MS))
                << "the menu stays open";
            EXPECT_TRUE(agent_->running());
        }
    }
    EXPECT_EQ(agent_->wait_exit(STEP_TIMEOUT_MS), 0);
    EXPECT_TRUE(wait_until_icon_gone()) << "the icon stays in the top bar";
}

TEST_F(TrayGnomeTest, IconReturnsAfterEveryShellRestart) {
    ASSERT_TRUE(start_shell());
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(wait_for_icon());

    for (int restart = 1; restart <= SHELL_RESTARTS; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        ASSERT_NO_FATAL_FAILURE(stop_shell());
        ASSERT_TRUE(agent_->running()) << "the agent outlives the shell";
        ASSERT_TRUE(start_shell());
        EXPECT_TRUE(wait_for_icon()) << "no icon in the restarted shell";
    }
    EXPECT_EQ(http_get(port_, "/").body, "served");
    EXPECT_EQ(agent_->stop(SIGTERM), 0);
}

}  // namespace
