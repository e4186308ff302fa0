// The tray shell: the agent's life on the desktop, written once over the
// tray interface (tray_backend.h) for every platform.
//
// It opens the backend, starts the HTTP service, offers the menu of three
// lines (the grayed title, a separator, Exit) and shows the icon, then lets
// the backend run.  Exit and the end of the session both run the exit
// sequence: stop the service, then remove the icon, then quit.  The service
// and the backend reach the shell as parameters, so that its tests run it
// with a fake of each.

#ifndef TAVRO_TRAY_TRAY_SHELL_H
#define TAVRO_TRAY_TRAY_SHELL_H

#include "tray/tray_backend.h"

// The HTTP service as the shell sees it: the program passes
// start_agent_server and stop_agent_server (core/agent_server.h).
struct AgentService {
    // Returns once the service runs; ends the process with exit code 1 when
    // it cannot start.
    void (*start)();
    // Returns once the service has stopped.
    void (*stop)();
};

// The process entry's work.  Opens `backend`, starts `service`, publishes the
// menu, shows the icon and runs the backend until Exit or the end of the
// session, then returns 0; the service has stopped and the icon is gone by
// then.  When the backend cannot be opened, writes an ERROR entry to the
// agent log and ends the process with exit code 1, before the service
// starts.  Both structs must stay valid until the process ends.
int run_tray_shell(const AgentService& service, const TrayBackend& backend);

#endif
