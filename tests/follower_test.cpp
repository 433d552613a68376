// A follower that reopens the log by name, as tail -F does, beside trims of a
// log that the product opens for each line it writes: the follower prints
// every line the product wrote, in order (each trim shows it the kept part
// again, from its start), and never finds the log inaccessible.
#include "harness.h"
#include "log_line.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned long long PREFILLED = (2u << 20) / LINE_LENGTH; // 2 MiB

struct FollowCase {
    const char *name;
    int rate; // lines a second
    int trims;
    int pause_ms; // between trims, for at least a block to come in
};

void PrintTo(const FollowCase &c, std::ostream *os)
{
    *os << c.name;
}

// A process in dir with standard output to `out` (a pipe's end or a file)
// and standard error to `err`.
pid_t start_in(const std::string &dir, const std::vector<std::string> &argv, int out,
               int err)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (chdir(dir.c_str()) == 0)
        execvp(args[0], args.data());
    _exit(127);
}

// The numbers of the lines printed, in the order printed; a torn line ends
// the list with -1.
std::vector<long long> numbers_printed(const std::string &printed)
{
    std::vector<long long> numbers;
    for (size_t at = 0; at < printed.size(); at += LINE_LENGTH) {
        char line[LINE_LENGTH];
        unsigned long long n = strtoull(printed.c_str() + at, nullptr, 10);
        make_line(line, n);
        if (printed.compare(at, LINE_LENGTH, line, LINE_LENGTH) != 0) {
            numbers.push_back(-1);
            break;
        }
        numbers.push_back(static_cast<long long>(n));
    }
    return numbers;
}

class Follower : public InTempDir, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(Follower, SeesEveryLineInOrder)
{
    const FollowCase &c = GetParam();
    // The copy is the way for such a product only where every process it
    // may be can be looked at.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to look at every process the writers may be";
    std::string prefill((PREFILLED)*LINE_LENGTH, '\0');
    for (unsigned long long i = 0; i < PREFILLED; i++)
        make_line(&prefill[i * LINE_LENGTH], i);
    write_file(path("sorv.log"), prefill);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t writer = start_in(
        dir, {LOG_WRITER, "line", std::to_string(PREFILLED), std::to_string(c.rate)},
        p[1], STDERR_FILENO);
    close(p[1]);
    int printed = open(path("printed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int said = open(path("said").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t follower = start_in(dir, {"tail", "-F", "-n", "+1", "sorv.log"}, printed, said);
    close(printed);
    close(said);

    std::string trims;
    for (int i = 0; i < c.trims; i++) {
        usleep(c.pause_ms * 1000);
        Transcript t = run_off_terminal(dir, {.args = {"-s32"}}, true);
        EXPECT_EQ(t.status, 0) << t.out;
        if (t.out.find("Resized") != std::string::npos)
            trims += "r";
    }
    kill(writer, SIGTERM);
    std::string last_said;
    char buf[64];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        last_said.append(buf, size_t(n));
    close(p[0]);
    waitpid(writer, nullptr, 0);
    const long long last = atoll(last_said.c_str());
    // Until the follower has printed the last line, or for at most 5 s.
    const std::string last_line =
        std::string(20 - std::to_string(last).size(), '0') + std::to_string(last) + " ";
    for (int waited = 0; waited < 50; waited++) {
        std::string out = read_file(path("printed"));
        if (out.size() >= LINE_LENGTH &&
            out.compare(out.size() - LINE_LENGTH, 21, last_line) == 0)
            break;
        usleep(100000);
    }
    kill(follower, SIGTERM);
    waitpid(follower, nullptr, 0);

    EXPECT_EQ(trims, std::string(size_t(c.trims), 'r')) << "a trim cut nothing";
    const std::string complaints = read_file(path("said"));
    EXPECT_EQ(complaints.find("inaccessible"), std::string::npos) << complaints;
    const std::vector<long long> numbers = numbers_printed(read_file(path("printed")));
    ASSERT_FALSE(numbers.empty());
    ASSERT_NE(numbers.back(), -1) << "a torn line after " << numbers.size() - 1;
    // From one line to the next, the number goes up by one, or back to the
    // start of a kept part; never forward past a line not shown there.
    std::vector<bool> seen(size_t(last) + 1, false);
    for (size_t i = 0; i < numbers.size(); i++) {
        ASSERT_LE(numbers[i], last) << "a line the product did not write";
        seen[size_t(numbers[i])] = true;
        if (i > 0) {
            ASSERT_LE(numbers[i], numbers[i - 1] + 1)
                << "the follower skipped from line " << numbers[i - 1] << " to "
                << numbers[i];
        }
    }
    long long missed = 0;
    for (bool s : seen)
        missed += s ? 0 : 1;
    EXPECT_EQ(missed, 0) << "lines the follower never printed, of " << last + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Follower,
    ::testing::Values(FollowCase{"lines_5000_a_second", 5000, 12, 300},
                      FollowCase{"lines_1000_a_second", 1000, 6, 600}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
