// Trims of a log that stand-ins for the product write to all the while: no
// line lost, doubled, torn or out of order, whether they open the log for
// each write or keep it open; a product that nothing can serve is refused,
// never trimmed in silence.
#include "brantok.h"
#include "harness.h"
#include "log_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

// Where the lines of the second writer of a mix are numbered from, so that
// each writer's lines can be told apart and checked on their own.
constexpr unsigned long long SECOND_BASE = 1000000000000000ULL;

// cpu: the one processor the writer runs on, or -1.  when_copying: it starts
// only once the trim's copy exists.  A mode "py-file" or "py-watched" runs
// the Python stand-in with that logging handler.
Writer start_writer(const std::string &dir, const std::string &mode,
                    unsigned long long first, int rate, int cpu, bool when_copying)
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
        std::string number = std::to_string(first), per_second = std::to_string(rate);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        if (mode.rfind("py-", 0) == 0)
            execlp("python3", "python3", LOG_WRITER_PY, mode.c_str() + 3, number.c_str(),
                   nullptr);
        else
            execl(LOG_WRITER, "log_writer", mode.c_str(), number.c_str(),
                  per_second.c_str(), nullptr);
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

// The targets of every descriptor in each of the process's threads, and the
// files it maps.
std::vector<std::string> files_held(pid_t pid)
{
    std::vector<std::string> held;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        for (const auto &e : std::filesystem::directory_iterator(task.path() / "fd", ec))
            held.push_back(std::filesystem::read_symlink(e.path(), ec).string());
    }
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) {
        size_t at = line.find('/');
        if (at != std::string::npos)
            held.push_back(line.substr(at));
    }
    return held;
}

// Whether the process has the file of that name open, or mapped.
bool holds_file(pid_t pid, const std::string &name)
{
    const std::vector<std::string> held = files_held(pid);
    return std::find(held.begin(), held.end(), name) != held.end();
}

// Whether the process holds a file that has been deleted: a writer left
// writing to the old log, under the log's name or the one it had last, when
// it traded names with the copy.
bool holds_deleted_file(pid_t pid)
{
    for (const std::string &target : files_held(pid)) {
        if (target.find("sorv.log (deleted)") != std::string::npos ||
            target.find("sorv-log.$$$ (deleted)") != std::string::npos)
            return true;
    }
    return false;
}

std::string lines(unsigned long long from, unsigned long long to)
{
    std::string s((to - from) * LINE_LENGTH, '\0');
    for (unsigned long long i = from; i < to; i++)
        make_line(&s[(i - from) * LINE_LENGTH], i);
    return s;
}

// The log's lines whose numbers are in [from, to), in the order they stand;
// NULs where a punch freed the front are no lines.
std::string lines_in(const std::string &log, unsigned long long from,
                     unsigned long long to)
{
    std::string picked;
    for (size_t at = 0; at + LINE_LENGTH <= log.size(); at += LINE_LENGTH) {
        if (log[at] == '\0')
            continue;
        unsigned long long n = strtoull(log.c_str() + at, nullptr, 10);
        if (n >= from && n < to)
            picked.append(log, at, LINE_LENGTH);
    }
    return picked;
}

// From its first line on, the sequence holds every line up to `last`, once
// each, in order, whole.  Returns the first line's number, or -1.  Where
// lines are known to be lost to the old file, `last` is that of its last line.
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

enum Place { DISK, TMPFS, XFS, BIGALLOC, BTRFS };

enum Start { BEFORE_THE_TRIM, WHILE_COPYING };

struct WriterCase {
    const char *name;
    std::vector<std::string> modes; // one writer each; the first continues the log
    Place place;
    int runs;
    int status; // of every trim
    Start start = BEFORE_THE_TRIM;
    bool one_cpu = false;         // the writers and the utility share one processor
    int rate = 0;                 // lines a second of each C writer; 0: flat out
    const char *reason = nullptr; // in the reason given with a refusal
    std::vector<std::string> wrapper = {}; // how the trim is run
    bool punch = false;                    // BRANTOK_IN_PLACE=punch
    std::vector<std::string> env = {};     // further settings
    bool counted = false; // needs the kernel's count (as root, where BPF loads)
    // Also served, with status 0, where the writer came only once the copy
    // had the log's name: it opened the new log, which it may.
    bool or_served = false;
};

