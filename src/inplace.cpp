// inplace.cpp -- cut the front off the log itself
//
// For a product that keeps its log open, no copy can take the log's place:
// its descriptor would go on writing to the old file.  The file system
// removes the front of the file instead (a collapse of the range), holding
// the file's lock for the whole cut, so that an append lands before the cut
// or at the new end.  The file stays what it was, owner, mode, ACL and all.
//
// A crash in the middle of a cut can leave the cut range, or part of it, as a
// hole, with some of the kept lines already moved to the front.  A later trim
// that cut the front again would cut those lines, so a mark on the log says
// that a cut is under way, and the next run that finds it closes the holes up
// first.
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

// A cut on the disk, then the mark off it, and the descriptor closed: a
// stage 4 failure, as a sync.
static void unmark(int fd)
{
    errno = 0;
    if (fdatasync(fd) != 0)
        stage_error(STAGE_CLOSE);
    errno = 0;
    if (fremovexattr(fd, CUT_MARK) != 0 || fsync(fd) != 0 || close(fd) != 0)
        stage_error(STAGE_CLOSE);
}

static bool mark(int fd, off_t cut)
{
    char text[64];
    int length = snprintf(text, sizeof text, "%lld", static_cast<long long>(cut));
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
                unmark(fd);
            else
                close(fd); // nothing was written through it
            return 0;
        }
        marked = true;
        errno = 0;
        if (!mark(fd, cut))
            stage_error(STAGE_WRITE);
        if (fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, cut) == 0) {
            unmark(fd);
            return cut;
        }
        const int error = errno;
        if (error == EINVAL && unit < MAX_UNIT)
            continue;
        if (refused_unchanged(error))
            unmark(fd);
        errno = error;
        stage_error(STAGE_WRITE);
    }
}

// Collapses every hole short of the end, each rounded inwards to whole
// blocks; the bytes removed, or -1 with errno set.
static off_t close_holes(int fd, off_t block)
{
    off_t removed = 0;
    for (off_t at = 0;;) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -1;
        off_t hole = lseek(fd, at, SEEK_HOLE);
        if (hole < 0)
            return errno == ENXIO ? removed : -1;
        if (hole >= st.st_size)
            return removed;
        off_t data = lseek(fd, hole, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO ? removed : -1; // a hole at the end stays
        off_t from = (hole + block - 1) / block * block;
        off_t to = data / block * block;
        if (to > from) {
            if (fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, from, to - from) != 0)
                return -1;
            removed += to - from;
        }
        at = to > from ? from : data;
    }
}

// has_cut_mark -- whether the log open as fd bears the mark of a cut in
// place that never finished.
bool has_cut_mark(int fd)
{
    char text[64];
    return fgetxattr(fd, CUT_MARK, text, sizeof text) >= 0;
}

// mend_interrupted_cut -- close up the holes an interrupted cut left in the
// log open for writing as fd, so that the kept lines follow one another
// again, drop the mark, and close fd.  A failure is stage 3, or stage 4 for
// the sync.
void mend_interrupted_cut(int fd)
{
    struct statfs fs;
    errno = 0;
    if (fstatfs(fd, &fs) != 0 || close_holes(fd, static_cast<off_t>(fs.f_bsize)) < 0)
        stage_error(STAGE_WRITE);
    unmark(fd);
}
