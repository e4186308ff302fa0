// A recorder in place of the Linux backend's notification area, for tests of
// the tray shell: linked instead of the StatusNotifierItem and its dbusmenu,
// it defines the notifier_* functions the backend's window side calls, keeps
// the menu the window published last, and needs no session bus.

#ifndef TAVRO_TESTS_NOTIFIER_RECORDER_H
#define TAVRO_TESTS_NOTIFIER_RECORDER_H

#include <vector>

#include "tray/linux/stand_in.h"

namespace tavro_test {

// The lines of the menu the last TrackPopupMenu call published, or an empty
// list if none was published since forget_published_menu.
const std::vector<MenuLine>& published_menu();
void forget_published_menu();

}  // namespace tavro_test

#endif
