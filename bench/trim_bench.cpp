// trim_bench -- how fast a trim is against the shell way and the copy limit,
// on a terminal and off it, how much memory it takes, and how fast a cut in
// place is against the copy
//
// Every run starts from a fresh copy of the same log, synced and hot in the
// page cache.  "drawing" compares the run on a pseudo-terminal with the same
// run there under TERM=dumb, which draws nothing: it isolates the cost of the
// screen from whatever else differs between a terminal and a file.  The machine is noisy,
// so each figure is the median of ratios of runs made pair by pair (alternating which
// goes first), never a time alone.
#include "log_line.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr off_t MIB = 1 << 20;
constexpr off_t LOG_SIZE = 1024 * MIB;
constexpr off_t TAIL_SIZE = 512 * MIB;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "trim_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// A log of random bytes, written once per place.
void make_log(const std::string &path, off_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        die(path.c_str());
    std::vector<uint64_t> chunk(MIB / 8);
    uint64_t x = 88172645463325252ull;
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

// sorv.log afresh from the original, on the disk and in the cache.
void fresh_log(const std::string &dir)
{
    std::string from = dir + "/log.orig", to = dir + "/sorv.log";
    unlink((dir + "/t").c_str());
    unlink((dir + "/sorv-log.$$$").c_str());
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        die("fresh log");
    struct stat st;
    fstat(in, &st);
    for (off_t left = st.st_size; left > 0;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(left), 0);
        if (n <= 0)
            die("copy_file_range");
        left -= n;
    }
    if (fsync(out) != 0)
        die("fsync");
    close(in);
    close(out);
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What one run took: wall-clock time, and the processor time (user and
// system) of the command and everything it waited for.
struct Run {
    double wall, cpu;
};

int finish(pid_t pid, double *cpu = nullptr)
{
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    if (cpu != nullptr)
        *cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Run a shell command in dir, output to out (a file name, or /dev/null).
Run run_shell(const std::string &dir, const std::string &command, const char *out)
{
    auto t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        if (chdir(dir.c_str()) == 0)
            execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    Run run;
    int status = finish(pid, &run.cpu);
    run.wall = seconds_since(t);
    if (status != 0) {
        fprintf(stderr, "trim_bench: '%s' exited %d\n", command.c_str(), status);
        exit(1);
    }
    return run;
}

// The utility on a pseudo-terminal whose output is read and thrown away as
// fast as it comes.
Run run_on_pty(const std::string &dir, const std::string &binary, const char *arg,
               const char *term = "xterm-256color")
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
    while (read(master, sink, sizeof sink) > 0) {
    }
    close(master);
    Run run;
    int status = finish(pid, &run.cpu);
    run.wall = seconds_since(t);
    if (status != 0) {
        fprintf(stderr, "trim_bench: utility on a terminal exited %d\n", status);
        exit(1);
    }
    return run;
}

// MiB of the file that are in the page cache.
double cached_mib(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        die("mmap");
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size_t(st.st_size) + page - 1) / page);
    if (mincore(map, size_t(st.st_size), resident.data()) != 0)
        die("mincore");
    munmap(map, size_t(st.st_size));
    size_t pages = std::count_if(resident.begin(), resident.end(),
                                 [](unsigned char r) { return (r & 1) != 0; });
    return double(pages * page) / double(MIB);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of ratios and its quartiles, to show how noisy the machine was.
struct Ratio {
    double median, low, high;
};

struct Pairs {
    Ratio wall, cpu;
    double a_ms, b_ms;         // medians of each, for reference only
    double a_cached, b_cached; // MiB of the new log left in the page cache
};

std::string ratio_text(const Ratio &r)
{
    char text[64];
    snprintf(text, sizeof text, "%.3f [%.2f, %.2f]", r.median, r.low, r.high);
    return text;
}

// Pairs taken two by two, one of each order: the geometric mean of each
// such couple of ratios, then their median and quartiles.
Ratio balanced(const std::vector<double> &ratios)
{
    std::vector<double> means;
    for (size_t i = 0; i + 1 < ratios.size(); i += 2)
        means.push_back(std::sqrt(ratios[i] * ratios[i + 1]));
    std::sort(means.begin(), means.end());
    size_t n = means.size();
    return {median(means), means[n / 4], means[(3 * n) / 4]};
}

// Runs a and b pair by pair, each from a fresh log, a first in one pair and b
// first in the next.  On tmpfs this machine alternates fast and slow runs
// (the memory freed by one run comes back slowly to the next), so the ratio
// of a single pair swings with the order; the geometric mean of two pairs of
// opposite order cancels that, and the figure is the median of those.  After
// each run, what it left of the new log in the page cache.
template <typename A, typename B> Pairs pairs(const std::string &dir, int count, A a, B b)
{
    std::vector<double> walls, cpus, as, bs, a_cached, b_cached;
    const std::string log = dir + "/sorv.log";
    for (int i = -1; i < count; i++) { // -1: warm-up
        Run ra, rb;
        double ca, cb;
        if (i % 2 == 0) {
            fresh_log(dir);
            ra = a();
            ca = cached_mib(log);
            fresh_log(dir);
            rb = b();
            cb = cached_mib(log);
        } else {
            fresh_log(dir);
            rb = b();
            cb = cached_mib(log);
            fresh_log(dir);
            ra = a();
            ca = cached_mib(log);
        }
        if (i < 0)
            continue;
        walls.push_back(ra.wall / rb.wall);
        cpus.push_back(ra.cpu / rb.cpu);
        as.push_back(ra.wall);
        bs.push_back(rb.wall);
        a_cached.push_back(ca);
        b_cached.push_back(cb);
    }
    return {balanced(walls),   balanced(cpus),   median(as) * 1000,
            median(bs) * 1000, median(a_cached), median(b_cached)};
}

// Peak resident memory in KiB, as GNU time reports it.
long peak_rss(const std::string &dir, const std::string &binary, const char *arg)
{
    std::string report = dir + "/rss";
    std::string command = "/usr/bin/time -f %M -o " + report + " " + binary + " " + arg;
    run_shell(dir, command, "/dev/null");
    FILE *f = fopen(report.c_str(), "r");
    long kib = -1;
    if (f == nullptr || fscanf(f, "%ld", &kib) != 1)
        die("reading the memory report");
    fclose(f);
    return kib;
}

void sparse_log(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0)
        die(path.c_str());
    close(fd);
}

} // namespace

