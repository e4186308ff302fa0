// The job's handle is deliberately never closed: the system closes it when
// the process ends, however it ends (Exit, a fatal start-up failure, or being
// killed), and that close is what ends the programs left in the job.  So no
// variable needs to hold it.

#include "platform/child_processes.h"

#include <windows.h>

void end_child_processes_with_agent() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
    }
}
