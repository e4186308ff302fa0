// Which requests grew the process is told by the page faults of the thread
// that served them (getrusage with RUSAGE_THREAD, one cheap system call): a
// request that reuses memory it had takes none, a large listing thousands.
// Counting them across threads in one total bounds the memory left untrimmed
// however it is spread over requests, and the thread whose request brings
// the total past the limit trims.  malloc_trim gives back the free pages
// inside every heap, but the end of a thread's heap only free() gives back,
// and only above the trim threshold plus the top pad; so the thresholds are
// fixed (glibc otherwise raises them after each large block it frees, up to
// tens of MiB) and the pad is none.  Blocks from 128 KiB up are mapped on
// their own, as glibc does before it raises that threshold.

#include "platform/memory_return.h"

// Any C library header says which C library it is.
#include <cstdlib>

#if defined(__GLIBC__)

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>

namespace {

// Past this many new pages (4 KiB each: 1 MiB), the heaps are trimmed.
constexpr long UNTRIMMED_PAGES_MAX = 256;

std::atomic<long> untrimmed_pages{0};

long thread_page_faults() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return usage.ru_minflt + usage.ru_majflt;
}

}  // namespace

void keep_little_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    mallopt(M_TOP_PAD, 0);
}

void give_back_memory_after_request() {
    // The faults this thread took since it last finished a request (since it
    // started, the first time): those of the request it has just finished.
    thread_local long faults_seen = 0;
    const long faults = thread_page_faults();
    const long new_pages = faults - faults_seen;
    faults_seen = faults;
    if (untrimmed_pages.fetch_add(new_pages) + new_pages <= UNTRIMMED_PAGES_MAX) return;
    // Another thread may have taken the total and trimmed meanwhile, after
    // this thread's request had freed what it took.
    if (untrimmed_pages.exchange(0) <= UNTRIMMED_PAGES_MAX) return;
    malloc_trim(0);
}

#else

void keep_little_freed_memory() {}
void give_back_memory_after_request() {}

#endif
