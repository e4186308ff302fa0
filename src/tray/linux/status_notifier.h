// The notification area of the Linux backend, shared by its two halves: the
// StatusNotifierItem on the session bus (status_notifier_item.cpp) and the
// item's menu, exported through com.canonical.dbusmenu (dbusmenu.cpp).
//
// How a panel's requests travel through the files, since no tool can follow
// the function pointers that carry them:
//   - The panel asks for the menu (dbusmenu AboutToShow, or GetLayout before
//     any menu was shown): dbusmenu.cpp's ask_window_for_menu sends the
//     icon's callback with WM_RBUTTONUP to the window (SendMessageA,
//     win32_api.cpp), whose procedure is the shell's tray_window_proc
//     (tray/tray_shell.cpp); it builds the popup menu and calls
//     TrackPopupMenu (win32_api.cpp), which hands the lines to
//     notifier_publish_menu (dbusmenu.cpp); the reply is built from them.
//   - The panel clicks "Exit" (dbusmenu Event "clicked" on its id):
//     dbusmenu.cpp's handle_event posts WM_COMMAND with ID_MENU_EXIT to the
//     window; GetMessageA (win32_api.cpp) returns it and the shell's
//     tray_window_proc runs the exit sequence.
//   - A click on the item itself (Activate, SecondaryActivate, ContextMenu)
//     is posted by status_notifier_item.cpp as the icon's callback with the
//     left, middle or right button's release; the shell decides which act.

#ifndef TAVRO_TRAY_LINUX_STATUS_NOTIFIER_H
#define TAVRO_TRAY_LINUX_STATUS_NOTIFIER_H

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tray/linux/stand_in.h"

constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

// The notification area's state: the bus connection, the item while it is
// added, and the menu the window published last.
struct Notifier {
    sd_bus* bus = nullptr;
    sd_bus_slot* watcher_owner_match = nullptr;
    sd_bus_slot* item_object = nullptr;
    sd_bus_slot* menu_object = nullptr;
    sd_bus_slot* registration = nullptr;
    bool added = false;
    NOTIFYICONDATAA icon_data{};
    std::vector<MenuLine> menu;
    uint32_t menu_revision = 0;

    ~Notifier() { disconnect(); }

    void drop_item() {
        registration = sd_bus_slot_unref(registration);
        item_object = sd_bus_slot_unref(item_object);
        menu_object = sd_bus_slot_unref(menu_object);
        added = false;
    }

    // No item, no bus, nothing to wait on: after the bus connection broke,
    // or to take the item out of every panel, which drops it as the
    // connection goes.
    void disconnect() {
        drop_item();
        watcher_owner_match = sd_bus_slot_unref(watcher_owner_match);
        bus = sd_bus_flush_close_unref(bus);
    }
};

// The one instance, used on the user-interface thread only.
Notifier& notifier();

// The dbusmenu interface of the item's menu, served at MENU_PATH.
extern const sd_bus_vtable DBUSMENU_VTABLE[];

#endif
