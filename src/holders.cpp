// holders.cpp -- who holds the log open for writing
//
// Every open file description of the log that allows writing is found by
// looking through each file table on the machine for the log's device and
// inode: each process's, and each thread's that has a table of its own (a
// thread that unshared it, or the workers of a process whose first thread
// has exited).  On a host with many descriptions open the kernel's own
// iterator does that (task_walk.cpp); elsewhere /proc, where
// /proc/PID/fdinfo gives a description's access mode and whether it
// appends.  A shared writable mapping of the log writes at its
// own offsets, long after its descriptor is closed, so it counts as a writer
// that does not append.
//
// A product that keeps its log open is told from one that opens it for each
// write by the description itself: a copy of each one found is taken
// (pidfd_getfd), and after a wait the table's descriptor is compared with it
// (kcmp).  Only a description held all through the wait is kept open; one
// that was closed and opened again is another description, however quickly
// it came back, so no mix of writers can pass for another.
//
// A description found that cannot be held (a system call filter refuses
// pidfd_getfd, no descriptor is left for the copy, its thread ended while its
// process lives on) is never taken for one let go: it counts as kept.
//
// Nothing here asks another file system anything: a descriptor is compared
// with the log by the attributes the kernel already has (AT_STATX_DONT_SYNC),
// and where even that fails (a shut-down file system, a dead FUSE server), by
// the mount and inode /proc/PID/fdinfo gives, so that a broken file system
// elsewhere on the machine can neither hold the scan nor pass for a writer.
// Whatever cannot be looked at makes the scan incomplete, never quietly
// smaller.
#include "brantok.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL // a pidfd of one thread, whose table it reaches
#endif

static constexpr long PROC_SUPER = 0x9fa0;
// The initial PID namespace, the only one whose /proc lists every process,
// and the initial user namespace, the only one whose capabilities reach every
// process.
static constexpr ino_t INIT_PID_NS = 0xEFFFFFFCU;
static constexpr ino_t INIT_USER_NS = 0xEFFFFFFDU;

// A description found: the thread whose table has it, at which descriptor,
// and our copy of it (shared by the entries of one description).
struct Held {
    pid_t pid, tid;
    int fd;
    int copy;
};

// More than this many entries, or distinct descriptions, are not held: they
// count as kept.  The copies must stay well inside the usual limit of 1024
// descriptors.
static constexpr int MAX_HELD = 4096;
static constexpr int MAX_COPIES = 512;

static Held held[MAX_HELD];
static int held_count;
static int copies[MAX_COPIES];
static int copy_count;
static bool copy_may_map; // a copy opened for reading and writing, which may be mapped
static int unheld_count;  // descriptions found that could not be held
// The tables a write description was found in, to look at again for the
// count; and what the scan compared with.
struct Table {
    pid_t pid, tid;
};
static std::vector<Table> writer_tables;
static struct stat scanned_log;
static dev_t scanned_map_dev;
static std::vector<unsigned long long> scanned_mounts;
static struct timespec scanned_at;
static bool scanned_own_namespace;
// Watches the log for opens from before the scan until the look after the cut.
static int opens = -1;

struct Scan {
    const struct stat *log;
    dev_t map_dev; // the log's device as /proc/PID/maps gives it
    const std::vector<unsigned long long> *mounts; // the mounts of the log's file system
    bool take;                                     // copy each description found
    log_writers *w;
};

// Whether we may look at any process: then a process that still may not be
// looked at is shut off by the machine's own policy (a security module, a
// sandbox's init), which no user can ask for, and not by want of a right.
static bool may_trace;

// has_capability -- whether the capability is in our effective set.
bool has_capability(int cap)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0;
}

// CAP_SYS_PTRACE counts for every process only in the initial user
// namespace: the root of another one may not look at the host's processes.
static bool can_trace()
{
    struct stat ns;
    return has_capability(CAP_SYS_PTRACE) && stat("/proc/self/ns/user", &ns) == 0 &&
           ns.st_ino == INIT_USER_NS;
}

