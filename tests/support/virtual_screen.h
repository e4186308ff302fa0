// Test support for the tests that run a real desktop panel: an X server of
// the test's own, screenshots of it and what the tests look for in them (an
// icon, a menu's lines), and shell commands such as xdotool's clicks.

#ifndef TAVRO_TESTS_VIRTUAL_SCREEN_H
#define TAVRO_TESTS_VIRTUAL_SCREEN_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro_test {

// Runs a shell command line to its end; its exit code, or -1.
int run_command(const std::string& command);

// Makes a new folder /tmp/NAME-XXXXXX the home of the desktop programs the
// test starts from now on: HOME, and the XDG configuration, cache and data
// folders below it, so that nothing reads or writes the user's own; with
// `runtime`, also XDG_RUNTIME_DIR, a folder only its owner may enter.  Returns
// the folder (the caller removes it), or "" when it could not be made.
std::string make_private_home(const std::string& name, bool runtime);

// The major version of installed Debian package `package` (its epoch left
// out: 43 for "43.9-0+deb12u2", 5 for "4:5.27.5-2"), or -1 when it is not
// installed.  The desktop tests drive one release's shell and panel by their
// own options and looks, and say so when they meet another.
int installed_major_version(const std::string& package);

// An Xvfb screen of `width` by `height` pixels; DISPLAY names it from the
// constructor on.  It ends with the test's process even when that crashes.
class VirtualScreen {
public:
    VirtualScreen(int width, int height);
    ~VirtualScreen();
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

private:
    pid_t pid_ = -1;
};

// A program of the desktop (a panel, a shell) with the processes it starts,
// in a process group of its own, its output appended to a log file.  It ends
// with the test's process even when that crashes, so that nothing is left
// holding CTest's output pipe.
class DesktopProcess {
public:
    // Runs `argv` (the program first) from the PATH.
    DesktopProcess(const std::vector<std::string>& argv, const std::string& log_path);
    ~DesktopProcess();
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Ends the whole group; true once it has gone within `timeout_ms` (else
    // it is killed).
    bool stop(int timeout_ms = 30000);

private:
    pid_t pid_ = -1;
};

struct Rgb {
    int r = 0, g = 0, b = 0;
    int distance(const Rgb& other) const;
};

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom excluded
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    int center_x() const { return (left + right) / 2; }
    int center_y() const { return (top + bottom) / 2; }
    bool operator==(const Box& other) const {
        return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
    }
};

// The disc of the agent's icon (res/make_tray_icon.py), at every size: no
// panel the tests run draws anything else in it.
constexpr Rgb AGENT_ICON_TEAL{0x0F, 0x76, 0x7A};

// How long a screenshot may take to succeed.
constexpr int SCREENSHOT_TIMEOUT_MS = 30000;

// The whole screen as it is now.  xwd now and then fails to read the screen
// (BadMatch) while a panel maps its windows, so a screenshot is taken again
// until one succeeds, within SCREENSHOT_TIMEOUT_MS; one that never succeeded
// is not valid() and all black.
class Screenshot {
public:
    Screenshot();

    bool valid() const { return valid_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Black outside the screen.
    Rgb at(int x, int y) const;

    // The smallest box around the pixels of `area` that differ from `background`.
    std::optional<Box> box_of_pixels_unlike(const Rgb& background, const Box& area) const;
    // The smallest box around the pixels of `area` close to `colour`.
    std::optional<Box> box_of_pixels_like(const Rgb& colour, const Box& area) const;
    // The smallest box around the pixels of `area` that differ from the same
    // pixels of `earlier`, a screenshot of the same size.
    std::optional<Box> box_of_changes_since(const Screenshot& earlier, const Box& area) const;

    // Writes `area` as a PNG file.
    bool save(const std::string& path, const Box& area) const;

private:
    bool capture();

    bool valid_ = false;
    int width_ = 0, height_ = 0;
    std::vector<unsigned char> pixels_;
};

// The lines of a menu on the screen: the runs of rows inside `menu` that
// carry text (some pixels unlike the menu's background) and the first rows of
// separators (lines across almost all of the menu, or unbroken ones across more
// than half of it), top to bottom.
struct MenuRows {
    std::vector<Box> texts;
    std::vector<int> separators;
    bool operator==(const MenuRows& other) const { return texts == other.texts && separators == other.separators; }
};

MenuRows menu_rows(const Screenshot& shot, const Box& menu);

// Puts the pointer on `line`, a line of text of the menu shown in
// `open_menu` with no line lit, and waits up to `timeout_ms` until the shell
// lights that line under the pointer (a band of its row right of the text
// changes): a menu takes clicks only from then on, and a line that never
// lights is not a live menu line.  While it is not lit the pointer goes to
// `away_x`, `away_y` and back, so that the line sees it enter again.
bool point_at_menu_line(const Screenshot& open_menu, const Box& line, int away_x, int away_y, int timeout_ms);

}  // namespace tavro_test

#endif
