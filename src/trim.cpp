// trim.cpp -- cut the log down to its newest blocks
//
// The kept tail, and whatever the product appends meanwhile, is copied into
// the temporary file, which is on the disk before it is renamed over the log:
// there is never a moment without a log, and a writer that opens the log by
// name finds the old file or the new one.  What writers that had the old file
// open still put there is then appended to the new log.  Every failed file
// operation goes to stage_error with the stage in force; errno is cleared
// before each one so that only the number it leaves is ever reported.
#include "brantok.h"
#include "screen/screen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static FILE *log_in;
static FILE *temp_out;

// Past stage 4 the streams are closed; these stay open for the drain.
struct Kept {
    int old_log;
    int copy;
};

static long long kilobytes(off_t bytes)
{
    return static_cast<long long>(bytes / 1024);
}

// Two runs at once would write the same temporary file, and one could rename
// the other's half-written copy over the log.  An exclusive lock on the
// directory makes a second run wait; it is held until the process ends.  A
// run that holds it and never lets go (stopped and forgotten) must not make
// every later run hang, so the wait is bounded and then fails at stage 1.
static constexpr int LOCK_WAIT_MS = 5000;
static constexpr int LOCK_POLL_MS = 20;

// Returns the directory's descriptor, kept to make the rename durable, or -1.
static int lock_directory()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or locked (some network file systems
    // refuse locks) is no reason to refuse the trim: go on without the lock.
    if (fd < 0)
        return -1;
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += LOCK_POLL_MS) {
        if (errno != EWOULDBLOCK)
            return fd;
        if (waited >= LOCK_WAIT_MS) {
            errno = EWOULDBLOCK;
            stage_error(STAGE_EXAMINE);
        }
        struct timespec pause = {0, LOCK_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return fd;
}

// The log must be the file itself: a symbolic link would have its target's
// tail put in place of the link, and the real log never trimmed.
static constexpr int LOG_FLAGS = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;

// Stage 1: the log's length, through a descriptor.  Opened without blocking,
// so that a FIFO in the log's place is measured rather than waited on.  When
// the log is to be cut, a product that keeps it open for writing would lose
// every line after the trim into the old file, so that is refused here,
// before anything changes.
static off_t measure_log(off_t target_size)
{
    struct stat st;

    errno = 0;
    int fd = open(LOG_NAME, LOG_FLAGS | O_NONBLOCK);
    if (fd < 0)
        stage_error(STAGE_EXAMINE);
    errno = 0;
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        stage_error(STAGE_EXAMINE);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        stage_error(STAGE_EXAMINE);
    }
    if (st.st_size - target_size >= BLOCK_SIZE && writer_keeps_open(fd)) {
        errno = EBUSY;
        stage_error(STAGE_EXAMINE);
    }
    errno = 0;
    if (close(fd) != 0)
        stage_error(STAGE_EXAMINE);
    return st.st_size;
}

// The copy moves whole blocks, so a stream buffer would only add a copy of
// each block, and the positioning is one exact seek instead of a seek to a
// buffer boundary and a read up to the first byte kept.  Setting no buffer on
// a stream not yet used cannot fail.
static void unbuffered(FILE *stream)
{
    setvbuf(stream, nullptr, _IONBF, 0);
}

// Give the copy the log's owner, group and mode before any data goes in, so
// that the product can go on writing to its log.  The owner is best effort,
// even for root: without the right to change owners (a container, a user
// namespace that does not map the log's owner) the group alone is tried, and
// a log that keeps growing would be worse than a copy owned by the user.
static void copy_attributes(int fd, const struct stat &log)
{
    if (fchown(fd, log.st_uid, log.st_gid) != 0)
        (void)fchown(fd, static_cast<uid_t>(-1), log.st_gid);
    errno = 0;
    if (fchmod(fd, log.st_mode & 07777) != 0)
        stage_error(STAGE_READ);
}