// Calls each(name) for every entry of the directory open as dir but "." and
// "..", read with getdents64: no stream, no extra look at the directory.
// Returns false, with errno set, where it could not be read.
template <typename F> static bool each_entry(int dir, F each)
{
    alignas(struct dirent64) char entries[16384];
    for (;;) {
        const ssize_t n = getdents64(dir, entries, sizeof entries);
        if (n <= 0)
            return n == 0;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct dirent64 *>(entries + at);
            at += e->d_reclen;
            if (e->d_name[0] != '.')
                each(e->d_name);
        }
    }
}

static void not_seen(log_writers *w, pid_t pid, int error)
{
    if (may_trace && (error == EACCES || error == EPERM))
        return;
    if (!w->seen_all)
        return;
    w->seen_all = false;
    w->unseen = pid;
    w->unseen_error = error;
}

// /proc lists every process the writers may be, and hides none of them from
// us: procfs of our own PID namespace, the first one unless own_namespace
// says the writers all run in ours, with no process hidden.
static bool proc_shows_all(bool own_namespace, log_writers *w)
{
    struct statfs fs;
    char self[32];
    ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    if (statfs("/proc", &fs) != 0 || fs.f_type != PROC_SUPER || n <= 0)
        return false;
    self[n] = '\0';
    if (atoi(self) != getpid())
        return false; // a /proc of another PID namespace
    struct stat ns;
    if (stat("/proc/self/ns/pid", &ns) != 0)
        return false;
    if (ns.st_ino != INIT_PID_NS && !own_namespace) {
        w->outside_namespace = true;
        return false;
    }
    FILE *mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return false;
    bool hidden = false;
    char line[1024];
    while (fgets(line, sizeof line, mounts) != nullptr) {
        char point[256];
        if (sscanf(line, "%*s %*s %*s %*s %255s", point) != 1)
            continue;
        // Anything mounted over a process's directory hides what it holds.
        if (strncmp(point, "/proc/", 6) == 0 && point[6] >= '0' && point[6] <= '9') {
            hidden = true;
            w->overmounted = true;
        }
        if (strcmp(point, "/proc") != 0)
            continue;
        // hidepid hides nobody from those who may look at every process.
        const char *opt = strstr(line, "hidepid=");
        hidden = hidden ||
                 (!may_trace && opt != nullptr && strncmp(opt, "hidepid=0", 9) != 0 &&
                  strncmp(opt, "hidepid=off", 11) != 0) ||
                 strstr(line, "subset=pid") != nullptr;
    }
    fclose(mounts);
    return !hidden;
}

// The device that /proc/PID/maps names for the log: its superblock's, which
// on btrfs is not the one stat gives; and every mount of that file system, by
// the mount ids /proc/PID/fdinfo gives.
static dev_t mapped_device(int fd, const struct stat &log,
                           std::vector<unsigned long long> *mount_ids)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return log.st_dev;
    FILE *mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return log.st_dev;
    struct Mount {
        unsigned long long id;
        dev_t dev;
    };
    std::vector<Mount> all;
    dev_t dev = log.st_dev;
    unsigned long long id;
    unsigned major_number, minor_number;
    char line[1024];
    while (fgets(line, sizeof line, mounts) != nullptr) {
        if (sscanf(line, "%llu %*s %u:%u", &id, &major_number, &minor_number) != 3)
            continue;
        all.push_back({id, makedev(major_number, minor_number)});
        if (id == sx.stx_mnt_id)
            dev = all.back().dev;
    }
    fclose(mounts);
    for (const Mount &m : all) {
        if (m.dev == dev)
            mount_ids->push_back(m.id);
    }
    return dev;
}

// What /proc/PID/fdinfo says of a descriptor, without asking its file
// system anything.
struct Info {
    int flags; // -1 once it is gone
    unsigned long long mnt_id, ino;
};

