// The StatusNotifierItem of the Linux backend's notification area.
//
// The bus connection is opened by the first NIM_ADD and kept for the life of
// the process, also when no StatusNotifierWatcher is there yet, so that a
// watcher appearing later (a panel starting, or restarting) can be announced
// as "TaskbarCreated", exactly as Windows announces a restarted taskbar; the
// item itself is dropped at that moment, like Windows forgets its icons then,
// and the shell adds it again.  Registration with the watcher is an
// asynchronous call: a slow or hung panel never blocks the user interface.
// NIM_DELETE closes the connection, and every panel drops the item as its
// connection goes.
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
// A panel's right or middle click on the item (ContextMenu,
// SecondaryActivate) is posted to the window as the icon's callback with the
// release of the button the panel stands for.  The item has no Activate, the
// method of a left click, and the bus answers it with UnknownMethod: KDE
// Plasma then opens the item's menu itself, as it does not when Activate
// succeeds.  GNOME Shell and Xfce open the menu on a left click without
// asking Activate; LXQt and MATE only call Activate, so a left click there
// opens nothing either way.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tray/linux/sd_bus_library.h"
#include "tray/linux/status_notifier.h"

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

// ---- The item's properties -------------------------------------------------

int append_pixmaps(sd_bus_message* reply) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r < 0) return r;
    HICON icon = notifier().icon_data.hIcon;
    if (icon != nullptr && icon->resource != nullptr) {
        for (size_t i = 0; i < icon->resource->pixmap_count; ++i) {
            const IconPixmap& pixmap = icon->resource->pixmaps[i];
            if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0 ||
                (r = sd_bus_message_append(reply, "ii", pixmap.width, pixmap.height)) < 0 ||
                (r = sd_bus_message_append_array(reply, 'y', pixmap.argb,
                                                 static_cast<size_t>(pixmap.width) * pixmap.height * 4)) < 0 ||
                (r = sd_bus_message_close_container(reply)) < 0) {
                return r;
            }
        }
    }
    return sd_bus_message_close_container(reply);
}

const char* tooltip() { return notifier().icon_data.szTip; }

int get_item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    const bool stock_icon = notifier().icon_data.hIcon == nullptr || notifier().icon_data.hIcon->resource == nullptr;
    if (!std::strcmp(property, "Category")) return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (!std::strcmp(property, "Id")) return sd_bus_message_append(reply, "s", ITEM_ID);
    if (!std::strcmp(property, "Title")) return sd_bus_message_append(reply, "s", tooltip());
    if (!std::strcmp(property, "Status")) return sd_bus_message_append(reply, "s", "Active");
    if (!std::strcmp(property, "WindowId")) return sd_bus_message_append(reply, "i", 0);
    if (!std::strcmp(property, "IconName")) {
        return sd_bus_message_append(reply, "s", stock_icon ? "application-x-executable" : "");
    }
    if (!std::strcmp(property, "IconPixmap")) return append_pixmaps(reply);
    if (!std::strcmp(property, "ItemIsMenu")) return sd_bus_message_append(reply, "b", 1);
    if (!std::strcmp(property, "Menu")) return sd_bus_message_append(reply, "o", MENU_PATH);
    if (!std::strcmp(property, "ToolTip")) {
        int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r < 0 || (r = sd_bus_message_append(reply, "s", "")) < 0 || (r = append_pixmaps(reply)) < 0 ||
            (r = sd_bus_message_append(reply, "ss", tooltip(), "")) < 0) {
            return r;
        }
        return sd_bus_message_close_container(reply);
    }
    if (!std::strcmp(property, "OverlayIconPixmap") || !std::strcmp(property, "AttentionIconPixmap")) {
        return sd_bus_message_append(reply, "a(iiay)", 0);
    }
    return sd_bus_message_append(reply, "s", "");
}

// A click on the item reaches the window as the release of the button the
// panel stands for: the window decides which buttons act, as on Windows.
int post_button_release(sd_bus_message* call, UINT button_up) {
    const NOTIFYICONDATAA& data = notifier().icon_data;
    PostMessageA(data.hWnd, data.uCallbackMessage, data.uID, button_up);
    return sd_bus_reply_method_return(call, "");
}

int on_secondary_activate(sd_bus_message* call, void*, sd_bus_error*) {
    return post_button_release(call, WM_MBUTTONUP);
}

int on_context_menu(sd_bus_message* call, void*, sd_bus_error*) { return post_button_release(call, WM_RBUTTONUP); }

int on_item_scroll(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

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
    SD_BUS_METHOD("ContextMenu", "ii", "", on_context_menu, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", on_secondary_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", on_item_scroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- The watcher -----------------------------------------------------------

int on_watcher_owner_changed(sd_bus_message* signal, void*, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (new_owner == nullptr || *new_owner == '\0') return 0;
    notifier().drop_item();
    post_to_all_windows(RegisterWindowMessageA("TaskbarCreated"), 0, 0);
    return 0;
}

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
    sd_bus_add_match(state.bus, &state.watcher_owner_match, rule.c_str(), on_watcher_owner_changed, nullptr);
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

int on_registered(sd_bus_message*, void*, sd_bus_error*) {
    notifier().registration = sd_bus_slot_unref(notifier().registration);
    return 0;
}

}  // namespace

BOOL notifier_add(const NOTIFYICONDATAA& data) {
    Notifier& state = notifier();
    if (state.added || !connect_bus() || !watcher_present()) return FALSE;

    state.icon_data = data;
    if (sd_bus_add_object_vtable(state.bus, &state.item_object, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, nullptr) < 0 ||
        sd_bus_add_object_vtable(state.bus, &state.menu_object, MENU_PATH, MENU_INTERFACE, DBUSMENU_VTABLE, nullptr) < 0) {
        state.drop_item();
        return FALSE;
    }
    state.added = true;
    if (sd_bus_call_method_async(state.bus, &state.registration, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                 "RegisterStatusNotifierItem", on_registered, nullptr, "s", ITEM_PATH) < 0) {
        state.drop_item();
        return FALSE;
    }
    return TRUE;
}

BOOL notifier_delete(const NOTIFYICONDATAA& data) {
    Notifier& state = notifier();
    if (!state.added || data.hWnd != state.icon_data.hWnd || data.uID != state.icon_data.uID) return FALSE;
    state.disconnect();
    return TRUE;
}

int notifier_fd(short* events, int* timeout_ms) {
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

void notifier_process() {
    sd_bus* bus = notifier().bus;
    if (bus == nullptr) return;
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) notifier().disconnect();
}
