// Crashes in the middle of a cut in place, as a file system test suite makes
// them: an ext4 and an xfs on loop devices are shut down without flushing
// their journals, at random moments of a trim that cuts a fragmented log
// kept open by a product appending to it while another process syncs
// another file; then mounted again, which replays the journal, and trimmed
// once more, as the next timer run would.  What the disk then holds must be
// the product's lines, once each, in order: every line that stood in the
// newest blocks before the trim and every line the product had synced.
//
//   crash_test [--crashes=N] [--seed=S] [gtest options]
//
// N crashes on each file system (24 by default); the seed is printed, so
// that a failing series can be run again.
#include "harness.h"
#include "log_line.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

int crashes = 24;
unsigned seed = 0;

// Both file systems take the same request, with a flag that drops what the
// journal has not written yet.
constexpr unsigned long GOING_DOWN = _IOR('X', 125, uint32_t);
constexpr uint32_t NO_LOG_FLUSH = 2;

constexpr unsigned long long PREFILLED = (64u << 20) / LINE_LENGTH; // 64 MiB
constexpr unsigned long long KEPT = (32u << 20) / LINE_LENGTH;      // -s1024
constexpr off_t PIECE = 64 << 10;

struct Fs {
    const char *name;
    const char *mkfs;
};

void PrintTo(const Fs &f, std::ostream *os)
{
    *os << f.name;
}

