// bench.cpp -- what the benchmarks share
#include "bench.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Makes the logs the benchmarks cut, runs and times commands on them, and turns the timings into
// ratios. A log is generated once as log.orig and copied to sorv.log before a run, so that runs
// start alike. Each runner starts its clock before the fork and collects the child through
// finish(), so process start counts in the wall time. Failures end the whole bench rather than
// return, so callers never check for them.
[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

void make_log(const std::string &path, off_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        die(path.c_str());
    std::vector<uint64_t> chunk(MIB / 8);
    // A fixed seed, so each call writes the same bytes. It must not be zero: xorshift would then
    // yield only zeros.
    uint64_t x = 88172645463325252ull;
    // Whole MiB are written, so a size between two is rounded up: 16 MiB + 32768 bytes would give
    // 17 MiB.
    for (off_t done = 0; done < size; done += MIB) {
        for (uint64_t &w : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        if (fwrite(chunk.data(), 1, MIB, f) != size_t(MIB))
            die(path.c_str());
    }
    if (fclose(f) != 0)
        die(path.c_str());
}

void fresh_log(const std::string &dir)
{
    std::string from = dir + "/log.orig", to = dir + "/sorv.log";
    // Leftovers of an earlier run go first, so their blocks take no room in the next one.
    unlink((dir + "/t").c_str());
    unlink((dir + "/sorv-log.$$$").c_str());
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        die("fresh log");
    // Read and written, never cloned: a log shares no extent with its original.
    static char buffer[1 << 20];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) != 0;) {
        if (n < 0 || write(out, buffer, size_t(n)) != n)
            die("fresh log");
    }
    // Without the sync, writing this copy back to the disk could fall into the timed run that
    // follows.
    if (fsync(out) != 0)
        die("fsync");
    close(in);
    close(out);
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int finish(pid_t pid, double *cpu)
{
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    // The kernel adds in the descendants the child itself waited for, so a dd run by a shell is
    // counted with the shell.
    if (cpu != nullptr)
        *cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // A child ended by SIGKILL (9) gives 137, as in a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// argv run in dir from a fork, output to out, with setting ("NAME=value")
// in its environment where given; what it took.  A failure ends the bench.
static Run run_argv(const std::string &dir, const char *const *argv, const char *out,
                    const char *setting)
{
    auto t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before the chdir, so a relative name is taken from the bench's own directory, not
        // from dir.
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        if (setting != nullptr)
            putenv(const_cast<char *>(setting));
        if (chdir(dir.c_str()) == 0)
            execv(argv[0], const_cast<char *const *>(argv));
        // _exit, not exit: the child holds a copy of the parent's unflushed stdio buffers and
        // would print them a second time.
        _exit(127);
    }
    Run run;
    int status = finish(pid, &run.cpu);
    run.wall = seconds_since(t);
    if (status != 0) {
        fprintf(stderr, "bench: '%s", argv[0]);
        for (const char *const *a = argv + 1; *a != nullptr; a++)
            fprintf(stderr, " %s", *a);
        fprintf(stderr, "' exited %d\n", status);
        exit(1);
    }
    return run;
}

Run run_shell(const std::string &dir, const std::string &command, const char *out)
{
    const char *const argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    return run_argv(dir, argv, out, nullptr);
}

Run run_utility(const std::string &dir, const std::string &binary, const char *arg,
                const char *out, const char *setting)
{
    const char *const argv[] = {binary.c_str(), arg, nullptr};
    return run_argv(dir, argv, out, setting);
}

Run run_on_pty(const std::string &dir, const std::string &binary, const char *arg,
               const char *term)
{
    struct winsize size = {25, 80, 0, 0};
    int master;
    auto t = std::chrono::steady_clock::now();
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        setenv("TERM", term, 1);
        if (chdir(dir.c_str()) == 0)
            execl(binary.c_str(), "brantok", arg, nullptr);
        _exit(127);
    }
    static char sink[1 << 16];
    // Drained before the wait: a child blocked on a full terminal buffer would never exit. The
    // loop ends when read fails or gives 0, once the child's side is closed.
    while (read(master, sink, sizeof sink) > 0) {
    }
    close(master);
    Run run;
    int status = finish(pid, &run.cpu);
    run.wall = seconds_since(t);
    if (status != 0) {
        fprintf(stderr, "bench: utility on a terminal exited %d\n", status);
        exit(1);
    }
    return run;
}

double cached_mib(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    // An empty file cannot be mapped, so it counts as nothing cached, as does a missing one.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    // Mapping reads no page in, so the measure doesn't change what it counts.
    void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        die("mmap");
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // One byte per page, the last partial one included: 4097 bytes in pages of 4096 need 2.
    std::vector<unsigned char> resident((size_t(st.st_size) + page - 1) / page);
    if (mincore(map, size_t(st.st_size), resident.data()) != 0)
        die("mincore");
    munmap(map, size_t(st.st_size));
    size_t pages = std::count_if(resident.begin(), resident.end(),
                                 [](unsigned char r) { return (r & 1) != 0; });
    return double(pages * page) / double(MIB);
}

// Taken by value, so the sort leaves the caller's order alone; v must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string ratio_text(const Ratio &r)
{
    char text[64];
    snprintf(text, sizeof text, "%.3f [%.2f, %.2f]", r.median, r.low, r.high);
    return text;
}

Ratio balanced(const std::vector<double> &ratios)
{
    std::vector<double> means;
    // Neighbours ran in opposite orders: if order alone swings them to 2.0 and 0.5, their mean is
    // 1.0. An odd last ratio is dropped.
    for (size_t i = 0; i + 1 < ratios.size(); i += 2)
        means.push_back(std::sqrt(ratios[i] * ratios[i + 1]));
    std::sort(means.begin(), means.end());
    size_t n = means.size();
    // With 40 pairs there are 20 means, and the quartiles are those at index 5 and 15.
    return {median(means), means[n / 4], means[(3 * n) / 4]};
}

void sparse_log(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0)
        die(path.c_str());
    close(fd);
}

int pair_count(const char *arg, int otherwise)
{
    // atoi gives 0 for text that is no number, so that is refused below too.
    int count = arg != nullptr ? atoi(arg) : otherwise;
    if (count < 2) {
        fprintf(stderr, "bench: PAIRS must be 2 or more: the figures come from "
                        "pairs of pairs\n");
        exit(2);
    }
    return count;
}

std::vector<Place> places_of(int argc, char **argv, int *next)
{
    std::vector<Place> places;
    for (; *next < argc && strchr(argv[*next], '=') != nullptr; ++*next) {
        const std::string place = argv[*next];
        // Split at the first '=', so a directory may contain one: a=b=c is place a in b=c.
        places.push_back(
            {place.substr(0, place.find('=')), place.substr(place.find('=') + 1)});
    }
    return places;
}