void PrintTo(const WriterCase &c, std::ostream *os)
{
    *os << c.name;
}

// Whether the writers' lines can be checked: one at its own offset
// overwrites the others' lines itself, and some write no lines at all.
bool lines_checked(const std::vector<std::string> &modes)
{
    for (const std::string &mode : modes) {
        if ((mode.find("at-end") != std::string::npos && modes.size() > 1) ||
            mode == "mapped" || mode == "mapped-read-only" || mode == "in-flight" ||
            mode == "uring")
            return false;
    }
    return true;
}

// The file systems on loop devices, made once for the cases that need them.
struct LoopPlace {
    Place place;
    const char *mkfs;
    LoopMount mount;
    bool tried;
};
LoopPlace loop_places[] = {
    {XFS, "mkfs.xfs -q -f", {}, false},
    // A file system that cuts only whole clusters of 64 KiB.
    {BIGALLOC, "mkfs.ext4 -q -F -O bigalloc -C 65536", {}, false},
    {BTRFS, "mkfs.btrfs -q -f", {}, false},
};

#ifndef BUSY_HOST
#define BUSY_HOST 0
#endif
// The writers once more on a busy host, where the trim finds the
// writers with the kernel's iterator instead of /proc: this many open
// descriptions, held by processes of their own while the suite runs.
constexpr long long BUSY_DESCRIPTIONS = 12000;
std::vector<pid_t> busy_holders;

// Each holder says when it holds all of its descriptions, so that the suite
// starts only once they are open.
void make_host_busy()
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    for (long long held = 0; held < BUSY_DESCRIPTIONS; held += 900) {
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            for (int i = 0; i < 900; i++) {
                if (open("/dev/null", O_RDONLY) < 0)
                    _exit(1);
            }
            if (write(ready[1], "", 1) != 1)
                _exit(1);
            close(ready[1]);
            for (;;)
                pause();
        }
        if (pid > 0)
            busy_holders.push_back(pid);
    }
    close(ready[1]);
    char byte;
    for (size_t told = 0; told < busy_holders.size() && read(ready[0], &byte, 1) == 1;)
        told++;
    close(ready[0]);
}

void let_host_rest()
{
    for (pid_t pid : busy_holders) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    busy_holders.clear();
}

class Writers : public InTempDir, public ::testing::WithParamInterface<WriterCase> {
  public:
    static void SetUpTestSuite()
    {
        if (BUSY_HOST && geteuid() == 0)
            make_host_busy();
    }
    static void TearDownTestSuite()
    {
        for (LoopPlace &p : loop_places)
            remove_loop_mount(p.mount);
        let_host_rest();
    }

  protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        std::string templ;
        if (GetParam().place == TMPFS)
            templ = "/dev/shm/brantok-test-XXXXXX";
        for (LoopPlace &p : loop_places) {
            if (p.place != GetParam().place)
                continue;
            if (!p.tried)
                p.mount = make_loop_mount(p.mkfs, "400M");
            p.tried = true;
            if (p.mount.dir.empty())
                GTEST_SKIP() << p.mount.why;
            templ = p.mount.dir + "/test-XXXXXX";
        }
        if (templ.empty())
            return;
        if (mkdtemp(templ.data()) == nullptr)
            GTEST_SKIP() << "no directory at " << templ << ": " << strerror(errno);
        other = templ;
    }
    void TearDown() override
    {
        if (!other.empty() && !keep_test_files(HasFailure()))
            std::system(("rm -rf '" + other + "'").c_str());
        InTempDir::TearDown();
    }
    std::string other; // the case's directory off the test directory's file system
};

