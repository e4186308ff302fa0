// The tray backend on Linux: the icon as a freedesktop StatusNotifierItem on
// the session bus, its menu through com.canonical.dbusmenu, and the stop
// signals as the end of the session.
//
// Panels that show such items (KDE Plasma, Xfce, LXQt, MATE, GNOME with the
// AppIndicator extension) host a StatusNotifierWatcher, with which the item
// registers; the panel then reads the item and its menu from the bus and
// draws both itself.  Without a session bus, or without a watcher, there is
// no icon and the agent runs all the same; a watcher that starts later gets
// the item.  SIGINT, SIGTERM and SIGHUP become end_of_session, the way a
// Windows session asks a program to close.  libsystemd's sd-bus is loaded
// only when there is a session bus (sd_bus_library.h).

#ifndef TAVRO_TRAY_LINUX_STATUS_NOTIFIER_BACKEND_H
#define TAVRO_TRAY_LINUX_STATUS_NOTIFIER_BACKEND_H

#include "tray/tray_backend.h"

// The backend, for run_tray_shell.
const TrayBackend& status_notifier_tray_backend();

#endif
