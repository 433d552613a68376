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

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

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