bool run(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

// A log of numbered lines in pieces scattered over the disk, as a log written
// slowly over weeks lies: the file system is filled with small files and
// every other one removed before the log is written.
bool write_fragmented_log(const std::string &dir)
{
    std::string piece(PIECE, 'f');
    int files = 0;
    for (;; files++) {
        int fd = open((dir + "/filler" + std::to_string(files)).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool full = fd < 0 || write(fd, piece.data(), PIECE) != PIECE;
        if (fd >= 0)
            close(fd);
        if (full)
            break;
    }
    sync();
    for (int i = 0; i <= files; i += 2)
        unlink((dir + "/filler" + std::to_string(i)).c_str());
    sync();
    int log = open((dir + "/sorv.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log < 0)
        return false;
    const unsigned long long per_piece = PIECE / LINE_LENGTH;
    for (unsigned long long first = 0; first < PREFILLED; first += per_piece) {
        for (unsigned long long i = 0; i < per_piece; i++)
            make_line(&piece[i * LINE_LENGTH], first + i);
        if (write(log, piece.data(), PIECE) != PIECE)
            return false;
    }
    return fsync(log) == 0 && close(log) == 0;
}

double seconds(const struct timespec &from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - from.tv_sec) + double(now.tv_nsec - from.tv_nsec) / 1e9;
}

bool has_mark(const std::string &log)
{
    return getxattr(log.c_str(), "user.brantok.cut", nullptr, 0) >= 0;
}

pid_t start(const std::string &dir)
{
    return start_trim(dir, "-s1024");
}

// The log's mark, length, and data and holes, for a failure's message.
std::string shape_of(const std::string &log)
{
    char mark[64] = "";
    ssize_t n = getxattr(log.c_str(), "user.brantok.cut", mark, sizeof mark - 1);
    std::string said = "mark \"" + std::string(mark, n > 0 ? size_t(n) : 0) + "\"";
    int fd = open(log.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return said;
    said += ", length " + std::to_string(st.st_size) + ", data";
    for (off_t at = 0; at < st.st_size;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        said += " [" + std::to_string(data) + ", " + std::to_string(hole) + ")";
        at = hole;
    }
    close(fd);
    return said;
}

// Until the product has its log open and writes.
void wait_for_writes(const std::string &log)
{
    for (struct stat st; stat(log.c_str(), &st) == 0 &&
                         st.st_size < off_t(PREFILLED * LINE_LENGTH) + 6400;)
        usleep(1000);
}

int wait_for(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The product: appends lines, kept open, reporting each line it synced.
struct Product {
    pid_t pid;
    int out;
};

Product start_product(const std::string &dir)
{
    int p[2];
    if (pipe(p) != 0)
        return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(p[0]);
        close(p[1]);
        std::string first = std::to_string(PREFILLED);
        if (chdir(dir.c_str()) == 0)
            execl(LOG_WRITER, "log_writer", "synced", first.c_str(), "10000", nullptr);
        _exit(127);
    }
    close(p[1]);
    return {pid, p[0]};
}

// The last line the product reported on the disk, once it has ended; or -1.
long long last_synced(const Product &p)
{
    kill(p.pid, SIGKILL);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = read(p.out, buf, sizeof buf)) > 0;)
        said.append(buf, size_t(n));
    close(p.out);
    waitpid(p.pid, nullptr, 0);
    long long last = -1;
    for (size_t at = said.find('s'); at != std::string::npos; at = said.find('s', at + 1))
        last = std::max(last, atoll(said.c_str() + at + 1));
    return last;
}

// What the log holds after the second trim: lines numbered one after
// another, whole, from its first to its last; before them at most the end of
// a line, where the trim's cut fell; after them at most the start of one, or
// NULs: a crash may leave the log's new length on the disk without the lines
// the product appended last and never synced.  Every line the product synced
// must be there, and all of the 1024 blocks that the trims keep.
void judge(const std::string &log, long long synced, const std::string &what)
{
    size_t at = 0;
    if (log.size() >= LINE_LENGTH) {
        char line[LINE_LENGTH];
        make_line(line, strtoull(log.c_str(), nullptr, 10));
        if (memcmp(log.data(), line, LINE_LENGTH) != 0)
            at = log.find('\n') + 1;
    }
    ASSERT_LE(at, LINE_LENGTH) << what << ": the log does not start with its lines";
    const unsigned long long first = strtoull(log.c_str() + at, nullptr, 10);
    char expected[LINE_LENGTH];
    unsigned long long n = first;
    for (; at + LINE_LENGTH <= log.size(); at += LINE_LENGTH, n++) {
        make_line(expected, n);
        if (memcmp(log.data() + at, expected, LINE_LENGTH) != 0)
            break;
    }
    const long long last = static_cast<long long>(n) - 1;
    make_line(expected, n);
    for (size_t i = at; i < log.size(); i++) {
        ASSERT_TRUE(log[i] == '\0' ||
                    (i - at < LINE_LENGTH && log[i] == expected[i - at]))
            << what << ": after line " << last << " (the log's first is " << first
            << "), byte " << i << " of " << log.size() << " is not a line's";
    }
    const long long must_reach = std::max(synced, static_cast<long long>(PREFILLED) - 1);
    EXPECT_GE(last, must_reach)
        << what << ": lines lost at the end (first " << first << ")";
    EXPECT_GE(log.size(), KEPT * LINE_LENGTH)
        << what << ": kept lines cut (lines " << first << " to " << last << ")";
}

class Crash : public ::testing::TestWithParam<Fs> {
  protected:
    void SetUp() override
    {
        made = make_loop_mount(GetParam().mkfs, "400M");
        if (made.dir.empty())
            GTEST_SKIP() << made.why;
        ASSERT_TRUE(write_fragmented_log(made.dir)) << strerror(errno);
        ASSERT_TRUE(unmount());
        pristine = made.image + ".pristine";
        ASSERT_TRUE(run("cp --sparse=always '" + made.image + "' '" + pristine + "'"));
        calibrate();
    }
    // How long a trim takes here, and how long its mark stays on the log, so
    // that the crashes fall in the trim and in the cut.
    void calibrate()
    {
        ASSERT_TRUE(mount_image());
        const std::string log = made.dir + "/sorv.log";
        Product product = start_product(made.dir);
        wait_for_writes(log);
        struct timespec begun;
        clock_gettime(CLOCK_MONOTONIC, &begun);
        pid_t trim = start(made.dir);
        double marked_at = -1;
        while (waitpid(trim, nullptr, WNOHANG) == 0) {
            if (has_mark(log) && marked_at < 0)
                marked_at = seconds(begun);
            if (!has_mark(log) && marked_at >= 0 && mark_seconds == 0)
                mark_seconds = seconds(begun) - marked_at;
        }
        trim_seconds = seconds(begun);
        last_synced(product);
        ASSERT_GT(marked_at, 0) << "no cut in place was made";
        ASSERT_TRUE(unmount());
    }
    double trim_seconds = 0, mark_seconds = 0;
    void TearDown() override
    {
        if (!made.dir.empty())
            run("umount '" + made.dir + "' 2>/dev/null");
        if (!pristine.empty())
            unlink(pristine.c_str());
        remove_loop_mount(made);
    }
    // Unmounted, and the loop device gone with it.  mount -o loop reuses a
    // loop device still attached to the image, and with it that device's
    // cache of the image as it was before the pristine copy went over it.
    // On a busy machine, where something may hold the device a moment after
    // the umount, the next mount could see a file system half old, half new.
    bool unmount()
    {
        if (!run("umount '" + made.dir + "'"))
            return false;
        for (int waited = 0; waited < 10000; waited += 10) {
            if (run("[ -z \"$(losetup -j '" + made.image + "')\" ]"))
                return true;
            usleep(10000);
        }
        return false;
    }
    bool mount_image()
    {
        return run("mount -o loop '" + made.image + "' '" + made.dir + "'");
    }
    LoopMount made;
    std::string pristine;
};

TEST_P(Crash, NextTrimKeepsEveryLine)
{
    std::mt19937 random(seed);
    const std::string dir = made.dir, log = dir + "/sorv.log";
    int crashed_marked = 0;
    for (int crash = 0; crash < crashes; crash++) {
        const std::string what = std::string(GetParam().name) + " crash " +
                                 std::to_string(crash) + " of seed " +
                                 std::to_string(seed);
        ASSERT_TRUE(run("cp --sparse=always '" + pristine + "' '" + made.image + "'"));
        ASSERT_TRUE(mount_image()) << what;

        Product product = start_product(dir);
        ASSERT_GT(product.pid, 0);
        wait_for_writes(log);
        std::atomic<bool> stop = false;
        std::thread other([&] {
            int fd = open((dir + "/other").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            char block[4096] = {'o'};
            while (!stop && write(fd, block, sizeof block) > 0 && fsync(fd) == 0)
                usleep(500);
            close(fd);
        });

        // Half the crashes at any moment of the trim, half once its mark is
        // on the log, so that most fall in the cut itself.
        pid_t trim = start(dir);
        const bool after_mark = crash % 2 == 1;
        for (int waited = 0; after_mark && waited < 10000 && !has_mark(log); waited++)
            usleep(500);
        const double within = after_mark ? mark_seconds : trim_seconds;
        usleep(
            std::uniform_int_distribution<unsigned>(0, unsigned(within * 1e6))(random));
        const bool marked = has_mark(log);
        int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        uint32_t flags = NO_LOG_FLUSH;
        ASSERT_EQ(ioctl(root, GOING_DOWN, &flags), 0) << what << ": " << strerror(errno);
        close(root);
        crashed_marked += marked;

        wait_for(trim);
        const long long synced = last_synced(product);
        stop = true;
        other.join();
        ASSERT_TRUE(unmount()) << what;

        // Mounted again, the journal replayed: the next run, as the timer's.
        ASSERT_TRUE(mount_image()) << what;
        const int status = wait_for(start(dir));
        EXPECT_EQ(status, 0) << what << ": " << shape_of(log);
        judge(read_file(log), synced, what);
        EXPECT_LT(getxattr(log.c_str(), "user.brantok.cut", nullptr, 0), 0)
            << what << ": the mark stayed";
        ASSERT_TRUE(unmount()) << what;
        if (HasFailure())
            return;
    }
    std::cout << GetParam().name << ": " << crashes << " crashes, " << crashed_marked
              << " while the cut's mark was on the log (a trim takes " << trim_seconds
              << " s here, the mark is on for " << mark_seconds << " s), seed " << seed
              << "\n";
}

INSTANTIATE_TEST_SUITE_P(Table, Crash,
                         ::testing::Values(Fs{"ext4", "mkfs.ext4 -q -F"},
                                           Fs{"xfs", "mkfs.xfs -q -f"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    seed = std::random_device{}();
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--crashes=", 10) == 0)
            crashes = atoi(argv[i] + 10);
        else if (strncmp(argv[i], "--seed=", 7) == 0)
            seed = static_cast<unsigned>(strtoul(argv[i] + 7, nullptr, 10));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
