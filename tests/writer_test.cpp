// Trims of a log that a stand-in product writes to all the while: no line
// lost, doubled, torn or out of order; a product that keeps its log open is
// never trimmed in silence.
#include "harness.h"
#include "log_line.h"

#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned long long PREFILLED = (24u << 20) / LINE_LENGTH; // 24 MiB
const char *KEEP_ARG = "-s256";                                     // 8 MiB

struct Writer {
    pid_t pid;
    int out;
};

// The first processor this test may run on.
int first_cpu()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &set))
            return cpu;
    }
    return 0;
}

// cpu: the one processor the writer runs on, or -1.  when_copying: it starts
// only once the trim's copy exists.
Writer start_writer(const std::string &dir, const char *mode, int cpu, bool when_copying)
{
    int p[2];
    if (pipe(p) != 0)
        return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        close(p[1]);
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        while (when_copying && !file_exists(dir + "/sorv-log.$$$"))
            usleep(100);
        std::string first = std::to_string(PREFILLED);
        if (chdir(dir.c_str()) == 0)
            execl(LOG_WRITER, "log_writer", mode, first.c_str(), nullptr);
        _exit(127);
    }
    close(p[1]);
    return {pid, p[0]};
}

// Stops the writer; the number of the last line it wrote.
long long stop_writer(const Writer &w)
{
    kill(w.pid, SIGTERM);
    std::string said;
    char buf[64];
    ssize_t n;
    while ((n = read(w.out, buf, sizeof buf)) > 0)
        said.append(buf, size_t(n));
    close(w.out);
    int status = 0;
    waitpid(w.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
    return said.empty() ? -1 : atoll(said.c_str());
}

std::string lines(unsigned long long from, unsigned long long to)
{
    std::string s((to - from) * LINE_LENGTH, '\0');
    for (unsigned long long i = from; i < to; i++)
        make_line(&s[(i - from) * LINE_LENGTH], i);
    return s;
}

// From its first line on, the log holds every line up to `last`, once each,
// in order, whole.  Returns the first line's number, or -1.  Where lines are
// known to be lost to the old file, `last` is that of the log's last line.
long long check_lines(const std::string &log, long long last, bool lost_at_end = false)
{
    EXPECT_EQ(log.size() % LINE_LENGTH, 0u) << "a torn line";
    if (log.size() < LINE_LENGTH)
        return -1;
    unsigned long long first = strtoull(log.c_str(), nullptr, 10);
    if (lost_at_end)
        last = strtoll(log.c_str() + log.size() - LINE_LENGTH, nullptr, 10);
    if (static_cast<long long>(first) > last) {
        ADD_FAILURE() << "the log starts after the writer's last line";
        return -1;
    }
    std::string expected = lines(first, static_cast<unsigned long long>(last) + 1);
    if (log == expected)
        return static_cast<long long>(first);
    size_t at = 0;
    while (at < log.size() && at < expected.size() && log[at] == expected[at])
        at++;
    ADD_FAILURE() << "lines differ from line " << first + at / LINE_LENGTH << ": "
                  << log.size() / LINE_LENGTH << " lines, "
                  << expected.size() / LINE_LENGTH << " expected, the first " << first;
    return -1;
}

enum Place { DISK, TMPFS };

enum Start { BEFORE_THE_TRIM, WHILE_COPYING };

struct WriterCase {
    const char *name;
    const char *mode;
    Place place;
    int runs;
    int status; // of every trim
    Start start = BEFORE_THE_TRIM;
    bool one_cpu = false; // the writer and the utility share one processor
};

void PrintTo(const WriterCase &c, std::ostream *os)
{
    *os << c.name;
}

class Writers : public InTempDir, public ::testing::WithParamInterface<WriterCase> {
  protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        if (GetParam().place == TMPFS) {
            std::string templ = "/dev/shm/brantok-test-XXXXXX";
            if (mkdtemp(templ.data()) == nullptr)
                GTEST_SKIP() << "no tmpfs at /dev/shm: " << strerror(errno);
            shm = templ;
        }
    }
    void TearDown() override
    {
        if (!shm.empty() && !HasFailure())
            std::system(("rm -rf '" + shm + "'").c_str());
        InTempDir::TearDown();
    }
    std::string shm;
};

TEST_P(Writers, EveryLineOnceInOrder)
{
    const WriterCase &c = GetParam();
    const std::string where = shm.empty() ? dir : shm;
    const std::string log_path = where + "/sorv.log";
    const std::string prefill = lines(0, PREFILLED);

    const int cpu = c.one_cpu ? first_cpu() : -1;
    std::vector<std::string> wrapper;
    if (cpu >= 0)
        wrapper = {"taskset", "-c", std::to_string(cpu)};

    for (int run = 0; run < c.runs; run++) {
        std::remove((where + "/sorv-log.$$$").c_str());
        write_file(log_path, prefill);
        Writer w = start_writer(where, c.mode, cpu, c.start == WHILE_COPYING);
        ASSERT_GT(w.pid, 0);
        usleep(20000);
        Transcript t =
            run_off_terminal(where, {.args = {KEEP_ARG}, .wrapper = wrapper}, true);
        usleep(20000);
        long long last = stop_writer(w);

        ASSERT_EQ(t.status, c.status) << "run " << run << ":\n" << t.out;
        const bool stage_7 = t.out.find("During Stage 7 ") != std::string::npos;
        long long first = check_lines(read_file(log_path), last, stage_7);
        if (c.status == 0 || stage_7) {
            EXPECT_NE(t.out.find(" K To New Size Of 8192 K"), std::string::npos) << t.out;
            EXPECT_GT(first, 0) << "run " << run << ": not trimmed";
        } else {
            EXPECT_EQ(first, 0) << "run " << run << ": refused, yet the log changed";
        }
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writers,
    ::testing::Values(
        WriterCase{"per_line_disk", "line", DISK, 3, 0},
        WriterCase{"per_100_lines_disk", "hundred", DISK, 3, 0},
        WriterCase{"per_line_tmpfs", "line", TMPFS, 3, 0},
        WriterCase{"per_100_lines_tmpfs", "hundred", TMPFS, 3, 0},
        WriterCase{"per_100_lines_one_cpu", "hundred", DISK, 5, 0, BEFORE_THE_TRIM, true},
        WriterCase{"kept_open_disk", "open", DISK, 1, EBUSY},
        WriterCase{"kept_open_tmpfs", "open", TMPFS, 1, EBUSY},
        // Seen only once the old file stays open past the drain:
        // the trim stands, and the run fails at stage 7.
        WriterCase{"kept_open_from_the_copy_on", "open", DISK, 1, EBUSY, WHILE_COPYING}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
