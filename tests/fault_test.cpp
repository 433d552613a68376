// Every stage's failure, forced by making one system call on one file fail;
// and what the product may do while a tracer holds the trim.
#include "failure.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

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
    if (f.expected.stage == 7) {
        EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 64 K To New Size Of 128 K");
    }
    expect_files_left(dir, log, kept, f.expected);

    // The same failure off a terminal: the same status and the screen's text.
    std::remove(path("sorv-log.$$$").c_str());
    write_file(path("sorv.log"), log);
    Transcript t = run_off_terminal(dir, run, true);
    EXPECT_EQ(t.status, f.expected.error);
    EXPECT_EQ(without_tracer_notes(t.out), as_transcript(s, f.expected.row));
    expect_files_left(dir, log, kept, f.expected);
}

constexpr char LOG[] = "sorv.log";
constexpr char TEMP[] = "sorv-log.$$$";
constexpr int WHOLE = 4;
// The next step under a refusal of access.
constexpr char READ_NOTE[] = "The trim may not read sorv.log";
constexpr char WRITE_NOTE[] = "The trim may not write in this directory";

// One failure a row.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, StageFailure,
    ::testing::Values(
        Fault{"open_log",           "openat",     LOG, "error=EACCES", 1, {EACCES, 1, 7, false, NO_TEMP, READ_NOTE}},
        Fault{"measure_log",        "newfstatat", LOG, "error=EIO", 1, {EIO, 1, 7, false, NO_TEMP}},
        Fault{"close_log",          "close",      LOG, "error=EIO", 1, {EIO, 1, 7, false, NO_TEMP}},
        Fault{"open_log_stream",    "openat",     LOG, "error=EACCES", 2, {EACCES, 2, 13, false, NO_TEMP, READ_NOTE}},
        Fault{"stat_log_stream",    "newfstatat", LOG, "error=EIO", 2, {EIO, 2, 13, false, NO_TEMP}},
        Fault{"remove_leftover",    "unlink",     TEMP, "error=EACCES", 1, {EACCES, 2, 13, false, NO_TEMP, WRITE_NOTE}},
        Fault{"create_temp",        "openat",     TEMP, "error=EACCES", 1, {EACCES, 2, 13, false, NO_TEMP, WRITE_NOTE}},
        // A copy the product could not write to as to its log is not kept.
        Fault{"temp_mode",          "fchmod",     TEMP, "error=EPERM", 1, {EPERM, 2, 13, false, NO_TEMP}},
        Fault{"position",           "lseek",      LOG, "error=EINVAL", 1, {EINVAL, 2, 13, false, 0}},
        Fault{"read_third_block",   "read",       LOG, "error=EIO", 3, {EIO, 2, 13, false, 2}},
        // A read that comes up short without an error number still fails.
        Fault{"short_read",         "read",       LOG, "retval=0", 1, {EIO, 2, 13, false, 0}},
        Fault{"write_second_block", "write",      TEMP, "error=EIO", 2, {EIO, 3, 13, false, 1}},
        Fault{"sync",               "fsync",      TEMP, "error=EIO", 1, {EIO, 4, 13, false, WHOLE}},
        Fault{"close_temp",         "close",      TEMP, "error=EIO", 1, {EIO, 4, 13, false, WHOLE}},
        // The log is replaced in one rename (or one trade of names): a
        // failed one leaves it as it was.
        Fault{"rename",             "rename,renameat2", TEMP, "error=EACCES", 1, {EACCES, 7, 16, false, WHOLE, WRITE_NOTE}}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// A copy that finds no room goes at once.  Where the file system can cut the
// log in place, that is done instead; elsewhere the write's failure stands.
struct RoomFault {
    const char *name;
    const char *error;
    bool can_cut;
    int status;
};

void PrintTo(const RoomFault &f, std::ostream *os)
{
    *os << f.name;
}

class NoRoom : public InTempDir, public ::testing::WithParamInterface<RoomFault> {};

// A log of 6 blocks and 100 bytes cut to 4: the excess, 2 blocks and 100
// bytes, rounded down to whole file system blocks is 64 K.
TEST_P(NoRoom, CutsInPlaceOrLeavesNothing)
{
    const RoomFault &f = GetParam();
    const std::string log = pattern_bytes(6 * BLOCK + 100, 53);
    write_file(path("sorv.log"), log);
    // The kernel's move of the tail's four blocks finds no room.
    std::vector<std::string> options = {
        "-e", "trace=copy_file_range,fallocate",
        "-e", std::string("inject=copy_file_range:error=") + f.error + ":when=1",
        "-P", path("sorv-log.$$$"),
        "-P", path("sorv.log")};
    if (!f.can_cut)
        options.insert(options.begin() + 4, {"-e", "inject=fallocate:error=EOPNOTSUPP"});

    Screen s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = tracer(options)});

    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
    if (f.status != 0) {
        expect_error_screen(s, {f.status, 3, 13, false, NO_TEMP,
                                "the copy was removed; the log is as it was"});
        EXPECT_TRUE(read_file(path("sorv.log")) == log);
        return;
    }
    expect_normal_ending(s);
    EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 64 K To New Size Of 128 K");
    EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(2 * BLOCK));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoRoom,
    ::testing::Values(RoomFault{"disk_full_cut_in_place", "ENOSPC", true, 0},
                      RoomFault{"quota_cut_in_place", "EDQUOT", true, 0},
                      RoomFault{"disk_full_no_cut", "ENOSPC", false, ENOSPC}),
    [](const auto &info) { return std::string(info.param.name); });

