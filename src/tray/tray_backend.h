// The tray interface: what the agent needs from a desktop's notification
// area, in a handful of operations, and the two events it hears back.
//
// The tray shell (tray_shell.h) is written against this interface only.  Each
// platform has one backend: tray/win32/ (a hidden window, its message loop,
// Shell_NotifyIconA and a popup menu) and tray/linux/ (a StatusNotifierItem
// with its dbusmenu on the session bus).  A backend is a TrayBackend, a
// struct of functions that the process entry hands to the shell; the shell's
// tests hand it a fake one.
//
// Everything runs on the one thread that calls the operations.  The backend
// reports events on that thread, from inside its operations: run_until_quit
// above all, and on Windows any call that lets the window receive a message
// sent by another program.

#ifndef TAVRO_TRAY_TRAY_BACKEND_H
#define TAVRO_TRAY_TRAY_BACKEND_H

#include <cstddef>

// The agent's name as the desktop shows it: the icon's tooltip, the menu's
// title line and, on Windows, the class and title of the hidden window, by
// which other programs (the installer's closing step among them) find a
// running agent.
constexpr const char* AGENT_TITLE = "Tavro Agent";

enum class TrayMenuLineKind {
    TITLE,      // text shown grayed, which cannot be chosen
    SEPARATOR,  // a line across the menu
    EXIT,       // text; choosing it reports exit_chosen
};

struct TrayMenuLine {
    TrayMenuLineKind kind;
    const char* text;  // "" for a separator
};

// What a backend reports.  Either event may come more than once, also after
// the quit was asked for.
struct TrayEvents {
    // The user chose the EXIT line of the icon's menu.
    void (*exit_chosen)();
    // The session is ending, or the system asks the agent to close: on
    // Windows WM_ENDSESSION and WM_CLOSE, on Linux SIGTERM, SIGINT and SIGHUP.
    void (*end_of_session)();
};

struct TrayBackend {
    // Prepares to receive the desktop's events and keeps `events`, which must
    // stay valid until the process ends, to report them.  Called first, once.
    // False when the backend cannot work at all (on Windows: the hidden window
    // cannot be created).
    bool (*open)(const TrayEvents* events);
    // Sets the menu the icon offers, a copy of `count` lines; the texts must
    // stay valid.  Called before show_icon.
    void (*publish_menu)(const TrayMenuLine* lines, size_t count);
    // Shows the icon with `tooltip` (at most 63 bytes are shown), and shows it
    // again whenever the notification area comes back after a restart, until
    // remove_icon.  Without a notification area the agent goes on without an
    // icon; nothing is reported.
    void (*show_icon)(const char* tooltip);
    // Reports events until quit has been called, then returns.
    void (*run_until_quit)();
    // Makes run_until_quit return once the event being reported is handled.
    void (*quit)();
    // Takes the icon away for good.
    void (*remove_icon)();
};

#endif
