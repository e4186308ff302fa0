// The tray shell over a fake backend and a fake service, handed to it as the
// program hands it the real ones: what it asks of each and in which order,
// the menu it offers, and that every way of leaving runs the exit sequence
// once, in its order.  The fake backend's loop plays a script of events,
// all of them, also those that come after the quit was asked for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tray/tray_shell.h"

namespace {

enum class Event { EXIT_CHOSEN, END_OF_SESSION };

// Everything the shell asked of the fakes, in order.
std::vector<std::string> calls;
std::vector<TrayMenuLine> published_menu;
std::string shown_tooltip;
const TrayEvents* reported_to = nullptr;
std::vector<Event> script;
bool open_fails = false;

bool fake_open(const TrayEvents* events) {
    calls.push_back("open");
    reported_to = events;
    return !open_fails;
}

void fake_publish_menu(const TrayMenuLine* lines, size_t count) {
    calls.push_back("publish_menu");
    published_menu.assign(lines, lines + count);
}

void fake_show_icon(const char* tooltip) {
    calls.push_back("show_icon");
    shown_tooltip = tooltip;
}

void fake_run_until_quit() {
    calls.push_back("run_until_quit");
    for (Event event : script) {
        if (event == Event::EXIT_CHOSEN) {
            reported_to->exit_chosen();
        } else {
            reported_to->end_of_session();
        }
    }
}

const TrayBackend FAKE_BACKEND = {
    fake_open,
    fake_publish_menu,
    fake_show_icon,
    fake_run_until_quit,
    [] { calls.push_back("quit"); },
    [] { calls.push_back("remove_icon"); },
};

const AgentService FAKE_SERVICE = {
    [] { calls.push_back("start"); },
    [] { calls.push_back("stop"); },
};

int run_shell_with(const std::vector<Event>& events) {
    calls.clear();
    published_menu.clear();
    shown_tooltip.clear();
    script = events;
    return run_tray_shell(FAKE_SERVICE, FAKE_BACKEND);
}

TEST(TrayShellTest, ServiceStartsOnceTheBackendIsOpenAndBeforeTheMenuAndIconAreOffered) {
    EXPECT_EQ(run_shell_with({Event::EXIT_CHOSEN}), 0);
    const std::vector<std::string> start(calls.begin(), calls.begin() + std::min<size_t>(calls.size(), 5));
    EXPECT_EQ(start, (std::vector<std::string>{"open", "start", "publish_menu", "show_icon", "run_until_quit"}));
    EXPECT_EQ(shown_tooltip, "Tavro Agent");

    ASSERT_EQ(published_menu.size(), 3u);
    EXPECT_EQ(published_menu[0].kind, TrayMenuLineKind::TITLE);
    EXPECT_STREQ(published_menu[0].text, "Tavro Agent");
    EXPECT_EQ(published_menu[1].kind, TrayMenuLineKind::SEPARATOR);
    EXPECT_EQ(published_menu[2].kind, TrayMenuLineKind::EXIT);
    EXPECT_STREQ(published_menu[2].text, "Exit");
}

TEST(TrayShellTest, EveryWayOfLeavingStopsTheServiceThenRemovesTheIconThenQuitsOnce) {
    struct Case {
        const char* what;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"Exit chosen", {Event::EXIT_CHOSEN}},
        {"end of session", {Event::END_OF_SESSION}},
        {"end of session, then Exit while leaving", {Event::END_OF_SESSION, Event::EXIT_CHOSEN}},
        {"Exit, then two close requests while leaving", {Event::EXIT_CHOSEN, Event::END_OF_SESSION, Event::END_OF_SESSION}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_shell_with(c.events), 0);
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
                  (std::vector<std::string>{"stop", "remove_icon", "quit"}));
    }
}

TEST(TrayShellTest, BackendThatCannotOpenEndsTheProcessWithOneAndNoServiceStarts) {
    const AgentService service_that_must_not_start = {[] { std::exit(2); }, [] {}};
    EXPECT_EXIT(
        {
            open_fails = true;
            run_tray_shell(service_that_must_not_start, FAKE_BACKEND);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
