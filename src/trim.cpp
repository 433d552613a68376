// trim.cpp -- cut the log down to its newest blocks
//
// There are two ways, and the one to take is chosen once the log has been
// measured.  For a product that opens its log for each write, the kept tail,
// and whatever the product appends meanwhile, is copied into the temporary
// file, which is on the disk before it is renamed over the log: there is
// never a moment without a log, and a writer that opens the log by name finds
// the old file or the new one.  What writers that had the old file open
// still put there is then appended to the new log.  For a product that keeps
// its log open, the front of the file is cut off in place.  Every failed file
// operation goes to stage_error with the stage in force; errno is cleared
// before each one so that only the number it leaves is ever reported.
#include "brantok.h"
#include "screen/screen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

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

// Another run has held the directory's lock all the while: say who.
[[noreturn]] static void lock_held(int dir)
{
    char who[64], why[256];
    struct stat st;
    const pid_t holder = fstat(dir, &st) == 0 ? lock_holder(st) : 0;
    if (holder > 0) {
        describe_process(holder, who, sizeof who);
        snprintf(why, sizeof why,
                 "%s holds this directory's trim lock, and has not let go for %d s; if "
                 "it is stopped or hung, end it (kill %d), then run the trim again",
                 who, LOCK_WAIT_MS / 1000, static_cast<int>(holder));
    } else {
        snprintf(why, sizeof why,
                 "Another trim holds this directory's lock, and has not let go for %d s; "
                 "if one is stopped or hung, end it, then run the trim again",
                 LOCK_WAIT_MS / 1000);
    }
    errno = EWOULDBLOCK;
    stage_error(STAGE_EXAMINE, why);
}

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
        if (waited >= LOCK_WAIT_MS)
            lock_held(fd);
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
// the log is due a cut, or bears the mark of an interrupted one, the writers
// are looked at and the way chosen here, before anything changes; a cut left
// unfinished by a crash is mended where it could be cut in place now.  Where
// every cut in place is a punch, the log is what it holds from its first byte
// of data on: *start is where that is.
static off_t measure_log(off_t target_size, const settings &set, Plan *plan,
                         struct stat *log, off_t *start)
{
    struct stat &st = *log;

    errno = 0;
    int fd = open(LOG_NAME, LOG_FLAGS | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP)
        stage_error(STAGE_EXAMINE, "sorv.log is a symbolic link, whose target is never "
                                   "cut here; run the trim in the directory that holds "
                                   "the log itself (readlink -f sorv.log)");
    if (fd < 0)
        stage_error(STAGE_EXAMINE);
    errno = 0;
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        stage_error(STAGE_EXAMINE);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        stage_error(STAGE_EXAMINE, "sorv.log is a directory, not a log; run the trim in "
                                   "the directory that holds the log");
    }
    cut_mark mark;
    const bool marked = S_ISREG(st.st_mode) && read_cut_mark(fd, &mark);
    *start = set.in_place == IN_PLACE_PUNCH && S_ISREG(st.st_mode) ? data_start(fd) : 0;
    *plan = {false, false, false, {-1, false, false}};
    if (marked || st.st_size - *start - target_size >= BLOCK_SIZE) {
        check_cuttable(fd, st);
        *plan = choose_way(&fd, st, target_size, set, marked);
        if (plan->mend) {
            // The mend may need the log to itself: this descriptor goes first.
            errno = 0;
            if (close(fd) != 0)
                stage_error(STAGE_EXAMINE);
            fd = -1;
            st.st_size = mend_interrupted_cut(plan->cut.fd);
            put_outcome("Sorvanex Log File Mended After An Interrupted Cut");
            *start = 0;
        }
        if (!plan->in_place) {
            close_for_cut(&plan->cut);
            let_writers_go(); // a copy of a writer's description would hold the old log
        }
    }
    errno = 0;
    if (fd >= 0 && close(fd) != 0)
        stage_error(STAGE_EXAMINE);
    return st.st_size - *start;
}

// Give the copy the log's owner, mode, ACL and the rest before any data goes
// in.  A failure leaves nothing behind.
static void copy_attributes(int in, int out, const struct stat &log)
{
    errno = 0;
    if (!take_attributes(in, out, log)) {
        int error = errno != 0 ? errno : EPERM;
        discard_copy();
        errno = error;
        stage_error(STAGE_READ);
    }
}