// Lines lost per trim while a stand-in product writes to the log: the
// utility against a copy-then-truncate rotation and the shell's tail and mv.
// Each run starts from a log of numbered lines that the writer goes on
// numbering; afterwards every line from the first one kept to the writer's
// last must be in the log (or, for the rotation, in the log and its copy).

constexpr off_t WRITER_LOG = 64 * MIB;
constexpr unsigned long long WRITER_FIRST = WRITER_LOG / LINE_LENGTH;

void numbered_log(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        die(path.c_str());
    char line[LINE_LENGTH];
    for (unsigned long long i = 0; i < WRITER_FIRST; i++) {
        make_line(line, i);
        fwrite(line, 1, LINE_LENGTH, f);
    }
    if (fclose(f) != 0)
        die(path.c_str());
}

// The numbers of the whole lines in a file, in the order they stand.
std::vector<unsigned long long> line_numbers(const std::string &path)
{
    std::vector<unsigned long long> numbers;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return numbers;
    char line[LINE_LENGTH];
    while (fread(line, 1, LINE_LENGTH, f) == LINE_LENGTH)
        numbers.push_back(strtoull(line, nullptr, 10));
    fclose(f);
    return numbers;
}

pid_t start_writer(const std::string &writer, const std::string &dir, const char *mode,
                   const char *rate, int *out)
{
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        std::string first = std::to_string(WRITER_FIRST);
        if (chdir(dir.c_str()) == 0)
            execl(writer.c_str(), "log_writer", mode, first.c_str(), rate, nullptr);
        _exit(127);
    }
    close(p[1]);
    *out = p[0];
    return pid;
}

long long stop_writer(pid_t pid, int out)
{
    kill(pid, SIGTERM);
    char said[64] = {0};
    ssize_t n = read(out, said, sizeof said - 1);
    close(out);
    finish(pid);
    return n > 0 ? atoll(said) : -1;
}

// Lines from the first one kept to `last` that are in none of the files.
long long lines_lost(const std::vector<std::string> &files, long long last)
{
    std::vector<bool> seen;
    long long first = -1;
    for (const std::string &f : files) {
        for (unsigned long long n : line_numbers(f)) {
            if (first < 0)
                first = static_cast<long long>(n);
            if (static_cast<long long>(n) < first || static_cast<long long>(n) > last)
                continue;
            size_t at = size_t(n - first);
            if (seen.size() <= at)
                seen.resize(at + 1);
            seen[at] = true;
        }
    }
    if (first < 0)
        return last + 1;
    long long present = std::count(seen.begin(), seen.end(), true);
    return last - first + 1 - present;
}

