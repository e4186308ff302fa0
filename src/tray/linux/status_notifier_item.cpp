// The StatusNotifierItem of the Linux tray backend.
//
// show_icon opens the bus connection, puts the item and its menu on it and
// registers the item with the StatusNotifierWatcher, if there is one; the
// connection stays for the life of the process, so that a watcher appearing
// later (a panel starting, or restarting) gets the item registered as it
// appears.  Registration is an asynchronous call: a slow or hung panel never
// blocks the agent.  remove_icon closes the connection, and every panel drops
// the item as its connection goes.
//
// The item is registered by its object path, and the connection owns no
// org.kde.StatusNotifierItem-<pid>-<n> name: watchers then know the item by
// the connection's unique name, as they know every libappindicator item.
// GNOME Shell's AppIndicator extension 46 loses an item registered by a
// well-known name about one start in four, and after three shell restarts in
// four: it watches that name, and its first "name appeared" callback clears
// the Id and Menu it has cached; when our reply to its GetAll landed before
// that callback, its refresh of the cleared values throws, and the item is
// dropped or stays an empty placeholder.  An item known by a unique name is
// not watched that way.  Owning the well-known name as well would bring the
// race back through the extension's search for items at its own start, which
// adds any item owning such a name by that name (a second icon, too, beside
// the one registered by path).
//
// The item has no Activate, the method of a left click, and the bus answers
// it with UnknownMethod: KDE Plasma then opens the item's menu itself, as it
// does not when Activate succeeds.  GNOME Shell and Xfce open the menu on a
// left click without asking Activate; LXQt and MATE only call Activate, so a
// left click there opens nothing either way.  ContextMenu and
// SecondaryActivate (right and middle button) are taken and do nothing: a
// panel that has the item's Menu draws it itself.

#include <cstring>
#include <ctime>
#include <string>

#include "tray/linux/sd_bus_library.h"
#include "tray/linux/status_notifier.h"
#include "tray/linux/tray_icon.h"

Notifier& notifier() {
    static Notifier instance;
    return instance;
}

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* ITEM_ID = "tavro-agent";
// The tooltip field of a Windows icon record holds 63 bytes; the same cut
// here keeps the platforms alike.
constexpr size_t TOOLTIP_MAX = 63;

// ---- The item's properties -------------------------------------------------

int append_pixmaps(sd_bus_message* reply) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r < 0) return r;
    for (size_t i = 0; i < TRAY_ICON_PIXMAP_COUNT; ++i) {
        const IconPixmap& pixmap = TRAY_ICON_PIXMAPS[i];
        if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0 ||
            (r = sd_bus_message_append(reply, "ii", pixmap.width, pixmap.height)) < 0 ||
            (r = sd_bus_message_append_array(reply, 'y', pixmap.argb,
                                             static_cast<size_t>(pixmap.width) * pixmap.height * 4)) < 0 ||
            (r = sd_bus_message_close_container(reply)) < 0) {
            return r;
        }
    }
    return sd_bus_message_close_container(reply);
}

int get_item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    const char* tooltip = notifier().tooltip.c_str();
    if (!std::strcmp(property, "Category")) return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (!std::strcmp(property, "Id")) return sd_bus_message_append(reply, "s", ITEM_ID);
    if (!std::strcmp(property, "Title")) return sd_bus_message_append(reply, "s", tooltip);
    if (!std::strcmp(property, "Status")) return sd_bus_message_append(reply, "s", "Active");
    if (!std::strcmp(property, "WindowId")) return sd_bus_message_append(reply, "i", 0);
    if (!std::strcmp(property, "IconPixmap")) return append_pixmaps(reply);
    if (!std::strcmp(property, "ItemIsMenu")) return sd_bus_message_append(reply, "b", 1);
    if (!std::strcmp(property, "Menu")) return sd_bus_message_append(reply, "o", MENU_PATH);
    if (!std::strcmp(property, "ToolTip")) {
        int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r < 0 || (r = sd_bus_message_append(reply, "s", "")) < 0 || (r = append_pixmaps(reply)) < 0 ||
            (r = sd_bus_message_append(reply, "ss", tooltip, "")) < 0) {
            return r;
        }
        return sd_bus_message_close_container(reply);
    }
    if (!std::strcmp(property, "OverlayIconPixmap") || !std::strcmp(property, "AttentionIconPixmap")) {
        return sd_bus_message_append(reply, "a(iiay)", 0);
    }
    return sd_bus_message_append(reply, "s", "");
}

