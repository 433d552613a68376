// scan_bench -- what looking at the log's writers costs on a busy machine
//
// PROCS processes each hold FDS descriptors (of /dev/null), as the servers
// of a busy machine do.  The utility then cuts a log that the benchmark keeps
// open for appending (a cut in place), and refuses one that it keeps open
// without O_APPEND; each is set pair by pair against one plain scan of the
// same /proc, made by this benchmark: every process's descriptor directory,
// the threads whose file table differs, and one statx per descriptor.  That
// is the least any look at every descriptor costs.
//
//   scan_bench BRANTOK DIR [PAIRS] [PROCS] [FDS]
#include "bench.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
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
            int null = open("/dev/null", O_RDONLY);
            for (int fd = 3; fd < 3 + fds; fd++) {
                if (fd != null && dup2(null, fd) < 0)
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

// The utility with the log held open by this benchmark, as flags say; its
// exit status must be `status`.
Run run_utility(const std::string &binary, const std::string &dir, int flags, int status)
{
    int product = open((dir + "/sorv.log").c_str(), flags | O_CLOEXEC);
    if (product < 0 || lseek(product, 0, SEEK_END) < 0)
        die("the product's descriptor");
    auto t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (chdir(dir.c_str()) == 0)
            execl(binary.c_str(), "brantok", KEEP, nullptr);
        _exit(127);
    }
    Run run;
    int got = finish(pid, &run.cpu);
    run.wall = seconds_since(t);
    close(product);
    if (got != status) {
        fprintf(stderr, "scan_bench: the utility exited %d, not %d\n", got, status);
        stop_holders();
        exit(1);
    }
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: scan_bench BRANTOK DIR [PAIRS] [PROCS] [FDS]\n");
        return 2;
    }
    const std::string binary = argv[1], dir = argv[2];
    const int count = pair_count(argc > 3 ? argv[3] : nullptr, 6);
    const int procs = argc > 4 ? atoi(argv[4]) : 3000;
    const int fds = argc > 5 ? atoi(argv[5]) : 200;

    make_log(dir + "/log.orig", LOG_SIZE);
    start_holders(procs, fds);
    sleep(1);
    long seen = 0;
    run_plain_scan(&seen);
    printf("%d processes holding %d descriptors each (%ld seen by the plain scan); a "
           "4 MiB log cut to 2 MiB, %d pairs: median of the ratios of pairs taken two by "
           "two [quartiles]\n\n",
           procs, fds, seen, count);
    printf(
        "| the utility | CPU / plain scan | wall / plain scan | utility ms | plain scan "
        "ms |\n|---|---|---|---|---|\n");
    struct {
        const char *name;
        int flags, status;
    } cases[] = {
        {"cuts in place (a writer keeps the log open, appending)", O_WRONLY | O_APPEND,
         0},
        {"refuses (a writer keeps the log open without O_APPEND)", O_WRONLY, 16},
    };
    for (const auto &c : cases) {
        Pairs p = pairs(
            dir, count, [&] { return run_utility(binary, dir, c.flags, c.status); },
            [&] { return run_plain_scan(&seen); });
        printf("| %s | %s | %s | %.0f | %.0f |\n", c.name, ratio_text(p.cpu).c_str(),
               ratio_text(p.wall).c_str(), p.a_ms, p.b_ms);
        fflush(stdout);
    }
    stop_holders();
    for (const char *f : {"/log.orig", "/sorv.log"})
        unlink((dir + f).c_str());
    return 0;
}
