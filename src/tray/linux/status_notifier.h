// What the three parts of the Linux tray backend share: the loop
// (status_notifier_backend.cpp), the StatusNotifierItem on the session bus
// (status_notifier_item.cpp) and the item's menu, exported through
// com.canonical.dbusmenu (dbusmenu.cpp).  Not part of the tray interface.
//
// How a panel's requests travel, since no tool follows the vtables that
// carry them: the loop hands the bus's traffic to sd-bus, which calls the
// handler of the method asked for; the menu's handlers answer from the lines
// the shell published; a click on the EXIT line reports exit_chosen from
// dbusmenu.cpp's menu event handler, straight to the shell.

#ifndef TAVRO_TRAY_LINUX_STATUS_NOTIFIER_H
#define TAVRO_TRAY_LINUX_STATUS_NOTIFIER_H

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tray/tray_backend.h"

constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

// The backend's state: the shell's events, the bus connection with the item
// and its menu on it, and the menu.
struct Notifier {
    const TrayEvents* events = nullptr;
    bool quitting = false;

    sd_bus* bus = nullptr;
    sd_bus_slot* watcher_owner_match = nullptr;
    sd_bus_slot* item_object = nullptr;
    sd_bus_slot* menu_object = nullptr;
    sd_bus_slot* registration = nullptr;
    // Between show_icon and remove_icon.
    bool icon_wanted = false;
    std::string tooltip;

    std::vector<TrayMenuLine> menu;
    uint32_t menu_revision = 0;

    ~Notifier() { disconnect(); }

    // Closes the connection: the item leaves every panel with it.
    void disconnect() {
        registration = sd_bus_slot_unref(registration);
        item_object = sd_bus_slot_unref(item_object);
        menu_object = sd_bus_slot_unref(menu_object);
        watcher_owner_match = sd_bus_slot_unref(watcher_owner_match);
        bus = sd_bus_flush_close_unref(bus);
    }
};

// The one instance, used on the backend's thread only.
Notifier& notifier();

// status_notifier_item.cpp: the icon as the tray interface's show_icon and
// remove_icon describe it.
void show_item(const char* tooltip);
void remove_item();

// status_notifier_item.cpp: the bus connection's descriptor to wait on (-1
// while there is none), the poll events and the time-out in milliseconds (-1
// for none); and the handling of whatever the bus has delivered, which may
// report events.
int bus_fd(short* events, int* timeout_ms);
void process_bus();

// dbusmenu.cpp: the tray interface's publish_menu, and the dbusmenu interface
// served at MENU_PATH.
void publish_menu_lines(const TrayMenuLine* lines, size_t count);
extern const sd_bus_vtable DBUSMENU_VTABLE[];

#endif
