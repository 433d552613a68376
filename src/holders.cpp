// holders.cpp -- who holds the log open for writing, from /proc
//
// Every open file description of the log that allows writing is found by
// looking through each process's descriptors for the log's device and inode;
// /proc/PID/fdinfo gives its access mode and whether it appends.  A product
// that keeps its log open is told from one that opens it for each write by
// the description itself: a copy of each one found is taken (pidfd_getfd),
// and after a short wait the process's descriptor is compared with it
// (kcmp).  Only a description held all through the wait is kept open; one
// that was closed and opened again is another description, however quickly
// it came back, so no mix of writers can pass for another.
#include "brantok.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// More write descriptions than this are not told apart: they count as unseen.
static constexpr int MAX_HELD = 256;

static constexpr long PROC_SUPER = 0x9fa0;
// The initial PID namespace, the only one whose /proc lists every process.
static constexpr ino_t INIT_PID_NS = 0xEFFFFFFCU;

struct Held {
    pid_t pid;
    int fd;   // the process's descriptor
    int copy; // ours, of the same description
};

static Held held[MAX_HELD];
static int held_count;

// A /proc that lists every process of the machine: procfs, of the first PID
// namespace (a container sees only its own), with no process hidden from us.
static bool proc_shows_all()
{
    struct statfs fs;
    if (statfs("/proc", &fs) != 0 || fs.f_type != PROC_SUPER)
        return false;
    struct stat ns;
    if (stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino != INIT_PID_NS)
        return false;
    FILE *mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return false;
    bool hidden = false;
    char line[1024];
    while (fgets(line, sizeof line, mounts) != nullptr) {
        char point[256];
        if (sscanf(line, "%*s %*s %*s %*s %255s", point) != 1 ||
            strcmp(point, "/proc") != 0)
            continue;
        const char *opt = strstr(line, "hidepid=");
        hidden = (opt != nullptr && strncmp(opt, "hidepid=0", 9) != 0 &&
                  strncmp(opt, "hidepid=off", 11) != 0) ||
                 strstr(line, "subset=pid") != nullptr;
    }
    fclose(mounts);
    return !hidden;
}

// The flags of a process's descriptor, or -1 once it is gone.
static int descriptor_flags(const char *pid, const char *fd)
{
    char path[sizeof "/proc//fdinfo/" + 2 * size_t{NAME_MAX}];
    snprintf(path, sizeof path, "/proc/%s/fdinfo/%s", pid, fd);
    FILE *info = fopen(path, "re");
    if (info == nullptr)
        return -1;
    unsigned flags = 0;
    bool found = false;
    char line[128];
    while (!found && fgets(line, sizeof line, info) != nullptr)
        found = sscanf(line, "flags: %o", &flags) == 1;
    fclose(info);
    return found ? static_cast<int>(flags) : -1;
}

// A copy of the description behind the process's descriptor, to compare it
// with later.  A process or descriptor gone meanwhile is a writer that let go.
static void hold(pid_t pid, int fd, log_writers *w)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int copy = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (copy < 0 && errno != ESRCH && errno != EBADF)
        w->seen_all = false;
    if (pidfd >= 0)
        close(pidfd);
    if (copy < 0)
        return;
    if (held_count == MAX_HELD) {
        close(copy);
        w->seen_all = false;
        return;
    }
    held[held_count++] = {pid, fd, copy};
}

// The log's write descriptions in one process; `take` holds each one found.
static void scan_process(const char *pid, const struct stat &log, bool take,
                         log_writers *w)
{
    char path[sizeof "/proc//fd" + NAME_MAX];
    snprintf(path, sizeof path, "/proc/%s/fd", pid);
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        if (errno != ENOENT && errno != ESRCH)
            w->seen_all = false; // another user's, and we may not look
        return;
    }
    DIR *fds = fdopendir(dir);
    if (fds == nullptr) {
        close(dir);
        w->seen_all = false;
        return;
    }
    for (struct dirent *e; (e = readdir(fds)) != nullptr;) {
        struct stat st;
        if (e->d_name[0] == '.' || fstatat(dir, e->d_name, &st, 0) != 0)
            continue;
        if (st.st_dev != log.st_dev || st.st_ino != log.st_ino)
            continue;
        int flags = descriptor_flags(pid, e->d_name);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            continue;
        if ((flags & O_APPEND) == 0)
            w->all_append = false;
        if (take)
            hold(atoi(pid), atoi(e->d_name), w);
    }
    closedir(fds);
}

static void scan_processes(const struct stat &log, bool take, log_writers *w)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        w->seen_all = false;
        return;
    }
    const pid_t self = getpid();
    for (struct dirent *e; (e = readdir(proc)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == self)
            continue;
        scan_process(e->d_name, log, take, w);
    }
    closedir(proc);
}

// Whether the process still has the very description taken earlier.
static bool still_held(const Held &h, log_writers *w)
{
    long same = syscall(SYS_kcmp, getpid(), h.pid, KCMP_FILE, h.copy, h.fd);
    if (same < 0 && errno != ESRCH && errno != EBADF)
        w->seen_all = false;
    return same == 0;
}

// find_writers -- the log's writers: how many of the descriptions that allow
// writing are held all through a wait of wait_ms, whether every one appends,
// and whether every process could be looked at.  Where one could
// not, the counts say nothing of it.
log_writers find_writers(const struct stat &log, long wait_ms)
{
    log_writers w = {true, 0, true};
    if (!proc_shows_all()) {
        w.seen_all = false;
        return w;
    }
    held_count = 0;
    scan_processes(log, true, &w);
    if (held_count > 0) {
        struct timespec wait = {wait_ms / 1000, wait_ms % 1000 * 1000000L};
        nanosleep(&wait, nullptr);
    }
    for (int i = 0; i < held_count; i++) {
        if (still_held(held[i], &w))
            w.kept++;
        close(held[i].copy);
    }
    held_count = 0;
    // Writers that came during the wait count for the access they ask.
    scan_processes(log, false, &w);
    return w;
}