// Failures after the rename, while the old log is drained into the new one:
// the trimmed log stays in place, the temporary name is gone.
struct DrainFault {
    const char *name;
    std::vector<std::string> trace; // strace's options; DIR stands for the directory
    bool writer; // lines are appended while the copy is made and the rename waits
    int error, stage;
    const char *note = nullptr; // in the line under the error
};

void PrintTo(const DrainFault &f, std::ostream *os)
{
    *os << f.name;
}

class DrainFailure : public InTempDir,
                     public ::testing::WithParamInterface<DrainFault> {};

TEST_P(DrainFailure, ReportsWithTheTrimmedLogInPlace)
{
    const DrainFault &f = GetParam();
    const std::string log = pattern_bytes(6 * BLOCK + 100, 29);
    const std::string kept = log.substr(log.size() - 4 * BLOCK);
    write_file(path("sorv.log"), log);
    std::vector<std::string> options = f.trace;
    for (std::string &o : options) {
        if (o.rfind("DIR", 0) == 0)
            o.replace(0, 3, dir);
    }

    // The product, from the moment the copy has begun: a line a millisecond,
    // through the descriptor it opened then, so that it still holds the old
    // log after the rename and the drain has lines to append.  It writes at
    // its own offset, which no cut in place could serve instead of the copy.
    std::atomic<bool> stop = false;
    std::thread product;
    if (f.writer) {
        product = std::thread([&] {
            while (!stop && !file_exists(path("sorv-log.$$$")))
                usleep(100);
            int fd = open(path("sorv.log").c_str(), O_WRONLY);
            if (fd >= 0)
                lseek(fd, 0, SEEK_END);
            while (!stop && fd >= 0 && write(fd, "a line of the product\n", 22) == 22)
                usleep(1000);
            close(fd);
        });
    }
    Screen s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = tracer(options)});
    stop = true;
    if (product.joinable())
        product.join();

    expect_error_screen(s, {f.error, f.stage, 16, false, NO_TEMP, f.note});
    EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 64 K To New Size Of 128 K");
    std::string now = read_file(path("sorv.log"));
    EXPECT_TRUE(now.compare(0, kept.size(), kept) == 0) << "not the trimmed log";
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

