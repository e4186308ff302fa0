// The agent's notification-area item in a real panel: Xfce's panel, whose
// status tray plugin is the StatusNotifierWatcher and the host, runs on a
// virtual X screen and a private session bus.  The test sees the panel's own
// D-Bus requests through a monitor on that bus and the screen through
// screenshots, and clicks like a user with xdotool.
//
// The panel reads its configuration through xfconfd, which the private bus
// starts on demand with the test's environment: HOME and the XDG folders
// point into a temporary folder holding one panel with the status tray only,
// along the top of the screen.  Nothing else draws on the screen (there is
// no window manager and the root window stays black), so the icon is what
// differs from the panel's background inside the panel, and the menu is what
// is not black below it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "session_bus.h"
#include "virtual_screen.h"

using namespace tavro_test;
namespace fs = std::filesystem;

namespace {

const char* const WATCHER = "org.kde.StatusNotifierWatcher";
const char* const MENU_INTERFACE = "com.canonical.dbusmenu";

const int SCREEN_WIDTH = 640;
const int SCREEN_HEIGHT = 480;
const int PANEL_HEIGHT = 32;

// Bounds on waits for the panel, which starts GTK, xfconfd and a plugin
// process: generous, for a machine busy with other tests.
const int PANEL_TIMEOUT_MS = 60000;
const int STEP_TIMEOUT_MS = 30000;

const char* const PANEL_CONFIGURATION = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

const Rgb ROOT_BLACK{0, 0, 0};

// A message seen on the bus, kept as sent.
struct SeenMessage {
    uint8_t type = 0;
    std::string sender, destination, path, interface, member;
    uint64_t serial = 0, reply_serial = 0;
    sd_bus_message* message = nullptr;
};

// Every message on the bus from the constructor on, read on a thread of its
// own through org.freedesktop.DBus.Monitoring (the daemon copies each message
// to the monitor; the monitor cannot send anything).
class BusMonitor {
public:
    explicit BusMonitor(const std::string& address) : thread_([this, address] { watch(address); }) {
        if (!wait_until([this] { return ready_ || failed_; }, STEP_TIMEOUT_MS) || failed_) {
            stop_ = true;
            thread_.join();
            throw std::runtime_error("cannot monitor the private bus");
        }
    }
    ~BusMonitor() {
        stop_ = true;
        thread_.join();
        for (auto& seen : messages_) sd_bus_message_unref(seen.message);
    }

    // The first message from the `skip`-th on for which `wanted` holds,
    // waited for up to `timeout_ms`; nullptr if none came.
    template <typename Predicate>
    const SeenMessage* wait_for(Predicate wanted, size_t skip = 0, int timeout_ms = STEP_TIMEOUT_MS) {
        const SeenMessage* found = nullptr;
        wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t i = skip; i < messages_.size() && found == nullptr; ++i) {
                    if (wanted(messages_[i])) found = &messages_[i];
                }
                return found != nullptr;
            },
            timeout_ms);
        return found;
    }

    // The last message seen so far for which `wanted` holds, or nullptr.
    template <typename Predicate>
    const SeenMessage* last(Predicate wanted) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto seen = messages_.rbegin(); seen != messages_.rend(); ++seen) {
            if (wanted(*seen)) return &*seen;
        }
        return nullptr;
    }

    // How many messages were seen so far: a mark for wait_for's `skip`.
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }

    // The reply to `call`, waited for.
    const SeenMessage* reply_to(const SeenMessage& call) {
        return wait_for([&](const SeenMessage& m) {
            return m.type == SD_BUS_MESSAGE_METHOD_RETURN && m.reply_serial == call.serial &&
                   m.destination == call.sender;
        });
    }