// Stage 2: both streams, the input positioned at the first byte kept.  *st
// is the log as measured, then as opened.
static void open_streams(off_t excess, int *in, int *out, struct stat *st)
{
    errno = 0;
    *in = open_log_stream(*st);
    if (*in < 0 && errno == ECANCELED)
        log_replaced(STAGE_READ);
    if (*in < 0)
        stage_error(STAGE_READ, errno == EACCES ? CANNOT_READ_LOG : nullptr);
    errno = 0;
    if (fstat(*in, st) != 0)
        stage_error(STAGE_READ);
    errno = 0;
    if (!remove_leftover())
        stage_error(STAGE_READ);
    errno = 0;
    *out = create_copy();
    if (*out < 0)
        stage_error(STAGE_READ);
    copy_attributes(*in, *out, *st);
    errno = 0;
    if (lseek(*in, excess, SEEK_SET) != excess)
        stage_error(STAGE_READ);
}

// Stage 4: the copy is synced to the disk before the streams are closed,
// since it is about to replace the log.  The screen goes first, so that the
// last frame shows while the disk catches up.  A descriptor of each file
// stays open past the streams: the old log to drain after the rename, the
// copy to append to, which is then its only descriptor.  Once the copy has
// had the log's name, writers may append to it too, so it is appended to
// from here on, never written at an offset of its own.
static Kept close_copy(int in, int out)
{
    flush_screen();
    errno = 0;
    if (fsync(out) != 0)
        stage_error(STAGE_CLOSE);
    drop_copied_pages(in, out);
    Kept kept;
    errno = 0;
    kept.old_log = fcntl(in, F_DUPFD_CLOEXEC, 0);
    kept.copy = fcntl(out, F_DUPFD_CLOEXEC, 0);
    int flags = kept.copy < 0 ? -1 : fcntl(kept.copy, F_GETFL);
    if (kept.old_log < 0 || flags < 0 || fcntl(kept.copy, F_SETFL, flags | O_APPEND) != 0)
        stage_error(STAGE_CLOSE);
    errno = 0;
    if (close_streams() <= 0)
        stage_error(STAGE_CLOSE);
    return kept;
}

// How often the names are traded back for a writer that came to the sealed
// old log, before the log is replaced and its new file guarded instead.
static constexpr int NAME_TRADES = 50;

// The product may rotate or empty its log while the copy is made.  Renaming
// the copy over the name then would put the old tail in place of the
// product's new log, so the name must still be the file that was copied, and
// no shorter than what was read of it.  (A rotation in the moment between
// this look and the rename is not seen.)
static bool still_the_log(const Kept &kept, const struct stat &copied)
{
    struct stat now;
    off_t read_to = lseek(kept.old_log, 0, SEEK_CUR);
    return lstat(LOG_NAME, &now) == 0 && now.st_dev == copied.st_dev &&
           now.st_ino == copied.st_ino && now.st_size >= read_to;
}

// A log that is no longer the one copied is left as it is, and its copy goes.
static void check_still_the_log(const Kept &kept, const struct stat &copied)
{
    if (still_the_log(kept, copied))
        return;
    discard_copy();
    errno = ECANCELED;
    stage_error(STAGE_RENAME);
}

// Stage 7: the copy takes the log's name in one step.  A failure leaves the
// log as it was.
static void replace_log(const Kept &kept, const struct stat &copied)
{
    check_still_the_log(kept, copied);
    errno = 0;
    if (rename(TEMP_NAME, LOG_NAME) != 0)
        stage_error(STAGE_RENAME);
    copy_has_log_name();
}

// The old log is sealed and its rest is in the copy.  Let through whoever
// waits on the seal, and seal it again once they are done, their lines
// going into the copy too.  Returns whether it is sealed.
static bool let_waiting_writer_through(const Kept &kept)
{
    unseal_old_log(kept.old_log);
    bool sealed = seal_old_log(kept.old_log);
    append_rest(kept.old_log, kept.copy);
    return sealed;
}

