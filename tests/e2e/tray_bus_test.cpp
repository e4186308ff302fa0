// The agent's notification-area item on a private session bus, seen by a
// small fake panel that plays the StatusNotifierWatcher and the host: the
// item registers with its properties and menu, the menu's Exit stops the
// agent in order, and the item follows the panel through restarts.  What a
// CGI program inherits is checked here too, where the agent holds every kind
// of descriptor it ever opens, its bus connection among them, and that an
// idle agent sleeps, with a bus and without one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "installation.h"
#include "session_bus.h"

namespace fs = std::filesystem;
using namespace tavro_test;

namespace {

const char* const WATCHER = "org.kde.StatusNotifierWatcher";
const char* const ITEM_INTERFACE = "org.kde.StatusNotifierItem";
const char* const MENU_INTERFACE = "com.canonical.dbusmenu";

// One connection to the private bus: optionally the watcher, always a host
// that reads the item and its menu.
class FakePanel {
public:
    FakePanel(const std::string& address, bool is_watcher) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            throw std::runtime_error("cannot connect to the private bus");
        }
        if (is_watcher) {
            sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", WATCHER, WATCHER_VTABLE, this);
            if (sd_bus_request_name(bus_, WATCHER, 0) < 0) throw std::runtime_error("cannot own the watcher name");
        }
        sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", on_name_owner_changed, this);
        sd_bus_match_signal(bus_, nullptr, nullptr, "/MenuBar", MENU_INTERFACE, "LayoutUpdated", on_layout_updated,
                            this);
    }
    ~FakePanel() { sd_bus_flush_close_unref(bus_); }

    // Handles bus traffic until `done` holds or `timeout_ms` passes.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            if (done()) break;
            sd_bus_wait(bus_, 20000);
        }
        return true;
    }

    std::string string_property(const std::string& item, const char* name) {
        char* value = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_get_property_string(bus_, item.c_str(), "/StatusNotifierItem", ITEM_INTERFACE, name, &error, &value);
        sd_bus_error_free(&error);
        std::string result = value ? value : "<missing>";
        free(value);
        return result;
    }

    // A property as a message positioned at its value.
    sd_bus_message* property(const std::string& item, const char* path, const char* interface, const char* name,
                             const char* type) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_get_property(bus_, item.c_str(), path, interface, name, &error, &reply, type);
        sd_bus_error_free(&error);
        return reply;
    }

    struct MenuItem {
        int32_t id;
        std::map<std::string, std::string> properties;
    };

    // The menu's lines; its revision goes to `revision` when that is given.
    std::vector<MenuItem> menu_layout(const std::string& item, uint32_t* revision = nullptr) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::vector<MenuItem> items;
        if (sd_bus_call_method(bus_, item.c_str(), "/MenuBar", MENU_INTERFACE, "GetLayout", &error, &reply, "iias", 0,
                               -1, 0) >= 0) {
            uint32_t layout_revision;
            int32_t root;
            sd_bus_message_read(reply, "u", &layout_revision);
            if (revision != nullptr) *revision = layout_revision;
            sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
            sd_bus_message_read(reply, "i", &root);
            sd_bus_message_skip(reply, "a{sv}");
            sd_bus_message_enter_container(reply, 'a', "v");
            while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
                MenuItem entry{};
                sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
                sd_bus_message_read(reply, "i", &entry.id);
                entry.properties = read_properties(reply);
                sd_bus_message_skip(reply, "av");
                sd_bus_message_exit_container(reply);
                sd_bus_message_exit_container(reply);
                items.push_back(entry);
            }
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return items;
    }

    void click(const std::string& item, int32_t id) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_call_method(bus_, item.c_str(), "/MenuBar", MENU_INTERFACE, "Event", &error, nullptr, "isvu", id,
                           "clicked", "s", "", 0u);
        sd_bus_error_free(&error);
    }

    // A click of the panel on the item itself: "Activate" (left button),
    // "SecondaryActivate" (middle) or "ContextMenu" (right).  Returns the
    // name of the error the item answered with, "" for success.
    std::string click_item(const std::string& item, const char* method) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_call_method(bus_, item.c_str(), "/StatusNotifierItem", ITEM_INTERFACE, method, &error, nullptr, "ii",
                           0, 0);
        std::string name = error.name != nullptr ? error.name : "";
        sd_bus_error_free(&error);
        return name;
    }

    // A call to the agent and its answer: by the time it returns, the agent
    // has handled every message this panel sent before, and anything the
    // agent sent in reply to them waits in this connection's queue.
    void round_trip(const std::string& item) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_call_method(bus_, item.c_str(), "/MenuBar", "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
        sd_bus_error_free(&error);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }

    // What each registration named, in order, and the connection that sent
    // the last one.
    const std::vector<std::string>& registered() const { return registered_; }
    const std::string& registrant() const { return registrant_; }

    // The well-known names that `connection` owns on the bus.
    std::vector<std::string> names_owned_by(const std::string& connection) {
        std::vector<std::string> owned;
        sd_bus_message* reply = nullptr;
        char** names = nullptr;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", nullptr, &reply, "") >= 0 &&
            sd_bus_message_read_strv(reply, &names) >= 0) {
            for (char** name = names; *name != nullptr; ++name) {
                if (**name != ':' && owner_of(*name) == connection) owned.emplace_back(*name);
                free(*name);
            }
            free(names);
        }
        sd_bus_message_unref(reply);
        return owned;
    }

    // The unique name owning `name`, or "".
    std::string owner_of(const std::string& name) {
        sd_bus_message* reply = nullptr;
        const char* owner = nullptr;
        std::string result;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", nullptr, &reply, "s", name.c_str()) >= 0 &&
            sd_bus_message_read(reply, "s", &owner) >= 0) {
            result = owner;
        }
        sd_bus_message_unref(reply);
        return result;
    }

    // The revisions of every LayoutUpdated signal received, in order.
    const std::vector<uint32_t>& layout_updates() const { return layout_updates_; }
    // Called with the name whenever a name on the bus loses its owner.
    std::function<void(const std::string&)> on_name_lost;

