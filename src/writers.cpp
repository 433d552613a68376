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
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

// A product that opens its log for each write holds it open most of the time,
// so one look cannot tell it from one that never lets go; but it also closes
// it after each write.  Only a writer that neither lets go nor closes all
// through this long keeps it open.
static constexpr long long KEEP_OPEN_WINDOW_MS = 1000;
// The drain follows the old file at most this long...
static constexpr long long DRAIN_MS = 2000;
// ... and, where nobody can tell who has it open, until it has been quiet
// this long.
static constexpr long long QUIET_MS = 50;

enum Writers { NONE, SOME, UNKNOWN };

static Writers look_for_writers(int fd)
{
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

// An inotify descriptor that becomes readable when a writer closes the log,
// or -1 where there is none; looking then goes on without it.
static int watch_closes()
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, LOG_NAME, IN_CLOSE_WRITE | IN_DONT_FOLLOW) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// writer_keeps_open -- whether a process holds the log open for writing all
// through the window.  A look that finds nobody, or a writer closing it, ends
// the wait.  Looking alone would not do where the writer and the utility
// share a processor: the utility then looks only when the writer has been
// preempted, nearly always with the log open.
bool writer_keeps_open(int fd)
{
    if (look_for_writers(fd) != SOME)
        return false;
    int closes = watch_closes();
    bool kept = true;
    long long end = now_ms() + KEEP_OPEN_WINDOW_MS;
    while (kept && now_ms() < end) {
        struct pollfd p = {closes, POLLIN, 0};
        if (closes >= 0 && poll(&p, 1, 1) > 0)
            kept = false;
        else if (closes < 0)
            sched_yield();
        if (kept)
            kept = look_for_writers(fd) == SOME;
    }
    if (closes >= 0)
        close(closes);
    return kept;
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
// writing, or it has been quiet where that cannot be told, or time is up.
// Returns whether a writer still held it open at the end: its later lines
// are lost to the old file.
bool drain_old_log(int old_log, int new_log)
{
    long long start = now_ms(), last_data = start;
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
        if (w == UNKNOWN && now - last_data >= QUIET_MS)
            return false;
        if (now - start >= DRAIN_MS)
            return w == SOME;
        if (w == UNKNOWN) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        } else {
            sched_yield();
        }
    }
}
