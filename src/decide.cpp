// decide.cpp -- the one decision: how a log due a cut is cut, or why not
//
// Everything the way depends on is gathered first: room for a copy, the file
// system, the runner, a lease, what the file system can cut, the walk of
// /proc, the kernel's count of writers, and the longer looks where their
// answer can change the way.  Then one table decides, and the reasons given
// with a refusal stand beside it.  A product that keeps its log open is
// served in place where the cut serves every writer (a collapse those that
// append, a punch any) and the file system can make it; a collapse is made
// only where it is proven that no writer was missed, by the kernel's count or
// by a lease, or where the admin accepts the walk's word.  Anything else is
// copied.  A kept writer that nothing can serve, or one that cannot be seen,
// is refused: a copy would leave it writing to the old file, its lines lost.
#include "brantok.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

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

[[noreturn]] static void refuse(int error, const char *why)
{
    errno = error;
    stage_error(STAGE_EXAMINE, why);
}

// check_cuttable -- a log that may only be appended to, or not changed at
// all, cannot be cut either way; one with a second name would keep all its
// room under that name, which may be somebody's saved copy.  Refused with
// the next step.
void check_cuttable(int fd, const struct stat &st)
{
    if (is_append_only(fd))
        refuse(EPERM, "sorv.log is append-only or immutable (lsattr sorv.log shows a or "
                      "i), which no cut can change; chattr -a -i sorv.log first");
    if (st.st_nlink > 1)
        refuse(EMLINK, "sorv.log has another name, which would keep all its room; find "
                       "it with find / -xdev -samefile sorv.log, and remove it");
}

void close_for_cut(Cut *c)
{
    if (c->fd >= 0)
        close(c->fd); // nothing was written through it
    *c = {-1, false, false};
}

// The name no longer stands for the file measured: somebody put another
// file, or a second name, in its place.  Nothing has been changed.
[[noreturn]] void log_replaced(int stage)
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
Cut open_for_cut(const settings &set, const struct stat &log, int stage)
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
bool cut_serves(const Cut &c, const settings &set, bool all_append)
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
// A count that says more writers than the walk holds is looked at again this
// often, this many times: a writer that opens the log for each write may be
// between its open and its close at any one look (one writing flat out on
// xfs nearly always is), and an io_uring ring gives up its files a little
// after it is closed.
static constexpr int COUNT_TRIES = 200;
static constexpr long COUNT_PAUSE_NS = 1000000;

// Whether every writer is known to be among those the walk found.
enum proof {
    NOT_PROVEN, // nothing could tell: no count, no lease
    PROVEN,     // by the kernel's count, or a lease
    DISPROVEN,  // the count says there are writers the walk did not find
};

// What choose_way weighs, all gathered before anything is decided.
struct Facts {
    bool room;          // the copy fits beside the log
    bool visible;       // a local file system, whose every opener this machine sees
    bool owner_or_root; // a runner who could give a copy the log's owner
    Writers lease;      // whether anyone has the log open for writing, by a lease
    Cut cut;            // how the log can be cut in place
    bool scanned;       // w holds a look at the processes
    log_writers w;
    bool counted;        // the kernel's count could be read
    proof proven;        // whether the walk found every writer
    int unseen_writers;  // writers the count has and the walk did not find
    bool unseen_mapping; // a shared mapping that may write, which the walk missed
    bool opens_seen;     // others opened the log since the walk began
    bool held_long;      // a description found was held a whole second
    bool quiet_moment;   // at some moment nobody had the log open for writing
};

