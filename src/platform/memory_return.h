// Giving back to the system the memory that a burst of requests needed.
//
// A desktop agent runs all day.  With glibc each worker thread gets a heap
// of its own, and what a large reply (a listing of a folder of thousands of
// files) allocated and freed stays with that heap: after ten such listings
// at once the process kept ten times as much as it needs idle, for as long
// as it ran.  On other C libraries (Windows) both calls do nothing.

#ifndef TAVRO_PLATFORM_MEMORY_RETURN_H
#define TAVRO_PLATFORM_MEMORY_RETURN_H

// Sets how the allocator keeps freed memory: large blocks are mapped on
// their own and go back when freed, and the heaps keep no spare room above
// what they use.  Call before the threads that serve requests start.
void keep_little_freed_memory();

// Called by a thread that has just finished a request: when the requests
// finished since the allocator last gave memory back touched more than a
// little new memory (such as a large listing), every heap gives its free
// pages back now.  Ordinary requests, which reuse the memory they had, cost
// a system call and no more.
void give_back_memory_after_request();

#endif
