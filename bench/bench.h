// bench.h -- what the benchmarks share: fresh logs, timed runs, and ratios
// of runs made pair by pair
//
// The machine is noisy, so each figure is the median of ratios of runs made
// pair by pair (alternating which goes first), never a time alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr off_t MIB = 1 << 20;

[[noreturn]] void die(const char *what);

// A log of random bytes, written once per place.
void make_log(const std::string &path, off_t size);
// A log of that length with no data at all.
void sparse_log(const std::string &path, off_t size);
// sorv.log afresh from DIR/log.orig, on the disk and in the cache, sharing no
// extent with it.
void fresh_log(const std::string &dir);
// MiB of the file that are in the page cache.
double cached_mib(const std::string &path);

double seconds_since(std::chrono::steady_clock::time_point t);

// What one run took: wall-clock time, and the processor time (user and
// system) of the command and everything it waited for.
struct Run {
    double wall, cpu;
};

// Waits for pid; its exit status (128 + the signal that ended it), and its
// processor time.
int finish(pid_t pid, double *cpu = nullptr);
// Run a shell command in dir, output to out (a file name, or /dev/null).
Run run_shell(const std::string &dir, const std::string &command, const char *out);
// The utility with one argument in dir, exec'd straight from the fork, as a
// floor made by a fork is: no shell's start counted in its time.  setting:
// "NAME=value" in its environment, or none.
Run run_utility(const std::string &dir, const std::string &binary, const char *arg,
                const char *out, const char *setting = nullptr);
// The utility on a pseudo-terminal whose output is read and thrown away as
// fast as it comes.
Run run_on_pty(const std::string &dir, const std::string &binary, const char *arg,
               const char *term = "xterm-256color");

double median(std::vector<double> v);

// The median of ratios and its quartiles, to show how noisy the machine was.
struct Ratio {
    double median, low, high;
};
std::string ratio_text(const Ratio &r);
// Pairs taken two by two, one of each order: the geometric mean of each
// such couple of ratios, then their median and quartiles.
Ratio balanced(const std::vector<double> &ratios);

struct Pairs {
    Ratio wall, cpu;
    double a_ms, b_ms;         // medians of each, for reference only
    double a_cached, b_cached; // MiB of the new log left in the page cache
    double a_cpu_ms, b_cpu_ms; // medians of each one's processor time
};

// Runs a and b pair by pair, each from a fresh log, a first in one pair and b
// first in the next.  On tmpfs this machine alternates fast and slow runs
// (the memory freed by one run comes back slowly to the next), so the ratio
// of a single pair swings with the order; the geometric mean of two pairs of
// opposite order cancels that, and the figure is the median of those.  After
// each run, what it left of the new log in the page cache.  `fresh` makes
// the log afresh before each run.
template <typename A, typename B, typename F>
Pairs pairs(const std::string &dir, int count, A a, B b, F fresh)
{
    std::vector<double> walls, cpus, as, bs, a_cached, b_cached, a_cpu, b_cpu;
    const std::string log = dir + "/sorv.log";
    for (int i = -1; i < count; i++) { // -1: warm-up
        Run ra, rb;
        double ca, cb;
        if (i % 2 == 0) {
            fresh();
            ra = a();
            ca = cached_mib(log);
            fresh();
            rb = b();
            cb = cached_mib(log);
        } else {
            fresh();
            rb = b();
            cb = cached_mib(log);
            fresh();
            ra = a();
            ca = cached_mib(log);
        }
        if (i < 0)
            continue;
        walls.push_back(ra.wall / rb.wall);
        cpus.push_back(ra.cpu / rb.cpu);
        as.push_back(ra.wall);
        bs.push_back(rb.wall);
        a_cpu.push_back(ra.cpu);
        b_cpu.push_back(rb.cpu);
        a_cached.push_back(ca);
        b_cached.push_back(cb);
    }
    return {balanced(walls),      balanced(cpus),      median(as) * 1000,
            median(bs) * 1000,    median(a_cached),    median(b_cached),
            median(a_cpu) * 1000, median(b_cpu) * 1000};
}

template <typename A, typename B> Pairs pairs(const std::string &dir, int count, A a, B b)
{
    return pairs(dir, count, a, b, [&] { fresh_log(dir); });
}

// Pairs are taken two by two, so fewer than two give no figure at all.
int pair_count(const char *arg, int otherwise);

// A place to run in, NAME=DIR on the command line.
struct Place {
    std::string name, dir;
};
// The NAME=DIR arguments from argv[*next] on; *next is then the first other.
std::vector<Place> places_of(int argc, char **argv, int *next);