private:
    static std::map<std::string, std::string> read_properties(sd_bus_message* message) {
        std::map<std::string, std::string> properties;
        sd_bus_message_enter_container(message, 'a', "{sv}");
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* key = nullptr;
            const char* contents = nullptr;
            sd_bus_message_read(message, "s", &key);
            sd_bus_message_peek_type(message, nullptr, &contents);
            sd_bus_message_enter_container(message, 'v', contents);
            if (contents[0] == 's') {
                const char* text = nullptr;
                sd_bus_message_read(message, "s", &text);
                properties[key] = text;
            } else if (contents[0] == 'b') {
                int flag = 0;
                sd_bus_message_read(message, "b", &flag);
                properties[key] = flag ? "true" : "false";
            } else {
                sd_bus_message_skip(message, contents);
            }
            sd_bus_message_exit_container(message);
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
        return properties;
    }

    static int on_register_item(sd_bus_message* call, void* self, sd_bus_error*) {
        const char* service = nullptr;
        sd_bus_message_read(call, "s", &service);
        auto* panel = static_cast<FakePanel*>(self);
        panel->registered_.push_back(service);
        panel->registrant_ = sd_bus_message_get_sender(call);
        return sd_bus_reply_method_return(call, "");
    }

    static int on_register_host(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "");
    }

    static int on_name_owner_changed(sd_bus_message* signal, void* self, sd_bus_error*) {
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner);
        auto* panel = static_cast<FakePanel*>(self);
        if (*new_owner == '\0' && panel->on_name_lost) panel->on_name_lost(name);
        return 0;
    }

    static int on_layout_updated(sd_bus_message* signal, void* self, sd_bus_error*) {
        uint32_t revision = 0;
        sd_bus_message_read(signal, "u", &revision);
        static_cast<FakePanel*>(self)->layout_updates_.push_back(revision);
        return 0;
    }

    static const sd_bus_vtable WATCHER_VTABLE[];

    sd_bus* bus_ = nullptr;
    std::vector<std::string> registered_;
    std::string registrant_;
    std::vector<uint32_t> layout_updates_;
};

const sd_bus_vtable FakePanel::WATCHER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", FakePanel::on_register_item, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", FakePanel::on_register_host, 0),
    SD_BUS_VTABLE_END};

class TrayBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = free_port();
        installation_.set_listen_spec("127.0.0.1:" + std::to_string(port_));
        installation_.add_page("index.html", "served");
    }

    std::unique_ptr<AgentProcess> start_agent() {
        return std::make_unique<AgentProcess>(installation_, port_, "127.0.0.1", bus_.address());
    }

    PrivateSessionBus bus_;
    Installation installation_;
    int port_ = 0;
};

TEST_F(TrayBusTest, ItemRegistersWithItsPropertiesAndMenu) {
    FakePanel panel(bus_.address(), true);
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());
    ASSERT_TRUE(panel.pump_until([&] { return !panel.registered().empty(); }));
    // By its object path, and under no well-known name: GNOME Shell's
    // AppIndicator extension 46 often loses an item that has one.
    EXPECT_EQ(panel.registered(), std::vector<std::string>{"/StatusNotifierItem"});
    const std::string item = panel.registrant();
    EXPECT_EQ(panel.names_owned_by(item), std::vector<std::string>{});

    const std::pair<const char*, const char*> strings[] = {
        {"Category", "ApplicationStatus"}, {"Id", "tavro-agent"}, {"Title", "Tavro Agent"}, {"Status", "Active"}};
    for (const auto& [name, expected] : strings) EXPECT_EQ(panel.string_property(item, name), expected) << name;

    sd_bus_message* reply = panel.property(item, "/StatusNotifierItem", ITEM_INTERFACE, "ItemIsMenu", "b");
    int is_menu = 0;
    ASSERT_NE(reply, nullptr);
    sd_bus_message_read(reply, "b", &is_menu);
    EXPECT_TRUE(is_menu);
    sd_bus_message_unref(reply);

    reply = panel.property(item, "/StatusNotifierItem", ITEM_INTERFACE, "Menu", "o");
    const char* menu_path = nullptr;
    ASSERT_NE(reply, nullptr);
    sd_bus_message_read(reply, "o", &menu_path);
    EXPECT_STREQ(menu_path, "/MenuBar");
    sd_bus_message_unref(reply);

    reply = panel.property(item, "/StatusNotifierItem", ITEM_INTERFACE, "IconPixmap", "a(iiay)");
    ASSERT_NE(reply, nullptr);
    // Every size a panel draws at, so that none is scaled; ARGB32 in network
    // byte order, so a pixel of the disc reads alpha first, then teal.
    std::vector<std::pair<int, size_t>> sizes;
    sd_bus_message_enter_container(reply, 'a', "(iiay)");
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        int width = 0, height = 0;
        const void* pixels = nullptr;
        size_t length = 0;
        sd_bus_message_read(reply, "ii", &width, &height);
        sd_bus_message_read_array(reply, 'y', &pixels, &length);
        sd_bus_message_exit_container(reply);
        SCOPED_TRACE(width);
        EXPECT_EQ(width, height);
        sizes.emplace_back(width, length);
        if (length != static_cast<size_t>(width) * height * 4) continue;
        const auto* argb = static_cast<const unsigned char*>(pixels);
        const std::vector<unsigned char> disc(argb + (height / 2 * width + width / 4) * 4,
                                              argb + (height / 2 * width + width / 4) * 4 + 4);
        EXPECT_EQ(disc, (std::vector<unsigned char>{0xFF, 0x0F, 0x76, 0x7A})) << "opaque teal left of the T";
        EXPECT_EQ(argb[0], 0) << "transparent corner";
    }
    sd_bus_message_unref(reply);
    const int panel_sizes[] = {16, 22, 24, 32, 48, 64};
    std::vector<std::pair<int, size_t>> expected;
    for (int size : panel_sizes) expected.emplace_back(size, static_cast<size_t>(size) * size * 4);
    EXPECT_EQ(sizes, expected);

    reply = panel.property(item, "/StatusNotifierItem", ITEM_INTERFACE, "ToolTip", "(sa(iiay)ss)");
    ASSERT_NE(reply, nullptr);
    const char* tooltip_title = nullptr;
    sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
    sd_bus_message_skip(reply, "sa(iiay)");
    sd_bus_message_read(reply, "s", &tooltip_title);
    EXPECT_STREQ(tooltip_title, "Tavro Agent");
    sd_bus_message_unref(reply);

    reply = panel.property(item, "/MenuBar", MENU_INTERFACE, "Version", "u");
    uint32_t version = 0;
    ASSERT_NE(reply, nullptr);
    sd_bus_message_read(reply, "u", &version);
    EXPECT_EQ(version, 3u);
    sd_bus_message_unref(reply);

    std::vector<FakePanel::MenuItem> menu = panel.menu_layout(item);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].properties["label"], "Tavro Agent");
    EXPECT_EQ(menu[0].properties["enabled"], "false");
    EXPECT_EQ(menu[1].properties["type"], "separator");
    EXPECT_EQ(menu[2].properties["label"], "Exit");
    EXPECT_EQ(menu[2].properties["enabled"], "true");
    EXPECT_TRUE(menu[0].id != menu[1].id && menu[1].id != menu[2].id && menu[0].id != menu[2].id)
        << "every line has its own id";
}