// Calls on the log's absolute name, and on the temporary one the old log
// takes when the names are traded, are those on the new log and on the old
// one, after the trade as before it: the copy's four reads (by blocks, as
// where the kernel cannot move them), the catch-up's one and the last look at
// the old log before the rename come first.  With the writer,
// the fourth fcntl on the old log (taking a second descriptor of it) waits, so that lines
// land in the old file for the drain to write.
INSTANTIATE_TEST_SUITE_P(
    Table, DrainFailure,
    ::testing::Values(DrainFault{"read_old_log",
                                 {"-e", "trace=read,copy_file_range", "-e",
                                  "inject=copy_file_range:error=EXDEV", "-e",
                                  "inject=read:error=EIO:when=7", "-P", "DIR/sorv.log",
                                  "-P", "DIR/sorv-log.$$$"},
                                 false,
                                 EIO,
                                 2},
                      DrainFault{"append_to_new_log",
                                 {"-e", "trace=write,fcntl", "-e",
                                  "inject=fcntl:delay_enter=200000:when=4", "-e",
                                  "inject=write:error=ENOSPC:when=1", "-P",
                                  "DIR/sorv.log"},
                                 true,
                                 ENOSPC,
                                 3,
                                 "The file system is full (df .); make room"},
                      DrainFault{"sync_new_log",
                                 {"-e", "trace=fsync", "-e",
                                  "inject=fsync:error=EIO:when=1", "-P", "DIR/sorv.log"},
                                 false,
                                 EIO,
                                 4},
                      DrainFault{"sync_directory",
                                 {"-e", "trace=fsync", "-e",
                                  "inject=fsync:error=EIO:when=1", "-P", "DIR"},
                                 false,
                                 EIO,
                                 7}),
    [](const auto &info) { return std::string(info.param.name); });

// The copy's writeback is asked for every 8 MiB while it is made.  A file
// system that does not do that (EINVAL) leaves it all to the final sync; a
// failure is the sync's, stage 4, with the copy so far left behind.
struct WritebackFault {
    const char *name;
    const char *action;
    int status;
};

void PrintTo(const WritebackFault &f, std::ostream *os)
{
    *os << f.name;
}

class EarlyWriteback : public InTempDir,
                       public ::testing::WithParamInterface<WritebackFault> {};

TEST_P(EarlyWriteback, FailsAsTheSyncOrIsLeftToIt)
{
    const WritebackFault &f = GetParam();
    const std::string log = pattern_bytes(520 * BLOCK, 47); // 16 MiB and a bit
    const std::string kept = log.substr(log.size() - 512 * BLOCK);
    write_file(path("sorv.log"), log);

    Screen s = run_on_terminal(
        dir, {.args = {"-s512"},
              .wrapper = inject_fault("sync_file_range", dir, TEMP, f.action)});

    if (f.status == 0) {
        expect_normal_ending(s);
        EXPECT_TRUE(read_file(path("sorv.log")) == kept);
        return;
    }
    // The first request comes once 8 MiB, 256 blocks, are written.
    expect_error_screen(s, {f.status, 4, 13, false, 256});
    expect_files_left(dir, log, kept, {f.status, 4, 13, false, 256});
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyWriteback,
                         ::testing::Values(WritebackFault{"not_supported", "error=EINVAL",
                                                          0},
                                           WritebackFault{"fails", "error=EIO", EIO}),
                         [](const auto &info) { return std::string(info.param.name); });

// The copy's sync held for a second, so that the product can act meanwhile.
std::vector<std::string> slow_copy_sync(const std::string &dir)
{
    return tracer({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1000000:when=1",
                   "-P", dir + "/sorv-log.$$$"});
}

enum Rotation { RENAMED_AWAY, EMPTIED };

struct RotationCase {
    const char *name;
    Rotation how;
};

