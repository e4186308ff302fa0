// What the pieces of the Linux backend share with each other: the window
// side (win32_api.cpp) and the notification area (status_notifier_item.cpp,
// dbusmenu.cpp).  Not part of the Win32 surface the tray shell sees.
//
// The window side calls the notification area only through the notifier_*
// functions below, which the notification area defines; a test of the shell
// links its own definitions of them instead (tests/support/notifier_recorder.h).

#ifndef TAVRO_TRAY_LINUX_STAND_IN_H
#define TAVRO_TRAY_LINUX_STAND_IN_H

#include <string>
#include <vector>

#include "tray/linux/win32_api.h"

// One line of a popup menu as AppendMenuA received it.
struct MenuLine {
    UINT flags;
    UINT_PTR id;
    std::string text;

    bool is_separator() const { return (flags & MF_SEPARATOR) != 0; }
    bool is_grayed() const { return (flags & MF_GRAYED) != 0; }
};

// An icon image as ARGB32 pixels in network byte order, the form the
// StatusNotifierItem protocol carries.
struct IconPixmap {
    int width;
    int height;
    const unsigned char* argb;
};

// An icon resource compiled into the executable (the stand-in's resource
// section): its identifier and its images, smallest first.
struct IconResource {
    int id;
    const IconPixmap* pixmaps;
    size_t pixmap_count;
};
extern const IconResource ICON_RESOURCES[];
extern const size_t ICON_RESOURCE_COUNT;

struct Win32Icon {
    const IconResource* resource;  // nullptr for the stock application icon
};

// Posts `message` to every window that exists; the way the notification area
// announces itself.
void post_to_all_windows(UINT message, WPARAM wParam, LPARAM lParam);

// The notification-area side (status_notifier_item.cpp, dbusmenu.cpp).  All
// calls are made on the one user-interface thread.
BOOL notifier_add(const NOTIFYICONDATAA& data);
BOOL notifier_delete(const NOTIFYICONDATAA& data);
void notifier_publish_menu(const std::vector<MenuLine>& lines);
// The file descriptor to wait on (-1 while there is no bus connection), the
// poll events and the time-out in milliseconds (-1 for none).
int notifier_fd(short* events, int* timeout_ms);
// Handles whatever the bus has delivered; may post or send window messages.
void notifier_process();

#endif