TEST_F(TrayBusTest, ExitClosesThePortThenTheItemLeavesThenTheProcessEndsWithZero) {
    FakePanel panel(bus_.address(), true);
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());
    ASSERT_TRUE(panel.pump_until([&] { return !panel.registered().empty(); }));
    const std::string item = panel.registrant();

    bool item_left = false;
    bool port_open_when_item_left = true;
    panel.on_name_lost = [&](const std::string& name) {
        if (name != item) return;
        item_left = true;
        port_open_when_item_left = port_accepts("127.0.0.1", port_);
    };

    std::vector<FakePanel::MenuItem> menu = panel.menu_layout(item);
    ASSERT_EQ(menu.size(), 3u);
    panel.click(item, menu[0].id);
    panel.click(item, menu[1].id);
    panel.pump_until([] { return false; }, 300);
    EXPECT_TRUE(agent->running()) << "the title and the separator cannot be chosen";
    EXPECT_EQ(http_get(port_, "/").body, "served");
    EXPECT_FALSE(item_left);

    panel.click(item, menu[2].id);
    ASSERT_TRUE(panel.pump_until([&] { return item_left; }));
    EXPECT_FALSE(port_open_when_item_left);
    EXPECT_EQ(agent->wait_exit(), 0);
}

// Panels draw the item's menu themselves, so a click on the item changes
// nothing in the agent: the menu stays as it is and the agent runs on.  A left
// click (Activate) is answered with UnknownMethod, so that KDE Plasma opens
// that menu; right and middle clicks are taken and do nothing.
TEST_F(TrayBusTest, ClicksOnTheItemLeaveTheMenuToThePanelAndLeftClickIsUnknown) {
    struct Case {
        const char* method;
        const char* error;
    };
    const Case cases[] = {
        {"Activate", "org.freedesktop.DBus.Error.UnknownMethod"},
        {"ContextMenu", ""},
        {"SecondaryActivate", ""},
    };
    FakePanel panel(bus_.address(), true);
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());
    ASSERT_TRUE(panel.pump_until([&] { return !panel.registered().empty(); }));
    const std::string item = panel.registrant();
    uint32_t revision_before = 0;
    std::vector<FakePanel::MenuItem> menu = panel.menu_layout(item, &revision_before);
    ASSERT_EQ(menu.size(), 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(panel.click_item(item, c.method), c.error);
        panel.round_trip(item);
        uint32_t revision = 0;
        EXPECT_EQ(panel.menu_layout(item, &revision).size(), 3u);
        EXPECT_EQ(revision, revision_before);
        EXPECT_TRUE(panel.layout_updates().empty());
        EXPECT_TRUE(agent->running());
    }

    bool item_left = false;
    panel.on_name_lost = [&](const std::string& name) { item_left = item_left || name == item; };
    panel.click(item, menu[2].id);
    ASSERT_TRUE(panel.pump_until([&] { return item_left; }));
    EXPECT_EQ(agent->wait_exit(), 0);
}