void PrintTo(const RotationCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProductRotates : public InTempDir,
                       public ::testing::WithParamInterface<RotationCase> {};

// The product's own rotation during the trim stands: the copy of the old log
// is not put over its new one.
TEST_P(ProductRotates, TrimGivesUpAndTheNewLogStays)
{
    const std::string log = pattern_bytes(6 * BLOCK + 100, 67);
    write_file(path("sorv.log"), log);
    std::thread product([&] {
        while (!file_exists(path("sorv-log.$$$")))
            usleep(1000);
        usleep(300000);
        if (GetParam().how == RENAMED_AWAY)
            EXPECT_EQ(rename(path("sorv.log").c_str(), path("sorv.log.1").c_str()), 0);
        else
            EXPECT_EQ(truncate(path("sorv.log").c_str(), 0), 0);
        int fd = open(path("sorv.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        EXPECT_EQ(write(fd, "NEW\n", 4), 4);
        close(fd);
    });

    Screen s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = slow_copy_sync(dir)});
    product.join();

    expect_error_screen(s, {ECANCELED, 7, 16, false, NO_TEMP, "the next run trims it"});
    EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 64 K To New Size Of 128 K");
    EXPECT_EQ(read_file(path("sorv.log")), "NEW\n");
    if (GetParam().how == RENAMED_AWAY) {
        EXPECT_TRUE(read_file(path("sorv.log.1")) == log);
    }
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

INSTANTIATE_TEST_SUITE_P(Table, ProductRotates,
                         ::testing::Values(RotationCase{"renamed_away", RENAMED_AWAY},
                                           RotationCase{"emptied", EMPTIED}),
                         [](const auto &info) { return std::string(info.param.name); });

using KernelMove = InTempDir;

// A move of blocks that the kernel fails is read and written instead, so
// that a failure is that of the read or of the write, and a passing one none.
TEST_F(KernelMove, FailedMoveIsReadAndWritten)
{
    const std::string log = pattern_bytes(70 * BLOCK + 100, 43);
    write_file(path("sorv.log"), log);
    std::vector<std::string> fails =
        inject_fault("copy_file_range", dir, "sorv.log", "error=EIO", 2);

    Screen s = run_on_terminal(dir, {.args = {"-s64"}, .wrapper = fails});

    expect_normal_ending(s);
    EXPECT_EQ(s.spinner.size(), 64u) << "a frame a block";
    EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(log.size() - 64 * BLOCK));
}

using LateWriter = InTempDir;

// A writer that does not append and opens the log after the writers were
// looked at, while the cut's mark is synced (held a second here), writes at
// its own offset into the cut log: the run says so, 16 after the "Resized"
// line, never 0.
TEST_F(LateWriter, OpeningDuringTheCutFailsTheRun)
{
    const std::string log = pattern_bytes(6 * BLOCK + 100, 31);
    write_file(path("sorv.log"), log);
    int product = open(path("sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(product, 0);
    std::atomic<bool> stop = false;
    std::thread late([&] {
        char mark[64];
        while (!stop && getxattr(path("sorv.log").c_str(), "user.brantok.cut", mark,
                                 sizeof mark) < 0)
            usleep(100);
        int fd = open(path("sorv.log").c_str(), O_WRONLY | O_CLOEXEC);
        lseek(fd, 0, SEEK_END);
        while (!stop && write(fd, "a late line\n", 12) == 12)
            usleep(1000);
        close(fd);
    });
    std::vector<std::string> slow_mark =
        tracer({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1000000:when=1",
                "-P", path("sorv.log")});

    Screen s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = slow_mark});
    stop = true;
    late.join();
    close(product);

    expect_error_screen(
        s, {EBUSY, 3, 16, false, NO_TEMP, "without O_APPEND during the cut"});
    EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 64 K To New Size Of 128 K");
}

// A file linked over the log's name by whoever may write the directory,
// once the log has been measured (the trim held 0.4 s there): the trim never
// cuts that file, by the copy or in place, and the log keeps its lines.
struct SwapCase {
    const char *name;
    bool kept_writer; // the product keeps the log open: a cut in place
    int stage;
};

void PrintTo(const SwapCase &c, std::ostream *os)
{
    *os << c.name;
}

class SwappedName : public InTempDir, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedName, OtherFileIsNeverCut)
{
    const SwapCase &c = GetParam();
    const std::string log = pattern_bytes(40 * BLOCK + 100, 3);
    const std::string other = pattern_bytes(60 * BLOCK + 7, 4);
    write_file(path("sorv.log"), log);
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    write_file(path("outside/keep.dat"), other);
    int product = c.kept_writer
                      ? open(path("sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                      : -1;
    std::thread swap([&] {
        usleep(150000);
        std::system(
            ("ln -f '" + path("outside/keep.dat") + "' '" + path("sorv.log") + "'")
                .c_str());
    });
    std::vector<std::string> slow_look = tracer(
        {"-e", "trace=fgetxattr", "-e", "inject=fgetxattr:delay_exit=400000:when=1"});

    Screen s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = slow_look});
    swap.join();
    if (product >= 0)
        close(product);

