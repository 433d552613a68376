// trim.cpp -- cut the log down to its newest blocks
//
// The kept tail is copied block by block into the temporary file, which is on
// the disk before the log is deleted and the copy takes its name.  Every
// failed file operation goes to stage_error with the stage in force; errno is
// cleared before each one so that only the number it leaves is ever reported.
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

// Static, so that obtaining it cannot fail.
static unsigned char copy_buffer[BLOCK_SIZE];

static FILE *log_in;
static FILE *temp_out;

static constexpr char spinner_frames[] = {'\\', '|', '/', '-', '|', '/', '-'};
static constexpr int SPINNER_COLUMN = 31;
static constexpr int SPINNER_ROW = 10;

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

static void lock_directory()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or locked (some network file systems
    // refuse locks) is no reason to refuse the trim: go on without the lock.
    if (fd < 0)
        return;
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += LOCK_POLL_MS) {
        if (errno != EWOULDBLOCK)
            return;
        if (waited >= LOCK_WAIT_MS) {
            errno = EWOULDBLOCK;
            stage_error(STAGE_EXAMINE);
        }
        struct timespec pause = {0, LOCK_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// The log must be the file itself: a symbolic link would have its target's
// tail put in place of the link, and the real log never trimmed.
static constexpr int LOG_FLAGS = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;

// Stage 1: the log's length, through a descriptor.  Opened without blocking,
// so that a FIFO in the log's place is measured rather than waited on.
static off_t measure_log()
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

// Stages 2 and 3 in turn: the newest block_count blocks, the sign turning
// before each one.  Exactly that many remain after the positioning, so a
// short read means the log changed under us.
static void copy_blocks(int32_t block_count)
{
    size_t frame = 0;

    for (int32_t i = 0; i < block_count; i++) {
        move_cursor(SPINNER_COLUMN, SPINNER_ROW);
        put_text("%c", spinner_frames[frame]);
        frame = (frame + 1) % sizeof spinner_frames;

        errno = 0;
        if (fread(copy_buffer, 1, BLOCK_SIZE, log_in) != BLOCK_SIZE)
            stage_error(STAGE_READ);
        errno = 0;
        if (fwrite(copy_buffer, 1, BLOCK_SIZE, temp_out) != BLOCK_SIZE)
            stage_error(STAGE_WRITE);
    }
}

// Stage 4: the copy is flushed and synced to the disk before the streams are
// closed, since the log, its only other copy, is deleted next.  The screen
// goes first, so that the last frame shows while the disk catches up.
static void close_copy()
{
    flush_screen();
    errno = 0;
    if (fflush(temp_out) != 0 || fsync(fileno(temp_out)) != 0)
        stage_error(STAGE_CLOSE);
    errno = 0;
    if (close_streams() <= 0)
        stage_error(STAGE_CLOSE);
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

    lock_directory();
    off_t log_length = measure_log();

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
    copy_blocks(block_count);
    close_copy();

    // Between the deletion and the rename the log exists only under the
    // temporary name, so from the "Resized" message on a signal waits until
    // both are done.
    hold_signals();
    move_cursor(1, 13);
    put_text("Sorvanex Log File Resized %lld K To New Size Of %lld K", kilobytes(excess),
             kilobytes(target_size));
    errno = 0;
    if (unlink(LOG_NAME) != 0)
        stage_error(STAGE_DELETE);
    errno = 0;
    if (rename(TEMP_NAME, LOG_NAME) != 0)
        stage_error(STAGE_RENAME);
    release_signals();

    move_cursor(1, 20);
    set_cursor_shape(Normal);
    exit(0);
}
