// A recorder in place of the agent's HTTP service, for tests of the tray
// shell: linked instead of agent_service, it defines start_agent_server and
// stop_agent_server so that they only count their calls.

#ifndef TAVRO_TESTS_SERVICE_RECORDER_H
#define TAVRO_TESTS_SERVICE_RECORDER_H

namespace tavro_test {

struct ServiceCalls {
    int starts = 0;
    int stops = 0;
};

// The calls made so far in this process.
ServiceCalls& recorded_service_calls();

}  // namespace tavro_test

#endif