    expect_error_screen(s, {ECANCELED, c.stage, c.stage == 1 ? 7 : 13, false, NO_TEMP,
                            "was replaced while the trim looked at it"});
    EXPECT_TRUE(read_file(path("outside/keep.dat")) == other) << "the other file was cut";
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

INSTANTIATE_TEST_SUITE_P(Table, SwappedName,
                         ::testing::Values(SwapCase{"copied", false, 2},
                                           SwapCase{"cut_in_place", true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

using LateKeptWriter = InTempDir;

// A product that opens the log once the copy has begun, and keeps it open
// for appending (the copy's sync held 0.3 s, so that it opens before the
// old log is sealed): the copy goes and the log is cut in place instead, and
// every line the product wrote is in the log, none in a deleted file.
TEST_F(LateKeptWriter, IsCutInPlaceInsteadOfLeftOnTheOldLog)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to look at every process the writer may be";
    const std::string log = pattern_bytes(40 * BLOCK + 100, 5);
    write_file(path("sorv.log"), log);
    std::atomic<bool> stop = false;
    std::atomic<int> written = 0;
    int product = -1;
    std::thread late([&] {
        while (!stop && !file_exists(path("sorv-log.$$$")))
            usleep(100);
        product = open(path("sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        char line[32];
        for (int n = 0; !stop && product >= 0; n++) {
            snprintf(line, sizeof line, "late line %09d\n", n);
            if (write(product, line, strlen(line)) != ssize_t(strlen(line)))
                break;
            written = n + 1;
            usleep(500);
        }
    });
    std::vector<std::string> slow_sync =
        tracer({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=300000", "-P",
                "sorv-log.$$$"});

    Transcript t = run_off_terminal(dir, {.args = {"-s4"}, .wrapper = slow_sync}, true);
    usleep(20000);
    stop = true;
    late.join();
    ASSERT_GE(product, 0);
    struct stat held, named;
    ASSERT_EQ(fstat(product, &held), 0);
    close(product);

    EXPECT_EQ(t.status, 0) << t.out;
    ASSERT_EQ(stat(path("sorv.log").c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino) << "the product was left on the old log";
    EXPECT_GT(held.st_nlink, 0u);
    const std::string now = read_file(path("sorv.log"));
    const size_t first = now.find("late line ");
    ASSERT_NE(first, std::string::npos) << "no late line in the log";
    std::string expected;
    char line[32];
    for (int n = 0; n < written; n++) {
        snprintf(line, sizeof line, "late line %09d\n", n);
        expected += line;
    }
    EXPECT_TRUE(now.substr(first) == expected) << "late lines lost or out of order";
    EXPECT_TRUE(now.compare(0, first, log, log.size() - first, first) == 0)
        << "the kept part is not the old log's end";
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

using RefusedEntry = InTempDir;

// A descriptor whose own file system refuses root a look (another user's
// FUSE mount does) ends nothing: the writer's descriptor of the log further
// on in the same table is found all the same, and named.  The refusal is
// injected into the look at the holder's first descriptor, and the trim
// looks through /proc, as on a quiet host.
TEST_F(RefusedEntry, WriterFurtherOnInTheTableIsFound)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to look at every process the writer may be";
    const std::string log = pattern_bytes(6 * BLOCK, 9);
    write_file(path("sorv.log"), log);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // Kept open without O_APPEND: a writer no cut may pass.
        const int fd = open(path("sorv.log").c_str(), O_WRONLY);
        if (fd < 0 || write(ready[1], "", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const std::string table =
        "/proc/" + std::to_string(holder) + "/task/" + std::to_string(holder) + "/fd";
    std::vector<std::string> wrapper =
        tracer({"-f", "-e", "trace=statx", "-e", "inject=statx:error=EACCES:when=1", "-P",
                table});
    wrapper.insert(wrapper.end(), THROUGH_PROC.begin(), THROUGH_PROC.end());

    Transcript t = run_off_terminal(dir, {.args = {"-s4"}, .wrapper = wrapper}, true);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(t.status, EBUSY) << t.out;
    EXPECT_NE(t.out.find(std::to_string(holder) + " ("), std::string::npos)
        << "the writer was not found: " << t.out;
    EXPECT_NE(t.out.find("without O_APPEND"), std::string::npos) << t.out;
    EXPECT_TRUE(read_file(path("sorv.log")) == log) << "the log was cut";
}

using DirectoryLock = InTempDir;

// A directory that cannot be locked does not stop the trim; and the number a
// failed lock leaves behind is never what a later failure reports.
TEST_F(DirectoryLock, FailedLockIsNeitherFatalNorReported)
{
    const std::string log = pattern_bytes(6 * BLOCK + 100, 9);
    const std::string kept = log.substr(log.size() - 4 * BLOCK);
    std::vector<std::string> lock_fails = tracer(
        {"-e", "trace=flock,read,copy_file_range", "-e", "inject=flock:error=ENOLCK"});

    write_file(path("sorv.log"), log);
    Screen s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = lock_fails});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.row(13), "Sorvanex Log File Resized 64 K To New Size Of 128 K");
    EXPECT_TRUE(read_file(path("sorv.log")) == kept);

    // Then a read of the copy by blocks that fails without an error number of
    // its own.
    std::vector<std::string> both = lock_fails;
    both.insert(both.end(), {"-e", "inject=copy_file_range:error=EXDEV", "-e",
                             "inject=read:retval=0:when=1", "-P", dir, "-P", "sorv.log"});
    write_file(path("sorv.log"), log);
    s = run_on_terminal(dir, {.args = {"-s4"}, .wrapper = both});
    expect_error_screen(s, {EIO, 2, 13, false, 0});
    expect_files_left(dir, log, kept, {EIO, 2, 13, false, 0});
}

using Progress = InTempDir;

// During a slow copy the sign reaches the terminal while it turns, not only
// when the run ends; every frame still arrives, in order.  The kernel moves
// the blocks 32 at a time, each move held a tenth of a second here.
TEST_F(Progress, SignTurnsDuringASlowCopy)
{
    const std::string log = pattern_bytes(101 * BLOCK, 17);
    write_file(path("sorv.log"), log);
    std::vector<std::string> slow_moves =
        tracer({"-e", "trace=copy_file_range", "-e",
                "inject=copy_file_range:delay_enter=100000", "-P", "sorv.log"});

    Screen s = run_on_terminal(dir, {.args = {"-s100"}, .wrapper = slow_moves});

    EXPECT_EQ(s.status, 0);
    std::string frames;
    for (int i = 0; i < 100; i++)
        frames += "\\|/-|/-"[i % 7];
    EXPECT_EQ(s.spinner, frames);
    EXPECT_GE(s.spinner_reads, 3) << "the copy took at least half a second";
    EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(BLOCK));
}

using Interrupt = InTempDir;

// An interrupt that comes while the copy is being renamed over the log waits
// until the rename and the drain are done.
TEST_F(Interrupt, WaitsUntilTheCopyHasTheLogsName)
{
    const std::string log = pattern_bytes(3 * BLOCK, 23);
    write_file(path("sorv.log"), log);
    std::vector<std::string> slow_rename =
        tracer({"-e", "trace=rename,renameat2", "-e",
                "inject=rename,renameat2:delay_enter=300000", "-P", "sorv-log.$$$"});

    Screen s = run_on_terminal(dir, {.args = {"-s1"},
                                     .wrapper = slow_rename,
                                     .signals = {SIGINT},
                                     .signal_after = "Resized"});

    EXPECT_EQ(s.signal, SIGINT);
    EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(2 * BLOCK));
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(s.cursor_shape, VTERM_PROP_CURSORSHAPE_UNDERLINE);
}

} // namespace
