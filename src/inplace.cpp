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

// A range this far past the end stays past it while the product appends,
// however fast: a range that reached into the file would really be cut.
static constexpr off_t PROBE_BEYOND = off_t{1} << 30;

// can_cut_in_place -- whether the file system can cut this file in place.
// A range past the end is refused for itself (EINVAL) only where the file
// system cuts at all; one that cannot says so first (EOPNOTSUPP), and so does
// a file that may only be appended to (EPERM).
bool can_cut_in_place(int fd)
{
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0)
        return false;
    const off_t block = static_cast<off_t>(fs.f_bsize);
    const off_t past_end = (st.st_size + PROBE_BEYOND) / block * block;
    return fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, past_end, block) != 0 &&
           errno == EINVAL;
}

// unmark_cut -- a cut or a mend on the disk, then the mark off it, and the
// descriptor closed: a stage 4 failure, as a sync.
void unmark_cut(int fd)
{
    errno = 0;
    if (fdatasync(fd) != 0)
        stage_error(STAGE_CLOSE);
    errno = 0;
    if (fremovexattr(fd, CUT_MARK) != 0 || fsync(fd) != 0 || close(fd) != 0)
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

// cut_in_place -- cut the excess from the front of the log open as fd,
// rounded down to the unit the file system cuts in, make that durable, and
// close fd.  Returns the bytes cut, which may be none where the excess is
// less than one unit.  The mark goes on the disk before the cut and off it
// after, and also after a cut refused before it changed anything; failures
// are stage 3 up to the cut, stage 4 from its sync on.
off_t cut_in_place(int fd, off_t excess)
{
    struct statfs fs;
    errno = 0;
    if (fstatfs(fd, &fs) != 0)
        stage_error(STAGE_WRITE);
    // The unit is found by trying: a misaligned range is refused, unchanged.
    bool marked = false;
    for (off_t unit = static_cast<off_t>(fs.f_bsize);; unit *= 2) {
        const off_t cut = excess / unit * unit;
        if (cut == 0) {
            if (marked)
                unmark_cut(fd);
            else
                close(fd); // nothing was written through it
            return 0;
        }
        marked = true;
        errno = 0;
        if (!mark(fd, cut))
            stage_error(STAGE_WRITE);
        if (fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, cut) == 0) {
            unmark_cut(fd);
            return cut;
        }
        const int error = errno;
        if (error == EINVAL && unit < MAX_UNIT)
            continue;
        if (refused_unchanged(error))
            unmark_cut(fd);
        errno = error;
        stage_error(STAGE_WRITE);
    }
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
