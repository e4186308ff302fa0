// Xvfb writes its display number on a pipe once it accepts clients, so
// reading that line is the whole wait for it.  Desktop programs get a process
// group each, so that stopping one ends the helpers it started too.  Screenshots go through xwd and
// xwdtopnm, the X server's own view of the screen, so what they show is what
// a user would see.

#include "virtual_screen.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "installation.h"

namespace tavro_test {

// Returns the shell's exit code, or -1 if the shell could not be started or was ended by a signal.
int run_command(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Changes the environment of the whole test process, so only programs started afterwards inherit
// the new folders. Returns "" on failure; if the runtime folder is what failed, HOME and the
// others already point at the new path.
std::string make_private_home(const std::string& name, bool runtime) {
    std::string path = "/tmp/" + name + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so path holds the real folder name from here
    // on.
    if (mkdtemp(path.data()) == nullptr) return "";
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (path + "/.cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (path + "/.local/share").c_str(), 1);
    if (runtime) {
        const std::string folder = path + "/runtime";
        if (mkdir(folder.c_str(), 0700) != 0) return "";
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    return path;
}

int installed_major_version(const std::string& package) {
    const std::string command = "dpkg-query -W -f='${db:Status-Status} ${Version}' " + package + " 2>/dev/null";
    FILE* query = popen(command.c_str(), "r");
    if (query == nullptr) return -1;
    char answer[256] = "";
    const bool read = std::fgets(answer, sizeof answer, query) != nullptr;
    pclose(query);
    const std::string installed = "installed ";
    std::string version = answer;
    // A removed package whose configuration remains is still known to dpkg but has another status
    // word, so it counts as not installed.
    if (!read || version.rfind(installed, 0) != 0) return -1;
    version = version.substr(installed.size());
    // An epoch would otherwise be taken for the major version: "1:4.18.2-1" becomes "4.18.2-1",
    // and atoi stops at the first dot and gives 4.
    const size_t epoch = version.find(':');
    if (epoch != std::string::npos) version = version.substr(epoch + 1);
    return std::atoi(version.c_str());
}

VirtualScreen::VirtualScreen(int width, int height) {
    int display_pipe[2];
    if (pipe(display_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(display_pipe[0]);
        std::string display_fd = std::to_string(display_pipe[1]);
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        execlp("Xvfb", "Xvfb", "-displayfd", display_fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its copy of the write end: if Xvfb ends without writing a number, read
    // then returns 0 and the constructor throws instead of blocking.
    close(display_pipe[1]);
    std::string number;
    char buffer[32];
    ssize_t length;
    while ((length = read(display_pipe[0], buffer, sizeof buffer)) > 0) {
        number.append(buffer, static_cast<size_t>(length));
        if (number.find('\n') != std::string::npos) break;
    }
    close(display_pipe[0]);
    number = number.substr(0, number.find('\n'));
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    // Programs started from now on inherit this display, as do the screenshot commands, so the
    // screen must exist before either is used.
    setenv("DISPLAY", (":" + number).c_str(), 1);
}

VirtualScreen::~VirtualScreen() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

DesktopProcess::DesktopProcess(const std::vector<std::string>& argv, const std::string& log_path) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Parent and child both set the group, so it exists whichever runs first: the child before
        // it executes the program, the parent before stop() can signal the group.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Appending keeps what earlier programs wrote to the same log. If it cannot be opened,
        // output goes where the test's own goes.
        FILE* log = fopen(log_path.c_str(), "a");
        if (log != nullptr) {
            dup2(fileno(log), 1);
            dup2(fileno(log), 2);
        }
        std::vector<char*> arguments;
        for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    setpgid(pid_, pid_);
}

DesktopProcess::~DesktopProcess() { stop(); }

// Returns true if the whole group ended on SIGTERM in time, or nothing was left to stop. The
// time-out applies to each of the two waits, so the call can take about twice timeout_ms.
// Resetting pid_ makes a second call, such as the destructor's, harmless.
bool DesktopProcess::stop(int timeout_ms) {
    if (pid_ <= 0) return true;
    kill(-pid_, SIGTERM);
    // The first wait reaps the program itself; the second lasts until signal 0 finds no process in
    // the group, which means the helpers are gone too.
    bool ended = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, timeout_ms) &&
                 wait_until([&] { return kill(-pid_, 0) != 0; }, timeout_ms);
    if (!ended) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return ended;
}

// Sum of the three channel differences, so 16 on every channel gives 48, the limit at which the
// box searches call two colours different.
int Rgb::distance(const Rgb& other) const { return std::abs(r - other.r) + std::abs(g - other.g) + std::abs(b - other.b); }

// Capturing is retried until one attempt reads a whole screen or the time-out passes.
Screenshot::Screenshot() { valid_ = wait_until([this] { return capture(); }, SCREENSHOT_TIMEOUT_MS); }

Rgb Screenshot::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    // Pixels are stored row by row, three bytes each: on a screen 100 wide, x 5, y 2 starts at
    // byte (2 * 100 + 5) * 3 = 615.
    const unsigned char* p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 3];
    return {p[0], p[1], p[2]};
}

namespace {

// Grows `found` to take in the pixel at x, y.
void take_in(std::optional<Box>& found, int x, int y) {
    // Right and bottom are exclusive, so a lone pixel at 5, 7 gives the box 5, 7, 6, 8 with width
    // and height 1.
    if (!found) found = Box{x, y, x + 1, y + 1};
    found->left = std::min(found->left, x);
    found->top = std::min(found->top, y);
    found->right = std::max(found->right, x + 1);
    found->bottom = std::max(found->bottom, y + 1);
}

}  // namespace

// Empty if no pixel in the area differs enough from the background.
std::optional<Box> Screenshot::box_of_pixels_unlike(const Rgb& background, const Box& area) const {
    std::optional<Box> found;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            if (at(x, y).distance(background) >= 48) take_in(found, x, y);
        }
    }
    return found;
}

std::optional<Box> Screenshot::box_of_pixels_like(const Rgb& colour, const Box& area) const {
    std::optional<Box> found;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            if (at(x, y).distance(colour) < 48) take_in(found, x, y);
        }
    }
    return found;
}