static Info descriptor_info(const char *fd_dir, const char *fd, log_writers *w, pid_t pid)
{
    Info info = {-1, 0, 0};
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%sinfo/%s", fd_dir, fd) >= int{sizeof path})
        return info;
    FILE *text = fopen(path, "re");
    if (text == nullptr) {
        if (errno != ENOENT && errno != ESRCH)
            not_seen(w, pid, errno);
        return info;
    }
    unsigned flags = 0;
    char line[128];
    while (fgets(line, sizeof line, text) != nullptr) {
        if (sscanf(line, "flags: %o", &flags) == 1)
            info.flags = static_cast<int>(flags);
        else if (sscanf(line, "mnt_id: %llu", &info.mnt_id) != 1)
            (void)sscanf(line, "ino: %llu", &info.ino);
    }
    fclose(text);
    return info;
}

// Whether a descriptor whose attributes could not be had is the log, by the
// mount and inode fdinfo gives: a mount of another file system is not.
// Gives its flags where it is, -1 where it is not or is gone.
static int broken_is_log(const Scan &s, const char *fd_dir, const char *fd, pid_t pid)
{
    const Info info = descriptor_info(fd_dir, fd, s.w, pid);
    if (info.flags < 0 || info.ino != s.log->st_ino)
        return -1;
    for (unsigned long long id : *s.mounts) {
        if (id == info.mnt_id)
            return info.flags;
    }
    return -1;
}

static int open_pidfd(pid_t pid, pid_t tid)
{
    return static_cast<int>(syscall(
        SYS_pidfd_open, tid, tid == pid ? 0 : static_cast<unsigned>(PIDFD_THREAD)));
}

static constexpr int GONE = -1;      // closed, or its process ended
static constexpr int NOT_TAKEN = -2; // there, but no copy of it could be had

// Whether the process still lives, for a thread of it that ended.
static bool process_lives(pid_t pid)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    return access(path, F_OK) == 0;
}

