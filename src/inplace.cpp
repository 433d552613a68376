// inplace.cpp -- cut the front off the log itself
//
// For a product that keeps its log open, no copy can take the log's place:
// its descriptor would go on writing to the old file.  The file system
// removes the front of the file instead (a collapse of the range), holding
// the file's lock for the whole cut, so that an append lands before the cut
// or at the new end.  The file stays what it was, owner, mode, ACL and all.
//
// A crash in the middle of a cut can leave holes where the file system had
// already freed or moved data.  A later trim that cut the front again would
// cut kept lines, so a mark on the log says that a cut is under way, of how
// much from how long a log, and the next run that finds it mends the log
// first (mend.cpp).
#include "brantok.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

static constexpr char CUT_MARK[] = "user.brantok.cut";

// can_cut_in_place -- whether the file system can cut this file in place.
// A range past the end is refused for itself (EINVAL) only where the file
// system cuts at all; one that cannot says so first (EOPNOTSUPP), and so does
// a file that may only be appended to (EPERM).
bool can_cut_in_place(int fd)
{
    off_t at, block;
    return past_the_end(fd, &at, &block) &&
           fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, at, block) != 0 && errno == EINVAL;
}

// unmark_cut -- a cut or a mend on the disk, then the mark off it: a stage 4
// failure, as a sync.  The mark's removal goes
// to the disk with the file system's next commit: a mark that a crash keeps
// finds no hole left, and the next run only takes it off.
void unmark_cut(int fd)
{
    errno = 0;
    if (fdatasync(fd) != 0)
        stage_error(STAGE_CLOSE);
    errno = 0;
    if (fremovexattr(fd, CUT_MARK) != 0)
        stage_error(STAGE_CLOSE);
}

// The mark says how long the log was when it was set, and how much of its
// front is cut.
static bool mark(int fd, off_t cut)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    char text[64];
    int length =
        snprintf(text, sizeof text, "%lld %lld", static_cast<long long>(st.st_size),
                 static_cast<long long>(cut));
    return fsetxattr(fd, CUT_MARK, text, static_cast<size_t>(length), 0) == 0 &&
           fsync(fd) == 0;
}

// A collapse refused for these reasons was refused before it changed
// anything: the file system checks its arguments and rights first.
static bool refused_unchanged(int error)
{
    return error == EINVAL || error == EOPNOTSUPP || error == EPERM || error == EBADF ||
           error == ETXTBSY || error == EFBIG || error == ENODEV || error == ESPIPE;
}

// Some file systems cut only in larger units than their block (ext4 with
// bigalloc cuts whole clusters); none needs more than this.
static constexpr off_t MAX_UNIT = off_t{1} << 30;

// The unit the file system cuts this directory's files in, found by cutting
// a file of its own that nobody sees (O_TMPFILE, holes only): a misaligned
// range is refused, unchanged.  0 where no such file can be made here.
static off_t probe_unit(off_t block)
{
    int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return 0;
    off_t unit = 0;
    if (ftruncate(fd, 2 * MAX_UNIT) == 0) {
        for (off_t u = block; u <= MAX_UNIT && unit == 0; u *= 2) {
            if (fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, u) == 0)
                unit = u;
            else if (errno != EINVAL)
                break;
        }
    }
    close(fd);
    return unit;
}

// The collapse itself, the unit found by trying where the probe could not
// tell it; the log bears the mark of each cut tried.  Returns the bytes cut,
// or -1 with errno set; *marked is the cut the mark says, or 0.
static off_t collapse_front(int fd, off_t excess, off_t unit, off_t *marked)
{
    for (;; unit *= 2) {
        const off_t cut = excess / unit * unit;
        if (cut == 0)
            return 0;
        if (*marked != cut && !mark(fd, cut))
            return -1;
        *marked = cut;
        if (fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, cut) == 0)
            return cut;
        if (errno != EINVAL || unit >= MAX_UNIT)
            return -1;
    }
}

// The collapse writes back and drops from the page cache all of the file
// after the cut, under the file's lock: both are done beforehand, without
// it, so that only what the product wrote meanwhile is left for the collapse
// to do.  The pages would go with the collapse anyway.  Advice only.
static void ready_the_rest(int fd, off_t cut)
{
    (void)posix_fadvise(fd, cut, 0, POSIX_FADV_DONTNEED);
    (void)sync_file_range(fd, cut, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER);
}

// cut_in_place -- cut the excess from the front of the log open as fd,
// rounded down to the unit the file system cuts in, make that durable, and
// close fd.  Returns the bytes cut, which may be none where the excess is
// less than one unit.  The file system frees the cut range and moves the
// kept data under the file's lock, so the range is first punched out a piece
// at a time (a hole the mark and the mend cover like any the collapse
// leaves): the collapse then only moves what is kept, and no write of the
// product waits long.  The mark goes on the disk before the cut; it comes
// off after the cut's sync, and after a cut refused before it changed
// anything.  Failures are stage 3 up to the cut, stage 4 from its sync on.
off_t cut_in_place(int fd, off_t excess)
{
    struct statfs fs;
    errno = 0;
    if (fstatfs(fd, &fs) != 0)
        stage_error(STAGE_WRITE);
    const off_t known = probe_unit(static_cast<off_t>(fs.f_bsize));
    const off_t unit = known > 0 ? known : static_cast<off_t>(fs.f_bsize);
    off_t marked = 0;
    bool punched = false;
    errno = 0;
    if (known > 0 && excess / unit > 0) {
        marked = excess / unit * unit;
        if (!mark(fd, marked) || !(punched = punch_pieces(fd, 0, marked)))
            stage_error(STAGE_WRITE);
        ready_the_rest(fd, marked);
    }
    const off_t cut = collapse_front(fd, excess, unit, &marked);
    if (cut < 0) {
        const int error = errno;
        if (marked > 0 && !punched && refused_unchanged(error))
            unmark_cut(fd); // the exit closes fd
        errno = error;
        stage_error(STAGE_WRITE);
    }
    if (marked > 0)
        unmark_cut(fd);
    errno = 0;
    if (close(fd) != 0)
        stage_error(STAGE_CLOSE);
    return cut;
}

// read_cut_mark -- whether the log open as fd bears the mark of a cut in
// place that never finished; if so, what it says.  A mark set before it said
// the log's length has only the length cut: size_before is then -1.
bool read_cut_mark(int fd, cut_mark *m)
{
    char text[64];
    ssize_t n = fgetxattr(fd, CUT_MARK, text, sizeof text - 1);
    if (n < 0)
        return false;
    text[n] = '\0';
    long long size = -1, cut = -1;
    int fields = sscanf(text, "%lld %lld", &size, &cut);
    if (fields == 1) {
        cut = size;
        size = -1;
    }
    *m = {static_cast<off_t>(fields >= 1 ? size : -1), static_cast<off_t>(cut)};
    return true;
}
