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

// The copy needs room for the kept tail, and a little for what the product
// appends meanwhile, beside the log until the rename frees the old one;
// where the file system shares extents, the tail is cloned, and takes none.
static constexpr off_t ROOM_TO_SPARE = off_t{1} << 20;
static constexpr long SHARES_EXTENTS[] = {
    0x58465342, // xfs (with reflink, its default)
    0x9123683E, // btrfs
};

static bool room_for_copy(int fd, off_t target_size)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return true; // the copy will tell
    off_t needed = target_size + ROOM_TO_SPARE;
    for (long type : SHARES_EXTENTS) {
        if (fs.f_type == type)
            needed = ROOM_TO_SPARE;
    }
    const unsigned long long room =
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return room >= static_cast<unsigned long long>(needed);
}

[[noreturn]] static void refuse(int error)
{
    errno = error;
    stage_error(STAGE_EXAMINE);
}

// A log that may only be appended to, or not changed at all, cannot be cut
// either way; one with a second name would keep all its room under that
// name, which may be somebody's saved copy.
static void check_cuttable(int fd, const struct stat &st)
{
    if (is_append_only(fd))
        refuse(EPERM);
    if (st.st_nlink > 1)
        refuse(EMLINK);
}

// The log opened for a cut in place, and how its file system can cut it.
struct Cut {
    int fd;        // the log open for writing, or -1 where no cut in place can be made
    bool collapse; // its front can be removed
    bool punch;    // its front's room can be freed, and BRANTOK_IN_PLACE=punch asks so
};

static void close_for_cut(Cut *c)
{
    if (c->fd >= 0)
        close(c->fd); // nothing was written through it
    *c = {-1, false, false};
}

// The name no longer stands for the file measured: somebody put another
// file, or a second name, in its place.  Nothing has been changed.
[[noreturn]] static void log_replaced(int stage)
{
    errno = ECANCELED;
    stage_error(stage, "sorv.log was replaced while the trim looked at it, and nothing "
                       "was changed; run the trim again");
}

// Whether the file system said only that it cannot do what was tried, rather
// than that it failed.
static bool only_cannot(int error)
{
    return error == EOPNOTSUPP || error == EPERM || error == ENODEV || error == ESPIPE ||
           error == ETXTBSY || error == EFBIG || error == ENOSYS || error == EINVAL ||
           error == EBADF;
}

// The log, the file measured, opened for a cut in place: for reading too,
// where the runner may, so that a mend can tell where its data ends.  A file
// system that fails while it is asked what it can do fails the run at the
// stage given.
static Cut open_for_cut(const settings &set, const struct stat &log, int stage)
{
    int fd = open_log(O_RDWR | O_NONBLOCK, log);
    if (fd < 0 && errno == EACCES)
        fd = open_log(O_WRONLY | O_NONBLOCK, log);
    if (fd < 0 && errno == ECANCELED)
        log_replaced(stage);
    Cut c = {fd, false, false};
    if (c.fd >= 0) {
        errno = 0;
        c.collapse = can_cut_in_place(c.fd);
        if (!c.collapse && !only_cannot(errno))
            stage_error(stage);
        errno = 0;
        c.punch = set.in_place == IN_PLACE_PUNCH && can_punch(c.fd);
        if (set.in_place == IN_PLACE_PUNCH && !c.punch && !only_cannot(errno))
            stage_error(stage);
    }
    if (!c.collapse && !c.punch)
        close_for_cut(&c);
    return c;
}

// Whether a cut in place serves every writer: a punch serves any, a
// collapse only those that append.  Asked to punch, every cut in place is a
// punch.
static bool cut_serves(const Cut &c, const settings &set, bool all_append)
{
    return set.in_place == IN_PLACE_PUNCH ? c.punch : c.collapse && all_append;
}

// A description held this long is a product's that keeps its log open, for
// a cut in place: one that opens its log for each write holds one for
// microseconds, a batch of a hundred lines for a fraction of a millisecond.
// A batch writer held longer is cut in place too, which serves it as well
// as a copy would; longer would only slow every cut in place.
static constexpr long KEPT_FOR_A_CUT_MS = 2;
// Where nothing can cut in place, only one held this long is refused: one let
// go sooner is a batch writer's, which the drain after the copy waits for.
static constexpr long KEPT_FOR_A_COPY_MS = 1000;

// What choose_way weighs, all gathered before anything is decided.
struct Facts {
    bool room;          // the copy fits beside the log
    bool visible;       // a local file system, whose every opener this machine sees
    bool owner_or_root; // a runner who could give a copy the log's owner
    Writers lease;      // whether anyone has the log open for writing, by a lease
    Cut cut;            // how the log can be cut in place
    bool scanned;       // w holds a look at every process
    log_writers w;
    bool held_long;    // a description found was held a whole second
    bool quiet_moment; // at some moment nobody had the log open for writing
};