// The kernel's count against what the walk holds, and our own description
// of the log, open for the cut.  While our copies are held, each counts
// once, whoever closes it: a count no greater than those, and the ones found
// but not held, means no writer was missed.  A writer that opens the log
// for each write has a new description at most looks, so its tables are
// looked at again and what they hold now held too, right before each count.
// Those not held may have been closed and others opened meanwhile: they are
// taken as found only where nobody opened the log since the walk.  A new
// description comes only by an open, which the watch sees: where the count
// stays above what is held and nobody opened the log, the walk missed a
// writer; where writers kept opening it, nothing is proven either way.
static void check_count(int fd, Facts *f)
{
    log_writers &w = f->w;
    const int ours = f->cut.fd >= 0 ? 1 : 0;
    for (int tries = 0; tries < COUNT_TRIES; tries++) {
        if (tries > 0) {
            struct timespec pause = {0, COUNT_PAUSE_NS};
            nanosleep(&pause, nullptr);
            // Half way, the writers' tables may not all be known: a writer
            // between two of its writes at the walk had none to find.
            if (tries == COUNT_TRIES / 2 && opened_since_walk())
                walk_again(fd, &w);
            hold_again(&w);
        }
        const write_count c = count_writers(fd);
        if (!c.read)
            return;
        f->counted = true;
        f->unseen_mapping = c.mappings > w.mapped;
        // A mapping found may hold a description no table has any more.
        f->unseen_writers = c.writers - (w.distinct + w.unheld + w.mapped + ours);
        if (f->unseen_mapping) {
            f->proven = DISPROVEN;
            return;
        }
        if (f->unseen_writers <= 0) {
            f->proven = w.unheld == 0 || !opened_since_walk() ? PROVEN : NOT_PROVEN;
            return;
        }
    }
    // Descriptions opened since the walk, and closed before we could hold
    // them, may be all the count has more; where nobody opened the log, the
    // count's writers are there, and the walk missed them.
    f->proven = opened_since_walk() ? NOT_PROVEN : DISPROVEN;
}

// Where no count can be had: a write lease on our copy of the one
// description found can be had only while no other description of the log
// is open, a reader's neither.  Our own descriptions of the log would stand
// in its way: they go, and come back after.
static void prove_by_lease(int *fd, const struct stat &st, const settings &set, Facts *f)
{
    const bool reopen = f->cut.fd >= 0;
    close_for_cut(&f->cut);
    close(*fd); // only read through
    if (only_description())
        f->proven = PROVEN;
    ours_opening();
    errno = 0;
    *fd = open_log(O_RDONLY | O_NONBLOCK, st);
    if (*fd >= 0 && reopen)
        f->cut = open_for_cut(set, st, STAGE_EXAMINE);
    ours_opened();
    if (*fd < 0 && errno == ECANCELED)
        log_replaced(STAGE_EXAMINE);
    if (*fd < 0)
        stage_error(STAGE_EXAMINE);
}

// The longer looks are taken only where their answer can change the way:
// a second's hold where nothing can cut in place, and a moment with no writer
// at all where the writers could not all be found.
static void look_longer(int fd, const struct stat &st, const settings &set, Facts *f)
{
    log_writers &w = f->w;
    const bool seen = (w.seen_all && f->proven != DISPROVEN) || f->proven == PROVEN;
    if (seen && w.kept > 0 && !cut_serves(f->cut, set, w.all_append)) {
        count_kept(&w, KEPT_FOR_A_COPY_MS);
        f->held_long = w.kept > 0;
    }
    if ((!seen && f->owner_or_root) || (seen && w.found == 0 && f->lease == SOME)) {
        // Our own descriptions of the log would stand in the way of the lease.
        const bool reopen = f->cut.fd >= 0;
        close_for_cut(&f->cut);
        let_writers_go();
        f->quiet_moment = !writer_keeps_open(fd);
        if (reopen)
            f->cut = open_for_cut(set, st, STAGE_EXAMINE);
    }
}

