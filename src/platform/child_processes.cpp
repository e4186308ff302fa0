// Windows: the job's handle is deliberately never closed: the system closes
// it when the process ends, however it ends (Exit, a fatal start-up failure,
// or being killed), and that close is what ends the programs left in the job.
// So no variable needs to hold it.
//
// Linux: the subreaper flag is the whole of it; the HTTP library does the
// reaping and the ending, since it alone knows the CGI programs' process
// groups.

#include "platform/child_processes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/prctl.h>
#endif

void end_child_processes_with_agent() {
#ifdef _WIN32
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
    }
#else
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}