// Our copy of the description at (tid, fd): one already taken if it is the
// same description, else a new one; GONE, or NOT_TAKEN when it is there but
// cannot be copied: a filter refuses the call, no descriptor is left for the
// copy, or its thread ended while its process lives on, its table with it or
// not.
static int copy_of(pid_t pid, pid_t tid, int fd)
{
    for (int i = 0; i < copy_count; i++) {
        if (syscall(SYS_kcmp, getpid(), tid, KCMP_FILE, copies[i], fd) == 0)
            return copies[i];
    }
    if (copy_count == MAX_COPIES)
        return NOT_TAKEN;
    int pidfd = open_pidfd(pid, tid);
    if (pidfd < 0)
        return errno == ESRCH && (tid == pid || !process_lives(pid)) ? GONE : NOT_TAKEN;
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    const int error = errno;
    close(pidfd);
    if (copy < 0)
        return error == EBADF || (error == ESRCH && (tid == pid || !process_lives(pid)))
                   ? GONE
                   : NOT_TAKEN;
    int flags = fcntl(copy, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        copy_may_map = true;
    copies[copy_count++] = copy;
    return copy;
}

static void hold(pid_t pid, pid_t tid, int fd, log_writers *w)
{
    int copy = held_count == MAX_HELD ? NOT_TAKEN : copy_of(pid, tid, fd);
    if (copy >= 0) {
        held[held_count++] = {pid, tid, fd, copy};
    } else if (copy == NOT_TAKEN) {
        w->unheld++;
        unheld_count++;
        if (w->first_kept == 0)
            w->first_kept = pid;
    }
}

static void found_writer(const Scan &s, pid_t pid, bool appends)
{
    log_writers *w = s.w;
    if (w->found++ == 0)
        w->first_found = pid;
    if (!appends) {
        if (w->all_append)
            w->not_appending = pid;
        w->all_append = false;
    }
}

// A write description of the log at fd in tid's table: counted, held where
// the scan takes copies, and the table noted to be looked at again.
static void found_in_table(const Scan &s, pid_t pid, pid_t tid, int fd, bool appends)
{
    found_writer(s, pid, appends);
    if (!s.take)
        return;
    hold(pid, tid, fd, s.w);
    if (writer_tables.empty() || writer_tables.back().tid != tid)
        writer_tables.push_back({pid, tid});
}

// Whether the kernel refuses us the links of tid's table.  It asks the same
// of the thread's cwd link as of each descriptor's, so one readlink answers
// for the whole table, without listing it: listing costs the kernel an
// inode for each entry.
static bool table_refused(pid_t pid, pid_t tid)
{
    char path[64], target[8];
    snprintf(path, sizeof path, "/proc/%d/task/%d/cwd", static_cast<int>(pid),
             static_cast<int>(tid));
    return readlink(path, target, sizeof target) < 0 &&
           (errno == EACCES || errno == EPERM);
}

// The log's write descriptions in one file table, listed in fd_dir; whether
// the kernel refused us its entries.
static bool scan_table(const Scan &s, const char *fd_dir, pid_t pid, pid_t tid)
{
    int dir = open(fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        if (errno != ENOENT && errno != ESRCH)
            not_seen(s.w, pid, errno); // another user's, and we may not look
        return false;
    }
    // The kernel lets us follow a table's entries, or none of them, by the
    // task's rights: once the task refuses us, asking for the rest costs a
    // call each (thousands, for a daemon's threads) and tells nothing more.
    // An entry its own file system refuses (another user's FUSE mount) ends
    // nothing: the log may be further on.
    bool refused = false;
    const bool read = each_entry(dir, [&](const char *name) {
        struct statx sx;
        int flags;
        if (refused)
            return;
        if (statx(dir, name, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_INO, &sx) != 0) {
            if (errno == ENOENT || errno == ESRCH)
                return;
            if (errno == EACCES || errno == EPERM) {
                not_seen(s.w, pid, errno);
                refused = table_refused(pid, tid);
                return;
            }
            // Its own file system failed to answer: fdinfo tells.
            flags = broken_is_log(s, fd_dir, name, pid);
        } else if (sx.stx_ino != s.log->st_ino ||
                   makedev(sx.stx_dev_major, sx.stx_dev_minor) != s.log->st_dev) {
            return;
        } else {
            flags = descriptor_info(fd_dir, name, s.w, pid).flags;
        }
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            return;
        found_in_table(s, pid, tid, atoi(name), (flags & O_APPEND) != 0);
    });
    if (!read && errno != ENOENT && errno != ESRCH)
        not_seen(s.w, pid, errno);
    close(dir);
    return refused;
}

// What a line of /proc/PID/maps says of the log: "start-end perms offset
// major:minor inode path", perms "?w?s" for a shared writable mapping.
enum Mapping { NOT_OF_THE_LOG, WRITABLE, READ_ONLY_SHARED };

static Mapping mapping_of(const Scan &s, const char *line)
{
    const char *perms = strchr(line, ' ');
    unsigned major_number, minor_number;
    unsigned long long inode;
    if (perms == nullptr || strnlen(perms, 5) < 5 || perms[4] != 's' ||
        sscanf(perms + 5, "%*s %x:%x %llu", &major_number, &minor_number, &inode) != 3 ||
        inode != s.log->st_ino || makedev(major_number, minor_number) != s.map_dev)
        return NOT_OF_THE_LOG;
    return perms[2] == 'w' ? WRITABLE : READ_ONLY_SHARED;
}

// Whether a shared mapping kept read-only (mprotect) may write again: smaps'
// VmFlags say "mw" (may write) for it.  The mapping is the one at `start`.
// Where smaps cannot be read, it may.
static bool may_write_again(pid_t pid, unsigned long long start)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps", static_cast<int>(pid));
    FILE *smaps = fopen(path, "re");
    if (smaps == nullptr)
        return errno != ENOENT && errno != ESRCH;
    bool here = false, may = false;
    char line[512];
    while (!may && fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long long from;
        char perms[8];
        // A mapping's own line, "start-end perms ...", then its fields.
        if (sscanf(line, "%llx-%*x %7s", &from, perms) == 2)
            here = from == start;
        else if (here && strncmp(line, "VmFlags:", 8) == 0)
            may = strstr(line, " mw") != nullptr;
    }
    fclose(smaps);
    return may;
}