// Stage 7, the old log sealed: the copy and the log trade names, so that the
// old file keeps a name while it is watched.  A writer that looked the name
// up just before the trade comes to the sealed old file: its line would go
// there, to be drained into the new log after lines it writes there next.
// The names then go back, that writer's line goes to the file that bears the
// name, and into the copy once it is sealed again, and the trade is tried
// once more.  Nobody's open of the new log waits for any of it, readers' and
// writers' alike.  Only where the names cannot be traded (or a writer still
// waits after every try) is the log replaced, and the new log guarded while
// the old one is drained.  Returns whether the new log is guarded.
static bool take_log_name(const Kept &kept, const struct stat &copied)
{
    bool sealed = true;
    for (int tries = 0; sealed && tries < NAME_TRADES; tries++) {
        if (writer_waits(kept.old_log)) {
            sealed = let_waiting_writer_through(kept);
            continue;
        }
        check_still_the_log(kept, copied);
        if (!trade_names())
            break;
        if (!writer_reaches_seal(kept.old_log)) {
            unseal_old_log(kept.old_log);
            remove_old_log(kept.old_log);
            return false;
        }
        if (!names_file(LOG_NAME, kept.copy) || !trade_names()) {
            // The names cannot go back (the product replaced its log, or
            // the trade failed): as after a plain rename.
            bool guarded = guard_copy(kept.copy);
            unseal_old_log(kept.old_log);
            remove_old_log(kept.old_log);
            return guarded;
        }
        sealed = let_waiting_writer_through(kept);
    }
    bool guarded = !sealed && guard_copy(kept.copy);
    replace_log(kept, copied);
    if (sealed) {
        if (writer_waits(kept.old_log))
            guarded = guard_copy(kept.copy);
        unseal_old_log(kept.old_log);
    }
    return guarded;
}