// The trim is refused (status 16), cut in place, or copied, whatever the mix
// of writers; in every case each writer's lines are all there from the first
// kept on, once each, in order, whole, and nobody is left writing to a
// deleted file.
TEST_P(Writers, EveryLineOnceInOrder)
{
    const WriterCase &c = GetParam();
    // What the trim does for these writers depends on seeing every process
    // they may be, or on the kernel's count; an ordinary user has neither.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to look at every process the writers may be";
    if ((c.counted || BUSY_HOST) && !count_readable())
        GTEST_SKIP() << "the kernel's count cannot be read here (BPF does not load)";
    if (BUSY_HOST) {
        // The kernel's figure is a sum kept per processor, read without
        // adding up every processor's part: what the trim goes by too.
        ASSERT_TRUE(task_walk_pays())
            << "the host is not busy: " << descriptions_open() << " descriptions";
    }
    const std::string where = other.empty() ? dir : other;
    const std::string log_path = where + "/sorv.log";
    const std::string prefill = lines(0, PREFILLED);

    const int cpu = c.one_cpu ? first_cpu() : -1;
    std::vector<std::string> wrapper = c.wrapper;
    if (cpu >= 0)
        wrapper = {"taskset", "-c", std::to_string(cpu)};
    // Here through /proc, on any host; busy_writer_test has the same
    // writers found by the kernel's iterator.
    if (!BUSY_HOST)
        wrapper.insert(wrapper.begin(), THROUGH_PROC.begin(), THROUGH_PROC.end());

    for (int run = 0; run < c.runs; run++) {
        std::remove((where + "/sorv-log.$$$").c_str());
        write_file(log_path, prefill);
        std::vector<Writer> writers;
        for (size_t i = 0; i < c.modes.size(); i++) {
            writers.push_back(start_writer(where, c.modes[i],
                                           i == 0 ? PREFILLED : SECOND_BASE * i, c.rate,
                                           cpu, c.start == WHILE_COPYING));
            ASSERT_GT(writers.back().pid, 0);
        }
        // Until every writer that keeps the log open has opened it (Python
        // starts slowly), unless they are to start with the copy.
        // A writer that sends its descriptor away holds nothing to look for.
        for (size_t i = 0; i < writers.size() && c.start == BEFORE_THE_TRIM; i++) {
            for (int waited = 0; c.modes[i] != "line" && c.modes[i] != "hundred" &&
                                 c.modes[i] != "in-flight" && c.modes[i] != "uring" &&
                                 !holds_file(writers[i].pid, log_path) && waited < 10000;
                 waited++)
                usleep(1000);
        }
        const bool hides = std::find_if(c.modes.begin(), c.modes.end(), [](auto &m) {
                               return m == "in-flight" || m == "uring";
                           }) != c.modes.end();
        usleep(hides ? 200000 : 20000);
        Command trim{.args = {KEEP_ARG}, .wrapper = wrapper};
        trim.env = c.env;
        if (c.punch)
            trim.env.push_back("BRANTOK_IN_PLACE=punch");
        Transcript t = run_off_terminal(where, trim, true);
        usleep(20000);
        bool deleted = false;
        std::vector<long long> last;
        for (const Writer &w : writers) {
            deleted = deleted || holds_deleted_file(w.pid);
            last.push_back(stop_writer(w));
        }

        if (c.or_served && t.status == 0)
            EXPECT_TRUE(file_exists(log_path)) << "served, yet no log";
        else
            ASSERT_EQ(t.status, c.status) << "run " << run << ":\n" << t.out;
        if (c.reason != nullptr && t.status != 0) {
            EXPECT_NE(t.out.find(c.reason), std::string::npos) << t.out;
        }
        char mark[64];
        EXPECT_LT(getxattr(log_path.c_str(), "user.brantok.cut", mark, sizeof mark), 0)
            << "run " << run << ": the cut's mark stayed";
        if (!lines_checked(c.modes)) {
            // Only what the trim did can be checked.
            const std::string log = read_file(log_path);
            EXPECT_GE(log.size(), prefill.size());
            EXPECT_EQ(log.compare(0, LINE_LENGTH, prefill, 0, LINE_LENGTH), 0)
                << "run " << run << ": refused, yet the log was cut";
            continue;
        }
        const bool stage_7 = t.out.find("During Stage 7 ") != std::string::npos;
        EXPECT_EQ(deleted, stage_7) << "run " << run << ": a writer on the old log";
        const std::string log = read_file(log_path);
        long long first = check_lines(lines_in(log, 0, SECOND_BASE), last[0], stage_7);
        for (size_t i = 1; i < writers.size() && !stage_7; i++) {
            const std::string own = lines_in(log, SECOND_BASE * i, SECOND_BASE * (i + 1));
            if (t.status == 0 || !own.empty()) {
                EXPECT_GE(check_lines(own, last[i]), 0) << "writer " << i;
            }
        }
        // Only a punch leaves NULs, in front, where it freed the room.
        const size_t front = log.find_first_not_of('\0') == std::string::npos
                                 ? log.size()
                                 : log.find_first_not_of('\0');
        EXPECT_EQ(lines_in(log, 0, ~0ULL).size(), log.size() - front)
            << "a line not written";
        if (!c.punch) {
            EXPECT_EQ(front, 0u) << "NULs in front";
        }
        if (t.status == 0 || stage_7) {
            // What the "Resized" line says was cut, to the K: in place a
            // multiple of the file system's block, by copy the exact excess.
            size_t at = t.out.find("Resized ");
            ASSERT_NE(at, std::string::npos) << t.out;
            long long cut_k = atoll(t.out.c_str() + at + 8);
            EXPECT_NE(t.out.find(" K To New Size Of 8192 K"), std::string::npos) << t.out;
            EXPECT_GE(first, cut_k * 1024 / long(LINE_LENGTH)) << "run " << run;
            EXPECT_LT(first, (cut_k + 1) * 1024 / long(LINE_LENGTH)) << "run " << run;
            // A punch frees the front's room: no data is left before the
            // first line but what shares its block.
            if (c.punch) {
                int fd = open(log_path.c_str(), O_RDONLY);
                EXPECT_GT(lseek(fd, 0, SEEK_DATA) + 4096, off_t(front)) << "run " << run;
                close(fd);
            }
        } else {
            EXPECT_EQ(first, 0) << "run " << run << ": refused, yet the log changed";
        }
        if (HasFailure())
            return;
    }
}