// Shared writable mappings of the log in one process's address space, read
// a buffer at a time; a line longer than the buffer is a path's, and only its
// start is looked at.
static void scan_mappings(const Scan &s, pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    int maps = open(path, O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        if (errno != ENOENT && errno != ESRCH)
            not_seen(s.w, pid, errno);
        return;
    }
    static char text[65536];
    size_t kept = 0; // the start of a line not yet ended
    for (;;) {
        const ssize_t n = read(maps, text + kept, sizeof text - 1 - kept);
        if (n < 0 && errno != ESRCH)
            not_seen(s.w, pid, errno);
        if (n <= 0)
            break;
        const size_t end = kept + static_cast<size_t>(n);
        text[end] = '\0';
        size_t at = 0;
        for (char *nl; (nl = strchr(text + at, '\n')) != nullptr;
             at = size_t(nl - text) + 1) {
            *nl = '\0';
            const Mapping m = mapping_of(s, text + at);
            if (m == WRITABLE ||
                (m == READ_ONLY_SHARED &&
                 may_write_again(pid, strtoull(text + at, nullptr, 16)))) {
                found_writer(s, pid, false);
                s.w->mapped++; // it stays until it is unmapped
                if (s.w->first_kept == 0)
                    s.w->first_kept = pid;
            }
        }
        kept = end - at < sizeof text / 2 ? end - at : 0;
        memmove(text, text + at, kept);
    }
    close(maps);
}

// Whether two threads share one file table; a thread gone counts as sharing.
// Where they cannot be compared (a filter refuses kcmp, or the machine's
// policy our looking at them), they are UNTOLD, and each is looked at.
enum Tables { SAME, OTHER, UNTOLD };

static Tables compare_tables(pid_t a, pid_t b)
{
    long same = syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0);
    if (same == 0 || (same < 0 && errno == ESRCH))
        return SAME;
    return same < 0 ? UNTOLD : OTHER;
}

static bool same_table(pid_t a, pid_t b)
{
    return compare_tables(a, b) == SAME;
}

// Every file table of one process: the first thread's, and each other
// thread's that is not one already looked at.
static void scan_process(const Scan &s, const char *pid_name)
{
    const pid_t pid = atoi(pid_name);
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    int tasks = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        if (errno != ENOENT && errno != ESRCH)
            not_seen(s.w, pid, errno);
        return;
    }
    // Told apart as they are met: as many as the process has threads.  Once
    // the kernel will not compare two of them, it is not asked again for
    // this process: every thread's table is looked at, which is the same
    // answer without a call for each pair.
    std::vector<pid_t> tables;
    bool comparable = true;
    // Where the kernel refused us one thread's table, it most likely
    // refuses the other threads' too (a daemon with rights beyond ours, and
    // its workers): each is asked before it is listed.
    bool refused = false;
    const bool read = each_entry(tasks, [&](const char *tid_name) {
        const pid_t tid = atoi(tid_name);
        for (size_t i = 0; comparable && i < tables.size(); i++) {
            const Tables t = compare_tables(tables[i], tid);
            if (t == SAME)
                return;
            comparable = t != UNTOLD;
        }
        tables.push_back(tid);
        char fd_dir[64];
        snprintf(fd_dir, sizeof fd_dir, "/proc/%d/task/%d/fd", static_cast<int>(pid),
                 static_cast<int>(tid));
        if (refused && table_refused(pid, tid)) {
            not_seen(s.w, pid, errno);
            return;
        }
        refused = scan_table(s, fd_dir, pid, tid) || refused;
    });
    if (!read && errno != ENOENT && errno != ESRCH)
        not_seen(s.w, pid, errno);
    close(tasks);
    scan_mappings(s, pid);
}

