// The tray icon of the Linux build: the images of res/tray.ico (icon
// resource 200 of the Windows program), compiled in by res/ico_to_pixmaps.py.

#ifndef TAVRO_TRAY_LINUX_TRAY_ICON_H
#define TAVRO_TRAY_LINUX_TRAY_ICON_H

#include <cstddef>

// One image as ARGB32 pixels in network byte order, rows top-down: the form
// the StatusNotifierItem protocol carries.
struct IconPixmap {
    int width;
    int height;
    const unsigned char* argb;
};

// Every image of the icon, smallest first.
extern const IconPixmap TRAY_ICON_PIXMAPS[];
extern const size_t TRAY_ICON_PIXMAP_COUNT;

#endif
