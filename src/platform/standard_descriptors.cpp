// The descriptors are checked in order, so that when one is found closed,
// those below it are open already and open() (which takes the lowest free
// number) puts the null device exactly there.  The null device stays open
// for the life of the process and is inherited like any standard stream.

#include "platform/standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>

void open_null_on_closed_standard_descriptors() {
    for (int standard = 0; standard <= 2; ++standard) {
        if (fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) != standard) return;  // no null device to open
    }
}