static void scan_processes(const Scan &s)
{
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        not_seen(s.w, 0, errno);
        return;
    }
    const pid_t self = getpid();
    if (!each_entry(proc, [&](const char *name) {
            if (name[0] >= '0' && name[0] <= '9' && atoi(name) != self)
                scan_process(s, name);
        }))
        not_seen(s.w, 0, errno);
    close(proc);
}

// Whether we run in the initial PID namespace, whose pids the kernel's
// iterator gives.
static bool in_first_namespace()
{
    struct stat ns;
    return stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino == INIT_PID_NS;
}

// The log's write descriptions in every file table, from the kernel's
// iterator (task_walk.cpp), where it pays and can be had; false where /proc
// must be looked at instead.  The iterator sees no mapping: where the
// kernel counts one that may write, /proc's maps must be read all the same,
// and the whole walk is made there.
static bool walk_in_kernel(const Scan &s, int log_fd)
{
    if (!in_first_namespace() || !task_walk_pays())
        return false;
    const write_count c = count_writers(log_fd);
    std::vector<task_entry> found;
    if (!c.read || c.mappings > 0 || !walk_tasks(s.log->st_ino, s.map_dev, &found))
        return false;
    // A thread is visited only where its table is not its first thread's;
    // the threads of a process whose first thread let its table go may still
    // share one, each met once here.
    std::vector<Table> tables;
    const pid_t self = getpid();
    for (const task_entry &e : found) {
        if (e.pid == self)
            continue;
        bool again = false;
        for (const Table &t : tables) {
            if (t.pid == e.pid && t.tid != e.tid && same_table(t.tid, e.tid))
                again = true;
        }
        if (again)
            continue;
        if (tables.empty() || tables.back().tid != e.tid)
            tables.push_back({e.pid, e.tid});
        found_in_table(s, e.pid, e.tid, e.fd, (e.flags & O_APPEND) != 0);
    }
    return true;
}

// Every file table and address space the writers may be in: by the kernel's
// iterator where it pays, else through /proc, which may not show them all.
static void look_everywhere(const Scan &s, int log_fd, bool own_namespace)
{
    if (walk_in_kernel(s, log_fd))
        return;
    // A /proc that cannot show every process is still walked: the kernel's
    // count may prove that it showed every writer.
    if (!proc_shows_all(own_namespace, s.w))
        s.w->seen_all = false;
    scan_processes(s);
}

// Whether the table still has the very description taken earlier; where
// that cannot be told (a filter refuses kcmp), it is.
static bool still_held(const Held &h)
{
    long same = syscall(SYS_kcmp, getpid(), h.tid, KCMP_FILE, h.copy, h.fd);
    return same == 0 || (same < 0 && errno != ESRCH && errno != EBADF);
}

// watch_for_opens -- from here until the writers are let go, every open of
// the log open as log_fd is noticed, so that the look after a cut knows
// whether it must look at everything again.  Our own opens count too.
void watch_for_opens(int log_fd)
{
    if (opens >= 0)
        return;
    opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (opens < 0)
        return;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", log_fd);
    if (inotify_add_watch(opens, path, IN_OPEN) < 0) {
        close(opens);
        opens = -1;
    }
}

// Once seen, an open stays seen: reading the watch takes its events.
static bool saw_open;

// opened_since_walk -- whether anyone may have opened the log since the
// watch for opens began, before the walk: a new description of the log comes
// only by an open.
bool opened_since_walk()
{
    if (opens < 0)
        return true;
    char events[sizeof(struct inotify_event) + NAME_MAX + 1];
    if (read(opens, events, sizeof events) > 0 || errno != EAGAIN)
        saw_open = true;
    return saw_open;
}

// ours_opening, ours_opened -- around opens of the log of our own, so that
// the watch does not take them for others': what came before is noted,
// what comes between the two is taken for ours.  The watch is blind for the
// moments of those opens alone.
void ours_opening()
{
    (void)opened_since_walk();
}

void ours_opened()
{
    char events[sizeof(struct inotify_event) + NAME_MAX + 1];
    while (opens >= 0 && read(opens, events, sizeof events) > 0) {
    }
}