TEST_F(TrayBusTest, FailedStartShowsNoItem) {
    FakePanel panel(bus_.address(), true);
    AgentProcess blocker(installation_, port_);
    ASSERT_TRUE(blocker.running());

    auto agent = start_agent();
    EXPECT_EQ(agent->wait_exit(), 1);
    panel.pump_until([] { return false; }, 200);
    EXPECT_TRUE(panel.registered().empty());
    EXPECT_EQ(blocker.stop(SIGTERM), 0);
}

TEST_F(TrayBusTest, WithoutAWatcherTheSiteIsServedAnyway) {
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());
    EXPECT_EQ(http_get(port_, "/").body, "served");
    EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// The D-Bus library and the libraries it needs are a large part of an idle
// agent's memory: they are mapped only when there is a session bus.
TEST_F(TrayBusTest, DBusLibraryIsLoadedOnlyWithASessionBus) {
    auto mapped = [](pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); };
    {
        AgentProcess agent(installation_, port_);
        ASSERT_TRUE(agent.running());
        EXPECT_EQ(http_get(port_, "/").body, "served");
        EXPECT_EQ(mapped(agent.pid()).find("libsystemd"), std::string::npos) << mapped(agent.pid());
        EXPECT_EQ(agent.stop(SIGTERM), 0);
    }
    FakePanel panel(bus_.address(), true);
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());
    ASSERT_TRUE(panel.pump_until([&] { return !panel.registered().empty(); }));
    EXPECT_EQ(panel.registered(), std::vector<std::string>{"/StatusNotifierItem"});
    EXPECT_NE(mapped(agent->pid()).find("libsystemd"), std::string::npos);
    EXPECT_EQ(agent->stop(SIGTERM), 0);
}

TEST_F(TrayBusTest, ItemRegistersAgainWithARestartedOrLateWatcher) {
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());

    auto first_panel = std::make_unique<FakePanel>(bus_.address(), true);
    ASSERT_TRUE(first_panel->pump_until([&] { return !first_panel->registered().empty(); }))
        << "a watcher that starts after the agent still gets the item";
    const std::string item = first_panel->registrant();
    first_panel.reset();

    FakePanel second_panel(bus_.address(), true);
    ASSERT_TRUE(second_panel.pump_until([&] { return !second_panel.registered().empty(); }));
    EXPECT_EQ(second_panel.registered(), std::vector<std::string>{"/StatusNotifierItem"});
    EXPECT_EQ(second_panel.registrant(), item);
    EXPECT_EQ(second_panel.menu_layout(item).size(), 3u);

    bool item_left = false;
    second_panel.on_name_lost = [&](const std::string& name) { item_left = item_left || name == item; };
    EXPECT_EQ(agent->stop(SIGTERM), 0);
    EXPECT_TRUE(second_panel.pump_until([&] { return item_left; }));
}