// gather_facts -- everything the way depends on, for the log open as *fd.
// Where the lease says that nobody writes and the copy fits, nothing more
// is needed, unless the log bears the mark of an interrupted cut.  The log is
// opened for a cut before the watch for opens begins, so that only others'
// opens are noticed.
static Facts gather_facts(int *fd, const struct stat &st, off_t target_size,
                          const settings &set, bool marked)
{
    Facts f = {};
    f.room = room_for_copy(*fd, target_size);
    f.visible = writers_visible(*fd);
    f.owner_or_root = geteuid() == 0 || geteuid() == st.st_uid;
    f.cut = {-1, false, false};
    f.lease = look_for_writers(*fd);
    if (f.lease == NONE && f.room && !marked)
        return f;
    if (f.lease == NONE) {
        // Whoever opens the log from here on is seen after a cut.
        watch_for_opens(*fd);
        f.lease = look_for_writers(*fd);
    }
    if (f.visible)
        f.cut = open_for_cut(set, st, STAGE_EXAMINE);
    if (f.lease == NONE || (!f.visible && set.writers != WRITERS_PER_WRITE))
        return f;
    f.w = find_writers(*fd, st, set.writers == WRITERS_NAMESPACE);
    f.scanned = true;
    count_kept(&f.w, KEPT_FOR_A_CUT_MS);
    if (f.visible)
        check_count(*fd, &f);
    // The lease proves it whether or not every process could be looked at.
    if (f.visible && !f.counted && f.w.distinct == 1 && f.w.unheld == 0 && f.w.kept > 0 &&
        f.w.mapped == 0)
        prove_by_lease(fd, st, set, &f);
    look_longer(*fd, st, set, &f);
    f.opens_seen = opened_since_walk();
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
    UNPROVEN,       // a collapse would serve, but nothing proves every writer was seen
    NOT_APPENDING,  // a kept writer that does not append
    MAPPED,         // a shared writable mapping
    CANNOT_CUT,     // a kept writer, and the file system cannot cut in place
    MARK_WRITERS,   // an interrupted cut, which a writer keeps from being mended
    MARK_NO_CUT,    // an interrupted cut, on a file system that cannot cut
};

// What the facts say of the writers, for the verdict.
struct Sight {
    bool seen;       // every writer was found
    bool hidden;     // one is open for writing by no process that can be seen
    bool nobody;     // nobody writes, as far as anyone can tell
    bool all_append; // every writer is known to append
    bool trusted;    // the walk's word is enough for a collapse
};

static Sight sight_of(const Facts &f, const settings &set)
{
    const log_writers &w = f.w;
    Sight s = {};
    // The walk saw everything and the count does not say otherwise, or the
    // count (or a lease) proves that it found every writer.
    s.seen = f.scanned && ((w.seen_all && f.proven != DISPROVEN) || f.proven == PROVEN);
    // A complete walk, and a writer it did not find: in the count, or in a
    // lease never had.
    s.hidden =
        f.scanned && w.seen_all &&
        (f.proven == DISPROVEN || (w.found == 0 && f.lease == SOME && !f.quiet_moment));
    // Where no lease can be had, a complete look that finds nobody is the
    // best anyone can tell.
    s.nobody = f.lease == NONE || (s.seen && !s.hidden && w.found == 0 &&
                                   (f.quiet_moment || f.lease == UNKNOWN));
    s.all_append = s.nobody || (s.seen && !s.hidden && w.all_append && !f.unseen_mapping);
    s.trusted = s.nobody || f.proven == PROVEN || set.scan == SCAN_TRUSTED;
    return s;
}