// find_writers -- every write description and shared writable mapping of the
// log open as log_fd, each description held for count_kept, and whether
// everything could be looked at.  own_namespace: the writers all run in this
// PID namespace, so that a complete look at it is complete.
log_writers find_writers(int log_fd, const struct stat &log, bool own_namespace)
{
    log_writers w = {};
    w.seen_all = true;
    w.all_append = true;
    may_trace = can_trace();
    watch_for_opens(log_fd);
    scanned_log = log;
    scanned_mounts.clear();
    scanned_map_dev = mapped_device(log_fd, log, &scanned_mounts);
    scanned_own_namespace = own_namespace;
    const Scan s = {&scanned_log, scanned_map_dev, &scanned_mounts, true, &w};
    look_everywhere(s, log_fd, own_namespace);
    clock_gettime(CLOCK_MONOTONIC, &scanned_at);
    w.distinct = copy_count;
    return w;
}

// What a second look found, added to the first's.
static void take_in(log_writers *w, const log_writers &again)
{
    w->unheld += again.unheld;
    w->distinct = copy_count;
    w->found += again.found;
    if (w->first_found == 0)
        w->first_found = again.first_found;
    if (!again.all_append && w->all_append) {
        w->all_append = false;
        w->not_appending = again.not_appending;
    }
}

// hold_again -- look again at the tables the writers were found in, and hold
// every write description of the log they have now: a writer that opens the
// log for each write has a new one each time.  Updates w's descriptions held
// and those that could not be.
void hold_again(log_writers *w)
{
    log_writers again = {};
    again.seen_all = true;
    again.all_append = true;
    const Scan s = {&scanned_log, scanned_map_dev, &scanned_mounts, true, &again};
    const std::vector<Table> tables = writer_tables;
    for (const Table &t : tables) {
        char fd_dir[64];
        snprintf(fd_dir, sizeof fd_dir, "/proc/%d/task/%d/fd", static_cast<int>(t.pid),
                 static_cast<int>(t.tid));
        scan_table(s, fd_dir, t.pid, t.tid);
    }
    take_in(w, again);
}

// walk_again -- the whole walk once more, to find the tables of writers that
// had the log open at no moment of the first (a writer that opens it for each
// write, between two writes then), holding what they have now.
void walk_again(int log_fd, log_writers *w)
{
    log_writers again = {};
    again.seen_all = true;
    again.all_append = true;
    const Scan s = {&scanned_log, scanned_map_dev, &scanned_mounts, true, &again};
    look_everywhere(s, log_fd, scanned_own_namespace);
    take_in(w, again);
}

// count_kept -- once held_ms have passed since the scan: how many of the
// descriptions found are still held, and the mappings.  Called again with a
// longer wait, it counts among those still held.
void count_kept(log_writers *w, long held_ms)
{
    struct timespec until = scanned_at;
    until.tv_sec += held_ms / 1000;
    until.tv_nsec += held_ms % 1000 * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    if (held_count > 0) {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
               EINTR) {
        }
    }
    int kept = 0;
    for (int i = 0; i < held_count; i++) {
        if (held[i].pid < 0)
            continue; // let go during an earlier wait
        if (!still_held(held[i])) {
            held[i].pid = -1;
            continue;
        }
        kept++;
        if (w->first_kept == 0)
            w->first_kept = held[i].pid;
    }
    w->kept = kept + w->mapped + w->unheld;
}

// After a cut, the count is looked at again this many times, this often: as
// often as before it, for the same writers.
static constexpr int RECOUNT_TRIES = 200;
static constexpr long RECOUNT_PAUSE_NS = 1000000;

