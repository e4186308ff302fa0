// The Win32 user-interface and shell calls the tray shell is written
// against: the real ones on Windows, our Linux backend for them elsewhere
// (tray/linux/win32_api.h, which documents how far it follows Win32).

#ifndef TAVRO_TRAY_WIN32_H
#define TAVRO_TRAY_WIN32_H

#ifdef _WIN32
#include <windows.h>
#else
#include "tray/linux/win32_api.h"
#endif

#endif