private:
    // The monitor's thread: connects, becomes a monitor (ready_, or failed_),
    // then records every message until stop_.
    void watch(const std::string& address) {
        sd_bus* bus = nullptr;
        sd_bus_message* call = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        bool started = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                       sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_set_monitor(bus, 1) >= 0 &&
                       sd_bus_start(bus) >= 0 &&
                       sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor") >= 0 &&
                       sd_bus_message_append(call, "asu", 0, 0u) >= 0 &&
                       sd_bus_call(bus, call, 0, &error, nullptr) >= 0;
        sd_bus_message_unref(call);
        sd_bus_error_free(&error);
        if (!started) {
            failed_ = true;
            sd_bus_flush_close_unref(bus);
            return;
        }
        ready_ = true;
        while (!stop_) {
            sd_bus_message* message = nullptr;
            int r = sd_bus_process(bus, &message);
            if (r < 0) break;
            if (message != nullptr) record(message);
            if (r == 0) sd_bus_wait(bus, 50000);
        }
        sd_bus_flush_close_unref(bus);
    }

    // Keeps `message`, taking over the reference the caller holds.
    void record(sd_bus_message* message) {
        auto text = [](const char* value) { return std::string(value ? value : ""); };
        SeenMessage seen;
        sd_bus_message_get_type(message, &seen.type);
        seen.sender = text(sd_bus_message_get_sender(message));
        seen.destination = text(sd_bus_message_get_destination(message));
        seen.path = text(sd_bus_message_get_path(message));
        seen.interface = text(sd_bus_message_get_interface(message));
        seen.member = text(sd_bus_message_get_member(message));
        sd_bus_message_get_cookie(message, &seen.serial);
        sd_bus_message_get_reply_cookie(message, &seen.reply_serial);
        seen.message = message;  // the reference sd_bus_process handed over
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(seen);
    }

    std::mutex mutex_;
    std::deque<SeenMessage> messages_;  // a deque, so that found entries stay put
    std::atomic<bool> ready_{false}, failed_{false}, stop_{false};
    std::thread thread_;
};

// A method call from `sender` with this interface and member.
auto call_from(const std::string& sender, const char* interface, const char* member) {
    return [sender, interface, member](const SeenMessage& m) {
        return m.type == SD_BUS_MESSAGE_METHOD_CALL && m.sender == sender && m.interface == interface &&
               m.member == member;
    };
}

struct MenuLine {
    int32_t id = 0;
    std::map<std::string, std::string> properties;
};

// The top-level lines of a GetLayout reply.
std::vector<MenuLine> layout_lines(sd_bus_message* reply) {
    std::vector<MenuLine> lines;
    sd_bus_message_rewind(reply, 1);
    uint32_t revision = 0;
    int32_t root = 0;
    sd_bus_message_read(reply, "u", &revision);
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &root);
    sd_bus_message_skip(reply, "a{sv}");
    sd_bus_message_enter_container(reply, 'a', "v");
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
        MenuLine line;
        sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        sd_bus_message_read(reply, "i", &line.id);
        sd_bus_message_enter_container(reply, 'a', "{sv}");
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            const char* type = nullptr;
            sd_bus_message_read(reply, "s", &key);
            sd_bus_message_peek_type(reply, nullptr, &type);
            sd_bus_message_enter_container(reply, 'v', type);
            if (type[0] == 's') {
                const char* text = nullptr;
                sd_bus_message_read(reply, "s", &text);
                line.properties[key] = text;
            } else if (type[0] == 'b') {
                int flag = 0;
                sd_bus_message_read(reply, "b", &flag);
                line.properties[key] = flag ? "true" : "false";
            } else {
                sd_bus_message_skip(reply, type);
            }
            sd_bus_message_exit_container(reply);
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_exit_container(reply);
        sd_bus_message_skip(reply, "av");
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
        lines.push_back(line);
    }
    return lines;
}

