// A trim killed at any moment leaves the old log or the new one, never none:
// the copy replaces the log in one rename.
#include "harness.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Killed = InTempDir;

TEST_F(Killed, AtRandomMomentsNothingIsLost)
{
    const std::string log = pattern_bytes(1536 * BLOCK, 21); // 48 MiB
    const std::string kept = log.substr(log.size() - 768 * BLOCK);
    const std::string log_path = path("sorv.log");

    // Aim the kills over the length of a whole run, prepared as they are.
    long span = 0;
    for (int i = 0; i < 3; i++) {
        write_file(log_path, log);
        auto begin = std::chrono::steady_clock::now();
        int status = 0;
        waitpid(start_trim(dir, "-s768"), &status, 0);
        auto took = std::chrono::steady_clock::now() - begin;
        span = std::max<long>(
            span, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(read_file(log_path) == kept);
    }

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> moment(0, span + span / 4);
    int untouched = 0, trimmed = 0;
    for (int i = 0; i < 30; i++) {
        write_file(log_path, log);
        pid_t pid = start_trim(dir, "-s768");
        int status = 0;
        usleep(static_cast<useconds_t>(moment(rng)));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);

        ASSERT_TRUE(file_exists(log_path))
            << "the log is missing: seed " << seed << ", run " << i;
        std::string now = read_file(log_path);
        ASSERT_TRUE(now == log || now == kept) << "seed " << seed << ", run " << i;
        (now == log ? untouched : trimmed)++;
    }
    std::cout << "over " << span << " us: " << untouched << " untouched, " << trimmed
              << " trimmed\n";
}

} // namespace