// The verdict, from the facts alone.  The mend of an interrupted cut is a
// collapse, made only where one would serve now.
static verdict verdict_of(const Facts &f, const settings &set, bool marked)
{
    const log_writers &w = f.w;
    const Sight s = sight_of(f, set);
    const bool serves = cut_serves(f.cut, set, s.all_append);
    // A punch serves whoever writes, seen or not.
    const bool punch = set.in_place == IN_PLACE_PUNCH && f.cut.punch;
    const bool kept = s.seen && w.kept > 0;

    if (!f.visible && f.lease != NONE && !f.scanned)
        return UNSEEN_FS;
    if (marked && !f.cut.collapse)
        return MARK_NO_CUT;
    if (marked && (!s.all_append || w.unheld > 0 || !s.trusted))
        return MARK_WRITERS; // the mend is a collapse, whatever the setting
    if (!f.visible && f.held_long)
        return KEPT_ELSEWHERE;
    if (s.nobody || !f.visible)
        return f.room || !serves ? COPY : CUT;
    if (!s.seen && !s.hidden)
        return !f.owner_or_root || f.quiet_moment ? COPY : punch ? CUT : NOT_LOOKED;
    if (s.hidden)
        return punch ? CUT : HIDDEN;
    // After a collapse, whoever opened the log during it is looked at:
    // without the count, that takes a look at every process, and where
    // others keep opening the log and not every process can be looked at,
    // the run could only end in "cannot tell".
    const bool checkable = f.counted || w.seen_all || !f.opens_seen;
    if (serves && (kept || !f.room))
        return punch ? CUT : !s.trusted ? UNPROVEN : checkable ? CUT : NOT_LOOKED;
    if (!f.held_long)
        return COPY; // per-write writers, or batches let go within a second
    if (w.mapped > 0 || f.unseen_mapping)
        return MAPPED;
    if (!w.all_append)
        return NOT_APPENDING;
    return CANNOT_CUT;
}

// Why a look at the processes was incomplete, in words that name the cause.
static void say_unseen(const Facts &f, const char *who, char *why, size_t size)
{
    const log_writers &w = f.w;
    if (w.outside_namespace) {
        snprintf(why, size,
                 "Processes outside this PID namespace cannot be seen; set "
                 "BRANTOK_WRITERS=namespace if every writer runs in it, or trim from "
                 "the host");
    } else if (w.overmounted) {
        snprintf(why, size,
                 "Something is mounted over a process's directory in /proc, which hides "
                 "what it holds; unmount it (findmnt -R /proc), or trim where /proc is "
                 "whole");
    } else if (w.unseen_error == EMFILE || w.unseen_error == ENFILE) {
        struct rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        snprintf(why, size,
                 "The trim ran out of descriptors (it may open %llu) while it looked at "
                 "the processes; raise the limit (ulimit -n 1024)",
                 static_cast<unsigned long long>(limit.rlim_cur));
    } else if (w.unseen > 0) {
        char unseen[64];
        describe_process(w.unseen, unseen, sizeof unseen);
        snprintf(why, size,
                 "%s%sNot every process can be looked at (%s: %s); run the trim as root, "
                 "with the right to look at processes (CAP_SYS_PTRACE), or start "
                 "brantok-count.service so that the kernel's count can tell",
                 who, *who != '\0' ? " keeps the log open. " : "", unseen,
                 strerror(w.unseen_error));
    } else {
        snprintf(why, size,
                 "Not every process can be looked at (a /proc that hides some, or a "
                 "root whose rights count only in its own user namespace), and the log "
                 "may be kept open for writing; trim from the host, as root");
    }
}