const std::vector<std::string> PER_LINE = {"line"}, PER_100 = {"hundred"},
                               KEPT = {"open"}, KEPT_AT_END = {"open-at-end"},
                               PY_FILE = {"py-file"}, PY_WATCHED = {"py-watched"},
                               MIX = {"open", "line"},
                               MIX_AT_END = {"line", "open-at-end"},
                               OWN_TABLE = {"thread"}, ORPHAN = {"orphan"},
                               OWN_TABLE_AT_END = {"open", "thread-at-end"},
                               ORPHAN_AT_END = {"open", "orphan-at-end"},
                               MAPPED = {"mapped"}, KEPT_AND_MAPPED = {"open", "mapped"},
                               IN_FLIGHT = {"in-flight"};

const std::vector<std::string> NO_PTRACE = {"setpriv", "--inh-caps=-sys_ptrace",
                                            "--bounding-set=-sys_ptrace", "--"};
// A sandbox whose system call filter refuses the calls that take and compare
// copies of the writers' descriptions.
const std::vector<std::string> NO_COPIES = {DENY_CALLS, "pidfd_getfd"};
// Without the kernel's count: the program cannot be loaded, and root's pin of
// it, if there is one, is hidden in a mount namespace of the trim's own.
const std::vector<std::string> NO_COUNT = {
    "sh", "-c",
    "if [ -e /run/brantok/count ]; then exec unshare -m sh -c 'mount -t tmpfs none "
    "/run/brantok && exec \"$0\" \"$@\"' \"$0\" bpf \"$@\"; fi; exec \"$0\" bpf \"$@\"",
    DENY_CALLS};
// A file system, or a filter, that cannot trade the copy's name with the
// log's: the copy replaces the log instead.
const std::vector<std::string> NO_TRADE = {DENY_CALLS, "renameat2"};
const std::vector<std::string> NO_COPIES_NO_KCMP = {DENY_CALLS, "pidfd_getfd,kcmp"};