std::optional<Box> Screenshot::box_of_changes_since(const Screenshot& earlier, const Box& area) const {
    std::optional<Box> found;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            if (at(x, y).distance(earlier.at(x, y)) >= 48) take_in(found, x, y);
        }
    }
    return found;
}

// The area must lie inside the screen, since rows are copied straight from pixels_ without the
// bounds check at() makes. A binary PPM is written beside the target, converted by pnmtopng and
// then removed.
bool Screenshot::save(const std::string& path, const Box& area) const {
    std::string raw = path + ".ppm";
    FILE* out = fopen(raw.c_str(), "wb");
    if (out == nullptr) return false;
    fprintf(out, "P6\n%d %d\n255\n", area.width(), area.height());
    for (int y = area.top; y < area.bottom; ++y) {
        fwrite(&pixels_[(static_cast<size_t>(y) * width_ + area.left) * 3], 1, static_cast<size_t>(area.width()) * 3,
               out);
    }
    fclose(out);
    int converted = run_command("pnmtopng '" + raw + "' > '" + path + "'");
    std::filesystem::remove(raw);
    return converted == 0;
}

// One attempt: true if a whole screen was read into pixels_.  xwdtopnm
// writes 16 bits a sample (big-endian) from some screens' colour maps; the
// high byte is kept.
bool Screenshot::capture() {
    FILE* pipe = popen("xwd -root -silent 2>/dev/null | xwdtopnm 2>/dev/null", "r");
    if (pipe == nullptr) return false;
    int width = 0, height = 0, maxval = 0;
    bool read = false;
    // The fgetc takes the single whitespace byte that ends the header; left unread, it would shift
    // every sample by one byte.
    if (fscanf(pipe, "P6 %d %d %d", &width, &height, &maxval) == 3 && width > 0 && height > 0 &&
        (maxval == 255 || maxval == 65535) && fgetc(pipe) != EOF) {
        const size_t sample_size = maxval == 255 ? 1 : 2;
        pixels_.assign(static_cast<size_t>(width) * height * 3, 0);
        std::vector<unsigned char> raw(pixels_.size() * sample_size);
        read = fread(raw.data(), 1, raw.size(), pipe) == raw.size();
        // With two bytes a sample, index i * 2 is the high byte: the pair 0xAB 0xCD is kept as
        // 0xAB.
        for (size_t i = 0; read && i < pixels_.size(); ++i) pixels_[i] = raw[i * sample_size];
        width_ = width;
        height_ = height;
    }
    pclose(pipe);
    return read;
}

