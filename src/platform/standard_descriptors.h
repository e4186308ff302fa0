// The standard descriptors 0, 1 and 2 of the process, outside Windows.
//
// A launcher may start the agent with some of them closed.  The descriptors
// the agent opens next (the pipe that carries Exit, a listening socket)
// would then take those numbers, and anything that writes to standard output
// or error, a library's message for one, would write into them.

#ifndef TAVRO_PLATFORM_STANDARD_DESCRIPTORS_H
#define TAVRO_PLATFORM_STANDARD_DESCRIPTORS_H

// Opens the null device onto each of the descriptors 0, 1 and 2 that is
// closed; open ones are left as they are.  Call first thing in main, before
// anything else opens a descriptor.  When the null device cannot be opened,
// the closed ones stay closed.
void open_null_on_closed_standard_descriptors();

#endif
