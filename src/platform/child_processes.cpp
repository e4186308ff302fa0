// Windows: the job's handle is deliberately never closed: the system closes
// it when the process ends, however it ends (Exit, a fatal start-up failure,
// or being killed), and that close is what ends the programs left in the job.
// So no variable needs to hold it.
//
// Linux: while the agent runs, the HTTP library does the reaping and the
// ending, since it alone knows the CGI programs' process groups.  After its
// stop, what is left are processes that moved out of those groups; as the
// subreaper the agent is their parent (or becomes it when their parent
// ends), so ending every child, round after round, reaches them all without
// the risk of signalling a stranger: a child not yet reaped keeps its ID.
// Children are read from each thread's "children" file in /proc (which
// Debian's kernels offer).

#include "platform/child_processes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <vector>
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

#ifndef _WIN32
namespace {

// The processes whose parent is this one, zombies included, from each
// thread's "children" file.
std::vector<pid_t> child_processes() {
    std::vector<pid_t> children;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return children;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        char path[sizeof "/proc/self/task//children" + sizeof entry->d_name];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/children", entry->d_name);
        FILE* list = std::fopen(path, "re");
        if (list == nullptr) continue;
        for (long pid; std::fscanf(list, "%ld", &pid) == 1;) children.push_back(static_cast<pid_t>(pid));
        std::fclose(list);
    }
    closedir(tasks);
    return children;
}

}  // namespace
#endif

void end_remaining_child_processes() {
#ifndef _WIN32
    // Each round ends one generation; a process that forks again before it
    // is killed leaves a child for the next round.
    constexpr int MAX_ROUNDS = 100;
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        const std::vector<pid_t> children = child_processes();
        if (children.empty()) return;
        for (pid_t child : children) kill(child, SIGKILL);
        for (pid_t child : children) waitpid(child, nullptr, 0);
    }
#endif
}
