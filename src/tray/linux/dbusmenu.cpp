// The menu of the Linux tray backend's item, exported through
// com.canonical.dbusmenu.
//
// Hosts build their menu from GetLayout and draw it themselves.  The menu is
// the one the shell published, the same whenever a host asks: AboutToShow
// never has an update to report.  Lines get the dbusmenu ids 1, 2, ... in
// their order, since hosts key items by id.  A click on the EXIT line is
// answered first and then reported to the shell, whose exit sequence stops
// the service: the host's call does not wait for the stop.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tray/linux/status_notifier.h"

namespace {

// The menu line behind dbusmenu id `id`, or nullptr (also for the root, 0).
const TrayMenuLine* line_for_id(int32_t id) {
    const auto& menu = notifier().menu;
    // With three lines, id 3 is menu[2] and id 4 is unknown. The test for less than 1 comes first,
    // so a negative id is not cast to a huge index.
    if (id < 1 || static_cast<size_t>(id) > menu.size()) return nullptr;
    return &menu[static_cast<size_t>(id) - 1];
}

bool is_separator(const TrayMenuLine& line) { return line.kind == TrayMenuLineKind::SEPARATOR; }

// Decides both what hosts show as enabled and which clicks have an effect, so the two cannot
// disagree. A text line of another kind is shown disabled.
bool can_be_chosen(const TrayMenuLine& line) { return line.kind == TrayMenuLineKind::EXIT; }

bool wanted(const std::vector<std::string>& names, const char* name) {
    // A host asks for all properties by sending no names, so an empty list matches everything.
    if (names.empty()) return true;
    for (const auto& candidate : names) {
        if (candidate == name) return true;
    }
    return false;
}

int read_names(sd_bus_message* message, std::vector<std::string>& names) {
    // The list and its strings are allocated by sd-bus and owned by the caller from here on: each
    // string is freed once copied, then the list. An empty array may come back as null, which the
    // loop and free accept.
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
    // The entries share r, so after a failure the remaining ones do nothing and one check at the
    // end is enough. The value passes through a variadic call and must fit its type string: a C
    // string for "s", an int for "b".
    auto entry = [&](const char* key, const char* type, auto value) {
        if (r < 0 || !wanted(names, key)) return;
        if ((r = sd_bus_message_open_container(reply, 'e', "sv")) < 0) return;
        if ((r = sd_bus_message_append(reply, "s", key)) < 0) return;
        if ((r = sd_bus_message_append(reply, "v", type, value)) < 0) return;
        r = sd_bus_message_close_container(reply);
    };
    if (id == 0) {
        // The root has no line of its own; this property tells hosts that there are children below
        // it.
        entry("children-display", "s", "submenu");
    } else if (const TrayMenuLine* line = line_for_id(id)) {
        if (is_separator(*line)) {
            entry("type", "s", "separator");
        } else {
            entry("label", "s", line->text);
            entry("enabled", "b", can_be_chosen(*line) ? 1 : 0);
        }
        entry("visible", "b", 1);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
}

// Appends one node with its properties and an array of child nodes. The recursion is one level
// deep, because lines have no children of their own.
int append_layout(sd_bus_message* reply, int32_t id, int32_t depth, const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r < 0 || (r = sd_bus_message_append(reply, "i", id)) < 0 ||
        (r = append_item_properties(reply, id, names)) < 0 ||
        (r = sd_bus_message_open_container(reply, 'a', "v")) < 0) {
        return r;
    }
    // Depth 0 asks for the node without children; a negative depth, such as -1, sets no limit and
    // passes this test as well.
    if (id == 0 && depth != 0) {
        for (size_t i = 1; i <= notifier().menu.size() && r >= 0; ++i) {
            if ((r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)")) < 0) break;
            if ((r = append_layout(reply, static_cast<int32_t>(i), depth - 1, names)) < 0) break;
            r = sd_bus_message_close_container(reply);
        }
    }
    if (r < 0 || (r = sd_bus_message_close_container(reply)) < 0) return r;
    return sd_bus_message_close_container(reply);
}

int on_get_layout(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t parent = 0;
    int32_t depth = -1;
    std::vector<std::string> names;
    int r = sd_bus_message_read(call, "ii", &parent, &depth);
    if (r < 0 || (r = read_names(call, names)) < 0) return r;
    // The root is let through separately, since line_for_id has no line for it. The error call
    // returns a negative code, upon which sd-bus sends the error as the reply.
    if (parent != 0 && line_for_id(parent) == nullptr) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu item");
    }

    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) return r;
    // Revision and lines are read from the same state with nothing running in between, so the
    // number a host receives belongs to the lines that follow it.
    if ((r = sd_bus_message_append(reply, "u", notifier().menu_revision)) >= 0 &&
        (r = append_layout(reply, parent, depth, names)) >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int on_get_group_properties(sd_bus_message* call, void*, sd_bus_error*) {
    const int32_t* ids = nullptr;
    size_t size = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read_array(call, 'i', reinterpret_cast<const void**>(&ids), &size);
    if (r < 0 || (r = read_names(call, names)) < 0) return r;
    // The size is in bytes, so 8 bytes are two ids. The copy can be extended, which the empty
    // request needs: it stands for the root and all lines, 0 to the line count.
    std::vector<int32_t> wanted_ids(ids, ids + size / sizeof(int32_t));
    if (wanted_ids.empty()) {
        for (size_t i = 0; i <= notifier().menu.size(); ++i) wanted_ids.push_back(static_cast<int32_t>(i));
    }

    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : wanted_ids) {
        if (r < 0) break;
        // Ids without a line are left out and the others still answered, so one outdated id does
        // not cost the host the whole reply.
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
    const TrayMenuLine* line = line_for_id(id);
    if (line == nullptr) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu item");
    // Which properties exist depends on the kind of line: label and enabled for text lines, type
    // for separators, visible for both. Any other request, and any request for the root, ends in
    // an error.
    if (!std::strcmp(name, "label") && !is_separator(*line)) return sd_bus_reply_method_return(call, "v", "s", line->text);
    if (!std::strcmp(name, "enabled") && !is_separator(*line)) {
        return sd_bus_reply_method_return(call, "v", "b", can_be_chosen(*line) ? 1 : 0);
    }
    if (!std::strcmp(name, "type") && is_separator(*line)) return sd_bus_reply_method_return(call, "v", "s", "separator");
    if (!std::strcmp(name, "visible")) return sd_bus_reply_method_return(call, "v", "b", 1);
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such property");
}

// What a host's event on item `id` asks for.
enum class EventMeaning { UNKNOWN_ITEM, NOTHING, EXIT };

// Only classifies the event and acts on nothing, so that the callers can send their reply before
// the exit starts. Known items with an event other than "clicked", and lines that cannot be
// chosen, give NOTHING, which is still a successful call.
EventMeaning meaning_of_event(int32_t id, const char* event_id) {
    const TrayMenuLine* line = line_for_id(id);
    if (id != 0 && line == nullptr) return EventMeaning::UNKNOWN_ITEM;
    if (line != nullptr && can_be_chosen(*line) && !std::strcmp(event_id, "clicked")) return EventMeaning::EXIT;
    return EventMeaning::NOTHING;
}

int on_event(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t id = 0;
    const char* event_id = nullptr;
    int r = sd_bus_message_read(call, "is", &id, &event_id);
    if (r < 0) return r;
    const EventMeaning meaning = meaning_of_event(id, event_id);
    if (meaning == EventMeaning::UNKNOWN_ITEM) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu item");
    // The reply must be handed to sd-bus before exit_chosen runs, or the host would wait for the
    // whole stop. The exit is reported even if the reply failed; r carries that failure back to
    // sd-bus.
    r = sd_bus_reply_method_return(call, "");
    if (meaning == EventMeaning::EXIT) notifier().events->exit_chosen();
    return r;
}

int on_event_group(sd_bus_message* call, void*, sd_bus_error*) {
    std::vector<int32_t> unknown;
    // Remembered while the events are read and reported after the reply, so several clicks on the
    // line in one group lead to a single report.
    bool exit_chosen = false;
    int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
        int32_t id = 0;
        const char* event_id = nullptr;
        if ((r = sd_bus_message_read(call, "is", &id, &event_id)) < 0) return r;
        // The structure has to be read to its end before it can be exited, so the unused data and
        // timestamp are skipped.
        if ((r = sd_bus_message_skip(call, "vu")) < 0) return r;
        const EventMeaning meaning = meaning_of_event(id, event_id);
        if (meaning == EventMeaning::UNKNOWN_ITEM) unknown.push_back(id);
        exit_chosen = exit_chosen || meaning == EventMeaning::EXIT;
        if ((r = sd_bus_message_exit_container(call)) < 0) return r;
    }
    // The loop also ends on a malformed message; the call then fails here, without an exit being
    // reported.
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) return r;
    r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    if (exit_chosen) notifier().events->exit_chosen();
    return r;
}

int on_about_to_show(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, "b", 0); }

int on_about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) return r;
    // The two arrays of the declared reply, ids needing an update and ids not found, are both sent
    // empty.
    if ((r = sd_bus_message_append_array(reply, 'i', nullptr, 0)) >= 0 &&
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
    // The remaining property, IconThemePath, is an array of strings; the zero is its element
    // count.
    return sd_bus_message_append(reply, "as", 0);
}

}  // namespace

// The handlers must append the types declared here. No user data is used: they find the menu
// through notifier(), so the table can be registered with any user data pointer.
const sd_bus_vtable DBUSMENU_VTABLE[] = {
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

// Replaces the whole menu and raises the revision, also while no menu object is exported; a host
// that connects later reads the new lines from GetLayout. `lines` must not point into the stored
// menu, because assign overwrites it. The signal gives parent 0, so hosts reload everything from
// the root.
void publish_menu_lines(const TrayMenuLine* lines, size_t count) {
    Notifier& state = notifier();
    state.menu.assign(lines, lines + count);
    ++state.menu_revision;
    if (state.menu_object != nullptr) {
        sd_bus_emit_signal(state.bus, MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", state.menu_revision, 0);
    }
}
