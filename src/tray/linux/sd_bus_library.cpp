// The program does not link libsystemd; each sd_bus_* function the notifier
// calls is defined here with the header's own declaration, so the compiler
// checks every signature, and forwards to the library's function found by
// dlsym.  Variadic functions forward to the library's va_list forms.  The
// executable exports none of these names, so the library's calls among its
// own functions never land here.  Before a successful load every function
// answers as for a missing bus: the notifier's clean-up calls them with null
// handles at exit whether or not a bus was ever opened.

#include "tray/linux/sd_bus_library.h"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

// The vtable macros refer to the library's format marker; the library only
// checks that a vtable refers to one.
extern "C" const unsigned sd_bus_object_vtable_format = 242;

namespace {

// Every function of the library the notifier uses.
#define SD_BUS_FUNCTIONS(X) \
    X(sd_bus_open_user) \
    X(sd_bus_add_match) \
    X(sd_bus_add_object_vtable) \
    X(sd_bus_call_methodv) \
    X(sd_bus_call_method_asyncv) \
    X(sd_bus_emit_signalv) \
    X(sd_bus_error_set) \
    X(sd_bus_flush_close_unref) \
    X(sd_bus_get_events) \
    X(sd_bus_get_fd) \
    X(sd_bus_get_timeout) \
    X(sd_bus_message_appendv) \
    X(sd_bus_message_append_array) \
    X(sd_bus_message_close_container) \
    X(sd_bus_message_enter_container) \
    X(sd_bus_message_exit_container) \
    X(sd_bus_message_new_method_return) \
    X(sd_bus_message_open_container) \
    X(sd_bus_message_readv) \
    X(sd_bus_message_read_array) \
    X(sd_bus_message_read_strv) \
    X(sd_bus_message_skip) \
    X(sd_bus_message_unref) \
    X(sd_bus_process) \
    X(sd_bus_reply_method_returnv) \
    X(sd_bus_send) \
    X(sd_bus_slot_unref)

struct Library {
#define SD_BUS_POINTER(name) decltype(&name) name##_found = nullptr;
    SD_BUS_FUNCTIONS(SD_BUS_POINTER)
#undef SD_BUS_POINTER
    bool loaded = false;
};

Library library;

bool session_bus_named() {
    const char* address = secure_getenv("DBUS_SESSION_BUS_ADDRESS");
    return address != nullptr || secure_getenv("XDG_RUNTIME_DIR") != nullptr;
}

}  // namespace

bool load_sd_bus_library() {
    if (library.loaded) return true;
    if (!session_bus_named()) return false;
    // Kept for the life of the process: the bus and its slots live until exit.
    void* handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    Library found;
#define SD_BUS_FIND(name)                                                  \
    found.name##_found = reinterpret_cast<decltype(&name)>(dlsym(handle, #name)); \
    if (found.name##_found == nullptr) return false;
    SD_BUS_FUNCTIONS(SD_BUS_FIND)
#undef SD_BUS_FIND
    found.loaded = true;
    library = found;
    return true;
}

// Each forwarder: return type, name, parameters, arguments, and the answer
// before the library is loaded.
#define SD_BUS_FORWARD(result, name, parameters, arguments, unloaded) \
    extern "C" result name parameters {                               \
        if (!library.loaded) return unloaded;                         \
        return library.name##_found arguments;                                \
    }

SD_BUS_FORWARD(int, sd_bus_open_user, (sd_bus * *bus), (bus), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_add_match,
               (sd_bus * bus, sd_bus_slot** slot, const char* match, sd_bus_message_handler_t callback, void* userdata),
               (bus, slot, match, callback, userdata), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_add_object_vtable,
               (sd_bus * bus, sd_bus_slot** slot, const char* path, const char* interface, const sd_bus_vtable* vtable,
                void* userdata),
               (bus, slot, path, interface, vtable, userdata), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_error_set, (sd_bus_error * e, const char* name, const char* message), (e, name, message),
               -ENOTCONN)
SD_BUS_FORWARD(sd_bus*, sd_bus_flush_close_unref, (sd_bus * bus), (bus), nullptr)
SD_BUS_FORWARD(int, sd_bus_get_events, (sd_bus * bus), (bus), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_get_fd, (sd_bus * bus), (bus), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_get_timeout, (sd_bus * bus, uint64_t* timeout_usec), (bus, timeout_usec), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_append_array, (sd_bus_message * m, char type, const void* ptr, size_t size),
               (m, type, ptr, size), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_close_container, (sd_bus_message * m), (m), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_enter_container, (sd_bus_message * m, char type, const char* contents),
               (m, type, contents), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_exit_container, (sd_bus_message * m), (m), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_new_method_return, (sd_bus_message * call, sd_bus_message** m), (call, m),
               -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_open_container, (sd_bus_message * m, char type, const char* contents),
               (m, type, contents), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_read_array, (sd_bus_message * m, char type, const void** ptr, size_t* size),
               (m, type, ptr, size), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_read_strv, (sd_bus_message * m, char*** l), (m, l), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_message_skip, (sd_bus_message * m, const char* types), (m, types), -ENOTCONN)
SD_BUS_FORWARD(sd_bus_message*, sd_bus_message_unref, (sd_bus_message * m), (m), nullptr)
SD_BUS_FORWARD(int, sd_bus_process, (sd_bus * bus, sd_bus_message** r), (bus, r), -ENOTCONN)
SD_BUS_FORWARD(int, sd_bus_send, (sd_bus * bus, sd_bus_message* m, uint64_t* cookie), (bus, m, cookie), -ENOTCONN)
SD_BUS_FORWARD(sd_bus_slot*, sd_bus_slot_unref, (sd_bus_slot * slot), (slot), nullptr)

// The variadic functions, through their va_list forms.
#define SD_BUS_FORWARD_VARIADIC(name, parameters, last, arguments)  \
    extern "C" int name parameters {                                \
        if (!library.loaded) return -ENOTCONN;                      \
        va_list ap;                                                 \
        va_start(ap, last);                                         \
        int r = library.name##v_found arguments;                          \
        va_end(ap);                                                 \
        return r;                                                   \
    }

SD_BUS_FORWARD_VARIADIC(sd_bus_call_method,
                        (sd_bus * bus, const char* destination, const char* path, const char* interface,
                         const char* member, sd_bus_error* ret_error, sd_bus_message** reply, const char* types, ...),
                        types, (bus, destination, path, interface, member, ret_error, reply, types, ap))
SD_BUS_FORWARD_VARIADIC(sd_bus_call_method_async,
                        (sd_bus * bus, sd_bus_slot** slot, const char* destination, const char* path,
                         const char* interface, const char* member, sd_bus_message_handler_t callback, void* userdata,
                         const char* types, ...),
                        types, (bus, slot, destination, path, interface, member, callback, userdata, types, ap))
SD_BUS_FORWARD_VARIADIC(sd_bus_emit_signal,
                        (sd_bus * bus, const char* path, const char* interface, const char* member, const char* types,
                         ...),
                        types, (bus, path, interface, member, types, ap))
SD_BUS_FORWARD_VARIADIC(sd_bus_message_append, (sd_bus_message * m, const char* types, ...), types, (m, types, ap))
SD_BUS_FORWARD_VARIADIC(sd_bus_message_read, (sd_bus_message * m, const char* types, ...), types, (m, types, ap))
SD_BUS_FORWARD_VARIADIC(sd_bus_reply_method_return, (sd_bus_message * call, const char* types, ...), types,
                        (call, types, ap))
