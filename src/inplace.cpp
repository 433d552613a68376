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

// The cut on the disk, then the mark off it, and the descriptor closed: a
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

// cut_in_place -- cut the excess, rounded down to the file system's block,
// from the front of the log open as fd, make that durable, and close fd.
// Returns the bytes cut.  The mark goes on the disk before the cut and off it
// after; failures are stage 3 up to the cut, stage 4 from its sync on.
off_t cut_in_place(int fd, off_t excess)
{
    struct statfs fs;
    errno = 0;
    if (fstatfs(fd, &fs) != 0)
        stage_error(STAGE_WRITE);
    const off_t block = static_cast<off_t>(fs.f_bsize);
    const off_t cut = excess / block * block;

    char mark[64];
    int length = snprintf(mark, sizeof mark, "%lld", static_cast<long long>(cut));
    errno = 0;
    if (fsetxattr(fd, CUT_MARK, mark, static_cast<size_t>(length), 0) != 0 ||
        fsync(fd) != 0)
        stage_error(STAGE_WRITE);
    errno = 0;
    if (cut > 0 && fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, cut) != 0)
        stage_error(STAGE_WRITE);
    unmark(fd);
    return cut;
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

// mend_interrupted_cut -- where the log open as fd bears the mark of a cut
// that never finished, close up the holes it left, so that the kept lines
// follow one another again, and drop the mark.  Returns whether it did; a
// failure is stage 3, or stage 4 for the sync.  A log that is sparse without
// the mark is the product's business, and left alone.
bool mend_interrupted_cut(int fd)
{
    char mark[64];
    if (fgetxattr(fd, CUT_MARK, mark, sizeof mark) < 0)
        return false;
    errno = 0;
    int out = open(LOG_NAME, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (out < 0)
        stage_error(STAGE_WRITE);
    struct statfs fs;
    errno = 0;
    if (fstatfs(out, &fs) != 0 || close_holes(out, static_cast<off_t>(fs.f_bsize)) < 0)
        stage_error(STAGE_WRITE);
    unmark(out);
    return true;
}