#if !BUSY_HOST
INSTANTIATE_TEST_SUITE_P(
    Table, Writers,
    ::testing::Values(
        // Opened for each write: copied, with what comes meanwhile.
        WriterCase{"per_line_disk", PER_LINE, DISK, 3, 0},
        WriterCase{"per_100_lines_disk", PER_100, DISK, 3, 0},
        WriterCase{"per_line_tmpfs", PER_LINE, TMPFS, 3, 0},
        WriterCase{"per_100_lines_tmpfs", PER_100, TMPFS, 3, 0},
        WriterCase{"per_100_lines_one_cpu", PER_100, DISK, 5, 0, BEFORE_THE_TRIM, true},
        // Where the file system shares extents, the kept tail is cloned from
        // a whole block on, and what comes meanwhile copied after it.
        WriterCase{"per_line_xfs", PER_LINE, XFS, 3, 0},
        WriterCase{"per_line_btrfs", PER_LINE, BTRFS, 3, 0},
        WriterCase{"per_line_names_not_traded", PER_LINE, DISK, 3, 0, BEFORE_THE_TRIM,
                   false, 0, nullptr, NO_TRADE},
        // Batches of a hundred lines held open for 50 ms each: kept for a cut
        // in place, and where none can be made, drained after the copy.
        WriterCase{"slow_batches_disk", PER_100, DISK, 2, 0, BEFORE_THE_TRIM, false,
                   2000},
        WriterCase{"slow_batches_tmpfs", PER_100, TMPFS, 2, 0, BEFORE_THE_TRIM, false,
                   2000},
        // Kept open, appending: cut in place where the file system can.
        WriterCase{"kept_open_disk", KEPT, DISK, 3, 0},
        WriterCase{"kept_open_xfs", KEPT, XFS, 3, 0},
        // Cut to whole clusters of 64 KiB, where smaller cuts are refused.
        WriterCase{"kept_open_bigalloc", KEPT, BIGALLOC, 2, 0},
        WriterCase{"python_file_handler_disk", PY_FILE, DISK, 2, 0},
        WriterCase{"python_watched_handler_disk", PY_WATCHED, DISK, 2, 0},
        WriterCase{"python_file_handler_xfs", PY_FILE, XFS, 2, 0},
        WriterCase{"kept_and_per_line_disk", MIX, DISK, 3, 0},
        WriterCase{"kept_and_per_line_xfs", MIX, XFS, 3, 0},
        WriterCase{"kept_and_per_line_one_cpu", MIX, DISK, 3, 0, BEFORE_THE_TRIM, true},
        // Descriptors the process's own list does not show: in a thread with
        // a file table of its own, or of a process whose first thread exited.
        WriterCase{"kept_in_a_table_of_its_own", OWN_TABLE, DISK, 2, 0},
        WriterCase{"kept_by_an_orphan_thread", ORPHAN, DISK, 2, 0},
        // Nothing can serve them: refused, every time, the log untouched.
        WriterCase{"kept_open_tmpfs", KEPT, TMPFS, 2, EBUSY, BEFORE_THE_TRIM, false, 0,
                   "this file system cannot cut in place"},
        WriterCase{"kept_and_per_line_tmpfs", MIX, TMPFS, 2, EBUSY},
        WriterCase{"python_file_handler_tmpfs", PY_FILE, TMPFS, 1, EBUSY},
        WriterCase{"kept_without_append_disk", KEPT_AT_END, DISK, 2, EBUSY,
                   BEFORE_THE_TRIM, false, 0, "without O_APPEND"},
        WriterCase{"per_line_and_kept_without_append", MIX_AT_END, DISK, 2, EBUSY},
        WriterCase{"without_append_in_a_table_of_its_own", OWN_TABLE_AT_END, DISK, 2,
                   EBUSY, BEFORE_THE_TRIM, false, 1000, "without O_APPEND"},
        WriterCase{"without_append_in_an_orphan_thread", ORPHAN_AT_END, DISK, 2, EBUSY,
                   BEFORE_THE_TRIM, false, 1000, "without O_APPEND"},
        // A shared writable mapping writes at its own offsets.
        WriterCase{"mapped", MAPPED, DISK, 1, EBUSY, BEFORE_THE_TRIM, false, 0,
                   "maps the log for writing"},
        WriterCase{"mapped_beside_kept", KEPT_AND_MAPPED, DISK, 1, EBUSY, BEFORE_THE_TRIM,
                   false, 1000, "maps the log for writing"},
        // Open for writing, by nobody the scan can see.
        WriterCase{"descriptor_in_flight", IN_FLIGHT, DISK, 1, EBUSY, BEFORE_THE_TRIM,
                   false, 0, "that no process's table shows"},
        // Root without the right to look at others' descriptors cannot tell.
        WriterCase{"kept_open_without_ptrace", KEPT, DISK, 2, EBUSY, BEFORE_THE_TRIM,
                   false, 0, "CAP_SYS_PTRACE", NO_PTRACE},
        // Writers no process's table lists, beside one that does: the
        // kernel's count has them, and nothing is cut.
        WriterCase{"kept_beside_in_flight",
                   {"open", "in-flight"},
                   DISK,
                   1,
                   EBUSY,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   "that no process's table shows",
                   {},
                   false,
                   {},
                   true},
        WriterCase{"kept_beside_io_uring",
                   {"open", "uring"},
                   DISK,
                   1,
                   EBUSY,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   "that no process's table shows",
                   {},
                   false,
                   {},
                   true},
        WriterCase{"kept_beside_read_only_mapping",
                   {"open", "mapped-read-only"},
                   DISK,
                   1,
                   EBUSY,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   "maps the log for writing",
                   {},
                   false,
                   {},
                   true},
        // Without the count, a mapping kept read-only beside the writer's own
        // description is still found: it may write again.
        WriterCase{"kept_beside_read_only_mapping_uncounted",
                   {"open", "mapped-read-only"},
                   DISK,
                   1,
                   EBUSY,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   "maps the log for writing",
                   NO_COUNT},
        // Without the count a lease proves one description to be the only
        // one; beside another writer nothing proves it, and a collapse waits
        // for the admin's word, unless the lease is had at a moment when the
        // one that opens the log for each line holds none.
        WriterCase{"kept_open_uncounted", KEPT, DISK, 2, 0, BEFORE_THE_TRIM, false, 0,
                   nullptr, NO_COUNT},
        WriterCase{"kept_and_per_line_uncounted",
                   MIX,
                   DISK,
                   2,
                   EBUSY,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   "cannot be proven",
                   NO_COUNT,
                   false,
                   {},
                   false,
                   true},
        WriterCase{"kept_beside_in_flight_uncounted",
                   {"open", "in-flight"},
                   DISK,
                   1,
                   EBUSY,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   "cannot be proven",
                   NO_COUNT},
        WriterCase{"kept_and_per_line_uncounted_trusted",
                   MIX,
                   DISK,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   NO_COUNT,
                   false,
                   {"BRANTOK_SCAN=trusted"}},
        // Beside seventy tables of one process's threads, which any user can
        // make: each is looked at, none makes the look incomplete.
        WriterCase{"kept_beside_seventy_tables", {"tables"}, DISK, 1, 0},
        // Found but not held, the copies refused by a filter: kept, and served
        // in place where that serves them, refused otherwise; never copied,
        // which would leave them on the old file.
        WriterCase{"kept_open_copies_refused", KEPT, DISK, 2, 0, BEFORE_THE_TRIM, false,
                   0, nullptr, NO_COPIES},
        // Beside one that opens the log for each write, nothing held can
        // prove that no writer was missed: refused, unless the admin accepts
        // the walk's word.
        WriterCase{"kept_and_per_line_copies_refused", MIX, DISK, 1, EBUSY,
                   BEFORE_THE_TRIM, false, 0, "cannot be proven", NO_COPIES_NO_KCMP},
        WriterCase{"kept_and_per_line_copies_refused_trusted",
                   MIX,
                   DISK,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   NO_COPIES_NO_KCMP,
                   false,
                   {"BRANTOK_SCAN=trusted"}},
        WriterCase{"own_table_copies_refused", OWN_TABLE, DISK, 1, 0, BEFORE_THE_TRIM,
                   false, 0, nullptr, NO_COPIES_NO_KCMP},
        WriterCase{"kept_without_append_copies_refused", KEPT_AT_END, DISK, 1, EBUSY,
                   BEFORE_THE_TRIM, false, 0, "without O_APPEND", NO_COPIES},
        WriterCase{"kept_open_tmpfs_copies_refused", KEPT, TMPFS, 1, EBUSY,
                   BEFORE_THE_TRIM, false, 0, "this file system cannot cut in place",
                   NO_COPIES},
        // Seen only once the old file stays open past the drain, where no
        // cut in place can serve it instead of the copy: the trim stands,
        // and the run fails at stage 7.  (Where one can, the log is cut in
        // place instead: fault_test's LateKeptWriter.)
        WriterCase{"kept_open_from_the_copy_on_tmpfs",
                   KEPT,
                   TMPFS,
                   1,
                   EBUSY,
                   WHILE_COPYING,
                   false,
                   0,
                   "opened the log once the copy had begun",
                   {},
                   false,
                   {},
                   false,
                   true},
        // Asked to, every cut in place is a punch, which serves any kept
        // writer on any file system that can punch: one that appends, one
        // at its own offset, either beside one that opens the log per line.
        WriterCase{"punched_kept_tmpfs",
                   KEPT,
                   TMPFS,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_without_append_tmpfs",
                   KEPT_AT_END,
                   TMPFS,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_kept_and_per_line_tmpfs",
                   MIX,
                   TMPFS,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_kept_btrfs",
                   KEPT,
                   BTRFS,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_without_append_btrfs",
                   KEPT_AT_END,
                   BTRFS,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_kept_and_per_line_btrfs",
                   MIX,
                   BTRFS,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_kept_disk",
                   KEPT,
                   DISK,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_without_append_disk",
                   KEPT_AT_END,
                   DISK,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_kept_and_per_line_xfs",
                   MIX,
                   XFS,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        WriterCase{"punched_without_append_xfs",
                   KEPT_AT_END,
                   XFS,
                   2,
                   0,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   nullptr,
                   {},
                   true},
        // Without the setting btrfs cannot serve a kept writer.
        WriterCase{"kept_open_btrfs", KEPT, BTRFS, 1, EBUSY, BEFORE_THE_TRIM, false, 0,
                   "BRANTOK_IN_PLACE=punch"}),
    [](const auto &info) { return std::string(info.param.name); });

// A container: the product and the trim in a PID namespace of their own,
// whose /proc shows only its own processes.  Nobody there can tell what
// processes outside do, so a kept writer is refused, with the reason, unless
// the admin says that every writer runs in the namespace; then it is cut in
// place as on the host.
struct NamespaceCase {
    const char *name;
    const char *writers; // BRANTOK_WRITERS, or nullptr
    bool counted;        // the kernel's count may be read (as root, where BPF loads)
    bool reader;         // a reader holds the log open besides
    int status;
    const char *reason;
};

void PrintTo(const NamespaceCase &c, std::ostream *os)
{
    *os << c.name;
}

class PidNamespace : public InTempDir,
                     public ::testing::WithParamInterface<NamespaceCase> {};

TEST_P(PidNamespace, KeptWriterInside)
{
    const NamespaceCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a PID namespace with its own /proc";
    if (c.counted && !count_readable())
        GTEST_SKIP() << "the kernel's count cannot be read here (BPF does not load)";
    write_file(path("sorv.log"), lines(0, PREFILLED));
    const std::string script =
        "cd \"$2\" || exit 1; \"$0\" open " + std::to_string(PREFILLED) +
        " 2000 >writer.out & w=$!; r=; [ -z \"$4\" ] || { sleep 30 <sorv.log & r=$!; }; "
        "sleep 0.3; "
        "[ -z \"$3\" ] || umount /run/brantok 2>/dev/null; "
        "${3:+\"$3\" bpf} \"$1\" -s256 >trim.out 2>&1; echo $? >status; kill $w $r; wait "
        "$w";
    std::string command = "unshare --pid --fork --mount-proc sh -c '" + script + "' '" +
                          LOG_WRITER + "' '" + BRANTOK_BINARY + "' '" + dir + "' '" +
                          (c.counted ? "" : DENY_CALLS) + "' '" +
                          (c.reader ? "reader" : "") + "'";
    if (c.writers != nullptr)
        command = std::string("BRANTOK_WRITERS=") + c.writers + " " + command;
    if (std::system(command.c_str()) != 0 || !file_exists(path("status")))
        GTEST_SKIP() << "no PID namespace here (unshare --pid --mount-proc)";

    const std::string said = read_file(path("trim.out"));
    EXPECT_EQ(atoi(read_file(path("status")).c_str()), c.status) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    const long long last = atoll(read_file(path("writer.out")).c_str());
    const long long first = check_lines(read_file(path("sorv.log")), last);
    if (c.status == 0) {
        EXPECT_GT(first, 0) << "not cut";
    } else {
        EXPECT_EQ(first, 0) << "refused, yet the log changed";
    }
}

// The kernel's count, where it can be read, proves that nobody outside holds
// the log, unsaid.
INSTANTIATE_TEST_SUITE_P(Table, PidNamespace,
                         ::testing::Values(
                             // A lease on the one description found proves it the only
                             // one, but not beside a reader.
                             NamespaceCase{"unsaid", nullptr, false, false, 0, "Resized"},
                             NamespaceCase{"unsaid_beside_a_reader", nullptr, false, true,
                                           EBUSY, "outside this PID namespace"},
                             NamespaceCase{"said", "namespace", false, false, 0,
                                           "Resized"},
                             // Said, but nothing proves that no writer inside
                             // was missed.
                             NamespaceCase{"said_beside_a_reader", "namespace", false,
                                           true, EBUSY, "cannot be proven"},
                             NamespaceCase{"counted", nullptr, true, true, 0, "Resized"}),
                         [](const auto &info) { return std::string(info.param.name); });

#else
// Each way of holding the log, found by the kernel's iterator; a mapping,
// which it cannot see, through /proc.  The iterator sees what /proc hides:
// a writer whose /proc directory is mounted over is found and served.
const std::vector<std::string> PROC_HIDES_WRITERS = {
    "unshare", "-m", "sh", "-c",
    "for p in $(pgrep -x log_writer); do mount -t tmpfs none /proc/$p || exit 1; done; "
    "exec \"$0\" \"$@\""};

INSTANTIATE_TEST_SUITE_P(
    Busy, Writers,
    ::testing::Values(
        WriterCase{"per_line_disk", PER_LINE, DISK, 2, 0},
        WriterCase{"kept_open_disk", KEPT, DISK, 2, 0},
        WriterCase{"kept_and_per_line_xfs", MIX, XFS, 2, 0},
        WriterCase{"kept_in_a_table_of_its_own", OWN_TABLE, DISK, 2, 0},
        WriterCase{"kept_by_an_orphan_thread", ORPHAN, DISK, 2, 0},
        WriterCase{"kept_beside_seventy_tables", {"tables"}, DISK, 1, 0},
        WriterCase{"kept_open_tmpfs", KEPT, TMPFS, 1, EBUSY, BEFORE_THE_TRIM, false, 0,
                   "this file system cannot cut in place"},
        WriterCase{"kept_without_append_disk", KEPT_AT_END, DISK, 1, EBUSY,
                   BEFORE_THE_TRIM, false, 0, "without O_APPEND"},
        WriterCase{"without_append_in_a_table_of_its_own", OWN_TABLE_AT_END, DISK, 1,
                   EBUSY, BEFORE_THE_TRIM, false, 1000, "without O_APPEND"},
        WriterCase{"without_append_in_an_orphan_thread", ORPHAN_AT_END, DISK, 1, EBUSY,
                   BEFORE_THE_TRIM, false, 1000, "without O_APPEND"},
        WriterCase{"mapped_beside_kept", KEPT_AND_MAPPED, DISK, 1, EBUSY, BEFORE_THE_TRIM,
                   false, 1000, "maps the log for writing"},
        WriterCase{"kept_beside_in_flight",
                   {"open", "in-flight"},
                   DISK,
                   1,
                   EBUSY,
                   BEFORE_THE_TRIM,
                   false,
                   0,
                   "that no process's table shows"},
        WriterCase{"kept_open_copies_refused", KEPT, DISK, 1, 0, BEFORE_THE_TRIM, false,
                   0, nullptr, NO_COPIES},
        WriterCase{"kept_open_proc_hidden", KEPT, DISK, 2, 0, BEFORE_THE_TRIM, false, 0,
                   nullptr, PROC_HIDES_WRITERS},
        WriterCase{"kept_without_append_proc_hidden", KEPT_AT_END, DISK, 1, EBUSY,
                   BEFORE_THE_TRIM, false, 0, "without O_APPEND", PROC_HIDES_WRITERS}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

} // namespace