// The longer looks are taken only where their answer can change the way:
// a second's hold where nothing can cut in place, and a moment with no writer
// at all where the writers could not all be found.
static void look_longer(int fd, const struct stat &st, const settings &set, Facts *f)
{
    log_writers &w = f->w;
    if (w.seen_all && w.kept > 0 && !cut_serves(f->cut, set, w.all_append)) {
        count_kept(&w, KEPT_FOR_A_COPY_MS);
        f->held_long = w.kept > 0;
    }
    if ((!w.seen_all && f->owner_or_root) ||
        (w.seen_all && w.found == 0 && f->lease == SOME)) {
        // Our own descriptions of the log would stand in the way of the lease.
        const bool reopen = f->cut.fd >= 0;
        close_for_cut(&f->cut);
        let_writers_go();
        f->quiet_moment = !writer_keeps_open(fd);
        if (reopen)
            f->cut = open_for_cut(set, st, STAGE_EXAMINE);
    }
}

// gather_facts -- everything the way depends on, for the log open as fd.
// Where the lease says that nobody writes and the copy fits, nothing more
// is needed, unless the log bears the mark of an interrupted cut.  The log is
// opened for a cut before the watch for opens begins, so that only others'
// opens are noticed.
static Facts gather_facts(int fd, const struct stat &st, off_t target_size,
                          const settings &set, bool marked)
{
    Facts f = {};
    f.room = room_for_copy(fd, target_size);
    f.visible = writers_visible(fd);
    f.owner_or_root = geteuid() == 0 || geteuid() == st.st_uid;
    f.cut = {-1, false, false};
    f.lease = look_for_writers(fd);
    if (f.lease == NONE && f.room && !marked)
        return f;
    if (f.lease == NONE) {
        // Whoever opens the log from here on is seen after a cut.
        watch_for_opens(fd);
        f.lease = look_for_writers(fd);
    }
    if (f.visible)
        f.cut = open_for_cut(set, st, STAGE_EXAMINE);
    if (f.lease == NONE || (!f.visible && set.writers != WRITERS_PER_WRITE))
        return f;
    f.w = find_writers(fd, st, set.writers == WRITERS_NAMESPACE);
    f.scanned = true;
    if (f.w.seen_all)
        count_kept(&f.w, KEPT_FOR_A_CUT_MS);
    look_longer(fd, st, set, &f);
    return f;
}

// Why a run is refused, or how a due cut is made.
enum verdict {
    COPY,
    CUT,
    UNSEEN_FS,      // writers on this file system cannot be seen
    KEPT_ELSEWHERE, // a kept writer, on a file system whose writers no copy can follow
    NOT_LOOKED,     // not every process could be looked at, and one may keep it open
    HIDDEN,         // held open for writing by no process that can be seen
    NOT_APPENDING,  // a kept writer that does not append
    MAPPED,         // a shared writable mapping
    CANNOT_CUT,     // a kept writer, and the file system cannot cut in place
    MARK_WRITERS,   // an interrupted cut, which a writer keeps from being mended
    MARK_NO_CUT,    // an interrupted cut, on a file system that cannot cut
};

struct Plan {
    verdict way;
    bool mend;       // an interrupted cut is mended first
    bool all_append; // every writer is known to append, should the copy find no room
};

// choose_way -- the one place that decides, from the facts alone, what is
// done with a log due a cut (or bearing the mark of an interrupted one).
// A product that keeps its log open is served in place, where the cut serves
// every writer (a collapse those that append, a punch any) and the file
// system can make it; and so is a log whose copy would find no room.
// Anything else is copied.  A kept writer that nothing can serve, or one that
// cannot be looked at, is refused: a copy would leave it writing to the old
// file, and its lines lost.  The mend of an interrupted cut is a collapse,
// made only where one would serve now.
static Plan choose_way(const Facts &f, const settings &set, bool marked)
{
    const log_writers &w = f.w;
    // Where no lease can be had, a complete look that finds nobody is the
    // best anyone can tell.
    const bool nobody = f.lease == NONE || (f.scanned && w.seen_all && w.found == 0 &&
                                            (f.quiet_moment || f.lease == UNKNOWN));
    // Open for writing by no process that can be seen, and never let go.
    const bool hidden =
        f.scanned && w.seen_all && w.found == 0 && f.lease == SOME && !f.quiet_moment;
    // Every writer is known to append.
    const bool all_append =
        nobody || (f.scanned && w.seen_all && w.all_append && !hidden);
    const bool serves = cut_serves(f.cut, set, all_append);
    // A punch serves whoever writes, seen or not.
    const bool punch = set.in_place == IN_PLACE_PUNCH && f.cut.punch;
    const bool kept = f.scanned && w.seen_all && w.kept > 0;
    Plan p = {COPY, false, all_append};

    if (!f.visible && f.lease != NONE && !f.scanned)
        p.way = UNSEEN_FS;
    else if (marked && !f.cut.collapse)
        p.way = MARK_NO_CUT;
    else if (marked && (!all_append || w.unheld > 0))
        p.way = MARK_WRITERS; // the mend is a collapse, whatever the setting
    else if (!f.visible && f.held_long)
        p.way = KEPT_ELSEWHERE;
    else if (nobody || !f.visible)
        p.way = f.room || !serves ? COPY : CUT;
    else if (!w.seen_all)
        p.way = !f.owner_or_root || f.quiet_moment ? COPY : punch ? CUT : NOT_LOOKED;
    else if (w.found == 0)
        p.way = punch ? CUT : HIDDEN; // and no moment without a writer
    else if (serves && (kept || !f.room))
        p.way = CUT;
    else if (!f.held_long)
        p.way = COPY; // per-write writers, or batches let go within a second
    else if (w.mapped > 0)
        p.way = MAPPED;
    else if (!w.all_append)
        p.way = NOT_APPENDING;
    else
        p.way = CANNOT_CUT;
    p.mend = marked;
    return p;
}

