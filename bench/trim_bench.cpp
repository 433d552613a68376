// trim_bench -- how fast a trim is against the shell way and the copy limit,
// on a terminal and off it, and how much memory it takes
//
// Every run starts from a fresh copy of the same log, synced and hot in the
// page cache.  "drawing" compares the run on a pseudo-terminal with the same
// run there under TERM=dumb, which draws nothing: it isolates the cost of the
// screen from whatever else differs between a terminal and a file.  The machine is noisy,
// so each figure is the median of ratios of runs made pair by pair (alternating which
// goes first), never a time alone.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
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

int finish(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Run a shell command in dir, output to out (a file name, or /dev/null).
double run_shell(const std::string &dir, const std::string &command, const char *out)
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
    int status = finish(pid);
    double took = seconds_since(t);
    if (status != 0) {
        fprintf(stderr, "trim_bench: '%s' exited %d\n", command.c_str(), status);
        exit(1);
    }
    return took;
}

// The utility on a pseudo-terminal whose output is read and thrown away as
// fast as it comes.
double run_on_pty(const std::string &dir, const std::string &binary, const char *arg,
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
    int status = finish(pid);
    double took = seconds_since(t);
    if (status != 0) {
        fprintf(stderr, "trim_bench: utility on a terminal exited %d\n", status);
        exit(1);
    }
    return took;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pairs {
    double ratio;      // median of a/b
    double low, high;  // its quartiles, to show how noisy the machine was
    double a_ms, b_ms; // medians of each, for reference only
};

std::string ratio_text(const Pairs &p)
{
    char text[64];
    snprintf(text, sizeof text, "%.3f [%.2f, %.2f]", p.ratio, p.low, p.high);
    return text;
}

// Runs a and b pair by pair, each from a fresh log, a first in one pair and b
// first in the next.  On tmpfs this machine alternates fast and slow runs
// (the memory freed by one run comes back slowly to the next), so the ratio
// of a single pair swings with the order; the geometric mean of two pairs of
// opposite order cancels that, and the figure is the median of those.
template <typename A, typename B> Pairs pairs(const std::string &dir, int count, A a, B b)
{
    std::vector<double> ratios, as, bs;
    for (int i = -1; i < count; i++) { // -1: warm-up
        double ta, tb;
        if (i % 2 == 0) {
            fresh_log(dir);
            ta = a();
            fresh_log(dir);
            tb = b();
        } else {
            fresh_log(dir);
            tb = b();
            fresh_log(dir);
            ta = a();
        }
        if (i < 0)
            continue;
        ratios.push_back(ta / tb);
        as.push_back(ta);
        bs.push_back(tb);
    }
    std::vector<double> balanced;
    for (size_t i = 0; i + 1 < ratios.size(); i += 2)
        balanced.push_back(std::sqrt(ratios[i] * ratios[i + 1]));
    std::vector<double> sorted = balanced;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    return {median(balanced), sorted[n / 4], sorted[(3 * n) / 4], median(as) * 1000,
            median(bs) * 1000};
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
    printf("| %s / %s | off a terminal %s | on a terminal %s |\n", binary.c_str(),
           other.c_str(), ratio_text(file).c_str(), ratio_text(term).c_str());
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

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "--versus") == 0)
        return versus(argv[2], argv[3], argv[4],
                      pair_count(argc > 5 ? argv[5] : nullptr, 20));
    if (argc < 4) {
        fprintf(stderr,
                "usage: trim_bench BRANTOK TMPFS-DIR DISK-DIR|- [PAIRS]\n"
                "       trim_bench --versus BRANTOK OTHER-BRANTOK TMPFS-DIR [PAIRS]\n");
        return 2;
    }
    const std::string binary = argv[1];
    const std::string places[2][2] = {{"tmpfs", argv[2]}, {"disk", argv[3]}};
    const int tmpfs_count = pair_count(argc > 4 ? argv[4] : nullptr, 40);
    const char *keep = "-s16384"; // 512 MiB of the 1 GiB log
    const std::string tail = "tail -c " + std::to_string(TAIL_SIZE) +
                             " sorv.log > t && sync t && mv t sorv.log";
    const std::string dd = "dd if=sorv.log of=t bs=1M skip=" + std::to_string(TAIL_SIZE) +
                           " iflag=skip_bytes status=none && sync t && mv t sorv.log";
    const std::string utility = binary + " " + keep;

    printf(
        "1 GiB log cut to 512 MiB, %d pairs each on tmpfs and %d on the disk: median of "
        "the ratios of pairs taken two by two [quartiles]\n\n",
        tmpfs_count, std::max(2, tmpfs_count / 2));
    printf("| place | utility / shell | utility / copy limit | terminal / off | drawing "
           "| utility ms | shell ms | copy limit ms | terminal ms |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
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
        printf("| %s | %s | %s | %s | %s | %.0f | %.0f | %.0f | %.0f |\n",
               place[0].c_str(), ratio_text(shell).c_str(), ratio_text(copy).c_str(),
               ratio_text(term).c_str(), ratio_text(drawing).c_str(), shell.a_ms,
               shell.b_ms, copy.b_ms, term.a_ms);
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
