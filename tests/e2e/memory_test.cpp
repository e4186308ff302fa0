// What the agent keeps of the memory a burst of large replies needed.  A
// desktop agent runs all day, so memory taken for a burst goes back to the
// system once the burst is over, rather than staying with the process for
// as long as it runs.  Resident memory is read from /proc; the deadline only
// detects memory that is never given back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "installation.h"

using namespace tavro_test;

namespace {

// Far beyond what giving memory back takes: only memory kept for good
// takes this long.
constexpr int GENEROUS_MS = 30000;

// The process's resident memory in KiB (VmRSS), -1 if it cannot be read.
long resident_kib(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// `target` asked for by ten clients at once, one for each worker; each gets
// the whole reply.
void ask_ten_at_once(int port, const std::string& target, const std::string& last_row_part) {
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 10; ++i) {
        replies.push_back(std::async(std::launch::async, [&] { return http_get(port, target); }));
    }
    for (auto& reply : replies) {
        HttpReply answered = reply.get();
        EXPECT_EQ(answered.status, 200) << answered.raw.substr(0, 300);
        EXPECT_NE(answered.body.find(last_row_part), std::string::npos) << target << " came back cut";
    }
}

// Ten listings of a folder of 20,000 files at once take some 8 MiB more than
// the agent needs idle; within the deadline it is back within 1 MiB of what
// it needed before them.
// "Before" is after ten listings of a small folder, so that every worker
// that lists has its stack and heap already: what is measured is what the
// large listings left, not what a worker needs to exist.
TEST(MemoryTest, ListingsOfALargeFolderAtOnceGiveTheirMemoryBack) {
    Installation site;
    site.add_page("small/only.txt", "only");
    site.add_page("large/keep.txt", "");
    const std::string large = site.htdocs() + "/large/";
    for (int i = 0; i < 20000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%05d.txt", i);
        const int fd = open((large + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    int port = 0;
    std::unique_ptr<AgentProcess> agent = start_on_free_port(site, port);
    ASSERT_TRUE(agent->running());

    ask_ten_at_once(port, "/small/", "only.txt");
    const long before = resident_kib(agent->pid());
    ASSERT_GT(before, 0);
    ask_ten_at_once(port, "/large/", "file-19999.txt");
    const long after_burst = resident_kib(agent->pid());
    const bool given_back = wait_until([&] { return resident_kib(agent->pid()) <= before + 1024; }, GENEROUS_MS);
    EXPECT_TRUE(given_back) << "before the burst " << before << " KiB, right after it " << after_burst
                            << " KiB, still " << resident_kib(agent->pid()) << " KiB";
    EXPECT_EQ(agent->stop(SIGTERM), 0);
}

}  // namespace