// The reason given with a refusal: who, what is missing, what can be done.
static void say_why(verdict way, const Facts &f, char *why, size_t size)
{
    char who[64] = "";
    const pid_t pid = way == NOT_LOOKED ? f.w.unseen
                      : way == MAPPED || way == NOT_APPENDING || way == MARK_WRITERS
                          ? f.w.not_appending
                          : f.w.first_kept;
    if (pid > 0)
        describe_process(pid, who, sizeof who);
    switch (way) {
    case UNSEEN_FS:
        snprintf(why, size,
                 "Writers of a log on this file system cannot be seen; if the product "
                 "opens its log for each write, set BRANTOK_WRITERS=per-write");
        break;
    case KEPT_ELSEWHERE:
        snprintf(why, size,
                 "%s keeps the log open, which no copy can follow on this file system; "
                 "move the log to ext4 or xfs",
                 who);
        break;
    case NOT_LOOKED:
        if (f.w.outside_namespace)
            snprintf(why, size,
                     "Processes outside this PID namespace cannot be seen; set "
                     "BRANTOK_WRITERS=namespace if every writer runs in it, or trim from "
                     "the host");
        else if (pid > 0)
            snprintf(
                why, size,
                "Cannot look at %s: %s; run the trim as root, with the right to look "
                "at processes (CAP_SYS_PTRACE)",
                who, strerror(f.w.unseen_error));
        else
            snprintf(why, size,
                     "Not every process can be looked at (a /proc that hides some), and "
                     "the log may be kept open for writing");
        break;
    case HIDDEN:
        snprintf(why, size,
                 "The log is open for writing, but by no process that can be seen (a "
                 "descriptor passed in a socket?); nothing was cut");
        break;
    case NOT_APPENDING:
        snprintf(
            why, size,
            "%s keeps the log open without O_APPEND; make the product append, or set "
            "BRANTOK_IN_PLACE=punch",
            who);
        break;
    case MAPPED:
        snprintf(why, size,
                 "%s maps the log for writing, which only a punch can serve; set "
                 "BRANTOK_IN_PLACE=punch",
                 who);
        break;
    case CANNOT_CUT:
        snprintf(why, size,
                 "%s keeps the log open, and this file system cannot cut in place; set "
                 "BRANTOK_IN_PLACE=punch, or move the log to ext4 or xfs",
                 who);
        break;
    case MARK_WRITERS:
        snprintf(why, size,
                 "The log bears the mark of an interrupted cut, mended only where it "
                 "could be cut in place now; %s%s",
                 who, *who != '\0' ? " does not append" : "its writers cannot be seen");
        break;
    case MARK_NO_CUT:
        snprintf(why, size,
                 "The log bears the mark of an interrupted cut, but this file system "
                 "cannot cut in place to mend it");
        break;
    case COPY:
    case CUT:
        why[0] = '\0';
        break;
    }
}

[[noreturn]] static void refuse_plan(verdict way, const Facts &f)
{
    char why[320];
    say_why(way, f, why, sizeof why);
    errno = way == MARK_NO_CUT ? EOPNOTSUPP : EBUSY;
    stage_error(STAGE_EXAMINE, why);
}