// A CGI program started while the agent holds its bus connection, its
// listening socket, its log, a connection receiving a file it does not read
// (the open file), an idle connection and another CGI program's pipes: the
// program has its three pipes and nothing else, runs in its own folder with
// the arguments it always had, blocks and ignores no signal, and leads a
// process group of its own.  The signal state is read by a program the CGI
// shell starts (grep, of itself), which has the shell's own: the shell's
// status read from outside would show every signal blocked while it forks.
TEST_F(TrayBusTest, CgiProgramInheritsOnlyItsPipesAndACleanProcessState) {
    const std::string busy_started = installation_.root() + "/busy-started";
    installation_.add_page("busy.cgi", "#!/bin/sh\ntouch '" + busy_started + "'\nexec sleep 1000\n", true);
    installation_.add_page("large.bin", "");
    // Far more than the socket buffers hold; sparse, so it costs no disk.
    ASSERT_EQ(truncate((installation_.htdocs() + "/large.bin").c_str(), 32 << 20), 0);
    installation_.add_page("probe/state.cgi",
                           "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                           "echo \"arguments: $0 $#\"\n"
                           "echo \"folder: $(pwd)\"\n"
                           "echo \"group: $(cut -d' ' -f5 /proc/$$/stat) process: $$\"\n"
                           "grep -E '^Sig(Blk|Ign):' /proc/self/status\n"
                           "echo descriptors:\n"
                           "ls /proc/self/fd\n",
                           true);
    FakePanel panel(bus_.address(), true);
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());
    ASSERT_TRUE(panel.pump_until([&] { return !panel.registered().empty(); }));

    ClientConnection busy(port_);
    ASSERT_TRUE(busy.send_bytes("GET /busy.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ClientConnection download(port_);
    ASSERT_TRUE(download.send_bytes("GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ClientConnection idle(port_);
    const std::string large_file = fs::canonical(installation_.htdocs() + "/large.bin").string();
    auto agent_holds_large_file = [&] {
        std::error_code error;
        for (fs::directory_iterator fd("/proc/" + std::to_string(agent->pid()) + "/fd", error), end;
             !error && fd != end; fd.increment(error)) {
            std::error_code unreadable;
            if (fs::read_symlink(fd->path(), unreadable).string() == large_file) return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return path_exists(busy_started) && agent_holds_large_file(); }, 10000));

    HttpReply reply = http_get(port_, "/probe/state.cgi");
    EXPECT_EQ(reply.status, 200) << reply.raw;
    const std::string folder = fs::canonical(installation_.htdocs() + "/probe").string();
    const std::string head = reply.body.substr(0, reply.body.find("\nSig"));
    EXPECT_EQ(head.substr(0, head.rfind('\n')), "arguments: state.cgi 0\nfolder: " + folder);
    const std::string group = head.substr(head.rfind('\n') + 1);
    const std::string process = group.substr(group.find(" process: ") + std::strlen(" process: "));
    EXPECT_EQ(group, "group: " + process + " process: " + process);
    EXPECT_NE(reply.body.find("\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"), std::string::npos)
        << reply.body;
    // `ls` itself holds one more: the folder it lists.
    EXPECT_EQ(reply.body.substr(reply.body.find("descriptors:\n")), "descriptors:\n0\n1\n2\n3\n") << reply.body;
    EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// A tray agent runs all day on laptops, where a thread that wakes on a
// time-out keeps the processor from its deep sleep even though nobody uses
// the agent.  After one request, and once its start is over (a second
// without a wake-up: its bus calls and its threads' first waits come in
// bursts), the agent's threads sleep until something comes for them, with or
// without a session bus: over a few seconds they are woken no more than the
// allowance.  A thread polling every 200 ms never lets the agent go a second
// without a wake-up.  The windows are how long the counts run, not waits for
// anything.  The idle agent still ends on Exit, or on the end of the session
// without a panel.
TEST_F(TrayBusTest, IdleAgentsThreadsSleepUntilAskedAndExitStillEndsIt) {
    constexpr int QUIET_MS = 1000;
    constexpr int WINDOW_MS = 3000;
    constexpr long ALLOWANCE = 2;
    struct Case {
        const char* what;
        bool session_bus;
        bool watcher;
    };
    const Case cases[] = {
        {"without a session bus", false, false},
        {"with a session bus and no panel", true, false},
        {"with a session bus and a panel", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakePanel> panel;
        if (c.watcher) panel = std::make_unique<FakePanel>(bus_.address(), true);
        auto agent = c.session_bus ? start_agent() : std::make_unique<AgentProcess>(installation_, port_);
        ASSERT_TRUE(agent->running());
        if (panel) {
            ASSERT_TRUE(panel->pump_until([&] { return !panel->registered().empty(); }));
        }
        EXPECT_EQ(http_get(port_, "/").body, "served");

        const Wakeups settling = wait_until_quiet(agent->pid(), QUIET_MS, 10000);
        EXPECT_EQ(settling.total, 0) << "never " << QUIET_MS << " ms without a wake-up; the last:\n"
                                     << settling.per_thread;
        const Wakeups idle = fewest_wakeups(agent->pid(), WINDOW_MS, 3);
        EXPECT_LE(idle.total, ALLOWANCE) << "wake-ups in each of three " << WINDOW_MS << " ms windows of idleness; the fewest:\n" << idle.per_thread;

        if (panel) {
            const std::string item = panel->registrant();
            std::vector<FakePanel::MenuItem> menu = panel->menu_layout(item);
            ASSERT_EQ(menu.size(), 3u);
            panel->click(item, menu[2].id);
            EXPECT_EQ(agent->wait_exit(), 0);
        } else {
            EXPECT_EQ(agent->stop(SIGTERM), 0);
        }
    }
}

}  // namespace
