// The exit sequence is the same for Exit and for the end of the session: stop
// the service (which waits until it has ended), then remove the icon, then
// quit.  It runs once: a second request arriving while the first is handled
// (a close request during the stop, say) finds it done.  The backends report
// events through plain function pointers, so the service and the backend the
// sequence works on are kept for it in this file's variables, set when the
// shell starts.  The service starts after the backend is open, as on Windows
// the hidden window exists first, and before the icon shows, so that an icon
// on the screen always stands for a running service.

#include "tray/tray_shell.h"

#include <iterator>

#include "core/agent_log.h"

namespace {

const AgentService* shell_service = nullptr;
const TrayBackend* shell_backend = nullptr;
bool exiting = false;

const TrayMenuLine TRAY_MENU[] = {
    {TrayMenuLineKind::TITLE, AGENT_TITLE},
    {TrayMenuLineKind::SEPARATOR, ""},
    {TrayMenuLineKind::EXIT, "Exit"},
};

void run_exit_sequence() {
    if (exiting) return;
    exiting = true;
    shell_service->stop();
    shell_backend->remove_icon();
    shell_backend->quit();
}

const TrayEvents SHELL_EVENTS = {run_exit_sequence, run_exit_sequence};

}  // namespace

int run_tray_shell(const AgentService& service, const TrayBackend& backend) {
    shell_service = &service;
    shell_backend = &backend;
    exiting = false;
    if (!backend.open(&SHELL_EVENTS)) fatal_stop("%s", "Can't create the agent's window");
    service.start();
    backend.publish_menu(TRAY_MENU, std::size(TRAY_MENU));
    backend.show_icon(AGENT_TITLE);
    backend.run_until_quit();
    return 0;
}
