// Every stage's failure, forced by making one system call on one file fail.
#include "failure.h"

#include <cerrno>
#include <csignal>

namespace {

struct Fault {
    const char *name;
    const char *syscall;
    const char *file; // the file whose call fails
    const char *action;
    int call; // which of that file's calls
    Failure expected;
};

void PrintTo(const Fault &f, std::ostream *os)
{
    *os << f.name;
}

// What strace notes of the paths it watches, before the utility starts.
std::string without_tracer_notes(std::string out)
{
    while (out.rfind("strace: ", 0) == 0)
        out.erase(0, out.find('\n') + 1);
    return out;
}

class StageFailure : public InTempDir, public ::testing::WithParamInterface<Fault> {};

// A log of 6 blocks and 100 bytes, cut to 4: the copy is 4 blocks.
TEST_P(StageFailure, ReportsAndLeavesFiles)
{
    const Fault &f = GetParam();
    const std::string log = pattern_bytes(6 * BLOCK + 100, 9);
    const std::string kept = log.substr(log.size() - 4 * BLOCK);
    const Command run{.args = {"-s4"},
                      .wrapper = inject_fault(f.syscall, dir, f.file, f.action, f.call)};

    write_file(path("sorv.log"), log);
    Screen s = run_on_terminal(dir, run);
    expect_error_screen(s, f.expected);
    if (f.expected.stage >= 6) {
        EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 64 K To New Size Of 128 K");
    }
    expect_files_left(dir, log, kept, f.expected);

    // The same failure off a terminal: the same status and the screen's text.
    std::remove(path("sorv-log.$$$").c_str());
    write_file(path("sorv.log"), log);
    Transcript t = run_off_terminal(dir, run, true);
    EXPECT_EQ(t.status, f.expected.error);
    EXPECT_EQ(without_tracer_notes(t.out), s.text());
    expect_files_left(dir, log, kept, f.expected);
}

constexpr char LOG[] = "sorv.log";
constexpr char TEMP[] = "sorv-log.$$$";
constexpr int WHOLE = 4;

// One failure a row.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, StageFailure,
    ::testing::Values(
        Fault{"open_log",           "openat",     LOG, "error=EACCES", 1, {EACCES, 1, 7, false, NO_TEMP}},
        Fault{"measure_log",        "newfstatat", LOG, "error=EIO", 1, {EIO, 1, 7, false, NO_TEMP}},
        Fault{"close_log",          "close",      LOG, "error=EIO", 1, {EIO, 1, 7, false, NO_TEMP}},
        Fault{"open_log_stream",    "openat",     LOG, "error=EACCES", 2, {EACCES, 2, 13, false, NO_TEMP}},
        Fault{"stat_log_stream",    "newfstatat", LOG, "error=EIO", 2, {EIO, 2, 13, false, NO_TEMP}},
        Fault{"remove_leftover",    "unlink",     TEMP, "error=EACCES", 1, {EACCES, 2, 13, false, NO_TEMP}},
        Fault{"create_temp",        "openat",     TEMP, "error=EACCES", 1, {EACCES, 2, 13, false, NO_TEMP}},
        Fault{"temp_mode",          "fchmod",     TEMP, "error=EPERM", 1, {EPERM, 2, 13, false, 0}},
        Fault{"position",           "lseek",      LOG, "error=EINVAL", 1, {EINVAL, 2, 13, false, 0}},
        Fault{"read_third_block",   "read",       LOG, "error=EIO", 3, {EIO, 2, 13, false, 2}},
        // A read that comes up short without an error number still fails.
        Fault{"short_read",         "read",       LOG, "retval=0", 1, {EIO, 2, 13, false, 0}},
        Fault{"write_second_block", "write",      TEMP, "error=ENOSPC", 2, {ENOSPC, 3, 13, false, 1}},
        Fault{"sync",               "fsync",      TEMP, "error=EIO", 1, {EIO, 4, 13, false, WHOLE}},
        Fault{"close_temp",         "close",      TEMP, "error=EIO", 1, {EIO, 4, 13, false, WHOLE}},
        Fault{"delete_log",         "unlink",     LOG, "error=EACCES", 1, {EACCES, 6, 16, false, WHOLE}},
        Fault{"rename",             "rename",     TEMP, "error=EACCES", 1, {EACCES, 7, 16, true, WHOLE}}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

using DirectoryLock = InTempDir;

// A directory that cannot be locked does not stop the trim; and the number a
// failed lock leaves behind is never what a later failure reports.
TEST_F(DirectoryLock, FailedLockIsNeitherFatalNorReported)
{
    const std::string log = pattern_bytes(6 * BLOCK + 100, 9);
    const std::string kept = log.substr(log.size() - 4 * BLOCK);
    std::vector<std::string> lock_fails =
        tracer({"-e", "trace=flock,read", "-e", "inject=flock:error=ENOLCK"});

    write_file(path("sorv.log"), log);
    Screen s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = lock_fails});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 64 K To New Size Of 128 K");
    EXPECT_TRUE(read_file(path("sorv.log")) == kept);

    // Then a read that fails without an error number of its own.
    std::vector<std::string> both = lock_fails;
    both.insert(both.end(),
                {"-e", "inject=read:retval=0:when=1", "-P", dir, "-P", "sorv.log"});
    write_file(path("sorv.log"), log);
    s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = both});
    expect_error_screen(s, {EIO, 2, 13, false, 0});
    expect_files_left(dir, log, kept, {EIO, 2, 13, false, 0});
}

using Progress = InTempDir;

// During a slow copy the sign reaches the terminal while it turns, not only
// when the run ends; every frame still arrives, in order.
TEST_F(Progress, SignTurnsDuringASlowCopy)
{
    const std::string log = pattern_bytes(101 * BLOCK, 17);
    write_file(path("sorv.log"), log);
    std::vector<std::string> slow_reads = tracer(
        {"-e", "trace=read", "-e", "inject=read:delay_enter=5000", "-P", "sorv.log"});

    Screen s = run_on_terminal(dir, {.args = {"-s100"}, .wrapper = slow_reads});

    EXPECT_EQ(s.status, 0);
    std::string frames;
    for (int i = 0; i < 100; i++)
        frames += "\\|/-|/-"[i % 7];
    EXPECT_EQ(s.spinner, frames);
    EXPECT_GE(s.spinner_reads, 3) << "the copy took at least half a second";
    EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(BLOCK));
}

using Interrupt = InTempDir;

// An interrupt that comes while the log is being deleted waits for the
// rename: the log is never left missing by Ctrl-C.
TEST_F(Interrupt, WaitsUntilTheCopyHasTheLogsName)
{
    const std::string log = pattern_bytes(3 * BLOCK, 23);
    write_file(path("sorv.log"), log);
    std::vector<std::string> slow_delete =
        tracer({"-e", "trace=unlink", "-e", "inject=unlink:delay_enter=300000", "-P",
                "sorv.log"});

    Screen s = run_on_terminal(dir, {.args = {"-s1"},
                                     .wrapper = slow_delete,
                                     .signals = {SIGINT},
                                     .signal_after = "Resized"});

    EXPECT_EQ(s.signal, SIGINT);
    EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(2 * BLOCK));
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(s.cursor_shape, VTERM_PROP_CURSORSHAPE_UNDERLINE);
}

} // namespace
