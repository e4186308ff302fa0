// Lifetime of the programs the agent starts.
//
// CGI programs are separate processes; neither they nor what they start in
// turn may live on without the agent.  The HTTP library's stop ends the CGI
// programs still running; this module covers what it cannot reach by itself:
// on Windows the processes a program started (and everything, when the agent
// is killed), on Linux what an ended program left running in its process
// group.

#ifndef TAVRO_PLATFORM_CHILD_PROCESSES_H
#define TAVRO_PLATFORM_CHILD_PROCESSES_H

// Call once, at start-up, before anything is started.  A failure is ignored:
// the agent then runs as it would without it.
//
// Windows: puts the running process into a new Job Object that kills every
// process in it when its last handle closes, and keeps that handle open until
// the process ends.  Every process started afterwards joins the job, so
// however the agent ends, its CGI programs end with it.  (Nesting jobs fails
// before Windows 8 when the process already belongs to one.)
//
// Linux: makes the agent a child subreaper, so that the processes an ended
// CGI program leaves behind become the agent's children instead of init's.
// The HTTP library then keeps their process groups, reaps their members as
// they end and ends what still runs when it stops; only a child's process
// group can be signalled without the risk that its ID has passed to another
// process meanwhile.
void end_child_processes_with_agent();

// Call once, after the HTTP service has stopped.  Linux: ends every process
// still the agent's child, and every one that becomes its child as those end
// (the subreaper adopts their orphans), whatever process group or session
// it moved to: a CGI program's "setsid daemon &" or a double fork escapes
// the process groups the library ends.  Gives up after a bounded number of
// rounds, should processes fork faster than they are ended.  Windows: does
// nothing; the Job Object ends them when the agent ends.
void end_remaining_child_processes();

#endif