// The ids that a menu event call (Event, or EventGroup as libdbusmenu sends
// it) reports as `event_name`.
std::vector<int32_t> event_ids(sd_bus_message* call, const std::string& event_name) {
    std::vector<int32_t> ids;
    sd_bus_message_rewind(call, 1);
    const char* member = sd_bus_message_get_member(call);
    auto read_event = [&] {
        int32_t id = 0;
        const char* name = nullptr;
        sd_bus_message_read(call, "is", &id, &name);
        sd_bus_message_skip(call, "vu");
        if (name != nullptr && event_name == name) ids.push_back(id);
    };
    if (std::string(member) == "Event") {
        read_event();
    } else if (sd_bus_message_enter_container(call, 'a', "(isvu)") > 0) {
        while (sd_bus_message_enter_container(call, 'r', "isvu") > 0) {
            read_event();
            sd_bus_message_exit_container(call);
        }
    }
    return ids;
}

// The parent process of `pid`, or -1.
pid_t parent_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    return std::atoi(stat.c_str() + stat.find(' ', name_end + 2) + 1);
}

class TrayPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = make_private_home("tavro-panel-home", false);
        ASSERT_FALSE(home_.empty());
        write_file(home_ + "/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", PANEL_CONFIGURATION);
        // No session manager, accessibility bus or dconf: the panel would
        // look for them on the bus or start them.
        unsetenv("SESSION_MANAGER");
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);

        screen_ = std::make_unique<VirtualScreen>(SCREEN_WIDTH, SCREEN_HEIGHT);
        bus_ = std::make_unique<PrivateSessionBus>();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        monitor_ = std::make_unique<BusMonitor>(bus_->address());
        client_ = bus_->connect();
        ASSERT_NE(client_, nullptr);

        port_ = free_port();
        installation_.set_listen_spec("127.0.0.1:" + std::to_string(port_));
        installation_.add_page("index.html", "served");
    }

    void TearDown() override {
        agent_.reset();
        panel_.reset();
        // xfconfd was started by the bus, not by the test: end it first, so
        // that it does not write into the folder removed below.
        pid_t xfconfd = owner_pid("org.xfce.Xfconf");
        if (xfconfd > 0) {
            kill(xfconfd, SIGTERM);
            wait_until([&] { return !process_alive(xfconfd); }, STEP_TIMEOUT_MS);
        }
        sd_bus_flush_close_unref(client_);
        monitor_.reset();
        bus_.reset();
        screen_.reset();
        if (!home_.empty()) fs::remove_all(home_);
    }

    // The unique name owning `name`, or "".
    std::string owner(const std::string& name) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::string unique;
        if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", name.c_str()) >= 0) {
            const char* text = nullptr;
            if (sd_bus_message_read(reply, "s", &text) >= 0) unique = text;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return unique;
    }

    // The process behind `name` (a well-known or unique name), or 0.
    pid_t owner_pid(const std::string& name) {
        uint32_t pid = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &error, &reply, "s", name.c_str()) >= 0) {
            sd_bus_message_read(reply, "u", &pid);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return static_cast<pid_t>(pid);
    }

    // The watcher's RegisteredStatusNotifierItems.
    std::vector<std::string> registered_items() {
        std::vector<std::string> items;
        char** list = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_get_property_strv(client_, WATCHER, "/StatusNotifierWatcher", WATCHER,
                                     "RegisteredStatusNotifierItems", &error, &list) >= 0) {
            for (char** item = list; item != nullptr && *item != nullptr; ++item) {
                items.emplace_back(*item);
                free(*item);
            }
            free(list);
        }
        sd_bus_error_free(&error);
        return items;
    }

    // Whether the watcher lists an item of the connection `bus_name` (it
    // lists "<bus name>/<object path>").
    bool watcher_knows(const std::string& bus_name) {
        auto items = registered_items();
        return std::any_of(items.begin(), items.end(), [&](const std::string& entry) {
            return entry.compare(0, bus_name.size() + 1, bus_name + "/") == 0;
        });
    }

    // The watcher's IsStatusNotifierHostRegistered.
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

    // Starts the panel and waits until its status tray owns the watcher name
    // and the panel is drawn; returns the tray's unique name, or "".
    std::string start_panel() {
        // -d: there is no window manager to wait for.
        panel_ = std::make_unique<DesktopProcess>(std::vector<std::string>{"xfce4-panel", "-d"}, home_ + "/panel.log");
        std::string tray;
        wait_until(
            [&] {
                tray = owner(WATCHER);
                return !tray.empty();
            },
            PANEL_TIMEOUT_MS);
        if (tray.empty()) return "";
        EXPECT_EQ(parent_of(owner_pid(tray)), panel_->pid()) << "the watcher is the panel's plugin process";
        // The panel's window is a little taller than its configured size
        // (a border), so its height is read off the screen.
        int height = 0;
        wait_until(
            [&] {
                Screenshot shot;
                if (!shot.valid()) return false;
                for (height = 0; height < SCREEN_HEIGHT; ++height) {
                    if (shot.at(SCREEN_WIDTH - 1, height).distance(ROOT_BLACK) == 0) break;
                }
                return height >= PANEL_HEIGHT;
            },
            PANEL_TIMEOUT_MS);
        if (height < PANEL_HEIGHT) return "";
        // The icon is looked for away from the panel's edges.
        icon_area_ = Box{2, 2, SCREEN_WIDTH - 2, height - 2};
        below_panel_ = Box{0, height, SCREEN_WIDTH, SCREEN_HEIGHT};
        return tray;
    }

    // The panel's colour, at its far end where no item ever shows.
    Rgb panel_background() {
        Screenshot shot;
        return shot.at(SCREEN_WIDTH - 1, PANEL_HEIGHT / 2);
    }

    // Waits until an icon shows in the panel; its box on the screen.
    std::optional<Box> wait_for_icon(const Rgb& background) {
        std::optional<Box> icon;
        wait_until(
            [&] {
                Screenshot shot;
                icon = shot.valid() ? shot.box_of_pixels_unlike(background, icon_area_) : std::nullopt;
                return icon.has_value();
            },
            STEP_TIMEOUT_MS);
        return icon;
    }

    // Starts the agent and waits until the panel's tray `tray` has had the
    // item register and has read its properties and menu.  The agent's
    // unique name goes to `agent_connection`.
    void start_agent_seen_by(const std::string& tray, std::string& agent_connection) {
        size_t mark = monitor_->count();
        agent_ = std::make_unique<AgentProcess>(installation_, port_, "127.0.0.1", bus_->address());
        ASSERT_TRUE(agent_->running());
        const SeenMessage* registration = monitor_->wait_for(
            [&](const SeenMessage& m) {
                return m.type == SD_BUS_MESSAGE_METHOD_CALL && m.member == "RegisterStatusNotifierItem" &&
                       m.interface == WATCHER && (m.destination == WATCHER || m.destination == tray);
            },
            mark);
        ASSERT_NE(registration, nullptr) << "the item registers with the panel's watcher";
        agent_connection = registration->sender;
        const char* registered = nullptr;
        sd_bus_message_rewind(registration->message, 1);
        sd_bus_message_read(registration->message, "s", &registered);
        EXPECT_STREQ(registered, "/StatusNotifierItem") << "the item registers by its object path";
        ASSERT_NE(monitor_->reply_to(*registration), nullptr) << "the watcher accepts the item";
        EXPECT_TRUE(wait_until([&] { return watcher_knows(agent_connection); }, STEP_TIMEOUT_MS));

        auto from_tray_to_agent = [&](const char* interface, const char* member, const char* path) {
            return [=, &agent_connection](const SeenMessage& m) {
                return call_from(tray, interface, member)(m) && m.destination == agent_connection && m.path == path;
            };
        };
        const SeenMessage* properties =
            monitor_->wait_for(from_tray_to_agent("org.freedesktop.DBus.Properties", "GetAll", "/StatusNotifierItem"),
                               mark);
        ASSERT_NE(properties, nullptr) << "the panel reads the item";
        ASSERT_NE(monitor_->reply_to(*properties), nullptr);
        ASSERT_NE(monitor_->wait_for(from_tray_to_agent(MENU_INTERFACE, "GetLayout", "/MenuBar"), mark), nullptr)
            << "the panel reads the menu";
    }

    std::string home_;
    std::unique_ptr<VirtualScreen> screen_;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::unique_ptr<BusMonitor> monitor_;
    sd_bus* client_ = nullptr;
    std::unique_ptr<DesktopProcess> panel_;
    Box icon_area_, below_panel_;
    Installation installation_;
    int port_ = 0;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(TrayPanelTest, PanelShowsTheIconItsClickOpensTheMenuAndExitEndsTheAgent) {
    const std::string tray = start_panel();
    ASSERT_FALSE(tray.empty()) << "the panel did not start: " << read_file(home_ + "/panel.log");
    EXPECT_TRUE(host_registered());
    const Rgb background = panel_background();
    EXPECT_FALSE(Screenshot().box_of_pixels_unlike(background, icon_area_)) << "the panel starts empty";

    std::string agent_connection;
    ASSERT_NO_FATAL_FAILURE(start_agent_seen_by(tray, agent_connection));
    std::optional<Box> icon = wait_for_icon(background);
    ASSERT_TRUE(icon) << "no icon in the panel";
    EXPECT_TRUE(icon->width() >= 8 && icon->width() <= PANEL_HEIGHT && icon->height() >= 8 &&
                icon->height() <= PANEL_HEIGHT)
        << "icon " << icon->width() << "x" << icon->height();

    // A left click on the icon: the panel asks the item for its menu and shows it.
    size_t before_click = monitor_->count();
    ASSERT_EQ(run_command("xdotool mousemove " + std::to_string(icon->center_x()) + " " +
                          std::to_string(icon->center_y()) + " click 1"),
              0);
    const SeenMessage* about_to_show = monitor_->wait_for(
        [&](const SeenMessage& m) {
            return m.type == SD_BUS_MESSAGE_METHOD_CALL && m.sender == tray && m.destination == agent_connection &&
                   m.interface == MENU_INTERFACE && (m.member == "AboutToShow" || m.member == "AboutToShowGroup");
        },
        before_click);
    ASSERT_NE(about_to_show, nullptr) << "the click did not reach the item's menu";

    // On the screen: two lines of text with a separator between them, below the panel.
    std::optional<Box> menu_box;
    MenuRows rows;
    Screenshot shown;
    bool menu_drawn = wait_until(
        [&] {
            shown = Screenshot();
            menu_box = shown.valid() ? shown.box_of_pixels_unlike(ROOT_BLACK, below_panel_) : std::nullopt;
            if (!menu_box) return false;
            rows = menu_rows(shown, *menu_box);
            return rows.texts.size() == 2 && rows.separators.size() == 1 &&
                   rows.texts[0].bottom <= rows.separators[0] && rows.separators[0] < rows.texts[1].top;
        },
        STEP_TIMEOUT_MS);
    const Box picture{0, 0, std::min(SCREEN_WIDTH, std::max(menu_box ? menu_box->right : 0, icon->right) + 24),
                      std::min(SCREEN_HEIGHT, (menu_box ? menu_box->bottom : PANEL_HEIGHT) + 12)};
    EXPECT_TRUE(shown.save(TAVRO_PANEL_SCREENSHOT, picture));
    ASSERT_TRUE(menu_drawn) << "no menu of two lines and a separator on the screen (" << rows.texts.size()
                            << " lines of text, " << rows.separators.size() << " separators); see "
                            << TAVRO_PANEL_SCREENSHOT;

    // The layout the panel last received is the menu it shows.
    const SeenMessage* layout_call = monitor_->last([&](const SeenMessage& m) {
        return call_from(tray, MENU_INTERFACE, "GetLayout")(m) && m.destination == agent_connection;
    });
    ASSERT_NE(layout_call, nullptr);
    const SeenMessage* layout_reply = monitor_->reply_to(*layout_call);
    ASSERT_NE(layout_reply, nullptr);
    std::vector<MenuLine> menu = layout_lines(layout_reply->message);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].properties["label"], "Tavro Agent");
    EXPECT_EQ(menu[0].properties["enabled"], "false");
    EXPECT_EQ(menu[1].properties["type"], "separator");
    EXPECT_EQ(menu[2].properties["label"], "Exit");

    // A click on Exit: the panel tells the item, the agent ends with 0 and the item leaves.
    size_t before_exit = monitor_->count();
    const Box& exit_line = rows.texts[1];
    ASSERT_EQ(run_command("xdotool mousemove " + std::to_string(exit_line.center_x()) + " " +
                          std::to_string(exit_line.center_y()) + " click 1"),
              0);
    const SeenMessage* clicked = monitor_->wait_for(
        [&](const SeenMessage& m) {
            return (call_from(tray, MENU_INTERFACE, "Event")(m) || call_from(tray, MENU_INTERFACE, "EventGroup")(m)) &&
                   !event_ids(m.message, "clicked").empty();
        },
        before_exit);
    ASSERT_NE(clicked, nullptr) << "the panel did not report a click in the menu";
    EXPECT_EQ(event_ids(clicked->message, "clicked"), std::vector<int32_t>{menu[2].id});
    EXPECT_EQ(agent_->wait_exit(), 0);
    EXPECT_NE(monitor_->wait_for(
                  [&](const SeenMessage& m) {
                      return m.type == SD_BUS_MESSAGE_SIGNAL && m.sender == tray &&
                             m.member == "StatusNotifierItemUnregistered";
                  },
                  before_exit),
              nullptr);
    EXPECT_TRUE(wait_until([&] { return !watcher_knows(agent_connection); }, STEP_TIMEOUT_MS));
    EXPECT_TRUE(wait_until([&] { return !Screenshot().box_of_pixels_unlike(background, icon_area_); },
                           STEP_TIMEOUT_MS))
        << "the icon stays in the panel";
}

