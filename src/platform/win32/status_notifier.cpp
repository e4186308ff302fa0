// The notification area of the Win32 stand-in: a freedesktop
// StatusNotifierItem on the session bus, with its menu exported through
// com.canonical.dbusmenu.
//
// The bus connection is opened by the first NIM_ADD and kept for the life of
// the process, also when no StatusNotifierWatcher is there yet, so that a
// watcher appearing later (a panel starting, or restarting) can be announced
// as "TaskbarCreated", exactly as Windows announces a restarted taskbar; the
// item itself is dropped at that moment, like Windows forgets its icons then,
// and the shell adds it again.  Registration with the watcher is an
// asynchronous call: a slow or hung panel never blocks the user interface.
//
// A panel's click on the item (Activate, SecondaryActivate, ContextMenu) is
// posted to the window as the icon's callback with the left, middle or right
// button's release.  Hosts build their menu from GetLayout.  The window owns
// the menu, so a host asking for it (AboutToShow, or GetLayout before any
// menu was shown) is delivered to the window synchronously as the icon's
// WM_RBUTTONUP callback; the window then calls TrackPopupMenu, which
// publishes the lines the reply is built from.  Menu items get their own
// dbusmenu ids (1, 2, ...) because Win32 allows several lines with one
// command identifier and hosts key items by id.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/win32/stand_in.h"

namespace {

// The watcher's well-known name serves as its interface name too, so notifier_add passes
// WATCHER_NAME twice in the registration call.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// The item's Menu property hands this path to hosts, so it must be the path the menu vtable is
// exported at; both take it from here.
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* ITEM_ID = "tavro-agent";

// The state shared by the D-Bus handlers and the notifier_ functions. The slots belong to the bus
// connection, so they are released before it. `added` is true while an item is exported and
// offered to the watcher; icon_data is meaningful to the handlers from then on. menu and
// menu_revision outlive an item: one that is added again offers the last published lines, and the
// revision goes on counting instead of starting over.
struct Notifier {
    sd_bus* bus = nullptr;
    sd_bus_slot* watcher_owner_match = nullptr;
    sd_bus_slot* item_object = nullptr;
    sd_bus_slot* menu_object = nullptr;
    // Holds the pending registration call. Releasing the slot cancels the wait for its reply, so
    // on_registered does not run for an item that has been dropped.
    sd_bus_slot* registration = nullptr;
    bool added = false;
    std::string item_name;
    // A copy of what the shell passed to notifier_add. Its hWnd, uID and uCallbackMessage tell the
    // handlers where to deliver clicks, and its szTip and hIcon feed the item's properties.
    NOTIFYICONDATAA icon_data{};
    std::vector<MenuLine> menu;
    uint32_t menu_revision = 0;

    ~Notifier() { disconnect(); }

    // Takes the item off the bus but keeps the connection and the watcher match, so a later
    // watcher is still noticed. It may be called at any stage of a half-finished add and also
    // twice: unreferencing a null slot does nothing, and each slot pointer becomes null through
    // the assignment.
    void drop_item() {
        registration = sd_bus_slot_unref(registration);
        item_object = sd_bus_slot_unref(item_object);
        menu_object = sd_bus_slot_unref(menu_object);
        // item_name is empty until the first add gets far enough to form it. It is not cleared
        // afterwards, so a repeated drop asks for the release again; the result is ignored, since
        // a name no longer owned needs no further work.
        if (bus != nullptr && !item_name.empty()) {
            sd_bus_release_name(bus, item_name.c_str());
            sd_bus_flush(bus);
        }
        added = false;
    }

