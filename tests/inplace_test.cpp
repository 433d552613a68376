// The cut in place, for a log the product keeps open: what the screen says,
// and the mending of a cut that a crash left half done.
#include "harness.h"
#include "log_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// The shapes a crash in the middle of a cut of the front 32 blocks of a
// 64-block log can leave, rebuilt by hand: a hole where cut bytes were, the
// kept lines partly moved to the front or not yet.  `mark`: the log bears the
// mark of a cut under way.
struct Shape {
    const char *name;
    bool mark;
    // The log's data: the lines [from, to) at an offset each, holes between.
    struct Piece {
        size_t at;
        unsigned long long from, to;
    } pieces[2];
    const char *arg;
    unsigned long long kept_from, kept_to; // the lines the trim must leave
    bool mended;
};

void PrintTo(const Shape &c, std::ostream *os)
{
    *os << c.name;
}

class InterruptedCut : public InTempDir, public ::testing::WithParamInterface<Shape> {};

constexpr size_t LOG_SIZE = 64 * BLOCK;                    // 2 MiB
constexpr unsigned long long ALL = LOG_SIZE / LINE_LENGTH; // 32768 lines
constexpr unsigned long long HALF = ALL / 2;
constexpr unsigned long long PER_64K = 65536 / LINE_LENGTH;

TEST_P(InterruptedCut, NextRunKeepsEveryKeptLineOnce)
{
    const Shape &c = GetParam();
    {
        int fd = open(path("sorv.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, LOG_SIZE), 0);
        for (const Shape::Piece &p : c.pieces) {
            const std::string bytes = lines(p.from, p.to);
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(p.at)),
                      ssize_t(bytes.size()));
        }
        if (c.mark) {
            ASSERT_EQ(fsetxattr(fd, CUT_MARK, "1048576", 7, 0), 0) << strerror(errno);
        }
        close(fd);
    }
    const std::string before = read_file(path("sorv.log"));

    Transcript t = run_off_terminal(dir, {.args = {c.arg}}, true);

    EXPECT_EQ(t.status, 0) << t.out;
    const std::string now = read_file(path("sorv.log"));
    if (c.mended) {
        EXPECT_NE(t.out.find("\nSorvanex Log File Mended After An Interrupted Cut\n"),
                  std::string::npos)
            << t.out;
        EXPECT_TRUE(now == lines(c.kept_from, c.kept_to))
            << now.size() << " bytes, the first line " << now.substr(0, 20);
    } else {
        EXPECT_EQ(t.out.find("Mended"), std::string::npos) << t.out;
        EXPECT_TRUE(now == before.substr(before.size() - 32 * BLOCK))
            << "not cut as before";
    }
    char mark[64];
    EXPECT_LT(getxattr(path("sorv.log").c_str(), CUT_MARK, mark, sizeof mark), 0);
}

// (a): the first 64 K of the old log, a hole, the kept half where it was.
// (b): the kept half's first 64 K moved to the front, a hole, the rest of it
// where it was.  -s32 keeps the kept half; without the mark the log is
// measured and cut as any sparse log, holes and all.
INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedCut,
    ::testing::Values(
        Shape{"old_front_then_hole",
              true,
              {{0, 0, PER_64K}, {LOG_SIZE / 2, HALF, ALL}},
              "-s32",
              HALF,
              ALL,
              true},
        Shape{"moved_front_then_hole",
              true,
              {{0, HALF, HALF + PER_64K}, {LOG_SIZE / 2 + 65536, HALF + PER_64K, ALL}},
              "-s32",
              HALF,
              ALL,
              true},
        Shape{"sparse_without_mark",
              false,
              {{0, HALF, HALF + PER_64K}, {LOG_SIZE / 2 + 65536, HALF + PER_64K, ALL}},
              "-s32",
              0,
              0,
              false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
