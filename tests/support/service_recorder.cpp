/*
 * Counts service starts and stops in one static record that lasts for the whole test process.
 */
#include "service_recorder.h"

#include "core/agent_server.h"

namespace tavro_test {

ServiceCalls& recorded_service_calls() {
    static ServiceCalls calls;
    return calls;
}

}  // namespace tavro_test

void start_agent_server() { ++tavro_test::recorded_service_calls().starts; }

void stop_agent_server() { ++tavro_test::recorded_service_calls().stops; }
