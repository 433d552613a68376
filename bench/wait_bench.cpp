// wait_bench -- how long the product's writes wait while its log is cut in
// place, on an ordinary log and on one scattered in 32 KiB pieces, as a log
// written slowly over weeks is
//
// A writer keeps the log open and appends 64-byte lines as fast as it can,
// timing each write; the longest write during the cut is set against the
// longest in a second without one, and against the longest during the
// kernel's own part of the cut, done bare: the front punched out, then one
// collapse of it, and then of only 64 KiB.  Each DIR must be a file system of its own
// (a loop device): the scattered log is made by filling it with small files
// and removing every other one.
//
//   wait_bench BRANTOK NAME=DIR... [RUNS]
#include "bench.h"
#include "log_line.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr off_t LOG_SIZE = 1024 * MIB;
constexpr off_t PIECE = 32 << 10;
const char *KEEP = "-s16384"; // 512 MiB

long long now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// What the writer shares with the benchmark: its slow writes, start and
// length, as many as fit.
struct Slow {
    long long at, took;
};
struct Shared {
    std::atomic<int> count;
    std::atomic<bool> stop;
    Slow slow[1 << 16];
};
constexpr long long SLOW_NS = 200000; // writes shorter than this are not kept

pid_t start_writer(const std::string &log, Shared *shared)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    char line[LINE_LENGTH];
    for (unsigned long long n = LOG_SIZE / LINE_LENGTH; !shared->stop; n++) {
        make_line(line, n);
        const long long t = now_ns();
        if (write(fd, line, LINE_LENGTH) != LINE_LENGTH)
            _exit(1);
        const long long took = now_ns() - t;
        if (took >= SLOW_NS) {
            int i = shared->count.fetch_add(1);
            if (i < int(sizeof shared->slow / sizeof shared->slow[0]))
                shared->slow[i] = {t, took};
        }
    }
    _exit(0);
}

// The longest write that overlapped [from, to), in ms.
double longest(const Shared *shared, long long from, long long to)
{
    long long most = 0;
    const int n =
        std::min(shared->count.load(), int(sizeof shared->slow / sizeof shared->slow[0]));
    for (int i = 0; i < n; i++) {
        const Slow &s = shared->slow[i];
        if (s.at < to && s.at + s.took > from)
            most = std::max(most, s.took);
    }
    return double(most) / 1e6;
}

// A log of numbered lines, synced.
void write_log(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path.c_str());
    std::string piece(PIECE, '\0');
    for (off_t at = 0; at < LOG_SIZE; at += PIECE) {
        for (off_t i = 0; i < PIECE; i += LINE_LENGTH)
            make_line(&piece[size_t(i)], (unsigned long long)((at + i) / LINE_LENGTH));
        if (write(fd, piece.data(), PIECE) != PIECE)
            die(path.c_str());
    }
    if (fsync(fd) != 0 || close(fd) != 0)
        die(path.c_str());
}

unsigned extents(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    struct fiemap map = {};
    map.fm_length = ~0ULL;
    unsigned n = ioctl(fd, FS_IOC_FIEMAP, &map) == 0 ? map.fm_mapped_extents : 0;
    close(fd);
    return n;
}

// Scatters the free room: the file system full of 32 KiB files, every other
// one removed.  Returns how many remain.
int scatter(const std::string &dir)
{
    std::string piece(PIECE, 'f');
    int files = 0;
    for (;; files++) {
        std::string name = dir + "/filler" + std::to_string(files);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    return files;
}

void unscatter(const std::string &dir, int files)
{
    for (int i = 1; i <= files; i += 2)
        unlink((dir + "/filler" + std::to_string(i)).c_str());
}

struct Shape {
    double cut_ms, during_ms, outside_ms, bare_ms, smallest_ms;
    unsigned extents;
};

// The kernel's own part, by a process that does nothing else: the front
// punched out a piece at a time, as the utility does, then one collapse,
// of `length` bytes from the start.  Every extent past the range moves,
// whatever its length.
void bare_collapse(const std::string &log, off_t length)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_RDWR);
        const off_t piece = 64 * MIB;
        for (off_t at = 0; fd >= 0 && at < LOG_SIZE / 2; at += piece) {
            if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, piece) != 0)
                _exit(1);
        }
        if (fd < 0 || fdatasync(fd) != 0)
            _exit(1);
        _exit(fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, length) == 0 &&
                      fdatasync(fd) == 0
                  ? 0
                  : 1);
    }
    if (finish(pid) != 0)
        die("the bare collapse");
}

