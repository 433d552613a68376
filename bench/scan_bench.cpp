// scan_bench -- what looking at the log's writers costs on a busy machine
//
// For each load, PROCS processes each hold FDS descriptors (of /dev/null,
// each opened on its own, as the sockets and files of a busy machine's
// servers are).  The utility then cuts a log that the benchmark keeps open
// for appending (a cut in place), and refuses one that it keeps open without
// O_APPEND; each is set pair by pair against one plain scan of the same
// /proc, made by this benchmark: every process's descriptor directory, the
// threads whose file table differs, and one statx per descriptor.  That is
// the least any look through /proc at every descriptor costs.  Each is run
// with BPF and with the bpf call refused by a system call filter, which
// leaves the utility /proc alone.  On a fresh load, the dentries and inodes
// the kernel adds for the first look of each are counted; on the busiest,
// sixteen trims of sixteen directories run at once, BPF on against off.
//
//   scan_bench BRANTOK DIR [PAIRS] [FDS] [PROCS...]
#include "bench.h"

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr off_t LOG_SIZE = 4 * MIB;
const char *KEEP = "-s64"; // 2 MiB

std::vector<pid_t> holders;

void start_holders(int procs, int fds)
{
    for (int i = 0; i < procs; i++) {
        pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            for (int i = 0; i < fds; i++) {
                if (open("/dev/null", O_RDONLY) < 0)
                    _exit(1);
            }
            for (;;)
                pause();
        }
        holders.push_back(pid);
    }
}

void stop_holders()
{
    for (pid_t pid : holders)
        kill(pid, SIGKILL);
    for (pid_t pid : holders)
        waitpid(pid, nullptr, 0);
    holders.clear();
}

long scan_table(const char *fd_dir)
{
    int dir = open(fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    DIR *fds = fdopendir(dir);
    long seen = 0;
    for (struct dirent *e; (e = readdir(fds)) != nullptr;) {
        struct statx sx;
        if (e->d_name[0] != '.' &&
            statx(dir, e->d_name, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_INO, &sx) ==
                0)
            seen++;
    }
    closedir(fds);
    return seen;
}

// The plain scan; the descriptors it saw.
long plain_scan()
{
    DIR *proc = opendir("/proc");
    long seen = 0;
    char path[600];
    for (struct dirent *p; (p = readdir(proc)) != nullptr;) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9')
            continue;
        const pid_t pid = atoi(p->d_name);
        snprintf(path, sizeof path, "/proc/%s/fd", p->d_name);
        seen += scan_table(path);
        snprintf(path, sizeof path, "/proc/%s/task", p->d_name);
        DIR *tasks = opendir(path);
        if (tasks == nullptr)
            continue;
        for (struct dirent *t; (t = readdir(tasks)) != nullptr;) {
            const pid_t tid = atoi(t->d_name);
            if (tid <= 0 || tid == pid ||
                syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0) == 0)
                continue;
            snprintf(path, sizeof path, "/proc/%s/task/%s/fd", p->d_name, t->d_name);
            seen += scan_table(path);
        }
        closedir(tasks);
    }
    closedir(proc);
    return seen;
}

Run run_plain_scan(long *seen)
{
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    auto t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        long n = plain_scan();
        if (write(p[1], &n, sizeof n) != sizeof n)
            _exit(1);
        _exit(0);
    }
    close(p[1]);
    if (read(p[0], seen, sizeof *seen) != sizeof *seen)
        die("the plain scan");
    close(p[0]);
    Run run;
    finish(pid, &run.cpu);
    run.wall = seconds_since(t);
    return run;
}

// The bpf call refused, as a sandbox's filter does: the utility then looks
// through /proc.
void refuse_bpf()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_bpf, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof *filter, filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(126);
}

// The utility in each directory at once, with the log held open by this
// benchmark as flags say; each exit status must be `status`.  The processor
// time is all of theirs; the wall time until the last ends.
Run run_utility(const std::string &binary, const std::vector<std::string> &dirs,
                int flags, int status, bool bpf)
{
    std::vector<int> products;
    for (const std::string &dir : dirs) {
        products.push_back(open((dir + "/sorv.log").c_str(), flags | O_CLOEXEC));
        if (products.back() < 0 || lseek(products.back(), 0, SEEK_END) < 0)
            die("the product's descriptor");
    }
    auto t = std::chrono::steady_clock::now();
    std::vector<pid_t> trims;
    for (const std::string &dir : dirs) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (!bpf)
                refuse_bpf();
            if (chdir(dir.c_str()) == 0)
                execl(binary.c_str(), "brantok", KEEP, nullptr);
            _exit(127);
        }
        trims.push_back(pid);
    }
    Run run = {0, 0};
    for (pid_t pid : trims) {
        double cpu = 0;
        const int got = finish(pid, &cpu);
        run.cpu += cpu;
        if (got != status) {
            fprintf(stderr, "scan_bench: the utility exited %d, not %d\n", got, status);
            stop_holders();
            exit(1);
        }
    }
    run.wall = seconds_since(t);
    for (int product : products)
        close(product);
    return run;
}