    // After the bus connection broke: no item, no bus, nothing to wait on.
    void disconnect() {
        // Slots keep a reference to their bus, so both the item's slots and the match go before
        // the bus itself. The unref calls return null, which leaves the state ready for
        // connect_bus to open a new connection at the next add.
        drop_item();
        watcher_owner_match = sd_bus_slot_unref(watcher_owner_match);
        bus = sd_bus_flush_close_unref(bus);
    }
};

// Constructed on first use and destroyed at normal process exit, where the destructor flushes and
// closes the bus. The vtables are registered with null user data, so the handlers reach their
// state through this function.
Notifier& notifier() {
    static Notifier instance;
    return instance;
}

// ---- The item's properties -------------------------------------------------

int append_pixmaps(sd_bus_message* reply) {
    // Writes an array of (width, height, bytes) entries, one for each size the icon resource
    // offers. The array is opened and closed even without an icon, because the property's
    // signature demands a value; hosts then see an empty array.
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r < 0) return r;
    HICON icon = notifier().icon_data.hIcon;
    if (icon != nullptr && icon->resource != nullptr) {
        for (size_t i = 0; i < icon->resource->pixmap_count; ++i) {
            const IconPixmap& pixmap = icon->resource->pixmaps[i];
            // The byte count follows from four bytes per pixel: a 22 by 22 pixmap gives 22 * 22 *
            // 4 = 1936 bytes. On failure the containers stay open, which is harmless as the error
            // makes sd-bus discard the reply.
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

// Serves as both the item's Title and the title inside ToolTip. The pointer leads into icon_data,
// so it is good only until the next add overwrites that; the append calls copy the text at once.
const char* tooltip() { return notifier().icon_data.szTip; }

// One getter for the whole item vtable, choosing by property name. The type appended in a branch
// must match the signature the vtable declares for that property, or sd-bus cannot form the reply.
int get_item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    // The same test as in append_pixmaps, so an icon without a resource yields a themed icon name
    // and no pixmaps, while one with a resource yields an empty name and its pixmaps.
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
    // Tells hosts that the item is mainly a menu, so that they may open the menu on a plain click
    // instead of calling Activate.
    if (!std::strcmp(property, "ItemIsMenu")) return sd_bus_message_append(reply, "b", 1);
    if (!std::strcmp(property, "Menu")) return sd_bus_message_append(reply, "o", MENU_PATH);
    if (!std::strcmp(property, "ToolTip")) {
        // The structure holds an icon name, pixmaps, a title and a text, in this order. The icon
        // name and the text are left empty, so the tooltip shows the title with the item's own
        // pixmaps.
        int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r < 0 || (r = sd_bus_message_append(reply, "s", "")) < 0 || (r = append_pixmaps(reply)) < 0 ||
            (r = sd_bus_message_append(reply, "ss", tooltip(), "")) < 0) {
            return r;
        }
        return sd_bus_message_close_container(reply);
    }
    if (!std::strcmp(property, "OverlayIconPixmap") || !std::strcmp(property, "AttentionIconPixmap")) {
        // The zero is the element count: an empty array, with no element arguments following.
        return sd_bus_message_append(reply, "a(iiay)", 0);
    }
    // Reached by the string properties without a branch of their own, such as IconThemePath and
    // OverlayIconName. A new property of another type needs a branch above this line, because an
    // empty string would not match its signature.
    return sd_bus_message_append(reply, "s", "");
}

// A click on the item reaches the window as the release of the button the
// panel stands for: the window decides which buttons act, as on Windows.
int post_button_release(sd_bus_message* call, UINT button_up) {
    // The message has the classic tray callback form: the icon's uID in wParam and the mouse
    // message in lParam. It is posted, not sent, so the panel gets its reply before the window
    // acts, however long the window then takes. The coordinates in the call are not read.
    const NOTIFYICONDATAA& data = notifier().icon_data;
    PostMessageA(data.hWnd, data.uCallbackMessage, data.uID, button_up);
    return sd_bus_reply_method_return(call, "");
}

int on_activate(sd_bus_message* call, void*, sd_bus_error*) { return post_button_release(call, WM_LBUTTONUP); }

int on_secondary_activate(sd_bus_message* call, void*, sd_bus_error*) {
    return post_button_release(call, WM_MBUTTONUP);
}

int on_context_menu(sd_bus_message* call, void*, sd_bus_error*) { return post_button_release(call, WM_RBUTTONUP); }

// Scrolling has no counterpart among the callbacks delivered here, so the call is acknowledged and
// nothing reaches the window.
int on_item_scroll(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

// The signatures here are the contract with the handlers: get_item_property must append the
// declared type, and the methods return nothing. The properties are marked constant, so hosts may
// cache them; a changed icon or tooltip therefore does not reach them through a property-change
// signal.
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
    SD_BUS_METHOD("Activate", "ii", "", on_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", on_secondary_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", on_item_scroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- The menu --------------------------------------------------------------

// The window owns the menu: let it show (and so publish) it now.
void ask_window_for_menu() {
    // Sent, not posted: the window procedure has run by the time this returns, so a menu it
    // published through notifier_publish_menu is already in place. If it published nothing, the
    // previous lines and revision stand.
    const NOTIFYICONDATAA& data = notifier().icon_data;
    SendMessageA(data.hWnd, data.uCallbackMessage, data.uID, WM_RBUTTONUP);
}

// The menu line behind dbusmenu id `id`, or nullptr (also for the root, 0).
const MenuLine* line_for_id(int32_t id) {
    const auto& menu = notifier().menu;
    // Ids start at 1, so with three lines id 3 is menu[2] and id 4 is unknown. Testing for less
    // than 1 first keeps a negative id from turning into a huge index in the cast.
    if (id < 1 || static_cast<size_t>(id) > menu.size()) return nullptr;
    return &menu[static_cast<size_t>(id) - 1];
}

// An empty list of names is how a host asks for all properties, so it matches any name.
bool wanted(const std::vector<std::string>& names, const char* name) {
    if (names.empty()) return true;
    for (const auto& candidate : names) {
        if (candidate == name) return true;
    }
    return false;
}

int read_names(sd_bus_message* message, std::vector<std::string>& names) {
    // sd-bus allocates both the list and its strings and hands them to the caller, so each string
    // is freed after copying and the list last. The list may be null for an empty array, which the
    // loop and free both accept.
    char** list = nullptr;
    int r = sd_bus_message_read_strv(message, &list);
    if (r < 0) return r;
    for (char** name = list; name != nullptr && *name != nullptr; ++name) {
        names.emplace_back(*name);
        free(*name);
    }
    free(list);
    return 0;
}

// Appends the a{sv} of item `id`, limited to `names` when that is not empty.
int append_item_properties(sd_bus_message* reply, int32_t id, const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r < 0) return r;
    // All entries share r: after the first failure the later calls do nothing, so the error is
    // checked once at the end. The value goes through a variadic call, so its C++ type must fit
    // the type string: const char* for "s" and int for "b".
    auto entry = [&](const char* key, const char* type, auto value) {
        if (r < 0 || !wanted(names, key)) return;
        if ((r = sd_bus_message_open_container(reply, 'e', "sv")) < 0) return;
        if ((r = sd_bus_message_append(reply, "s", key)) < 0) return;
        if ((r = sd_bus_message_append(reply, "v", type, value)) < 0) return;
        r = sd_bus_message_close_container(reply);
    };
    if (id == 0) {
        // The root is not a line; this property is what tells a host that it has children to show.
        entry("children-display", "s", "submenu");
    } else if (const MenuLine* line = line_for_id(id)) {
        // A separator carries no label or enabled state, so those two are sent for text lines
        // alone. An id with no line falls through both branches and leaves an empty dictionary.
        if (line->is_separator()) {
            entry("type", "s", "separator");
        } else {
            entry("label", "s", line->text.c_str());
            entry("enabled", "b", line->is_grayed() ? 0 : 1);
        }
        entry("visible", "b", 1);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
}

// Appends one node: its id, its properties and its children as an array of variants. It calls
// itself for the children, and since the menu is flat the recursion ends after one level.
int append_layout(sd_bus_message* reply, int32_t id, int32_t depth, const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r < 0 || (r = sd_bus_message_append(reply, "i", id)) < 0 ||
        (r = append_item_properties(reply, id, names)) < 0 ||
        (r = sd_bus_message_open_container(reply, 'a', "v")) < 0) {
        return r;
    }
    // Depth 0 asks for the node alone, and a negative depth for all levels. With depth -1 the
    // lines are appended at depth -2, which makes no difference, as a line has no children.
    if (id == 0 && depth != 0) {
        for (size_t i = 1; i <= notifier().menu.size() && r >= 0; ++i) {
            if ((r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)")) < 0) break;
            if ((r = append_layout(reply, static_cast<int32_t>(i), depth - 1, names)) < 0) break;
            r = sd_bus_message_close_container(reply);
        }
    }
    // Closes the child array first, then the node's structure: containers must be closed in the
    // reverse of the order they were opened in.
    if (r < 0 || (r = sd_bus_message_close_container(reply)) < 0) return r;
    return sd_bus_message_close_container(reply);
}

int on_get_layout(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t parent = 0;
    int32_t depth = -1;
    std::vector<std::string> names;
    int r = sd_bus_message_read(call, "ii", &parent, &depth);
    if (r < 0 || (r = read_names(call, names)) < 0) return r;
    // sd_bus_error_set returns a negative code, and sd-bus sends the filled-in error to the
    // caller. The root passes this test although line_for_id has no line for it.
    if (parent != 0 && line_for_id(parent) == nullptr) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu item");
    }
    // Must come before the reply is built: the window's answer changes both the lines and the
    // revision, and the reply has to carry a matching pair. With a menu already published the host
    // gets the stored lines without the window being asked.
    if (parent == 0 && notifier().menu.empty()) ask_window_for_menu();

    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) return r;
    if ((r = sd_bus_message_append(reply, "u", notifier().menu_revision)) >= 0 &&
        (r = append_layout(reply, parent, depth, names)) >= 0) {
        // With a null bus the message goes out on the connection it was created for. The unref
        // below is needed whether or not the send succeeded.
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int on_get_group_properties(sd_bus_message* call, void*, sd_bus_error*) {
    const int32_t* ids = nullptr;
    size_t size = 0;
    std::vector<std::string> names;
    // sd-bus keeps ownership of the array and returns its size in bytes, hence the division below:
    // 12 bytes are three ids.
    int r = sd_bus_message_read_array(call, 'i', reinterpret_cast<const void**>(&ids), &size);
    if (r < 0 || (r = read_names(call, names)) < 0) return r;
    std::vector<int32_t> wanted_ids(ids, ids + size / sizeof(int32_t));
    // No ids means all items, the root included: a menu of two lines gives 0, 1 and 2.
    if (wanted_ids.empty()) {
        for (size_t i = 0; i <= notifier().menu.size(); ++i) wanted_ids.push_back(static_cast<int32_t>(i));
    }

    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : wanted_ids) {
        if (r < 0) break;
        // An unknown id is left out of the reply instead of failing the call, so a host holding
        // ids from an older, longer menu still gets the rest.
        if (id != 0 && line_for_id(id) == nullptr) continue;
        if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0 ||
            (r = sd_bus_message_append(reply, "i", id)) < 0 || (r = append_item_properties(reply, id, names)) < 0) {
            break;
        }
        r = sd_bus_message_close_container(reply);
    }
    if (r >= 0 && (r = sd_bus_message_close_container(reply)) >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int on_get_property(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(call, "is", &id, &name);
    if (r < 0) return r;
    const MenuLine* line = line_for_id(id);
    // The root has no line, so id 0 is answered with this error like an id past the end.
    if (line == nullptr) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu item");
    // The properties offered here depend on the kind of line, as in append_item_properties. Asking
    // for a separator's label, or for the type of a text line, ends in the error at the bottom.
    if (!std::strcmp(name, "label") && !line->is_separator()) {
        return sd_bus_reply_method_return(call, "v", "s", line->text.c_str());
    }
    if (!std::strcmp(name, "enabled") && !line->is_separator()) {
        return sd_bus_reply_method_return(call, "v", "b", line->is_grayed() ? 0 : 1);
    }
    if (!std::strcmp(name, "type") && line->is_separator()) return sd_bus_reply_method_return(call, "v", "s", "separator");
    if (!std::strcmp(name, "visible")) return sd_bus_reply_method_return(call, "v", "b", 1);
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such property");
}

// A host's event on item `id`: a click on a line that can be chosen posts its
// command to the window, as choosing it from a Win32 popup menu does.
bool handle_event(int32_t id, const char* event_id) {
    // False means that the item does not exist. Events on the root, events other than "clicked",
    // and clicks on separators or grayed lines are accepted without effect. The command posted is
    // the line's Win32 identifier, not the dbusmenu id, so two lines may lead to the same command.
    const MenuLine* line = line_for_id(id);
    if (id != 0 && line == nullptr) return false;
    if (line != nullptr && !std::strcmp(event_id, "clicked") && !line->is_separator() && !line->is_grayed()) {
        PostMessageA(notifier().icon_data.hWnd, WM_COMMAND, line->id, 0);
    }
    return true;
}

int on_event(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t id = 0;
    const char* event_id = nullptr;
    // The event's data and timestamp follow in the message but are not needed, so they stay
    // unread.
    int r = sd_bus_message_read(call, "is", &id, &event_id);
    if (r < 0) return r;
    if (!handle_event(id, event_id)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu item");
    return sd_bus_reply_method_return(call, "");
}

int on_event_group(sd_bus_message* call, void*, sd_bus_error*) {
    std::vector<int32_t> unknown;
    int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
    if (r < 0) return r;
    // Entering a container yields 0 at the end of the array, which ends the loop, and a negative
    // value on a malformed message, which the check after the loop passes on.
    while ((r = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
        int32_t id = 0;
        const char* event_id = nullptr;
        if ((r = sd_bus_message_read(call, "is", &id, &event_id)) < 0) return r;
        // A structure can be left only once it has been read to its end, so the unused data and
        // timestamp are skipped before the container is exited.
        if ((r = sd_bus_message_skip(call, "vu")) < 0) return r;
        if (!handle_event(id, event_id)) unknown.push_back(id);
        if ((r = sd_bus_message_exit_container(call)) < 0) return r;
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) return r;
    // The reply lists the ids that were not found; known items in the same call have had their
    // events handled all the same.
    r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int on_about_to_show(sd_bus_message* call, void*, sd_bus_error*) {
    int32_t id = 0;
    int r = sd_bus_message_read(call, "i", &id);
    if (r < 0) return r;
    // The revision taken before asking the window shows whether it published: if it goes from 4 to
    // 5, the reply is true and the host fetches the layout again. A submenu id asks nothing of the
    // window, so the answer is false.
    const uint32_t revision = notifier().menu_revision;
    if (id == 0) ask_window_for_menu();
    return sd_bus_reply_method_return(call, "b", notifier().menu_revision != revision);
}

int on_about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
    const int32_t* ids = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(call, 'i', reinterpret_cast<const void**>(&ids), &size);
    if (r < 0) return r;
    std::vector<int32_t> requested(ids, ids + size / sizeof(int32_t));
    const uint32_t revision = notifier().menu_revision;
    for (int32_t id : requested) {
        if (id == 0) ask_window_for_menu();
    }
    std::vector<int32_t> updated;
    // The menu is replaced as a whole, so a change is reported as an update of the root, not of
    // single lines.
    if (notifier().menu_revision != revision) updated.push_back(0);
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) return r;
    if ((r = sd_bus_message_append_array(reply, 'i', updated.data(), updated.size() * sizeof(int32_t))) >= 0 &&
        (r = sd_bus_message_append_array(reply, 'i', nullptr, 0)) >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int get_menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    if (!std::strcmp(property, "Version")) return sd_bus_message_append(reply, "u", 3u);
    if (!std::strcmp(property, "TextDirection")) return sd_bus_message_append(reply, "s", "ltr");
    if (!std::strcmp(property, "Status")) return sd_bus_message_append(reply, "s", "normal");
    // Reached by IconThemePath, declared as an array of strings; the zero is its element count.
    return sd_bus_message_append(reply, "as", 0);
}

// Argument and reply signatures as the handlers read and write them. A handler may leave trailing
// arguments unread, as on_event does, but its reply must match the declared result exactly.
const sd_bus_vtable MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", on_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", on_get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", on_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", on_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", on_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", on_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", on_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// ---- The watcher -----------------------------------------------------------

int on_watcher_owner_changed(sd_bus_message* signal, void*, sd_bus_error*) {
    // The signal carries the name, its old owner and its new owner, with an empty string for no
    // owner. An empty new owner means that the watcher went away: the item stays exported, and it
    // is dropped when a watcher takes the name again.
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (new_owner == nullptr || *new_owner == '\0') return 0;
    // The item must be gone before the windows hear of the new taskbar, because notifier_add
    // refuses while `added` is set and the shell's renewed add would fail.
    notifier().drop_item();
    post_to_all_windows(RegisterWindowMessageA("TaskbarCreated"), 0, 0);
    return 0;
}

bool connect_bus() {
    Notifier& state = notifier();
    // A connection once opened is reused, so the match is added once per connection. After a
    // failure the pointer stays null and the next add tries again.
    if (state.bus != nullptr) return true;
    if (sd_bus_open_user(&state.bus) < 0) {
        state.bus = nullptr;
        return false;
    }
    // The arg0 condition makes the bus daemon deliver owner changes of the watcher's name alone,
    // instead of waking the process for each name that comes or goes on the bus.
    const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                             WATCHER_NAME + "'";
    sd_bus_add_match(state.bus, &state.watcher_owner_match, rule.c_str(), on_watcher_owner_changed, nullptr);
    return true;
}

bool watcher_present() {
    sd_bus_message* reply = nullptr;
    int has_owner = 0;
    // This call waits for its reply, but the bus daemon answers it, not the panel. If it fails,
    // has_owner stays 0 and the watcher counts as absent.
    if (sd_bus_call_method(notifier().bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", WATCHER_NAME) >= 0) {
        sd_bus_message_read(reply, "b", &has_owner);
    }
    sd_bus_message_unref(reply);
    return has_owner != 0;
}

int on_registered(sd_bus_message*, void*, sd_bus_error*) {
    // The reply's content is not looked at; its arrival just ends the wait, so the slot is
    // released.
    notifier().registration = sd_bus_slot_unref(notifier().registration);
    return 0;
}

}  // namespace

// Returns TRUE once the registration call is queued, without waiting for the watcher's answer.
// FALSE is returned when an item exists already, when there is no bus or watcher, or when
// exporting fails. The bus must be connected before the watcher can be looked up, and it stays
// connected on failure so that a watcher appearing later is noticed.
BOOL notifier_add(const NOTIFYICONDATAA& data) {
    Notifier& state = notifier();
    if (state.added || !connect_bus() || !watcher_present()) return FALSE;

    state.icon_data = data;
    // The process id keeps the names of several running processes apart: process 4321 asks for
    // org.kde.StatusNotifierItem-4321-1.
    state.item_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // Both objects are exported and the name is owned before the watcher is told, so a host that
    // reacts at once finds the item and its menu in place. Any failure undoes the steps already
    // taken through drop_item.
    if (sd_bus_add_object_vtable(state.bus, &state.item_object, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, nullptr) < 0 ||
        sd_bus_add_object_vtable(state.bus, &state.menu_object, MENU_PATH, MENU_INTERFACE, MENU_VTABLE, nullptr) < 0 ||
        sd_bus_request_name(state.bus, state.item_name.c_str(), 0) < 0) {
        state.drop_item();
        return FALSE;
    }
    state.added = true;
    if (sd_bus_call_method_async(state.bus, &state.registration, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                 "RegisterStatusNotifierItem", on_registered, nullptr, "s",
                                 state.item_name.c_str()) < 0) {
        state.drop_item();
        return FALSE;
    }
    return TRUE;
}

BOOL notifier_delete(const NOTIFYICONDATAA& data) {
    Notifier& state = notifier();
    // As in Win32, an icon is identified by its window and uID together; a request for any other
    // pair leaves the item alone.
    if (!state.added || data.hWnd != state.icon_data.hWnd || data.uID != state.icon_data.uID) return FALSE;
    state.drop_item();
    return TRUE;
}

// Keeps a copy of the lines and counts the revision up even when no item is added, so the handlers
// compare revisions to see that a menu was published. The signal names parent 0, so hosts reload
// the whole menu.
void notifier_publish_menu(const std::vector<MenuLine>& lines) {
    Notifier& state = notifier();
    state.menu = lines;
    ++state.menu_revision;
    if (state.added) {
        sd_bus_emit_signal(state.bus, MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", state.menu_revision, 0);
    }
}

// Gives the message loop what it needs to poll the bus: the descriptor, the events to wait for and
// the longest wait. It returns -1 without a connection. *timeout_ms is written only when sd-bus
// has a deadline; otherwise the caller's value stands.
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
        // The deadline is an absolute monotonic time. The rest is rounded up, so that the poll
        // does not end just short of it and spin: 500 microseconds left give (500 + 999) / 1000 =
        // 1 ms. A deadline already passed gives 0, and the wait is capped at one minute, which
        // also keeps the value within an int.
        uint64_t remaining_ms = timeout_usec <= now_usec ? 0 : (timeout_usec - now_usec + 999) / 1000;
        *timeout_ms = static_cast<int>(remaining_ms > 60000 ? 60000 : remaining_ms);
    }
    return sd_bus_get_fd(bus);
}

void notifier_process() {
    sd_bus* bus = notifier().bus;
    if (bus == nullptr) return;
    int r;
    // One call handles at most one message, so it is repeated until nothing is left; the handlers
    // above run from here. A negative result is taken as a broken connection, and the next add
    // then opens a new one.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) notifier().disconnect();
}
