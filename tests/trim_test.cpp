// Trimming on the terminal: the sizes, the decision, the sign, the new log.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

namespace {

std::string tail(const std::string &s, size_t n)
{
    return s.substr(s.size() - n);
}

using Trim = InTempDir;

// The whole screen of a trim of 15 blocks and 8 bytes to 10 blocks.
TEST_F(Trim, FifteenBlocksToTen)
{
    std::string log = pattern_bytes(15 * BLOCK + 8, 7);
    write_file(path("sorv.log"), log);

    Screen s = run_on_terminal(dir, {.args = {"-s10"}});

    std::vector<std::string> expected(25);
    expected[0] = s.row(1);
    expected[1] = s.row(2);
    expected[5] = "Current Log Size :   480 K";
    expected[7] = "Sizing Log To    :   320 K";
    expected[9] = "Please Wait...... Working...../";
    expected[12] = "Sorvanex Log File Resized 160 K To New Size Of 320 K";
    EXPECT_EQ(s.rows, expected);
    EXPECT_EQ(s.spinner, "\\|/-|/-\\|/"); // seven frames, then round again
    expect_normal_ending(s);
    EXPECT_EQ(read_file(path("sorv.log")), tail(log, 10 * BLOCK));
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

// Within size or cut, at the boundaries of the one-block rule.
struct SizeCase {
    const char *name;
    size_t log_size;
    const char *arg;
    size_t kept; // 0: the log is left alone
    const char *current, *asked, *outcome, *spinner;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Sizes : public InTempDir, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Sizes, DecideAndCopy)
{
    const SizeCase &c = GetParam();
    std::string log = pattern_bytes(c.log_size, 3);
    write_file(path("sorv.log"), log);

    Screen s = run_on_terminal(dir, {.args = {c.arg}});

    expect_normal_ending(s);
    EXPECT_EQ(s.row(6), c.current);
    EXPECT_EQ(s.row(8), c.asked);
    EXPECT_EQ(s.row(13), c.outcome);
    EXPECT_EQ(s.spinner, c.spinner);
    // Compared whole, not through EXPECT_EQ: a failure would print megabytes.
    EXPECT_TRUE(read_file(path("sorv.log")) == (c.kept == 0 ? log : tail(log, c.kept)));
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sizes,
    ::testing::Values(
        SizeCase{"ten_blocks_and_8", 10 * BLOCK + 8, "-s10", 0,
                 "Current Log Size :   320 K", "Sizing Log To    :   320 K",
                 "Sorvanex Log File Is Within Requested Size At :   320 K", ""},
        SizeCase{"one_byte_short_of_a_block_over", 10 * BLOCK + BLOCK - 1, "-s10", 0,
                 "Current Log Size :   351 K", "Sizing Log To    :   320 K",
                 "Sorvanex Log File Is Within Requested Size At :   351 K", ""},
        SizeCase{"exactly_a_block_over", 11 * BLOCK, "-s10", 10 * BLOCK,
                 "Current Log Size :   352 K", "Sizing Log To    :   320 K",
                 "Sorvanex Log File Resized 32 K To New Size Of 320 K", "\\|/-|/-\\|/"},
        SizeCase{"empty", 0, "-s10", 0, "Current Log Size :     0 K",
                 "Sizing Log To    :   320 K",
                 "Sorvanex Log File Is Within Requested Size At :     0 K", ""},
        SizeCase{"smaller_than_asked", 3 * BLOCK + 1, "-s10", 0,
                 "Current Log Size :    96 K", "Sizing Log To    :   320 K",
                 "Sorvanex Log File Is Within Requested Size At :    96 K", ""},
        SizeCase{"one_block", 2 * BLOCK + 5, "-s1", BLOCK, "Current Log Size :    64 K",
                 "Sizing Log To    :    32 K",
                 "Sorvanex Log File Resized 32 K To New Size Of 32 K", "\\"}),
    [](const auto &info) { return std::string(info.param.name); });

// Byte counts are 64-bit: a log past 4 GiB is measured, shown and cut.
TEST_F(Trim, SparseLogPastFourGiB)
{
    const off_t size = (off_t{4} << 30) + 12345;
    std::string kept = pattern_bytes(10 * BLOCK, 11);
    int fd = open(path("sorv.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, kept.data(), kept.size(), size - off_t(kept.size())),
              ssize_t(kept.size()));
    close(fd);

    Screen s = run_on_terminal(dir, {.args = {"-s10"}});

    expect_normal_ending(s);
    EXPECT_EQ(s.row(6), "Current Log Size : 4194316 K");
    EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 4193996 K To New Size Of 320 K");
    EXPECT_TRUE(read_file(path("sorv.log")) == kept);
}

// A sparse log's holes stay holes in the trimmed log, so that the copy takes
// the room the log's data takes; holes at the end of the kept tail too.
struct HoleCase {
    const char *name;
    std::vector<std::pair<int, int>> data; // blocks [from, to) that hold data
};

void PrintTo(const HoleCase &c, std::ostream *os)
{
    *os << c.name;
}

class SparseLog : public InTempDir, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(SparseLog, HolesStayHoles)
{
    constexpr int BLOCKS = 64;
    int fd = open(path("sorv.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(BLOCKS) * off_t(BLOCK)), 0);
    for (auto [from, to] : GetParam().data) {
        std::string bytes = pattern_bytes(size_t(to - from) * BLOCK, unsigned(from));
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(from) * off_t(BLOCK)),
                  ssize_t(bytes.size()));
    }
    close(fd);
    const std::string log = read_file(path("sorv.log"));

    Screen s = run_on_terminal(dir, {.args = {"-s40"}});

    expect_normal_ending(s);
    EXPECT_TRUE(read_file(path("sorv.log")) == tail(log, 40 * BLOCK));
    size_t kept_data = 0;
    for (auto [from, to] : GetParam().data)
        kept_data += size_t(std::max(0, to - std::max(from, BLOCKS - 40))) * BLOCK;
    struct stat st;
    ASSERT_EQ(stat(path("sorv.log").c_str(), &st), 0);
    EXPECT_LE(size_t(st.st_blocks) * 512, kept_data + 64 * 1024) << "holes filled in";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SparseLog,
    ::testing::Values(HoleCase{"holes_inside", {{0, 8}, {30, 31}, {60, 64}}},
                      HoleCase{"hole_at_the_end", {{0, 8}, {30, 34}}},
                      HoleCase{"all_hole", {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Whatever stands at the temporary name is replaced, never written through:
// a link's target and a FIFO are left alone, a leftover copy is overwritten.
TEST_F(Trim, TemporaryNameIsNeverWrittenThrough)
{
    const std::string victim = path("victim");
    enum { LINK, FIFO, LEFTOVER };
    for (int planted : {LINK, FIFO, LEFTOVER}) {
        std::string log = pattern_bytes(4 * BLOCK, planted);
        write_file(path("sorv.log"), log);
        write_file(victim, "not to be touched\n");
        const std::string temp = path("sorv-log.$$$");
        if (planted == LINK) {
            ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
        } else if (planted == FIFO) {
            ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);
        } else {
            write_file(temp, pattern_bytes(9 * BLOCK, 99));
        }

        Screen s = run_on_terminal(dir, {.args = {"-s2"}});

        expect_normal_ending(s);
        EXPECT_EQ(read_file(victim), "not to be touched\n") << planted;
        EXPECT_TRUE(read_file(path("sorv.log")) == tail(log, 2 * BLOCK)) << planted;
        EXPECT_FALSE(file_exists(path("sorv-log.$$$"))) << planted;
    }
}

// The trimmed log keeps the mode, owner and group that the product relies on.
TEST_F(Trim, KeepsModeAndOwner)
{
    const bool root = geteuid() == 0;
    const uid_t owner = root ? 4321 : geteuid();
    const gid_t group = root ? 4322 : getegid();
    write_file(path("sorv.log"), pattern_bytes(3 * BLOCK, 5));
    ASSERT_EQ(chmod(path("sorv.log").c_str(), 0660), 0); // neither umask nor 0600
    ASSERT_EQ(chown(path("sorv.log").c_str(), owner, group), 0);

    Screen s = run_on_terminal(dir, {.args = {"-s1"}});

    expect_normal_ending(s);
    struct stat st;
    ASSERT_EQ(stat(path("sorv.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(BLOCK));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    if (!root)
        GTEST_SKIP() << "mode checked; giving the log to another owner needs root";
}

// A FIFO in the log's place is measured, not waited on.
TEST_F(Trim, FifoLogDoesNotHang)
{
    ASSERT_EQ(mkfifo(path("sorv.log").c_str(), 0600), 0);
    Screen s = run_on_terminal(dir, {.args = {"-s10"}, .timeout_ms = 10000});
    expect_normal_ending(s);
    EXPECT_EQ(s.row(6), "Current Log Size :     0 K");
    EXPECT_EQ(s.row(13), "Sorvanex Log File Is Within Requested Size At :     0 K");
}

// Runs that overlap take turns: one cuts the log, the others then find it
// within size, and the log is the right tail.
TEST_F(Trim, SimultaneousRunsTakeTurns)
{
    constexpr int RUNS = 4;
    std::string log = pattern_bytes(4096 * BLOCK, 13); // 128 MiB
    write_file(path("sorv.log"), log);

    std::vector<pid_t> pids;
    std::vector<int> pipes;
    for (int i = 0; i < RUNS; i++) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(p[1], STDOUT_FILENO);
            dup2(p[1], STDERR_FILENO);
            if (chdir(dir.c_str()) == 0)
                execl(BRANTOK_BINARY, "brantok", "-s2048", nullptr);
            _exit(127);
        }
        close(p[1]);
        pids.push_back(pid);
        pipes.push_back(p[0]);
    }
    int resized = 0;
    for (int i = 0; i < RUNS; i++) {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipes[i], buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        close(pipes[i]);
        int status = 0;
        waitpid(pids[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        resized +=
            out.find("Resized 65536 K To New Size Of 65536 K") != std::string::npos;
    }
    EXPECT_EQ(resized, 1);
    EXPECT_TRUE(read_file(path("sorv.log")) == tail(log, 2048 * BLOCK));
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

} // namespace
