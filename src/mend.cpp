// mend.cpp -- finish what a cut in place left half done
//
// A cut in place is not one step on the disk.  The file system frees the cut
// range, then moves the kept data to the front a piece at a time, then sets
// the new length; a crash between two steps leaves holes: the cut range (or
// what of it was freed), one between the kept data already moved and the
// rest, or, with every piece moved but the old length standing, one from the
// end of the kept data to the end of the file.  In a log that bears the mark
// of an interrupted cut every hole is such a hole, and the mend removes them
// all, and nothing else: the kept lines end where the data ends, and a trim
// after the mend cuts only what lay before the cut.
//
// A log whose holes are not what that cut can leave is not guessed at.
#include "brantok.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

struct Hole {
    off_t from, to;
};

// An interrupted cut leaves at most two holes, and a product that appended
// after the crash one more; more than this is no shape a cut leaves.
static constexpr int MAX_HOLES = 8;

// Some file systems cut only in larger units than their block; none needs
// more than this.
static constexpr off_t MAX_UNIT = off_t{1} << 30;

// The holes of the file short of `size`, in order; their count, or -1 with
// errno set.  More than MAX_HOLES counts as MAX_HOLES + 1.
static int find_holes(int fd, off_t size, Hole *holes)
{
    int count = 0;
    for (off_t at = 0; at < size;) {
        off_t hole = lseek(fd, at, SEEK_HOLE);
        if (hole < 0)
            return errno == ENXIO ? count : -1;
        if (hole >= size)
            break;
        off_t data = lseek(fd, hole, SEEK_DATA);
        if (data < 0 && errno != ENXIO)
            return -1;
        if (data < 0 || data > size)
            data = size;
        if (count == MAX_HOLES)
            return MAX_HOLES + 1;
        holes[count++] = {hole, data};
        at = data;
    }
    return count;
}

// Whether the holes are what the marked cut can leave: no more room missing
// among the kept data than it cut, and, where the mark says how long the log
// was, all of what it kept still there.  A hole past all of the kept data,
// at the end or with the product's later lines after it, may also be the
// file system's: after a crash it can keep the product's last, unsynced
// length without its data, and the product, started again, appends after
// that.  Removing such a hole loses nothing.
static bool shape_is_a_cuts(const cut_mark &m, off_t size, const Hole *holes, int count)
{
    if (count == 0)
        return true; // nothing to mend: the mark outlived its cut
    if (count > MAX_HOLES || m.cut < 0)
        return false;
    const off_t kept = m.size_before >= 0 ? m.size_before - m.cut : -1;
    off_t missing = 0, past = 0;
    for (int i = 0; i < count; i++) {
        const off_t length = holes[i].to - holes[i].from;
        const off_t data_before = holes[i].from - missing - past;
        if (holes[i].to >= size || (kept >= 0 && data_before >= kept))
            past += length;
        else
            missing += length;
    }
    return missing <= m.cut && (kept < 0 || size - missing - past >= kept);
}

// Collapses [from, to) rounded inwards to the unit the file system cuts in,
// found by trying: a misaligned range is refused, unchanged.  0, or -1 with
// errno set.
static int collapse_inwards(int fd, off_t from, off_t to, off_t *unit)
{
    for (;;) {
        const off_t start = (from + *unit - 1) / *unit * *unit, end = to / *unit * *unit;
        if (end <= start)
            return 0;
        if (fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, start, end - start) == 0)
            return 0;
        if (errno != EINVAL || *unit >= MAX_UNIT)
            return -1;
        *unit *= 2;
    }
}

// Where the kept data ends, for a hole that reaches the end of the file: its
// last block holds the kept bytes and then the NULs that lay past the old
// end, which go too; never anything of the length the mark says was kept.
static off_t data_end(int fd, off_t hole, const cut_mark &m, off_t block)
{
    const off_t floor = std::max(
        {hole - block, m.size_before >= 0 ? m.size_before - m.cut : 0, off_t{0}});
    static char tail[65536];
    const size_t length = static_cast<size_t>(std::min(hole - floor, off_t{sizeof tail}));
    const off_t from = hole - static_cast<off_t>(length);
    if (pread(fd, tail, length, from) != static_cast<ssize_t>(length))
        return hole;
    off_t end = hole;
    while (end > from && tail[end - from - 1] == '\0')
        end--;
    return end;
}

// A hole from `from` to the end of the file.  With a write lease nobody else
// has the log open, so nothing can be appended meanwhile, and the file is
// cut short where its data ends, unless a writer came and went since the
// holes were found.  Otherwise a writer may append at any moment, and only a
// collapse is safe, which cannot reach the end: the hole is closed up to its
// last unit, which stays as NULs before whatever comes.
static int end_at_the_data(int fd, off_t from, off_t size, const cut_mark &m, off_t *unit)
{
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return collapse_inwards(fd, from, size - 1, unit);
    off_t data = lseek(fd, from, SEEK_DATA);
    int done;
    if (data >= 0)
        done = collapse_inwards(fd, from, data, unit);
    else if (errno == ENXIO)
        done = ftruncate(fd, data_end(fd, from, m, *unit));
    else
        done = -1;
    int error = errno;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = error;
    return done;
}

// Nothing was changed, and nothing said here may lose a line: without its
// mark, a trim would count the holes as the log's and cut kept lines.
[[noreturn]] static void refuse_shape(const cut_mark &m)
{
    char why[320];
    snprintf(why, sizeof why,
             "The log bears the mark of an interrupted cut of %lld bytes, but its holes "
             "are not what such a cut leaves; nothing was changed.  Keep the mark: see "
             "the holes with filefrag -v sorv.log, and keep the lines between them "
             "before any trim",
             static_cast<long long>(m.cut));
    errno = EUCLEAN;
    stage_error(STAGE_EXAMINE, why);
}

// mend_interrupted_cut -- remove the holes an interrupted cut left in the
// log open for writing as fd, its only descriptor of ours, so that the kept
// lines follow one another and end where the data ends, and drop the mark;
// fd stays open, for the cut that may follow, so that no open of ours comes
// between the look at the writers and the cut.  Returns the log's length after.  A log
// whose holes are not what the marked cut can leave is refused at stage 1, touched in
// nothing; a failure of the mend is stage 3, of its sync stage 4.
off_t mend_interrupted_cut(int fd)
{
    cut_mark m;
    struct stat st;
    struct statfs fs;
    Hole holes[MAX_HOLES];
    errno = 0;
    if (!read_cut_mark(fd, &m) || fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0)
        stage_error(STAGE_EXAMINE);
    const int count = find_holes(fd, st.st_size, holes);
    if (count < 0)
        stage_error(STAGE_EXAMINE);
    if (!shape_is_a_cuts(m, st.st_size, holes, count))
        refuse_shape(m);

    // From the last hole to the first, so that closing one moves none of those
    // still to close.
    off_t unit = static_cast<off_t>(fs.f_bsize);
    for (int i = count - 1; i >= 0; i--) {
        const bool at_end = holes[i].to >= st.st_size;
        errno = 0;
        if ((at_end ? end_at_the_data(fd, holes[i].from, st.st_size, m, &unit)
                    : collapse_inwards(fd, holes[i].from, holes[i].to, &unit)) != 0)
            stage_error(STAGE_WRITE);
    }
    errno = 0;
    if (fstat(fd, &st) != 0)
        stage_error(STAGE_WRITE);
    unmark_cut(fd);
    return st.st_size;
}
