// writers.cpp -- the product's writers: whether one keeps the log open, and
// what they still put in the old file once the copy has taken its name
//
// A read lease can be had only while no process has the file open for
// writing, so taking one and dropping it at once tells whether anyone has.
// It needs the file's owner or CAP_LEASE, and a file system that grants
// leases; without them nobody can tell.
#include "brantok.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

// Where the writers cannot all be looked at, the log counts as kept open
// unless, at some moment within this long, nobody at all has it open for
// writing.  Closes are not counted: a product that opens its log for each
// write would close it all the time beside one that never lets go.
static constexpr long long KEEP_OPEN_WINDOW_MS = 1000;
// The drain follows the old file at most this long; where nobody can tell
// who has it open, all that while, since a network or FUSE file system may
// show what others append only once its cached size expires (a second, as a
// rule).  Lines that still came in the last of it mean a writer holds it.
static constexpr long long DRAIN_MS = 2000;
static constexpr long long LATE_MS = 1100;

// The old log is sealed once nobody writes to it, tried this long.
static constexpr long long SEAL_MS = 20;

// After the copy takes the log's name, the sealed old log is watched this
// many times this far apart for a writer still on its way to it.
static constexpr int REACH_LOOKS = 4;
static constexpr long REACH_POLL_NS = 50000;

// Every wait here sleeps this long between looks.
static constexpr long POLL_NS = 1000000;

// File systems whose files may be written from elsewhere: by other machines
// (network and cluster file systems), or by a server behind the mount
// (FUSE, whose lease sees only the opens made through that mount).  A lease
// there sees only this machine's opens, if one is granted at all, and no
// look at this machine's processes sees the others.  Every other file system
// is local: its writers are processes of this machine.
static constexpr unsigned long WRITTEN_ELSEWHERE[] = {
    0x6969,     // NFS
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x517B,     // SMB
    0x00C36400, // Ceph
    0x01021997, // 9P
    0x65735546, // FUSE: sshfs, GlusterFS, virtiofs, bindfs and the like
    0x5346414F, // AFS
    0x6B414653, // kAFS
    0x01161970, // GFS2
    0x7461636F, // OCFS2
    0x0BD00BD0, // Lustre
    0x73757245, // Coda
    0x564C,     // NCP
    0x20030528, // OrangeFS
    0xABBA1974, // Xen's file system of the host
};

// writers_visible -- whether the file is on a local file system, whose every
// opener is a process of this machine.
bool writers_visible(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    for (unsigned long type : WRITTEN_ELSEWHERE) {
        if (static_cast<unsigned long>(fs.f_type) == type)
            return false;
    }
    return true;
}

// look_for_writers -- whether anyone has the file open for writing now.
Writers look_for_writers(int fd)
{
    if (!writers_visible(fd))
        return UNKNOWN;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return NONE;
    }
    return errno == EAGAIN ? SOME : UNKNOWN;
}

static long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static void pause_a_moment()
{
    struct timespec pause = {0, POLL_NS};
    nanosleep(&pause, nullptr);
}

// writer_keeps_open -- for when not every process could be looked at:
// whether someone may keep the log open for writing.  Only a moment with no
// writer at all says no; where nobody can tell, the answer is yes.
bool writer_keeps_open(int fd)
{
    long long end = now_ms() + KEEP_OPEN_WINDOW_MS;
    for (;;) {
        Writers w = look_for_writers(fd);
        if (w != SOME)
            return w == UNKNOWN;
        if (now_ms() >= end)
            return true;
        pause_a_moment();
    }
}

// seal_old_log -- a read lease on the old log, taken once nobody has it open
// for writing: then nobody can open it for writing unseen, and what it holds
// is all it will hold.  Tried for a little while, since a product that opens
// its log for each write lets go of it between writes.  Returns whether it
// was taken.
bool seal_old_log(int old_log)
{
    if (!writers_visible(old_log))
        return false;
    long long end = now_ms() + SEAL_MS;
    while (fcntl(old_log, F_SETLEASE, F_RDLCK) != 0) {
        if (errno != EAGAIN || now_ms() >= end)
            return false;
        pause_a_moment();
    }
    return true;
}

// writer_waits -- whether, since the old log was sealed, someone has tried to
// open it for writing: let through once it is unsealed, that writer writes to
// the old file, which must then be drained.
bool writer_waits(int old_log)
{
    return fcntl(old_log, F_GETLEASE) != F_RDLCK;
}

// writer_reaches_seal -- whether, in the moment after the copy took the
// log's name, a writer that looked the name up before then comes to the
// sealed old file.  Such a writer is between the look and the open for a few
// microseconds, unless the scheduler stops it there.
bool writer_reaches_seal(int old_log)
{
    // The kernel's usual slack of 50 us on a sleep would more than double
    // each pause, and every trim by copy waits through all of them.
    const int slack = prctl(PR_GET_TIMERSLACK);
    prctl(PR_SET_TIMERSLACK, 1UL);
    struct timespec pause = {0, REACH_POLL_NS};
    bool reached = writer_waits(old_log);
    for (int look = 0; !reached && look < REACH_LOOKS; look++) {
        nanosleep(&pause, nullptr);
        reached = writer_waits(old_log);
    }
    if (slack > 0)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
    return reached;
}

void unseal_old_log(int old_log)
{
    fcntl(old_log, F_SETLEASE, F_UNLCK);
}

// guard_copy -- while the utility is the only one with the copy open: a write
// lease on it, so that once it bears the log's name, whoever opens it waits
// until the drain is done, and no line a writer puts in the new log can come
// before one it put in the old file earlier.  Without a lease, no guard.
bool guard_copy(int fd)
{
    return fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

void unguard_copy(int fd)
{
    fcntl(fd, F_SETLEASE, F_UNLCK);
}

// drain_old_log -- append to the new log whatever writers that opened the log
// before the rename still put in the old file, until none has it open for
// writing, or time is up.  Returns whether a writer may still write to it at
// the end: one still holds it, or, where nobody can tell, lines were still
// arriving.  Its later lines are lost to the old file.
bool drain_old_log(int old_log, int new_log)
{
    long long start = now_ms(), last_data = -LATE_MS;
    for (;;) {
        bool any = append_rest(old_log, new_log);
        Writers w = look_for_writers(old_log);
        if (w == NONE) {
            append_rest(old_log, new_log); // what the last writer put before it closed
            return false;
        }
        long long now = now_ms();
        if (any)
            last_data = now;
        if (now - start >= DRAIN_MS) {
            if (append_rest(old_log, new_log)) // what came since the last look
                last_data = now;
            return w == SOME || now - last_data < LATE_MS;
        }
        pause_a_moment();
    }
}