// The reason given with a refusal: who, what is missing, what can be done.
static void say_why(verdict way, const Facts &f, char *why, size_t size)
{
    char who[64] = "";
    const pid_t pid = way == MAPPED || way == NOT_APPENDING || way == MARK_WRITERS
                          ? f.w.not_appending
                      : f.w.first_kept > 0 ? f.w.first_kept
                                           : f.w.first_found;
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
                 "move the log to a local file system that can cut in place",
                 who);
        break;
    case NOT_LOOKED:
        say_unseen(f, who, why, size);
        break;
    case HIDDEN:
        if (f.unseen_mapping)
            snprintf(
                why, size,
                "The log is mapped shared, able to write, where the scan saw no such "
                "mapping (one kept read-only with mprotect?); a collapse would move "
                "data under it; set BRANTOK_IN_PLACE=punch to serve it");
        else
            snprintf(
                why, size,
                "The log is open for writing by %d description%s that no process's "
                "table shows (in flight in a socket, an io_uring ring, a loop device, "
                "an overlay?); nothing was cut; set BRANTOK_IN_PLACE=punch to serve "
                "it",
                f.unseen_writers > 0 ? f.unseen_writers : 1,
                f.unseen_writers > 1 ? "s" : "");
        break;
    case UNPROVEN:
        if (f.counted)
            snprintf(why, size,
                     "%s keeps the log open, but that no writer was missed cannot be "
                     "proven: the kernel's count never settled while others kept opening "
                     "the log; try again, set BRANTOK_IN_PLACE=punch, or accept the "
                     "scan's word with BRANTOK_SCAN=trusted",
                     who);
        else
            snprintf(why, size,
                     "%s keeps the log open, but that no writer was missed cannot be "
                     "proven here (no count of the kernel's, and others have the log "
                     "open); start brantok-count.service, set BRANTOK_IN_PLACE=punch, or "
                     "accept the scan's word with BRANTOK_SCAN=trusted",
                     who);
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
                 *who != '\0' ? who : "A process");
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
                 who,
                 *who != '\0' && f.w.not_appending > 0 ? " does not append"
                 : *who != '\0' ? " holds it, and not every writer can be proven seen"
                                : "its writers cannot be seen");
        break;
    case MARK_NO_CUT:
        snprintf(why, size,
                 "The log bears the mark of an interrupted cut, but this file system "
                 "cannot cut in place to mend it; copy the lines out by hand");
        break;
    case COPY:
    case CUT:
        why[0] = '\0';
        break;
    }
}

[[noreturn]] static void refuse_plan(verdict way, const Facts &f)
{
    char why[400];
    say_why(way, f, why, sizeof why);
    errno = way == MARK_NO_CUT ? EOPNOTSUPP : EBUSY;
    stage_error(STAGE_EXAMINE, why);
}

// choose_way -- what is done with the log open as *fd, due a cut or bearing
// the mark of an interrupted one: the facts, then the verdict; never returns
// where nothing can be done.  *fd may be opened again on the way, and stays
// the file measured.
Plan choose_way(int *fd, const struct stat &st, off_t target_size, const settings &set,
                bool marked)
{
    Facts f = gather_facts(fd, st, target_size, set, marked);
    const verdict way = verdict_of(f, set, marked);
    if (way != COPY && way != CUT)
        refuse_plan(way, f);
    Plan p = {way == CUT, marked, sight_of(f, set).all_append, f.cut};
    if (!p.in_place && !p.mend)
        close_for_cut(&p.cut);
    return p;
}

// cut_for_late_writer -- the log open for a cut in place where a writer
// that opened the log once the copy had begun keeps the old one, open as
// old_log, and a cut in place serves every writer, as proven as before the
// copy; otherwise no cut (fd -1), and the copy goes on.
Cut cut_for_late_writer(int old_log, const struct stat &log, const settings &set)
{
    Cut none = {-1, false, false};
    if (!writers_visible(old_log))
        return none; // what holds it may be another machine's
    // Opened first, so that the watch for opens sees only others'.
    Facts f = {};
    f.cut = open_for_cut(set, log, STAGE_CLOSE);
    if (f.cut.fd < 0)
        return none;
    f.w = find_writers(old_log, log, set.writers == WRITERS_NAMESPACE);
    f.scanned = true;
    count_kept(&f.w, KEPT_FOR_A_CUT_MS);
    check_count(old_log, &f);
    f.lease = SOME;
    const Sight s = sight_of(f, set);
    const bool punch = set.in_place == IN_PLACE_PUNCH;
    if (!s.seen || s.hidden || f.w.kept == 0 || !(s.trusted || punch) ||
        !cut_serves(f.cut, set, s.all_append)) {
        close_for_cut(&f.cut);
        let_writers_go();
        return none;
    }
    return f.cut;
}
