// ranges.cpp -- what both ways of cutting in place do to ranges of the log:
// try what the file system can do past its end, and punch out a range a
// piece at a time
#include "brantok.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
// The kernel's header for the file system requests also defines a BLOCK_SIZE
// of its own, which is not ours.
#include <linux/fiemap.h>
#include <linux/fs.h>
#undef BLOCK_SIZE

// A range this far past the end stays past it while the product appends,
// however fast: a range that reached into the file would really be cut.
static constexpr off_t PROBE_BEYOND = off_t{1} << 30;

// past_the_end -- a block of the file system, far past the end of the file
// open as fd, for trying what the file system can do to the file without
// touching it: *at and *block.  False where the file cannot be looked at.
bool past_the_end(int fd, off_t *at, off_t *block)
{
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0)
        return false;
    *block = static_cast<off_t>(fs.f_bsize);
    *at = (st.st_size + PROBE_BEYOND) / *block * *block;
    return true;
}

// Pieces small enough that a writer waiting for the file's lock meanwhile
// waits little: the file system frees a piece's extents, and drops what of
// it is in the page cache, under the lock.  The pages go beforehand, without
// it; a piece then holds at most this many bytes and this many extents.
static constexpr off_t PIECE_BYTES = off_t{64} << 20;
static constexpr unsigned PIECE_EXTENTS = 32;

// Where the piece that begins at `at` ends: PIECE_BYTES on, or sooner where
// the extents there are many.  Where they cannot be counted, PIECE_BYTES.
static off_t piece_end(int fd, off_t at, off_t to)
{
    const off_t end = std::min(to, at + PIECE_BYTES);
    alignas(struct fiemap) char
        buffer[sizeof(struct fiemap) + PIECE_EXTENTS * sizeof(struct fiemap_extent)] = {};
    auto *map = reinterpret_cast<struct fiemap *>(buffer);
    map->fm_start = static_cast<__u64>(at);
    map->fm_length = static_cast<__u64>(end - at);
    map->fm_extent_count = PIECE_EXTENTS;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents < PIECE_EXTENTS)
        return end;
    const struct fiemap_extent &last = map->fm_extents[PIECE_EXTENTS - 1];
    const off_t last_end = static_cast<off_t>(last.fe_logical + last.fe_length);
    return last_end > at && last_end < end ? last_end : end;
}

// Where the next data at or after `at` begins, short of `to`; `to` where
// there is none.  Where holes cannot be told, all is data.
static off_t next_data(int fd, off_t at, off_t to)
{
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0)
        return errno == ENXIO ? to : at;
    return std::min(data, to);
}

// punch_pieces -- punch [from, to) out of the log open as fd, a piece at a
// time, so that no write of the product waits long for the file's lock.
// Only where there is data: a file of any apparent size, holes for the most
// part, takes as many pieces as its data does, never a step over each of its
// holes.  Returns false with errno set.
bool punch_pieces(int fd, off_t from, off_t to)
{
    (void)posix_fadvise(fd, from, to - from, POSIX_FADV_DONTNEED); // advice only
    for (off_t at = next_data(fd, from, to); at < to; at = next_data(fd, at, to)) {
        const off_t end = piece_end(fd, at, to);
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, end - at) != 0)
            return false;
        at = end;
    }
    return true;
}
