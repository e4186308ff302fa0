// The D-Bus library (libsystemd's sd-bus) of the notification area, loaded
// only when there is a session bus to talk to.
//
// Loading libsystemd maps it and the six libraries it needs (libgcrypt,
// compression, libcap) and relocates them: about 1.3 MiB of an idle agent's
// resident set, paid at every start.  An agent started without a session
// bus (a server, a login without a desktop) has no notification area and
// never needs them.  The notifier keeps calling the sd_bus_* functions by
// their names; sd_bus_library.cpp defines those it uses as calls into the
// library once loaded.

#ifndef TAVRO_TRAY_LINUX_SD_BUS_LIBRARY_H
#define TAVRO_TRAY_LINUX_SD_BUS_LIBRARY_H

// Loads libsystemd the first time the environment names a session bus, as
// sd_bus_open_user looks for one (DBUS_SESSION_BUS_ADDRESS, else
// XDG_RUNTIME_DIR).  True once the library and every function the notifier
// uses are there; false without a session bus or without the library, and
// then the sd_bus_* functions fail (-ENOTCONN) or return null.  Used on the
// user-interface thread only.
bool load_sd_bus_library();

#endif