// writer_came -- after a cut in place: a writer that does not append and
// came since the scan, or one whose description held since stopped
// appending; 0 when there is none, -1 when that cannot be told.  Our own
// descriptions of the log are all closed by then.  A new one
// can only come by an open, which the watch sees, or by mapping a
// description that allows reading and writing; only then is anything looked
// at again: where we hold no copy, a moment with no writer at all says none,
// and otherwise everything is.
pid_t writer_came(const struct stat &log, bool own_namespace)
{
    for (int i = 0; i < held_count; i++) {
        int flags = fcntl(held[i].copy, F_GETFL);
        if (held[i].pid > 0 && flags >= 0 && (flags & O_APPEND) == 0)
            return held[i].pid;
    }
    if (!opened_since_walk() && !copy_may_map && unheld_count == 0)
        return 0;
    int fd = open_log(O_RDONLY | O_NONBLOCK, log);
    if (fd < 0)
        return -1; // gone, or another file in its place: nobody can tell
    log_writers w = {};
    w.seen_all = true;
    w.all_append = true;
    if (copy_count == 0 && look_for_writers(fd) == NONE) {
        close(fd);
        return 0;
    }
    // Everything looked at again, and what is found held: where not every
    // process can be looked at, the kernel's count may still say that every
    // writer is held.
    std::vector<unsigned long long> mounts;
    const Scan s = {&log, mapped_device(fd, log, &mounts), &mounts, true, &w};
    look_everywhere(s, fd, own_namespace);
    // As before the cut: a writer that opens the log for each line has a new
    // description at most looks, held anew before each count.
    for (int tries = 0; w.all_append && !w.seen_all && tries < RECOUNT_TRIES; tries++) {
        if (tries > 0) {
            struct timespec pause = {0, RECOUNT_PAUSE_NS};
            nanosleep(&pause, nullptr);
            hold_again(&w);
        }
        const write_count c = count_writers(fd);
        if (!c.read)
            break;
        w.seen_all =
            c.mappings <= w.mapped && c.writers <= copy_count + unheld_count + w.mapped;
    }
    close(fd);
    if (!w.all_append)
        return w.not_appending > 0 ? w.not_appending : -1;
    return w.seen_all ? 0 : -1;
}

// only_description -- whether the one description held is the only open
// description of the log, a reader's neither: then a write lease can be had
// on it.  Our own other descriptions of the log must be closed first.
bool only_description()
{
    if (copy_count != 1 || fcntl(copies[0], F_SETLEASE, F_WRLCK) != 0)
        return false;
    fcntl(copies[0], F_SETLEASE, F_UNLCK);
    return true;
}

// let_writers_go -- drop the copies: a copy of a description that allows
// writing keeps the log open for writing, for leases as for everyone.
void let_writers_go()
{
    for (int i = 0; i < copy_count; i++)
        close(copies[i]);
    copy_count = 0;
    held_count = 0;
    unheld_count = 0;
    writer_tables.clear();
    copy_may_map = false;
    if (opens >= 0)
        close(opens);
    opens = -1;
    saw_open = false;
}

// lock_holder -- the process holding a lock on the file (the directory of a
// trim), as /proc/locks lists it; 0 where none is listed.
pid_t lock_holder(const struct stat &file)
{
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
        int pid;
        unsigned major_number, minor_number;
        unsigned long long ino;
        if (strstr(line, "FLOCK") != nullptr && strstr(line, "->") == nullptr &&
            sscanf(line, "%*d: %*s %*s %*s %d %x:%x:%llu", &pid, &major_number,
                   &minor_number, &ino) == 4 &&
            ino == file.st_ino && makedev(major_number, minor_number) == file.st_dev &&
            pid != getpid())
            holder = pid;
    }
    fclose(locks);
    return holder;
}

// describe_process -- "PID (command)" for a reason given to the admin; the
// command as /proc has it, bytes that are not plain text shown as '?'.
void describe_process(pid_t pid, char *out, size_t size)
{
    char path[32], name[32] = "?";
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE *comm = fopen(path, "re");
    if (comm != nullptr) {
        if (fgets(name, sizeof name, comm) == nullptr)
            strcpy(name, "?");
        fclose(comm);
    }
    name[strcspn(name, "\n")] = '\0';
    for (char *c = name; *c != '\0'; c++) {
        if (*c < ' ' || *c > '~')
            *c = '?';
    }
    snprintf(out, size, "%d (%s)", static_cast<int>(pid), name);
}
