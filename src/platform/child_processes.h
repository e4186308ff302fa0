// Lifetime of the programs the agent starts.
//
// CGI programs are separate processes; one that is still running when the
// agent ends must not live on without it.  Windows only: there the HTTP
// library's stop ends a CGI program but not what it started, and a killed
// agent ends nothing.  On Linux the stop ends each program's process group.

#ifndef TAVRO_PLATFORM_CHILD_PROCESSES_H
#define TAVRO_PLATFORM_CHILD_PROCESSES_H

// Puts the running process into a new Job Object that kills every process in
// it when its last handle closes, and keeps that handle open until the
// process ends.  Every process started afterwards joins the job, so however
// the agent ends, its CGI programs end with it.  Call once, at start-up,
// before anything is started.  A failure (for example when the process already
// belongs to a job that forbids nesting, before Windows 8) is ignored: the
// agent then runs as it would without the job.
void end_child_processes_with_agent();

#endif