// The kernel's dentries and inodes now.
void caches(long long *dentries, long long *inodes)
{
    FILE *d = fopen("/proc/sys/fs/dentry-state", "re");
    FILE *i = fopen("/proc/sys/fs/inode-nr", "re");
    if (d == nullptr || i == nullptr || fscanf(d, "%lld", dentries) != 1 ||
        fscanf(i, "%lld", inodes) != 1)
        die("the kernel's cache counts");
    fclose(d);
    fclose(i);
}

// Dentries and inodes the kernel added for one run, in thousands.
template <typename F> std::string growth(F run)
{
    long long d0, i0, d1, i1;
    caches(&d0, &i0);
    run();
    caches(&d1, &i1);
    char text[64];
    snprintf(text, sizeof text, "%.1fk / %.1fk", (d1 - d0) / 1000.0, (i1 - i0) / 1000.0);
    return text;
}

} // namespace

void fresh_logs(const std::vector<std::string> &dirs)
{
    for (const std::string &dir : dirs)
        fresh_log(dir);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: scan_bench BRANTOK DIR [PAIRS] [FDS] [PROCS...]\n");
        return 2;
    }
    const std::string binary = argv[1], dir = argv[2];
    const int count = pair_count(argc > 3 ? argv[3] : nullptr, 6);
    const int fds = argc > 4 ? atoi(argv[4]) : 200;
    std::vector<int> loads;
    for (int i = 5; i < argc; i++)
        loads.push_back(atoi(argv[i]));
    if (loads.empty())
        loads = {5, 500, 3000};
    // Sixteen directories of logs, for the trims at once.
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; i++) {
        sixteen.push_back(dir + "/d" + std::to_string(i));
        mkdir(sixteen.back().c_str(), 0755);
        make_log(sixteen.back() + "/log.orig", LOG_SIZE);
    }
    const std::vector<std::string> one = {sixteen[0]};

    printf("A 4 MiB log cut to 2 MiB, %d pairs: median of the ratios of pairs taken two "
           "by two [quartiles]; ms are medians of one run's CPU\n\n",
           count);
    printf("| descriptors | the utility | BPF | CPU / plain scan | wall / plain scan | "
           "utility CPU ms | plain scan CPU ms |\n|---|---|---|---|---|---|---|\n");
    std::string grown;
    for (int procs : loads) {
        start_holders(procs, fds);
        sleep(1);
        long seen = 0;
        // The first look at processes whose /proc entries nobody asked for.
        const std::string by_bpf = growth([&] {
            fresh_logs(one);
            run_utility(binary, one, O_WRONLY | O_APPEND, 0, true);
        });
        const std::string by_scan = growth([&] { run_plain_scan(&seen); });
        char row[256];
        snprintf(row, sizeof row, "| %ld | %s | %s |\n", seen, by_bpf.c_str(),
                 by_scan.c_str());
        grown += row;
        struct {
            const char *name;
            int flags, status;
        } cases[] = {
            {"cuts in place", O_WRONLY | O_APPEND, 0},
            {"refuses (no O_APPEND)", O_WRONLY, 16},
        };
        for (const auto &c : cases) {
            for (bool bpf : {true, false}) {
                Pairs p = pairs(
                    one[0], count,
                    [&] { return run_utility(binary, one, c.flags, c.status, bpf); },
                    [&] { return run_plain_scan(&seen); }, [&] { fresh_logs(one); });
                printf("| %ld | %s | %s | %s | %s | %.0f | %.0f |\n", seen, c.name,
                       bpf ? "on" : "off", ratio_text(p.cpu).c_str(),
                       ratio_text(p.wall).c_str(), p.a_cpu_ms, p.b_cpu_ms);
                fflush(stdout);
            }
        }
        if (procs == loads.back()) {
            Pairs p = pairs(
                one[0], count,
                [&] {
                    return run_utility(binary, sixteen, O_WRONLY | O_APPEND, 0, true);
                },
                [&] {
                    return run_utility(binary, sixteen, O_WRONLY | O_APPEND, 0, false);
                },
                [&] { fresh_logs(sixteen); });
            printf("\n16 directories cut in place at once, %ld descriptors: BPF on / off "
                   "CPU %s, wall %s; CPU ms on %.0f, off %.0f (all sixteen)\n",
                   seen, ratio_text(p.cpu).c_str(), ratio_text(p.wall).c_str(),
                   p.a_cpu_ms, p.b_cpu_ms);
        }
        stop_holders();
    }
    printf("\n| descriptors | dentries / inodes added by the utility's first look (BPF "
           "on) | by a plain scan's |\n|---|---|---|\n%s",
           grown.c_str());
    for (const std::string &d : sixteen) {
        for (const char *f : {"/log.orig", "/sorv.log"})
            unlink((d + f).c_str());
        rmdir(d.c_str());
    }
    return 0;
}
