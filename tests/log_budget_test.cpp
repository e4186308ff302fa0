// The budget of bytes per period that bounds a kind of line in the log, with
// the clock in the test's hands: periods of a minute pass at once.

#include "core/log_budget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Verdict = LogBudget::Verdict;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LogBudgetTest, LinesFitUntilTheBudgetIsUsedThenOneNoteAndSilenceUntilTheNextPeriod) {
    struct Step {
        const char* what;
        milliseconds at;  // since the first line
        size_t bytes;
        Verdict verdict;
    };
    const Step steps[] = {
        {"first line opens a period", milliseconds(0), 60, Verdict::WRITE},
        {"line that uses the budget exactly", seconds(1), 40, Verdict::WRITE},
        {"first line past the budget", seconds(2), 1, Verdict::DROP_WITH_NOTE},
        {"later line", seconds(3), 1, Verdict::DROP},
        {"last moment of the period", milliseconds(59999), 1, Verdict::DROP},
        {"a minute after the first line: a new period", seconds(60), 10, Verdict::WRITE},
        {"line past what is left", seconds(61), 95, Verdict::DROP_WITH_NOTE},
        {"line that would fit after the note", seconds(62), 5, Verdict::DROP},
        {"after a quiet spell, a line larger than the budget", seconds(500), 101, Verdict::DROP_WITH_NOTE},
        {"a minute later", seconds(560), 100, Verdict::WRITE},
    };
    LogBudget budget(100, seconds(60));
    const LogBudget::Clock::time_point start = LogBudget::Clock::now();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(budget.take(step.bytes, start + step.at), step.verdict);
    }
}

}  // namespace