bool point_at_menu_line(const Screenshot& open_menu, const Box& line, int away_x, int away_y, int timeout_ms) {
    // Left of the middle, so that the pointer a shell draws itself stays out
    // of the band looked at.
    const std::string over = std::to_string(line.left + 2) + " " + std::to_string(line.center_y());
    const std::string away = std::to_string(away_x) + " " + std::to_string(away_y);
    const Box band{line.right + 4, line.top, line.right + 24, line.bottom};
    if (run_command("xdotool mousemove " + over) != 0) return false;
    return wait_until(
        [&] {
            if (Screenshot().box_of_changes_since(open_menu, band)) return true;
            run_command("xdotool mousemove " + away + " mousemove " + over);
            return false;
        },
        timeout_ms);
}

MenuRows menu_rows(const Screenshot& shot, const Box& menu) {
    MenuRows rows;
    // Borders and rounded corners stay out of the inner box.
    const Box inner{menu.left + 4, menu.top + 2, menu.right - 4, menu.bottom - 2};
    if (inner.width() <= 0 || inner.height() <= 0) return rows;
    // The menu's background is its most frequent colour.
    std::map<int, int> colour_counts;
    for (int y = inner.top; y < inner.bottom; ++y) {
        for (int x = inner.left; x < inner.right; ++x) {
            const Rgb pixel = shot.at(x, y);
            ++colour_counts[(pixel.r << 16) | (pixel.g << 8) | pixel.b];
        }
    }
    const int packed = std::max_element(colour_counts.begin(), colour_counts.end(), [](const auto& a, const auto& b) {
                           return a.second < b.second;
                       })->first;
    const Rgb background{packed >> 16, (packed >> 8) & 0xff, packed & 0xff};
    std::optional<Box> text;
    bool previous_was_separator = false;
    for (int y = inner.top; y < inner.bottom; ++y) {
        std::optional<Box> ink = shot.box_of_pixels_unlike(background, Box{inner.left, y, inner.right, y + 1});
        // A separator is a line across almost all of the menu, or an
        // unbroken one across more than half of it: GNOME Shell 48 insets
        // its separators by a sixth of the menu's width on each side.  A line
        // of text has gaps and stays clear of the menu's sides.
        bool is_separator = ink && (ink->width() > inner.width() * 9 / 10 ||
                                    (ink->width() > inner.width() / 2 && !shot.box_of_pixels_like(background, *ink)));
        bool is_text = ink && !is_separator;
        // A separator several rows thick counts once, by its first row.
        if (is_separator && !previous_was_separator) rows.separators.push_back(y);
        previous_was_separator = is_separator;
        if (is_text) {
            if (!text) text = *ink;
            text->left = std::min(text->left, ink->left);
            text->right = std::max(text->right, ink->right);
            text->bottom = y + 1;
        } else if (text) {
            rows.texts.push_back(*text);
            text.reset();
        }
    }
    if (text) rows.texts.push_back(*text);
    return rows;
}

}  // namespace tavro_test