// The temporary name is fixed and the directory may be shared, so it is never
// written through: a leftover file, or a link or FIFO planted in its place, is
// removed and the file created afresh, exclusively, for the owner alone.
static FILE *create_temp(const struct stat &log)
{
    errno = 0;
    if (unlink(TEMP_NAME) != 0 && errno != ENOENT)
        stage_error(STAGE_READ);
    errno = 0;
    int fd = open(TEMP_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    if (fd < 0)
        stage_error(STAGE_READ);
    copy_attributes(fd, log);
    errno = 0;
    FILE *out = fdopen(fd, "wb");
    if (out == nullptr)
        stage_error(STAGE_READ);
    unbuffered(out);
    return out;
}

// Stage 2: both streams, the input positioned at the first byte kept.
static void open_streams(off_t excess)
{
    struct stat st;

    errno = 0;
    int fd = open(LOG_NAME, LOG_FLAGS);
    if (fd < 0)
        stage_error(STAGE_READ);
    errno = 0;
    log_in = fdopen(fd, "rb");
    if (log_in == nullptr) {
        close(fd);
        stage_error(STAGE_READ);
    }
    unbuffered(log_in);
    errno = 0;
    if (fstat(fileno(log_in), &st) != 0)
        stage_error(STAGE_READ);
    temp_out = create_temp(st);
    errno = 0;
    if (fseeko(log_in, excess, SEEK_SET) != 0)
        stage_error(STAGE_READ);
}

// Stage 4: the copy is flushed and synced to the disk before the streams are
// closed, since it is about to replace the log.  The screen goes first, so
// that the last frame shows while the disk catches up.  A descriptor of each
// file stays open past the streams: the old log to drain after the rename,
// the copy to append to, which is then its only descriptor.
static Kept close_copy()
{
    flush_screen();
    errno = 0;
    if (fflush(temp_out) != 0 || fsync(fileno(temp_out)) != 0)
        stage_error(STAGE_CLOSE);
    drop_copied_pages(fileno(log_in), fileno(temp_out));
    Kept kept;
    errno = 0;
    kept.old_log = fcntl(fileno(log_in), F_DUPFD_CLOEXEC, 0);
    kept.copy = fcntl(fileno(temp_out), F_DUPFD_CLOEXEC, 0);
    if (kept.old_log < 0 || kept.copy < 0)
        stage_error(STAGE_CLOSE);
    errno = 0;
    if (close_streams() <= 0)
        stage_error(STAGE_CLOSE);
    return kept;
}

// Stage 7: the copy takes the log's name in one step.  A failure leaves the
// log as it was.
static void replace_log()
{
    errno = 0;
    if (rename(TEMP_NAME, LOG_NAME) != 0)
        stage_error(STAGE_RENAME);
}

// After the rename: the lines that writers still put in the old log are
// appended to the new one, which is then synced.  From here the copy is the
// log, so the product's own appends and ours must never overwrite each other.
// Returns whether a writer still held the old log open at the end.
static bool follow_writers(const Kept &kept, bool guarded)
{
    errno = 0;
    int flags = fcntl(kept.copy, F_GETFL);
    if (flags < 0 || fcntl(kept.copy, F_SETFL, flags | O_APPEND) != 0)
        stage_error(STAGE_WRITE);
    bool held_open = drain_old_log(kept.old_log, kept.copy);
    errno = 0;
    if (fsync(kept.copy) != 0)
        stage_error(STAGE_CLOSE);
    if (guarded)
        unguard_copy(kept.copy);
    errno = 0;
    if (close(kept.copy) != 0 || close(kept.old_log) != 0)
        stage_error(STAGE_CLOSE);
    return held_open;
}

// Stage 7 still: the new name must be on the disk before the exit says
// success.  A file system that cannot sync a directory (EINVAL) has nothing
// to make durable; a directory that could not be opened cannot be synced.
static void sync_directory(int dir)
{
    errno = 0;
    if (dir >= 0 && fsync(dir) != 0 && errno != EINVAL)
        stage_error(STAGE_RENAME);
}

// close_streams -- close whichever of the log and the temporary file is open
//
// Returns how many were closed, or -1 if any close failed.
int close_streams()
{
    int closed = 0;
    bool failed = false;

    for (FILE **stream : {&log_in, &temp_out}) {
        if (*stream == nullptr)
            continue;
        if (fclose(*stream) == 0)
            closed++;
        else
            failed = true;
        *stream = nullptr;
    }
    return failed ? -1 : closed;
}

// trim_log -- measure the log, and cut it to block_count blocks if it exceeds
// that by one block or more.  Never returns.
void trim_log(int32_t block_count)
{
    off_t target_size = static_cast<off_t>(block_count) << BLOCK_SHIFT;

    int dir = lock_directory();
    off_t log_length = measure_log(target_size);

    move_cursor(1, 6);
    put_text("Current Log Size : %5lld K\n\n", kilobytes(log_length));
    put_text("Sizing Log To    : %5lld K", kilobytes(target_size));
    move_cursor(1, 10);
    put_text("Please Wait...... Working.....");

    off_t excess = log_length - target_size;
    if (excess < BLOCK_SIZE) {
        move_cursor(1, 13);
        put_text("Sorvanex Log File Is Within Requested Size At : %5lld K",
                 kilobytes(log_length));
        move_cursor(1, 20);
        set_cursor_shape(Normal);
        exit(0);
    }

    open_streams(excess);
    copy_blocks(fileno(log_in), fileno(temp_out), block_count);
    catch_up(fileno(log_in), fileno(temp_out));
    Kept kept = close_copy();
    bool guarded = guard_copy(kept.copy);

    // From the "Resized" message until the drain is done a signal waits, so
    // that the old log's last lines reach the new one.
    hold_signals();
    move_cursor(1, 13);
    put_text("Sorvanex Log File Resized %lld K To New Size Of %lld K", kilobytes(excess),
             kilobytes(target_size));
    replace_log();
    bool held_open = follow_writers(kept, guarded);
    sync_directory(dir);
    if (held_open) {
        errno = EBUSY;
        stage_error(STAGE_RENAME);
    }
    release_signals();

    move_cursor(1, 20);
    set_cursor_shape(Normal);
    exit(0);
}