// Stage 1: the log's length, through a descriptor.  Opened without blocking,
// so that a FIFO in the log's place is measured rather than waited on.  When
// the log is due a cut, or bears the mark of an interrupted one, the writers
// are looked at and the way chosen here, before anything changes; a cut left
// unfinished by a crash is mended where it could be cut in place now.  Where
// every cut in place is a punch, the log is what it holds from its first byte
// of data on: *start is where that is.
static off_t measure_log(off_t target_size, const settings &set, Plan *plan, Cut *cut,
                         struct stat *log, off_t *start)
{
    struct stat &st = *log;

    errno = 0;
    int fd = open(LOG_NAME, LOG_FLAGS | O_NONBLOCK);
    if (fd < 0)
        stage_error(STAGE_EXAMINE);
    errno = 0;
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        stage_error(STAGE_EXAMINE);
    if (S_ISDIR(st.st_mode))
        refuse(EISDIR);
    cut_mark mark;
    const bool marked = S_ISREG(st.st_mode) && read_cut_mark(fd, &mark);
    *start = set.in_place == IN_PLACE_PUNCH && S_ISREG(st.st_mode) ? data_start(fd) : 0;
    *plan = {COPY, false, false};
    *cut = {-1, false, false};
    if (marked || st.st_size - *start - target_size >= BLOCK_SIZE) {
        check_cuttable(fd, st);
        Facts f = gather_facts(fd, st, target_size, set, marked);
        *plan = choose_way(f, set, marked);
        if (plan->way != COPY && plan->way != CUT)
            refuse_plan(plan->way, f);
        if (plan->mend) {
            // The mend may need the log to itself: this descriptor goes first.
            errno = 0;
            if (close(fd) != 0)
                stage_error(STAGE_EXAMINE);
            fd = -1;
            st.st_size = mend_interrupted_cut(f.cut.fd);
            put_outcome("Sorvanex Log File Mended After An Interrupted Cut");
            *start = 0;
        }
        if (plan->way == CUT) {
            *cut = f.cut;
        } else {
            close_for_cut(&f.cut);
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
        stage_error(STAGE_READ);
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
// copy to append to, which is then its only descriptor.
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
    if (kept.old_log < 0 || kept.copy < 0)
        stage_error(STAGE_CLOSE);
    errno = 0;
    if (close_streams() <= 0)
        stage_error(STAGE_CLOSE);
    return kept;
}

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

// Stage 7: the copy takes the log's name in one step.  A failure leaves the
// log as it was, and so does a log that is no longer the one copied, whose
// copy then goes.
static void replace_log(const Kept &kept, const struct stat &copied)
{
    if (!still_the_log(kept, copied)) {
        discard_copy();
        errno = ECANCELED;
        stage_error(STAGE_RENAME);
    }
    errno = 0;
    if (rename(TEMP_NAME, LOG_NAME) != 0)
        stage_error(STAGE_RENAME);
    copy_has_log_name();
}

// After the rename: the lines that writers still put in the old log are
// appended to the new one, which is then synced.  From here the copy is the
// log, so the product's own appends and ours must never overwrite each other.
// The guard goes as soon as the old file is drained, before the sync, so that
// nobody's open waits on the disk.  Returns whether a writer may still be
// writing to the old log at the end; the old log stays open, to tell who.
static bool follow_writers(const Kept &kept, bool guarded)
{
    errno = 0;
    int flags = fcntl(kept.copy, F_GETFL);
    if (flags < 0 || fcntl(kept.copy, F_SETFL, flags | O_APPEND) != 0)
        stage_error(STAGE_WRITE);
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
        char who[64] = "a writer", why[256];
        if (came > 0)
            describe_process(came, who, sizeof who);
        snprintf(why, sizeof why,
                 "%s opened the log without O_APPEND during the cut; its lines may "
                 "stand past the new end, or over kept ones",
                 who);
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
    if (!writers_visible(kept.old_log))
        return; // what holds it may be another machine's
    // Opened first, so that the watch for opens sees only others'.
    Cut c = open_for_cut(set, log, STAGE_CLOSE);
    if (c.fd < 0)
        return;
    log_writers w = find_writers(kept.old_log, log, set.writers == WRITERS_NAMESPACE);
    if (w.seen_all)
        count_kept(&w, KEPT_FOR_A_CUT_MS);
    if (!w.seen_all || w.kept == 0 || !cut_serves(c, set, w.all_append)) {
        close_for_cut(&c);
        let_writers_go();
        return;
    }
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
    Cut cut;
    struct stat log;
    off_t start;

    int dir = lock_directory();
    off_t log_length = measure_log(target_size, set, &plan, &cut, &log, &start);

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
    if (plan.way == CUT)
        trim_in_place(cut, start, excess, target_size, log, set);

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
    replace_log(kept, copied);
    if (sealed) {
        if (writer_waits(kept.old_log))
            guarded = guard_copy(kept.copy);
        unseal_old_log(kept.old_log);
    }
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