int on_ignored_click(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

const sd_bus_vtable ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", on_ignored_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", on_ignored_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", on_ignored_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- The watcher -----------------------------------------------------------

int on_registered(sd_bus_message*, void*, sd_bus_error*) {
    notifier().registration = sd_bus_slot_unref(notifier().registration);
    return 0;
}

void register_item() {
    Notifier& state = notifier();
    state.registration = sd_bus_slot_unref(state.registration);
    sd_bus_call_method_async(state.bus, &state.registration, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                             "RegisterStatusNotifierItem", on_registered, nullptr, "s", ITEM_PATH);
}

int on_watcher_owner_changed(sd_bus_message* signal, void*, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (new_owner != nullptr && *new_owner != '\0' && notifier().icon_wanted) register_item();
    return 0;
}

// Opens the connection with the item and its menu on it, watching for
// watchers to come.  False without a session bus.
bool connect_bus() {
    Notifier& state = notifier();
    if (state.bus != nullptr) return true;
    if (!load_sd_bus_library() || sd_bus_open_user(&state.bus) < 0) {
        state.bus = nullptr;
        return false;
    }
    const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                             WATCHER_NAME + "'";
    if (sd_bus_add_match(state.bus, &state.watcher_owner_match, rule.c_str(), on_watcher_owner_changed, nullptr) < 0 ||
        sd_bus_add_object_vtable(state.bus, &state.item_object, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, nullptr) < 0 ||
        sd_bus_add_object_vtable(state.bus, &state.menu_object, MENU_PATH, MENU_INTERFACE, DBUSMENU_VTABLE, nullptr) < 0) {
        state.disconnect();
        return false;
    }
    return true;
}

bool watcher_present() {
    sd_bus_message* reply = nullptr;
    int has_owner = 0;
    if (sd_bus_call_method(notifier().bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", WATCHER_NAME) >= 0) {
        sd_bus_message_read(reply, "b", &has_owner);
    }
    sd_bus_message_unref(reply);
    return has_owner != 0;
}

}  // namespace

void show_item(const char* tooltip) {
    Notifier& state = notifier();
    state.tooltip = std::string(tooltip).substr(0, TOOLTIP_MAX);
    state.icon_wanted = true;
    if (connect_bus() && watcher_present()) register_item();
}

void remove_item() {
    notifier().icon_wanted = false;
    notifier().disconnect();
}

int bus_fd(short* events, int* timeout_ms) {
    sd_bus* bus = notifier().bus;
    if (bus == nullptr) return -1;
    int wanted_events = sd_bus_get_events(bus);
    *events = static_cast<short>(wanted_events < 0 ? 0 : wanted_events);
    uint64_t timeout_usec = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &timeout_usec) >= 0 && timeout_usec != UINT64_MAX) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        uint64_t remaining_ms = timeout_usec <= now_usec ? 0 : (timeout_usec - now_usec + 999) / 1000;
        *timeout_ms = static_cast<int>(remaining_ms > 60000 ? 60000 : remaining_ms);
    }
    return sd_bus_get_fd(bus);
}

// Stops early once the quit is asked for: what is left is for no one.
void process_bus() {
    Notifier& state = notifier();
    if (state.bus == nullptr) return;
    int r = 0;
    while (!state.quitting && (r = sd_bus_process(state.bus, nullptr)) > 0) {
    }
    if (!state.quitting && r < 0) state.disconnect();
}