// After the rename: the lines that writers still put in the old log are
// appended to the new one, which is then synced.  From here the copy is the
// log, so the product's own appends and ours must never overwrite each other.
// The guard goes as soon as the old file is drained, before the sync, so that
// nobody's open waits on the disk.  Returns whether a writer may still be
// writing to the old log at the end; the old log stays open, to tell who.
static bool follow_writers(const Kept &kept, bool guarded)
{
    bool held_open = drain_old_log(kept.old_log, kept.copy);
    if (guarded)
        unguard_copy(kept.copy);
    errno = 0;
    if (fsync(kept.copy) != 0)
        stage_error(STAGE_CLOSE);
    errno = 0;
    if (close(kept.copy) != 0)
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

[[noreturn]] static void finish()
{
    move_cursor(1, 20);
    set_cursor_shape(Normal);
    exit(0);
}

static void show_resized(off_t cut, off_t target_size)
{
    move_cursor(1, 13);
    put_outcome("Sorvanex Log File Resized %lld K To New Size Of %lld K", kilobytes(cut),
                kilobytes(target_size));
}

// The cut in place: no blocks to copy, so the sign shows one frame while the
// file system works.  The "Resized" line gives what was really cut, up to one
// unit of the file system less than the excess.  Signals wait while a
// collapse's mark is on the log.  A writer that does not append and came
// during a collapse may have written past the new end or over kept lines:
// the run fails, never 0.  A punch leaves every writer's offset valid.
[[noreturn]] static void trim_in_place(const Cut &c, off_t start, off_t excess,
                                       off_t target_size, const struct stat &log,
                                       const settings &set)
{
    turn_sign();
    flush_screen();
    if (set.in_place == IN_PLACE_PUNCH) {
        show_resized(punch_front(c.fd, start, excess), target_size);
        finish();
    }
    hold_signals();
    off_t cut = cut_in_place(c.fd, excess);
    release_signals();
    show_resized(cut, target_size);
    const pid_t came = writer_came(log, set.writers == WRITERS_NAMESPACE);
    if (came != 0) {
        char who[64], why[256];
        if (came > 0) {
            describe_process(came, who, sizeof who);
            snprintf(why, sizeof why,
                     "%s opened the log without O_APPEND during the cut; its lines may "
                     "stand past the new end, or over kept ones",
                     who);
        } else {
            snprintf(
                why, sizeof why,
                "The log was opened during the cut by a process that cannot be looked "
                "at; if it writes without O_APPEND, its lines may stand past the new "
                "end: look at the log's end");
        }
        errno = EBUSY;
        stage_error(STAGE_WRITE, why);
    }
    finish();
}

// The copy found no room: it goes, and the log is cut in place where that
// serves every writer found; otherwise the write's failure stands.
[[noreturn]] static void no_room(off_t start, off_t excess, off_t target_size,
                                 const Plan &plan, const struct stat &log,
                                 const settings &set)
{
    int error = errno;
    discard_copy();
    close_streams();
    Cut c = open_for_cut(set, log, STAGE_WRITE);
    if (cut_serves(c, set, plan.all_append))
        trim_in_place(c, start, excess, target_size, log, set);
    errno = error;
    stage_error(STAGE_WRITE);
}

// Who writes to the old log once the drain is over, for the reason given.
static void say_who_holds(int old_log, const struct stat &copied, const settings &set,
                          char *why, size_t size)
{
    const log_writers w = find_writers(old_log, copied, set.writers == WRITERS_NAMESPACE);
    if (w.found == 0) {
        snprintf(why, size,
                 "Lines still came to the old log as the drain ended, from a writer that "
                 "cannot be seen; its later lines go to the old, deleted file");
        return;
    }
    char who[64];
    describe_process(w.first_found, who, sizeof who);
    snprintf(why, size,
             "%s opened the log once the copy had begun and keeps the old one open: its "
             "later lines go there; have it reopen its log after each trim",
             who);
}

// A writer that opened the log once the copy had begun, and keeps it open,
// would be left writing to the old file by the rename, its lines lost.
// Where a cut in place serves every writer of the log, the copy goes and the
// log is cut in place instead; otherwise this returns, and the copy goes on.
static void cut_instead(const Kept &kept, off_t start, off_t excess, off_t target_size,
                        const struct stat &log, const settings &set)
{
    const Cut c = cut_for_late_writer(kept.old_log, log, set);
    if (c.fd < 0)
        return;
    discard_copy();
    close(kept.copy); // the copy is gone; nothing more is read from the old log
    close(kept.old_log);
    trim_in_place(c, start, excess, target_size, log, set);
}

// trim_log -- measure the log, and cut it to block_count blocks if it exceeds
// that by one block or more.  Never returns.
void trim_log(int32_t block_count)
{
    const settings set = read_settings();
    off_t target_size = static_cast<off_t>(block_count) << BLOCK_SHIFT;
    Plan plan;
    struct stat log;
    off_t start;

    int dir = lock_directory();
    off_t log_length = measure_log(target_size, set, &plan, &log, &start);

    move_cursor(1, 6);
    put_text("Current Log Size : %5lld K\n\n", kilobytes(log_length));
    put_text("Sizing Log To    : %5lld K", kilobytes(target_size));
    move_cursor(1, 10);
    put_text("Please Wait...... Working.....");

    off_t excess = log_length - target_size;
    if (excess < BLOCK_SIZE) {
        move_cursor(1, 13);
        put_outcome("Sorvanex Log File Is Within Requested Size At : %5lld K",
                    kilobytes(log_length));
        finish();
    }
    if (plan.in_place)
        trim_in_place(plan.cut, start, excess, target_size, log, set);

    // Where the copy can be a clone of the kept tail, it begins at a whole
    // block of the file system: up to one block more is kept than asked.
    int in, out;
    struct stat copied = log;
    off_t from = start + excess;
    open_streams(from, &in, &out, &copied);
    const off_t cloned =
        can_clone(in, out, from, &from) ? clone_blocks(in, out, from, target_size) : 0;
    const off_t copy_cut = from - start;
    if (!copy_blocks(in, out, static_cast<int32_t>(cloned / BLOCK_SIZE), block_count,
                     from) ||
        !catch_up(in, out))
        no_room(start, excess, target_size, plan, log, set);
    Kept kept = close_copy(in, out);

    // Where no writer holds the old log any more, it is sealed: what it holds
    // then is all it gets, and goes into the copy before the rename, so that
    // nothing needs to wait for the new log.  Otherwise, and where a writer
    // came while it was sealed, the new log is guarded until the old one is
    // drained.
    bool sealed = seal_old_log(kept.old_log);
    if (!sealed)
        cut_instead(kept, start, excess, target_size, log, set);
    bool guarded = false;
    if (sealed)
        append_rest(kept.old_log, kept.copy);
    else
        guarded = guard_copy(kept.copy);

    // From the "Resized" message until the drain is done a signal waits, so
    // that the old log's last lines reach the new one.
    hold_signals();
    show_resized(copy_cut, target_size);
    if (sealed)
        guarded = take_log_name(kept, copied);
    else
        replace_log(kept, copied);
    bool held_open = follow_writers(kept, guarded);
    sync_directory(dir);
    if (held_open) {
        char why[256];
        say_who_holds(kept.old_log, copied, set, why, sizeof why);
        errno = EBUSY;
        stage_error(STAGE_RENAME, why);
    }
    errno = 0;
    if (close(kept.old_log) != 0)
        stage_error(STAGE_CLOSE);
    release_signals();
    finish();
}