int writers(const std::string &binary, const std::string &writer, const std::string &dir,
            int runs)
{
    const std::string conf = dir + "/rotate.conf";
    FILE *c = fopen(conf.c_str(), "w");
    if (c == nullptr)
        die(conf.c_str());
    fprintf(c, "%s/sorv.log {\n  copytruncate\n  size 32M\n  rotate 1\n  nocompress\n}\n",
            dir.c_str());
    fclose(c);
    const std::string keep = std::to_string(32 * MIB);
    struct {
        const char *name;
        std::string command;
        std::vector<std::string> files;
    } ways[] = {
        {"utility", binary + " -s1024", {"sorv.log"}},
        {"copy-then-truncate (logrotate copytruncate)",
         "logrotate -s rotate.state rotate.conf",
         {"sorv.log.1", "sorv.log"}},
        {"tail -c + mv",
         "tail -c " + keep + " sorv.log > t && mv t sorv.log",
         {"sorv.log"}},
    };
    struct {
        const char *name, *mode, *rate;
    } kinds[] = {{"a line per open, 10,000/s", "line", "10000"},
                 {"a line per open, flat out", "line", "0"},
                 {"100 lines per open, flat out", "hundred", "0"},
                 {"kept open", "open", "0"}};

    printf("64 MiB log cut to 32 MiB while the writer runs; lines lost per trim, %d runs "
           "(median [least, most]); the utility's exit status where not 0\n\n",
           runs);
    printf(
        "| writer | utility | copy-then-truncate | tail -c + mv |\n|---|---|---|---|\n");
    for (const auto &k : kinds) {
        printf("| %s |", k.name);
        for (const auto &w : ways) {
            std::vector<double> lost;
            int refused = 0;
            for (int r = 0; r < runs; r++) {
                for (const char *f : {"/sorv.log", "/sorv.log.1", "/t", "/rotate.state"})
                    unlink((dir + f).c_str());
                numbered_log(dir + "/sorv.log");
                int out;
                pid_t pid = start_writer(writer, dir, k.mode, k.rate, &out);
                usleep(100000);
                pid_t way = fork();
                if (way == 0) {
                    int null = open("/dev/null", O_WRONLY);
                    dup2(null, STDOUT_FILENO);
                    dup2(null, STDERR_FILENO);
                    if (chdir(dir.c_str()) == 0)
                        execl("/bin/sh", "sh", "-c", w.command.c_str(), nullptr);
                    _exit(127);
                }
                int status = finish(way);
                usleep(100000);
                long long last = stop_writer(pid, out);
                if (status != 0) {
                    refused++;
                    if (&w != &ways[0] || status != EBUSY) {
                        fprintf(stderr, "trim_bench: '%s' exited %d\n", w.command.c_str(),
                                status);
                        exit(1);
                    }
                }
                std::vector<std::string> files;
                for (const std::string &f : w.files)
                    files.push_back(dir + "/" + f);
                lost.push_back(double(lines_lost(files, last)));
            }
            std::sort(lost.begin(), lost.end());
            printf(" %.0f [%.0f, %.0f]", median(lost), lost.front(), lost.back());
            if (refused > 0)
                printf(", %d of %d: 16", refused, runs);
            printf(" |");
            fflush(stdout);
        }
        printf("\n");
    }
    for (const char *f :
         {"/sorv.log", "/sorv.log.1", "/t", "/rotate.state", "/rotate.conf"})
        unlink((dir + f).c_str());
    return 0;
}

// Two builds of the utility head to head on tmpfs, on a terminal and off:
// the quickest way to see whether a change pays.
int versus(const std::string &binary, const std::string &other, const std::string &dir,
           int count)
{
    const char *keep = "-s16384";
    const std::string out = dir + "/out.txt";
    make_log(dir + "/log.orig", LOG_SIZE);
    auto off = [&](const std::string &b) {
        return run_shell(dir, b + " " + keep, out.c_str());
    };
    Pairs file = pairs(
        dir, count, [&] { return off(binary); }, [&] { return off(other); });
    Pairs term = pairs(
        dir, count, [&] { return run_on_pty(dir, binary, keep); },
        [&] { return run_on_pty(dir, other, keep); });
    printf("| %s / %s | off a terminal %s, CPU %s | on a terminal %s |\n", binary.c_str(),
           other.c_str(), ratio_text(file.wall).c_str(), ratio_text(file.cpu).c_str(),
           ratio_text(term.wall).c_str());
    for (const char *f : {"/log.orig", "/sorv.log", "/out.txt"})
        unlink((dir + f).c_str());
    return 0;
}

