// A bound on how fast one kind of line may grow the agent log.
//
// The log is shared and only emptied once it passes LOG_SIZE_LIMIT, so a
// source of lines that outsiders can drive (CGI programs' standard error,
// which any web page can set off) gets a budget of bytes per period: lines
// that fit are written, the first that does not is replaced by one line
// saying that the rest is dropped, and the rest of the period writes nothing
// of that kind.  The next line after the period opens a new one.

#ifndef TAVRO_CORE_LOG_BUDGET_H
#define TAVRO_CORE_LOG_BUDGET_H

#include <chrono>
#include <cstddef>

class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    // What to do with a line.
    enum class Verdict {
        WRITE,           // write it: its bytes are taken from the budget
        DROP_WITH_NOTE,  // drop it and write one line saying the rest of the period is dropped
        DROP,            // drop it silently: that line was written already
    };

    // A budget of `bytes_per_period` bytes for each `period`; a period begins
    // with the first line offered after the previous one ended.
    LogBudget(size_t bytes_per_period, Clock::duration period);

    // Takes `line_bytes` (the bytes the line adds to the log, line end
    // included) from the budget of the period `now` falls in; `now` must not
    // go backwards between calls.  Not thread-safe: threads that share a
    // budget hold a lock of their own around the call and the write it
    // allows, which also keeps every line of a period before its note.
    Verdict take(size_t line_bytes, Clock::time_point now);

private:
    const size_t bytes_per_period_;
    const Clock::duration period_;
    bool period_open_ = false;
    Clock::time_point period_start_;
    size_t bytes_taken_ = 0;
    bool noted_ = false;
};

#endif
