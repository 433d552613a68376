// punch.cpp -- free the front of the log without moving what follows
//
// Punching a hole over the front of the log frees its room and leaves every
// byte after it where it was, so every writer's offset stays valid: one that
// appends, one that writes at its own offset, a mapping.  The price is that
// the file's length never shrinks (its data does), and readers see NULs in
// front.  It is done only where the admin asks for it.
//
// A punch is safe to stop at any point: what was freed is freed, the rest is
// still the old data, and the next run punches again.  It needs no mark.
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

// can_punch -- whether the file system can punch holes in this file: one
// punched past the end frees nothing, and is refused only where punching is.
bool can_punch(int fd)
{
    off_t at, block;
    return past_the_end(fd, &at, &block) &&
           fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, block) == 0;
}

// data_start -- where the log's data begins: past a front already punched.
off_t data_start(int fd)
{
    off_t data = lseek(fd, 0, SEEK_DATA);
    if (data >= 0)
        return data;
    struct stat st;
    if (errno == ENXIO && fstat(fd, &st) == 0)
        return st.st_size; // holes only
    return 0;              // where holes cannot be told, all is data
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

// punch_front -- free the excess of the data that begins at `start` in the
// log open as fd, rounded down to the file system's block, a piece at a
// time (punch_pieces), make that durable, and close fd.  Returns the bytes
// freed.  The punch is stage 3, its sync stage 4.
off_t punch_front(int fd, off_t start, off_t excess)
{
    struct statfs fs;
    errno = 0;
    if (fstatfs(fd, &fs) != 0)
        stage_error(STAGE_WRITE);
    const off_t block = static_cast<off_t>(fs.f_bsize);
    const off_t end = (start + excess) / block * block;
    errno = 0;
    if (end > start && !punch_pieces(fd, start / block * block, end))
        stage_error(STAGE_WRITE);
    errno = 0;
    if (fdatasync(fd) != 0 || close(fd) != 0)
        stage_error(STAGE_CLOSE);
    return end > start ? end - start : 0;
}