// The longest write of the appending writer while `cut` runs, the log
// written afresh; in *outside, the longest in the second before.
double longest_during(const std::string &log, Shared *shared,
                      const std::function<void()> &cut, double *outside = nullptr)
{
    unlink(log.c_str());
    write_log(log);
    shared->count = 0;
    shared->stop = false;
    pid_t writer = start_writer(log, shared);
    usleep(200000);
    const long long quiet = now_ns();
    usleep(1000000);
    const long long begun = now_ns();
    cut();
    const long long ended = now_ns();
    usleep(100000);
    shared->stop = true;
    finish(writer);
    if (outside != nullptr)
        *outside = longest(shared, quiet, begun);
    return longest(shared, begun, ended);
}

Shape measure(const std::string &binary, const std::string &dir, int runs, Shared *shared)
{
    const std::string log = dir + "/sorv.log";
    std::vector<double> cuts;
    Shape shape = {0, 0, 0, 0, 0, 0};
    for (int r = 0; r < runs; r++) {
        double outside = 0;
        double during = longest_during(
            log, shared,
            [&] {
                shape.extents = std::max(shape.extents, extents(log));
                Run cut = run_shell(dir, binary + " " + KEEP, "/dev/null");
                cuts.push_back(cut.wall * 1000);
            },
            &outside);
        shape.during_ms = std::max(shape.during_ms, during);
        shape.outside_ms = std::max(shape.outside_ms, outside);
        shape.bare_ms = std::max(shape.bare_ms, longest_during(log, shared, [&] {
                                     bare_collapse(log, LOG_SIZE / 2);
                                 }));
        shape.smallest_ms =
            std::max(shape.smallest_ms,
                     longest_during(log, shared, [&] { bare_collapse(log, 64 << 10); }));
    }
    unlink(log.c_str());
    shape.cut_ms = median(cuts);
    return shape;
}

} // namespace

int main(int argc, char **argv)
{
    int i = 2;
    const std::vector<Place> places = places_of(argc, argv, &i);
    if (argc < 3 || places.empty()) {
        fprintf(stderr, "usage: wait_bench BRANTOK NAME=DIR... [RUNS]\n");
        return 2;
    }
    const int runs = i < argc ? atoi(argv[i]) : 3;
    auto *shared =
        static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        die("mmap");
    printf("1 GiB log cut in place to 512 MiB while a writer appends flat out, %d runs: "
           "the longest single write during the cut, and in a second without one; the "
           "cut's median time\n\n",
           runs);
    printf("| place | log | extents | longest write during the cut ms | longest write "
           "outside ms | cut ms | bare collapse of the cut ms | bare collapse of 64 KiB "
           "ms |\n|---|---|---|---|---|---|---|---|\n");
    for (const Place &place : places) {
        const std::string &name = place.name, &dir = place.dir;
        for (bool scattered : {false, true}) {
            const int files = scattered ? scatter(dir) : 0;
            Shape s = measure(argv[1], dir, runs, shared);
            printf("| %s | %s | %u | %.1f | %.1f | %.0f | %.1f | %.1f |\n", name.c_str(),
                   scattered ? "in 32 KiB pieces" : "ordinary", s.extents, s.during_ms,
                   s.outside_ms, s.cut_ms, s.bare_ms, s.smallest_ms);
            fflush(stdout);
            unscatter(dir, files);
        }
    }
    return 0;
}
