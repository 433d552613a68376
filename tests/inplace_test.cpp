// The cut in place, for a log the product keeps open: what the screen says,
// and the mending of a cut that a crash left half done.
#include "harness.h"
#include "log_line.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>
#include <vterm.h>

namespace {

constexpr char CUT_MARK[] = "user.brantok.cut";

std::string lines(unsigned long long from, unsigned long long to)
{
    std::string s((to - from) * LINE_LENGTH, '\0');
    for (unsigned long long i = from; i < to; i++)
        make_line(&s[(i - from) * LINE_LENGTH], i);
    return s;
}

using InPlace = InTempDir;

// A product holding its log open for appending (here, the test itself): the
// front is cut off the file itself, to the file system's block, with one
// frame of the sign, and the "Resized" line gives what was cut.
TEST_F(InPlace, KeptOpenLogIsCutToTheFileSystemsBlock)
{
    const std::string log = pattern_bytes(15 * BLOCK + 5000, 61);
    write_file(path("sorv.log"), log);
    struct stat before;
    ASSERT_EQ(stat(path("sorv.log").c_str(), &before), 0);
    int product = open(path("sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(product, 0);

    Screen s = run_on_terminal(dir, {.args = {"-s10"}});
    ASSERT_EQ(write(product, "after\n", 6), 6);
    close(product);

    // The excess, 5 blocks and 5000 bytes, less what is short of a 4 K block.
    const size_t cut = (5 * BLOCK + 5000) / 4096 * 4096;
    expect_normal_ending(s);
    EXPECT_EQ(s.row(6), "Current Log Size :   484 K");
    EXPECT_EQ(s.row(10), "Please Wait...... Working.....\\");
    EXPECT_EQ(s.spinner, "\\");
    EXPECT_EQ(s.row(13), "Sorvanex Log File Resized " + std::to_string(cut / 1024) +
                             " K To New Size Of 320 K");
    EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(cut) + "after\n");
    struct stat after;
    ASSERT_EQ(stat(path("sorv.log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a copy";
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
    char mark[64];
    EXPECT_LT(getxattr(path("sorv.log").c_str(), CUT_MARK, mark, sizeof mark), 0)
        << "the cut's mark stayed";
}

// A mark left by a cut that never finished, on a log the product made sparse
// itself, which it keeps open without O_APPEND: the mend, which closes holes,
// would move the product's data under its offset, so nothing is done until a
// cut in place could be made; the log and the mark stay as they are.
TEST_F(InPlace, MarkIsNotMendedUnderAWriterThatDoesNotAppend)
{
    const std::string front = lines(0, 32768), back = lines(32768, 49152);
    {
        int fd = open(path("sorv.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, front.data(), front.size(), 0), ssize_t(front.size()));
        const off_t after_hole = off_t(front.size()) + (8 << 20);
        ASSERT_EQ(pwrite(fd, back.data(), back.size(), after_hole), ssize_t(back.size()));
        ASSERT_EQ(fsetxattr(fd, CUT_MARK, "1048576", 7, 0), 0) << strerror(errno);
        close(fd);
    }
    const std::string before = read_file(path("sorv.log"));
    int product = open(path("sorv.log").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(product, 0);
    ASSERT_EQ(lseek(product, 0, SEEK_END), off_t(before.size()));

    Transcript t = run_off_terminal(dir, {.args = {"-s32"}}, true);
    const std::string line = lines(49152, 49153);
    ASSERT_EQ(write(product, line.data(), line.size()), ssize_t(line.size()));
    close(product);

    EXPECT_EQ(t.status, EBUSY) << t.out;
    EXPECT_NE(t.out.find("Error 16 During Stage 1 "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("mark of an interrupted cut"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("Mended"), std::string::npos) << t.out;
    EXPECT_TRUE(read_file(path("sorv.log")) == before + line)
        << "the product's next line is not where it wrote it";
    char mark[64];
    EXPECT_GT(getxattr(path("sorv.log").c_str(), CUT_MARK, mark, sizeof mark), 0)
        << "the mark went";
}

// A mark left by a cut that never finished, and a writer nobody can see (its
// descriptor in flight in a socket): the mend is a collapse, even where every
// cut in place is asked to be a punch, and is made only under writers seen,
// held and appending; nothing is done.
TEST_F(InPlace, MarkIsNotMendedUnderAHiddenWriter)
{
    const std::string front = lines(0, 32768), back = lines(32768, 49152);
    {
        int fd = open(path("sorv.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, back.data(), back.size(), off_t(front.size())),
                  ssize_t(back.size()));
        ASSERT_EQ(fsetxattr(fd, CUT_MARK, "3145728 2097152", 15, 0), 0)
            << strerror(errno);
        close(fd);
    }
    const std::string before = read_file(path("sorv.log"));
    // The stand-in product, its description sent into a socket it keeps.
    pid_t product = fork();
    if (product == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(LOG_WRITER, "log_writer", "in-flight", "0", nullptr);
        _exit(127);
    }
    usleep(200000);

    Transcript t = run_off_terminal(
        dir, {.args = {"-s32"}, .env = {"BRANTOK_IN_PLACE=punch"}}, true);
    kill(product, SIGTERM);
    waitpid(product, nullptr, 0);

    EXPECT_EQ(t.status, EBUSY) << t.out;
    EXPECT_NE(t.out.find("mark of an interrupted cut"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("Mended"), std::string::npos) << t.out;
    EXPECT_TRUE(read_file(path("sorv.log")) == before) << "the log changed";
}

// The shapes a crash in the middle of a cut of the front 32 blocks of a
// 64-block log can leave, rebuilt by hand: a hole where cut bytes were, the
// kept lines partly moved to the front, or all of them with the old length
// still standing; and shapes no cut leaves.
struct Shape {
    const char *name;
    const char *mark; // the mark's value, or nullptr for none
    // The log's data: the lines [from, to) at an offset each, holes between.
    struct Piece {
        size_t at;
        unsigned long long from, to;
    } pieces[3];
    size_t size;                           // the log's length
    unsigned long long kept_from, kept_to; // the lines the next run must leave
    int status;                            // of the next run
    bool writer = false; // the product has the log open for appending meanwhile
};

void PrintTo(const Shape &c, std::ostream *os)
{
    *os << c.name;
}

enum Fs { EXT4, XFS };

LoopMount loop_mounts[2];
bool tried[2];

class InterruptedCut : public InTempDir,
                       public ::testing::WithParamInterface<std::tuple<Shape, Fs>> {
  public:
    static void TearDownTestSuite()
    {
        for (LoopMount &m : loop_mounts)
            remove_loop_mount(m);
    }

  protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        const Fs fs = std::get<1>(GetParam());
        if (!tried[fs])
            loop_mounts[fs] = make_loop_mount(
                fs == EXT4 ? "mkfs.ext4 -q -F" : "mkfs.xfs -q -f", "400M");
        tried[fs] = true;
        if (loop_mounts[fs].dir.empty())
            GTEST_SKIP() << loop_mounts[fs].why;
        where = loop_mounts[fs].dir + "/test-XXXXXX";
        ASSERT_NE(mkdtemp(where.data()), nullptr) << strerror(errno);
    }
    void TearDown() override
    {
        if (!where.empty() && !keep_test_files(HasFailure()))
            std::system(("rm -rf '" + where + "'").c_str());
        InTempDir::TearDown();
    }
    std::string where;
};

constexpr size_t LOG_SIZE = 64 * BLOCK;                    // 2 MiB
constexpr unsigned long long ALL = LOG_SIZE / LINE_LENGTH; // 32768 lines
constexpr unsigned long long HALF = ALL / 2;
constexpr unsigned long long PER_64K = 65536 / LINE_LENGTH;
constexpr size_t FS_BLOCK = 4096;

// Every kept line once, in order; where a writer held the log open, what
// stands between the kept lines and the product's next one may be one file
// system block of NULs, no more.
void expect_kept(const std::string &now, const std::string &kept, bool writer)
{
    if (!writer) {
        EXPECT_TRUE(now == kept)
            << now.size() << " bytes, the first line " << now.substr(0, 20);
        return;
    }
    const size_t lines_end = now.find('\0');
    const size_t after = now.find_first_not_of('\0', lines_end);
    if (lines_end == std::string::npos || after == std::string::npos) {
        EXPECT_TRUE(now == kept) << now.size() << " bytes";
        return;
    }
    EXPECT_LE(after - lines_end, FS_BLOCK) << "more NULs than one block";
    EXPECT_TRUE(now.substr(0, lines_end) + now.substr(after) == kept)
        << now.size() << " bytes, NULs from " << lines_end << " to " << after;
}

TEST_P(InterruptedCut, NextRunKeepsEveryKeptLineOnce)
{
    const Shape &c = std::get<0>(GetParam());
    const std::string log = where + "/sorv.log";
    {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(c.size)), 0);
        for (const Shape::Piece &p : c.pieces) {
            const std::string bytes = lines(p.from, p.to);
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(p.at)),
                      ssize_t(bytes.size()));
        }
        if (c.mark != nullptr) {
            ASSERT_EQ(fsetxattr(fd, CUT_MARK, c.mark, strlen(c.mark), 0), 0)
                << strerror(errno);
        }
        close(fd);
    }
    const std::string before = read_file(log);
    int product = c.writer ? open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;

    Transcript t = run_off_terminal(where, {.args = {"-s32"}}, true);
    const std::string next = lines(c.kept_to, c.kept_to + 1);
    if (product >= 0) {
        ASSERT_EQ(write(product, next.data(), next.size()), ssize_t(next.size()));
        close(product);
    }

    EXPECT_EQ(t.status, c.status) << t.out;
    const std::string now = read_file(log);
    char mark[64];
    const bool marked = getxattr(log.c_str(), CUT_MARK, mark, sizeof mark) >= 0;
    if (c.status == EUCLEAN) {
        EXPECT_NE(t.out.find("Error 117 During Stage 1 "), std::string::npos) << t.out;
        EXPECT_TRUE(now == before) << "changed";
        EXPECT_TRUE(marked) << "the mark went";
        return;
    }
    const bool mended =
        t.out.find("\nSorvanex Log File Mended After An Interrupted Cut\n") !=
        std::string::npos;
    EXPECT_EQ(mended, c.mark != nullptr) << t.out;
    if (c.mark == nullptr) {
        // A sparse log that bears no mark is cut as any other, holes and all.
        EXPECT_TRUE(now == before.substr(before.size() - 32 * BLOCK))
            << "not cut as before";
    } else {
        expect_kept(now, lines(c.kept_from, c.kept_to + (c.writer ? 1 : 0)), c.writer);
    }
    EXPECT_FALSE(marked);
}

// The mark as a cut sets it: the log's length, and the length cut.
constexpr char MARK[] = "2097152 1048576";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedCut,
    ::testing::Combine(::testing::Values(
        // The cut range freed but for the old log's first 64 K, the kept half
        // where it was: the mend closes the hole, the trim cuts the old 64 K.
        Shape{"old_front_then_hole", MARK,
              {{0, 0, PER_64K}, {LOG_SIZE / 2, HALF, ALL}, {}}, LOG_SIZE, HALF, ALL, 0},
        // The cut range freed, the kept half where it was, and, after it, a
        // length the file system kept without its data (a crash took the
        // product's unsynced lines): a hole that is not the cut's.
        Shape{"freed_front_and_a_hole_at_the_end", MARK,
              {{LOG_SIZE / 2, HALF, ALL}, {}, {}}, LOG_SIZE + 8192, HALF, ALL, 0},
        // The kept half's first 64 K moved to the front, the rest where it was.
        Shape{"moved_front_then_hole", MARK,
              {{0, HALF, HALF + PER_64K}, {LOG_SIZE / 2 + 65536, HALF + PER_64K, ALL}, {}},
              LOG_SIZE, HALF, ALL, 0},
        // All of it moved, the old length still standing: the end is a hole.
        Shape{"all_moved_hole_to_the_end", MARK,
              {{0, HALF, ALL}, {}, {}}, LOG_SIZE, HALF, ALL, 0},
        // The same, and the product, started again, appended after the hole.
        Shape{"all_moved_then_appended", MARK,
              {{0, HALF, ALL}, {LOG_SIZE, ALL, ALL + PER_64K / 2}, {}},
              LOG_SIZE + 32768, HALF + PER_64K / 2, ALL + PER_64K / 2, 0},
        // A crash while the front was freed, with the product's unsynced
        // lines lost past the old end, and the product, started again,
        // appending after that length: more room missing than the cut, all
        // of it in no kept line's place.
        Shape{"freed_front_lost_end_then_appended", MARK,
              {{LOG_SIZE / 2, HALF, ALL}, {LOG_SIZE + 65536, ALL, ALL + PER_64K / 2}, {}},
              LOG_SIZE + 98304, HALF + PER_64K / 2, ALL + PER_64K / 2, 0},
        Shape{"all_moved_lost_end_then_appended", MARK,
              {{0, HALF, ALL}, {LOG_SIZE + 65536, ALL, ALL + PER_64K / 2}, {}},
              LOG_SIZE + 98304, HALF + PER_64K / 2, ALL + PER_64K / 2, 0},
        // All moved, the kept lines ending inside a block: the log ends
        // where they do, not at the block's end.
        Shape{"all_moved_ending_mid_block", "2096960 1048576",
              {{0, HALF, ALL - 3}, {}, {}}, LOG_SIZE, HALF, ALL - 3, 0},
        // The same while the product keeps the log open: no truncation is
        // safe, so a block of NULs may stay before its next line.
        Shape{"all_moved_with_the_product_writing", MARK,
              {{0, HALF, ALL}, {}, {}}, LOG_SIZE, HALF, ALL, 0, true},
        // A mark that says only the length cut, as earlier versions set it.
        Shape{"all_moved_mark_of_old", "1048576",
              {{0, HALF, ALL}, {}, {}}, LOG_SIZE, HALF, ALL, 0},
        // No shape a cut leaves: more room missing than the mark's cut, and
        // less data than the kept length.
        Shape{"more_missing_than_cut", "2097152 524288",
              {{0, HALF, ALL}, {}, {}}, LOG_SIZE, 0, 0, EUCLEAN},
        Shape{"kept_data_missing", "4194304 1048576",
              {{0, HALF, ALL}, {}, {}}, LOG_SIZE, 0, 0, EUCLEAN},
        // Without the mark a sparse log is the product's business.
        Shape{"sparse_without_mark", nullptr,
              {{0, HALF, HALF + PER_64K}, {LOG_SIZE / 2 + 65536, HALF + PER_64K, ALL}, {}},
              LOG_SIZE, 0, 0, 0}),
        ::testing::Values(EXT4, XFS)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == EXT4 ? "_ext4" : "_xfs");
    });
// clang-format on

// A log of 4 EiB, holes but for a few lines at each end, that the product
// keeps open (any writer can make one): the cut works from where the data
// is, never a step over each of its holes, and ends in moments.
class HugeSparse : public InTempDir, public ::testing::WithParamInterface<const char *> {
  public:
    static void TearDownTestSuite()
    {
        remove_loop_mount(xfs);
    }

  protected:
    static LoopMount xfs;
    static bool tried_xfs;
};
LoopMount HugeSparse::xfs;
bool HugeSparse::tried_xfs;

TEST_P(HugeSparse, IsCutInMoments)
{
    if (!tried_xfs)
        xfs = make_loop_mount("mkfs.xfs -q -f", "400M");
    tried_xfs = true;
    if (xfs.dir.empty())
        GTEST_SKIP() << xfs.why;
    std::string where = xfs.dir + "/huge-XXXXXX";
    ASSERT_NE(mkdtemp(where.data()), nullptr) << strerror(errno);
    const std::string log = where + "/sorv.log";
    const std::string head = lines(0, 64), tail = lines(64, 128);
    const off_t size = off_t{4} << 60;
    {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
        ASSERT_EQ(ftruncate(fd, size), 0) << strerror(errno);
        close(fd);
    }
    int product = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(product, 0);
    ASSERT_EQ(write(product, tail.data(), tail.size()), ssize_t(tail.size()));

    Command trim{.args = {"-s32"}, .timeout_ms = 20000};
    if (std::string(GetParam()) == "punch")
        trim.env = {"BRANTOK_IN_PLACE=punch"};
    Transcript t = run_off_terminal(where, trim, true);
    close(product);

    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("Resized"), std::string::npos) << t.out;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    int fd = open(log.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const off_t first_data = lseek(fd, 0, SEEK_DATA);
    std::string end(tail.size(), '\0');
    ASSERT_EQ(pread(fd, end.data(), end.size(), st.st_size - off_t(tail.size())),
              ssize_t(tail.size()));
    close(fd);
    EXPECT_TRUE(end == tail) << "the newest lines are not at the end";
    // The head went: all that is left of the data is in the newest 1 MiB.
    EXPECT_GE(first_data, st.st_size - (off_t{1} << 20) - 4096);
    if (std::string(GetParam()) == "collapse") {
        EXPECT_LE(st.st_size, (off_t{1} << 20) + 4096);
    } else {
        EXPECT_EQ(st.st_size, size + off_t(tail.size())) << "a punch keeps the length";
    }
    std::system(("rm -rf '" + where + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, HugeSparse, ::testing::Values("collapse", "punch"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
