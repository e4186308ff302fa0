/* The part of a desktop's panel the agent talks to, for the benchmark: it
 * owns org.kde.StatusNotifierWatcher on the session bus it is given and
 * takes every item that registers, so that the agent runs as it does on a
 * desktop (its bus connection open, its item registered).  It prints a line
 * "registered" for each item that registers, and runs until it is killed.
 *
 *   status_notifier_watcher BUS_ADDRESS
 *
 * Compiled by run_bench.py for the run, against libsystemd's sd-bus. */

#include <stdio.h>
#include <systemd/sd-bus.h>

static int on_register_item(sd_bus_message *call, void *data, sd_bus_error *error)
{
    (void)data;
    (void)error;
    printf("registered\n");
    fflush(stdout);
    return sd_bus_reply_method_return(call, "");
}

static int on_register_host(sd_bus_message *call, void *data, sd_bus_error *error)
{
    (void)data;
    (void)error;
    return sd_bus_reply_method_return(call, "");
}

static const sd_bus_vtable WATCHER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register_item, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", on_register_host, 0),
    SD_BUS_VTABLE_END};

int main(int argc, char **argv)
{
    sd_bus *bus = NULL;

    if (argc != 2) {
        fprintf(stderr, "usage: %s BUS_ADDRESS\n", argv[0]);
        return 2;
    }
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 WATCHER_VTABLE, NULL) < 0 ||
        sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) < 0) {
        fprintf(stderr, "status_notifier_watcher: cannot take the watcher's name on %s\n", argv[1]);
        return 1;
    }
    for (;;) {
        int result = sd_bus_process(bus, NULL);
        if (result < 0) {
            return 1;
        }
        if (result == 0 && sd_bus_wait(bus, (uint64_t)-1) < 0) {
            return 1;
        }
    }
}