TEST_F(TrayPanelTest, ItemReturnsToARestartedPanel) {
    std::string tray = start_panel();
    ASSERT_FALSE(tray.empty()) << "the panel did not start: " << read_file(home_ + "/panel.log");
    const Rgb background = panel_background();
    std::string agent_connection;
    ASSERT_NO_FATAL_FAILURE(start_agent_seen_by(tray, agent_connection));
    ASSERT_TRUE(wait_for_icon(background));

    ASSERT_TRUE(panel_->stop());
    EXPECT_TRUE(wait_until([&] { return owner(WATCHER).empty(); }, STEP_TIMEOUT_MS));
    ASSERT_TRUE(agent_->running()) << "the agent outlives the panel";

    size_t before_restart = monitor_->count();
    tray = start_panel();
    ASSERT_FALSE(tray.empty()) << "the panel did not start again: " << read_file(home_ + "/panel.log");
    const SeenMessage* registration = monitor_->wait_for(
        [&](const SeenMessage& m) {
            return m.type == SD_BUS_MESSAGE_METHOD_CALL && m.sender == agent_connection &&
                   m.member == "RegisterStatusNotifierItem";
        },
        before_restart);
    ASSERT_NE(registration, nullptr) << "the item did not register with the new panel";
    EXPECT_TRUE(wait_until([&] { return watcher_knows(agent_connection); }, STEP_TIMEOUT_MS));
    EXPECT_NE(monitor_->wait_for(
                  [&](const SeenMessage& m) {
                      return call_from(tray, "org.freedesktop.DBus.Properties", "GetAll")(m) &&
                             m.destination == agent_connection;
                  },
                  before_restart),
              nullptr)
        << "the new panel reads the item";
    EXPECT_TRUE(wait_for_icon(background)) << "no icon in the restarted panel";
    EXPECT_EQ(http_get(port_, "/").body, "served");
    EXPECT_EQ(agent_->stop(SIGTERM), 0);
}

}  // namespace
