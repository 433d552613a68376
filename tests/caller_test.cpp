// Under the callers real people use: nohup and traps, job control, a closed
// pipe, odd things named sorv.log (or a log with a second name, or flags that
// forbid the cut), other locales, time-outs off a terminal.
#include "failure.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

namespace {

// 128 MiB to keep, from a sparse log one block longer: long enough to be
// interrupted on the way, quick to make.
constexpr int KEEP = 4096;
const char *KEEP_ARG = "-s4096";

std::vector<std::string> trimmed_screen(const Screen &s)
{
    std::vector<std::string> rows(25);
    rows[0] = s.row(1);
    rows[1] = s.row(2);
    rows[5] = "Current Log Size : 131104 K";
    rows[7] = "Sizing Log To    : 131072 K";
    rows[9] = std::string("Please Wait...... Working.....") + "\\|/-|/-"[(KEEP - 1) % 7];
    rows[12] = "Sorvanex Log File Resized 32 K To New Size Of 131072 K";
    return rows;
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Signals sent while the copy runs, on a terminal.
struct SignalCase {
    const char *name;
    std::vector<int> ignored; // at start
    std::vector<int> sent;
    std::string keys;
    bool job_control;
    std::string shown; // the cursor hidden (h) and shown (v), in order
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.name;
}

class Signals : public InTempDir, public ::testing::WithParamInterface<SignalCase> {};

// Each run is one the signals must not spoil: it ends as an undisturbed trim
// would, with the screen whole and the log cut.
TEST_P(Signals, TrimFinishesAndTheScreenIsWhole)
{
    const SignalCase &c = GetParam();
    make_sparse(path("sorv.log"), off_t(KEEP + 1) * off_t(BLOCK));

    Screen s = run_on_terminal(dir, {.args = {KEEP_ARG},
                                     .ignored = c.ignored,
                                     .signals = c.sent,
                                     .keys = c.keys,
                                     .job_control = c.job_control});

    EXPECT_EQ(s.signal, 0);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.rows, trimmed_screen(s));
    EXPECT_EQ(s.shown, c.shown);
    EXPECT_EQ(s.cursor_row, 20);
    EXPECT_EQ(s.cursor_column, 1);
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(s.cursor_shape, VTERM_PROP_CURSORSHAPE_UNDERLINE);
    EXPECT_EQ(size_of(path("sorv.log")), off_t(KEEP) * off_t(BLOCK));
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Signals,
    ::testing::Values(
        // nohup, a background job of a script, trap '' INT HUP: still ignored.
        SignalCase{
            "ignored_at_start", {SIGINT, SIGHUP}, {SIGINT, SIGHUP}, "", false, "hv"},
        // Ctrl-Z: a visible cursor for the shell while stopped ("[stopped]"
        // is printed then), hidden again and the screen redrawn after fg.
        SignalCase{"stop_and_continue", {}, {}, "\x1a", true, "hvhv"}),
    [](const auto &info) { return std::string(info.param.name); });

// A reader that has gone away changes nothing: the status is the trim's.
struct PipeCase {
    const char *name;
    bool log;
    int status;
};

void PrintTo(const PipeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClosedPipe : public InTempDir, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(ClosedPipe, StatusIsTheTrims)
{
    const std::string log = pattern_bytes(6 * BLOCK, 31);
    if (GetParam().log)
        write_file(path("sorv.log"), log);

    Transcript t = run_off_terminal(dir, {.args = {"-s4"}, .closed_stdout = true}, true);

    EXPECT_EQ(t.signal, 0);
    EXPECT_EQ(t.status, GetParam().status);
    if (GetParam().log) {
        EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(2 * BLOCK));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedPipe,
                         ::testing::Values(PipeCase{"trimmed", true, 0},
                                           PipeCase{"no_log", false, ENOENT}),
                         [](const auto &info) { return std::string(info.param.name); });

// What stands at the log's name, or holds the directory, and is refused at
// stage 1 with nothing touched.
enum OddLog {
    LINK,
    DIRECTORY,
    LOCK_HELD_BY_STOPPED_RUN,
    HARD_LINK,
    APPEND_ONLY,
    IMMUTABLE
};

struct OddCase {
    const char *name;
    OddLog what;
    int error;
    const char *next_step; // in the line under the error
};

void PrintTo(const OddCase &c, std::ostream *os)
{
    *os << c.name;
}

class OddLogs : public InTempDir, public ::testing::WithParamInterface<OddCase> {
  protected:
    // A trim of a long sparse log, stopped once its copy has begun.
    pid_t start_stopped_run()
    {
        make_sparse(path("sorv.log"), (off_t{2} << 30) + off_t(BLOCK));
        pid_t pid = start_trim(dir, "-s65536");
        while (!file_exists(path("sorv-log.$$$")))
            usleep(1000);
        kill(pid, SIGSTOP);
        return pid;
    }
};

TEST_P(OddLogs, RefusedAtStageOne)
{
    const OddCase &c = GetParam();
    const std::string target = path("real.log"), log = pattern_bytes(6 * BLOCK, 37);
    pid_t stopped = -1;
    std::string chattr;
    switch (c.what) {
    case LINK:
        write_file(target, log);
        ASSERT_EQ(symlink("real.log", path("sorv.log").c_str()), 0);
        break;
    case DIRECTORY:
        ASSERT_EQ(mkdir(path("sorv.log").c_str(), 0755), 0);
        for (int i = 0; i < 50; i++)
            write_file(path("sorv.log/" + std::to_string(i)), "x");
        break;
    case LOCK_HELD_BY_STOPPED_RUN:
        stopped = start_stopped_run();
        break;
    case HARD_LINK: // a second name, perhaps somebody's saved copy
        write_file(path("sorv.log"), log);
        ASSERT_EQ(link(path("sorv.log").c_str(), target.c_str()), 0);
        break;
    case APPEND_ONLY:
    case IMMUTABLE:
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, for chattr";
        write_file(path("sorv.log"), log);
        chattr = c.what == APPEND_ONLY ? "a" : "i";
        if (std::system(("chattr +" + chattr + " '" + path("sorv.log") + "'").c_str()) !=
            0)
            GTEST_SKIP() << "chattr cannot set the flag here";
        break;
    }
    struct stat before;
    ASSERT_EQ(lstat(path("sorv.log").c_str(), &before), 0);

    auto begin = std::chrono::steady_clock::now();
    Screen s = run_on_terminal(dir, {.args = {"-s4"}, .timeout_ms = 20000});
    double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    if (stopped > 0) {
        kill(stopped, SIGKILL);
        waitpid(stopped, nullptr, 0);
        EXPECT_GT(took, 4.5) << "waited for the lock";
        EXPECT_LT(took, 10.0) << "waited for the lock";
    } else {
        EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
    }
    expect_error_screen(s, {c.error, 1, 7, false, NO_TEMP, c.next_step});
    struct stat after;
    ASSERT_EQ(lstat(path("sorv.log").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (c.what == LINK || c.what == HARD_LINK) {
        EXPECT_TRUE(read_file(target) == log) << "the other name's file changed";
    }
    if (!chattr.empty()) {
        EXPECT_EQ(
            std::system(("chattr -" + chattr + " '" + path("sorv.log") + "'").c_str()),
            0);
        EXPECT_TRUE(read_file(path("sorv.log")) == log);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OddLogs,
    ::testing::Values(
        OddCase{"symbolic_link", LINK, ELOOP,
                "run the trim in the directory that holds the log"},
        OddCase{"directory", DIRECTORY, EISDIR, "sorv.log is a directory"},
        OddCase{"lock_held_by_a_stopped_run", LOCK_HELD_BY_STOPPED_RUN, EWOULDBLOCK,
                "(brantok) holds this directory's trim "
                "lock"},
        OddCase{"hard_link", HARD_LINK, EMLINK, "find / -xdev -samefile sorv.log"},
        OddCase{"append_only", APPEND_ONLY, EPERM, "chattr -a -i sorv.log"},
        OddCase{"immutable", IMMUTABLE, EPERM, "chattr -a -i sorv.log"}),
    [](const auto &info) { return std::string(info.param.name); });

// The banner's sharp s in the locale's own character set, and nothing else
// outside ASCII.
struct LocaleCase {
    const char *name;
    const char *charmap; // a locale to make for the test, or nullptr
    const char *lc_all;
    std::string ending; // how the banner's first line ends
};

void PrintTo(const LocaleCase &c, std::ostream *os)
{
    *os << c.name;
}

class Locales : public InTempDir, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(Locales, SharpSInTheLocalesCharacterSet)
{
    const LocaleCase &c = GetParam();
    std::vector<std::string> env = {std::string("LC_ALL=") + c.lc_all};
    if (c.charmap != nullptr) {
        std::string make = "localedef -i en_US -f " + std::string(c.charmap) + " '" +
                           path(c.lc_all) + "' >/dev/null 2>&1";
        if (system(make.c_str()) != 0)
            GTEST_SKIP() << "cannot make the locale " << c.lc_all << " (localedef)";
        env.push_back("LOCPATH=" + dir);
    }

    Transcript t = run_off_terminal(dir, {.env = env}, false);

    std::string first = t.out.substr(0, t.out.find('\n') + 1);
    ASSERT_GE(first.size(), c.ending.size());
    EXPECT_EQ(first.substr(first.size() - c.ending.size()), c.ending);
    EXPECT_EQ(
        first.substr(0, 76),
        "BRANTOK  Sorvanex Log Maintenance Utility                       Version 0.50");
    EXPECT_EQ(first.size() - 76, c.ending.size() - 1 + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Locales,
    ::testing::Values(LocaleCase{"utf8", nullptr, "C.UTF-8", "\xC3\x9F\n"},
                      LocaleCase{"latin1", "ISO-8859-1", "en_US.ISO-8859-1", "\xDF\n"},
                      LocaleCase{"ascii", nullptr, "C", "ss\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A time-out off a terminal still gets what the run showed: the rows the
// cursor had left, and on a signal that can be caught the row in progress.
struct KillCase {
    int sig;
    bool row_in_progress;
};

void PrintTo(const KillCase &c, std::ostream *os)
{
    *os << sigabbrev_np(c.sig);
}

class KilledOffTerminal : public InTempDir,
                          public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledOffTerminal, RowsShownSoFarAreOut)
{
    make_sparse(path("sorv.log"), (off_t{2} << 30) + off_t(BLOCK));

    Transcript t = run_off_terminal(dir,
                                    {.args = {"-s65536"},
                                     .signals = {GetParam().sig},
                                     .signal_after = "Sizing Log To",
                                     .signal_delay_ms = 200},
                                    true);

    EXPECT_EQ(t.signal, GetParam().sig);
    const std::string banner = t.out.substr(0, t.out.find("\n\n\n") + 3);
    std::string expected = banner + "\n" + "Current Log Size : 2097184 K\n\n" +
                           "Sizing Log To    : 2097152 K\n";
    if (!GetParam().row_in_progress) {
        EXPECT_EQ(t.out, expected);
        return;
    }
    expected += "\nPlease Wait...... Working.....";
    ASSERT_EQ(t.out.substr(0, expected.size()), expected);
    std::string rest = t.out.substr(expected.size());
    ASSERT_EQ(rest.size(), 2u) << rest;
    EXPECT_NE(std::string("\\|/-").find(rest[0]), std::string::npos);
    EXPECT_EQ(rest[1], '\n');
}

INSTANTIATE_TEST_SUITE_P(Table, KilledOffTerminal,
                         ::testing::Values(KillCase{SIGTERM, true},
                                           KillCase{SIGKILL, false}),
                         [](const auto &info) { return sigabbrev_np(info.param.sig); });

} // namespace