// Pairs are taken two by two, so fewer than two give no figure at all.
int pair_count(const char *arg, int otherwise)
{
    int count = arg != nullptr ? atoi(arg) : otherwise;
    if (count < 2) {
        fprintf(stderr, "trim_bench: PAIRS must be 2 or more: the figures come from "
                        "pairs of pairs\n");
        exit(2);
    }
    return count;
}

const char *KEEP = "-s16384"; // 512 MiB of the 1 GiB log

std::string dd_way()
{
    return "dd if=sorv.log of=t bs=1M skip=" + std::to_string(TAIL_SIZE) +
           " iflag=skip_bytes status=none && sync t && mv t sorv.log";
}

// The utility against the dd way alone, on tmpfs and on the disk: wall and
// processor time, and the page cache each leaves.
int against_dd(const std::string &binary, const std::string places[2][2], int count)
{
    printf("1 GiB log cut to 512 MiB, %d pairs: median of the ratios of pairs taken two "
           "by two [quartiles]\n\n",
           count);
    printf("| place | wall utility / dd | CPU utility / dd | cached MiB utility | cached "
           "MiB "
           "dd | utility ms | dd ms |\n|---|---|---|---|---|---|---|\n");
    for (int i = 0; i < 2; i++) {
        const std::string dir = places[i][1];
        if (dir == "-")
            continue;
        const std::string out = dir + "/out.txt";
        make_log(dir + "/log.orig", LOG_SIZE);
        Pairs p = pairs(
            dir, count, [&] { return run_shell(dir, binary + " " + KEEP, out.c_str()); },
            [&] { return run_shell(dir, dd_way(), out.c_str()); });
        printf("| %s | %s | %s | %.1f | %.1f | %.0f | %.0f |\n", places[i][0].c_str(),
               ratio_text(p.wall).c_str(), ratio_text(p.cpu).c_str(), p.a_cached,
               p.b_cached, p.a_ms, p.b_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt", "/t"})
            unlink((dir + f).c_str());
    }
    return 0;
}

// The cut in place against the copy, for the same log and the same cut, on
// each place given.  For the cut in place the benchmark itself keeps the log
// open for appending, as a product would; without it the utility copies.
int against_copy(const std::string &binary, const std::vector<std::string> &places,
                 int count)
{
    printf("1 GiB log cut to 512 MiB, %d pairs: median of the ratios of pairs taken two "
           "by two [quartiles]\n\n",
           count);
    printf("| place | wall in place / copy | CPU in place / copy | in place ms | copy ms "
           "|\n|---|---|---|---|---|\n");
    for (const std::string &place : places) {
        const std::string name = place.substr(0, place.find('='));
        const std::string dir = place.substr(place.find('=') + 1);
        const std::string out = dir + "/out.txt", utility = binary + " " + KEEP;
        make_log(dir + "/log.orig", LOG_SIZE);
        auto kept_open = [&] {
            int product =
                open((dir + "/sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (product < 0)
                die("the product's descriptor");
            Run run = run_shell(dir, utility, out.c_str());
            close(product);
            return run;
        };
        Pairs p = pairs(dir, count, kept_open,
                        [&] { return run_shell(dir, utility, out.c_str()); });
        printf("| %s | %s | %s | %.0f | %.0f |\n", name.c_str(),
               ratio_text(p.wall).c_str(), ratio_text(p.cpu).c_str(), p.a_ms, p.b_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt"})
            unlink((dir + f).c_str());
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "--writers") == 0)
        return writers(argv[2], argv[3], argv[4],
                       pair_count(argc > 5 ? argv[5] : nullptr, 5));
    if (argc >= 5 && strcmp(argv[1], "--versus") == 0)
        return versus(argv[2], argv[3], argv[4],
                      pair_count(argc > 5 ? argv[5] : nullptr, 20));
    if (argc >= 5 && strcmp(argv[1], "--in-place") == 0) {
        // PLACE=DIR ... [PAIRS]
        std::vector<std::string> places;
        int i = 3;
        for (; i < argc && strchr(argv[i], '=') != nullptr; i++)
            places.push_back(argv[i]);
        return against_copy(argv[2], places,
                            pair_count(i < argc ? argv[i] : nullptr, 10));
    }
    if (argc >= 5 && strcmp(argv[1], "--dd") == 0) {
        const std::string places[2][2] = {{"tmpfs", argv[3]}, {"disk", argv[4]}};
        return against_dd(argv[2], places, pair_count(argc > 5 ? argv[5] : nullptr, 14));
    }
    if (argc < 4) {
        fprintf(stderr,
                "usage: trim_bench BRANTOK TMPFS-DIR DISK-DIR|- [PAIRS]\n"
                "       trim_bench --versus BRANTOK OTHER-BRANTOK TMPFS-DIR [PAIRS]\n"
                "       trim_bench --writers BRANTOK LOG-WRITER DIR [RUNS]\n"
                "       trim_bench --dd BRANTOK TMPFS-DIR|- DISK-DIR|- [PAIRS]\n"
                "       trim_bench --in-place BRANTOK NAME=DIR... [PAIRS]\n");
        return 2;
    }
    const std::string binary = argv[1];
    const std::string places[2][2] = {{"tmpfs", argv[2]}, {"disk", argv[3]}};
    const int tmpfs_count = pair_count(argc > 4 ? argv[4] : nullptr, 40);
    const char *keep = KEEP;
    const std::string tail = "tail -c " + std::to_string(TAIL_SIZE) +
                             " sorv.log > t && sync t && mv t sorv.log";
    const std::string dd = dd_way();
    const std::string utility = binary + " " + keep;

    printf(
        "1 GiB log cut to 512 MiB, %d pairs each on tmpfs and %d on the disk: median of "
        "the ratios of pairs taken two by two [quartiles]\n\n",
        tmpfs_count, std::max(2, tmpfs_count / 2));
    printf(
        "| place | utility / shell | utility / copy limit | CPU utility / copy limit | "
        "terminal / off | drawing | cached MiB utility | cached MiB copy limit | utility "
        "ms | shell ms | copy limit ms | terminal ms |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto &place : places) {
        const std::string dir = place[1];
        // The disk's timings are steady; tmpfs needs many pairs to settle.
        const int count =
            &place == &places[0] ? tmpfs_count : std::max(2, tmpfs_count / 2);
        if (dir == "-") // tmpfs only, for a quick comparison of two builds
            continue;
        const std::string out = dir + "/out.txt";
        make_log(dir + "/log.orig", LOG_SIZE);
        auto util = [&] { return run_shell(dir, utility, out.c_str()); };
        Pairs shell =
            pairs(dir, count, util, [&] { return run_shell(dir, tail, out.c_str()); });
        Pairs copy =
            pairs(dir, count, util, [&] { return run_shell(dir, dd, out.c_str()); });
        auto on_pty = [&] { return run_on_pty(dir, binary, keep); };
        Pairs term = pairs(dir, count, on_pty, util);
        // The same pseudo-terminal with TERM=dumb: only the drawing differs.
        Pairs drawing = pairs(dir, count, on_pty,
                              [&] { return run_on_pty(dir, binary, keep, "dumb"); });
        printf(
            "| %s | %s | %s | %s | %s | %s | %.1f | %.1f | %.0f | %.0f | %.0f | %.0f |\n",
            place[0].c_str(), ratio_text(shell.wall).c_str(),
            ratio_text(copy.wall).c_str(), ratio_text(copy.cpu).c_str(),
            ratio_text(term.wall).c_str(), ratio_text(drawing.wall).c_str(),
            copy.a_cached, copy.b_cached, shell.a_ms, shell.b_ms, copy.b_ms, term.a_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt", "/t"})
            unlink((dir + f).c_str());
    }

    // Memory, on tmpfs: the tail size must not show in it.
    const std::string dir = places[0][1];
    struct {
        const char *name;
        off_t log;
        const char *arg;
    } sizes[] = {{"16 MiB", 16 * MIB + 32768, "-s512"},
                 {"512 MiB", 1024 * MIB, "-s16384"},
                 {"4 GiB (sparse log)", 4096 * MIB + 32768, "-s131072"}};
    printf("\n| tail kept | peak RSS KiB |\n|---|---|\n");
    for (const auto &s : sizes) {
        sparse_log(dir + "/sorv.log", s.log);
        printf("| %s | %ld |\n", s.name, peak_rss(dir, binary, s.arg));
        fflush(stdout);
        unlink((dir + "/sorv.log").c_str());
    }
    return 0;
}
