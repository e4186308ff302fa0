// A period is a fixed window opened by the first line offered once the last
// window has passed, rather than a window sliding with every line: then the
// note that lines are dropped comes once per window, at the moment the
// budget runs out, and a quiet source costs nothing.  Over any stretch of
// time the lines written stay within one budget per period begun.  The
// budget holds no lock: its one user already holds one across the count and
// the write, so that lines and note come out in order.

#include "core/log_budget.h"

LogBudget::LogBudget(size_t bytes_per_period, Clock::duration period)
    : bytes_per_period_(bytes_per_period), period_(period) {}

LogBudget::Verdict LogBudget::take(size_t line_bytes, Clock::time_point now) {
    if (!period_open_ || now - period_start_ >= period_) {
        period_open_ = true;
        period_start_ = now;
        bytes_taken_ = 0;
        noted_ = false;
    }
    if (!noted_ && line_bytes <= bytes_per_period_ - bytes_taken_) {
        bytes_taken_ += line_bytes;
        return Verdict::WRITE;
    }
    if (noted_) return Verdict::DROP;
    noted_ = true;
    return Verdict::DROP_WITH_NOTE;
}
