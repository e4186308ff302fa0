/*
 * Replaces the notification area for tests: publishing a menu overwrites one static list, which
 * tests read through published_menu or empty through forget_published_menu, while the other
 * notifier calls do nothing.
 */
#include "notifier_recorder.h"

namespace tavro_test {
namespace {

std::vector<MenuLine>& last_menu() {
    static std::vector<MenuLine> lines;
    return lines;
}

}  // namespace

const std::vector<MenuLine>& published_menu() { return last_menu(); }

void forget_published_menu() { last_menu().clear(); }

}  // namespace tavro_test

BOOL notifier_add(const NOTIFYICONDATAA&) { return TRUE; }

BOOL notifier_delete(const NOTIFYICONDATAA&) { return TRUE; }

void notifier_publish_menu(const std::vector<MenuLine>& lines) { tavro_test::last_menu() = lines; }

int notifier_fd(short*, int*) { return -1; }

void notifier_process() {}
