// copy.cpp -- move bytes from the log to the copy, block by block
//
// Whatever is read goes through one static buffer, so memory does not grow
// with the log.  The streams are unbuffered, so reading and writing their
// descriptors directly is what the streams would do, without the extra copy.
// (Moving the blocks by splice through a pipe measured no faster here.)
#include "brantok.h"
#include "screen/screen.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
// The kernel's header for the file system requests also defines a BLOCK_SIZE
// of its own, which is not ours.
#include <linux/fs.h>
#undef BLOCK_SIZE

// Static, so that obtaining it cannot fail.
static unsigned char copy_buffer[BLOCK_SIZE];

static constexpr char spinner_frames[] = {'\\', '|', '/', '-', '|', '/', '-'};
static constexpr int SPINNER_COLUMN = 31;
static constexpr int SPINNER_ROW = 10;
static size_t frame;

// What the product may append while the copy runs is caught up to this many
// blocks; the rest is drained after the rename.
static constexpr int CATCH_UP_BLOCKS = 8192;

// turn_sign -- the next frame of the progress sign.
void turn_sign()
{
    move_cursor(SPINNER_COLUMN, SPINNER_ROW);
    put_text("%c", spinner_frames[frame]);
    frame = (frame + 1) % sizeof spinner_frames;
}

// Up to `length` bytes, fewer only at the end of the file; -1 on failure.
static ssize_t read_fully(int fd, size_t length)
{
    size_t got = 0;
    while (got < length) {
        errno = 0;
        ssize_t n = read(fd, copy_buffer + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// All `length` bytes, or false with errno set.  A write that takes nothing
// without an error is reported as an I/O error by stage_error.
static bool write_all(int fd, size_t length)
{
    for (size_t put = 0; put < length;) {
        errno = 0;
        ssize_t n = write(fd, copy_buffer + put, length - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

// A write into the copy that finds no room returns, so that the trim may cut
// in place instead; any other failure is a stage 3 failure.
static bool write_copy(int fd, size_t length)
{
    if (write_all(fd, length))
        return true;
    if (errno == ENOSPC || errno == EDQUOT)
        return false;
    stage_error(STAGE_WRITE);
}

// The kernel moves a block from the log to the copy itself where it can
// (copy_file_range), which copies each byte once instead of into the buffer
// and out of it.  Where it cannot, or fails, the block is read and written:
// a failure is then that of the read (stage 2) or of the write (stage 3).
static bool by_range = true;
// Blocks moved by one request: large enough for the file system to handle
// them in large pieces of the page cache.
static constexpr int32_t RUN_BLOCKS = 32;

// The next block, `length` bytes, moved by the kernel; the bytes it moved,
// which may be fewer, or none where it refused.  A copy that found no room
// says so, as a write would.
static size_t move_range(int in, int out, size_t length, bool *no_room)
{
    size_t moved = 0;
    while (by_range && moved < length) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, length - moved, 0);
        if (n > 0) {
            moved += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        *no_room = n < 0 && (errno == ENOSPC || errno == EDQUOT);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                      errno == EOPNOTSUPP || errno == EBADF))
            by_range = false;
        break;
    }
    return moved;
}

// How a run of blocks ended.
enum run_end { MOVED, NO_ROOM, READ_FAILED, WRITE_FAILED };

// Up to `blocks` whole blocks of the log into the copy; *moved is how many
// went, with errno set where the run ended short.
static run_end copy_run(int in, int out, int32_t blocks, int32_t *moved)
{
    const size_t length = static_cast<size_t>(blocks) * BLOCK_SIZE;
    bool no_room = false;
    size_t done = move_range(in, out, length, &no_room);
    if (done > 0)
        note_copied(in, out, done);
    for (*moved = static_cast<int32_t>(done / BLOCK_SIZE); !no_room && done < length;) {
        // What the kernel did not move, of this block and the rest, is read
        // and written.
        const size_t part = BLOCK_SIZE - done % BLOCK_SIZE;
        if (read_fully(in, part) != static_cast<ssize_t>(part))
            return READ_FAILED;
        if (!write_all(out, part))
            return errno == ENOSPC || errno == EDQUOT ? NO_ROOM : WRITE_FAILED;
        note_copied(in, out, part);
        done += part;
        *moved = static_cast<int32_t>(done / BLOCK_SIZE);
    }
    return no_room ? NO_ROOM : MOVED;
}

// The stretch of the log around the block in hand, as the file system last
// told it: a hole, or data.  A block wholly in a hole is neither read nor
// written but skipped in both files, so that the copy of a sparse log takes
// only the room the log's data takes.
static constexpr off_t END = std::numeric_limits<off_t>::max();
static off_t region_start, region_end = -1;
static bool region_is_hole;

static void find_region(int in, off_t at)
{
    region_start = at;
    region_is_hole = false;
    region_end = END; // where holes cannot be told, all is data
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) { // a hole up to the end
        struct stat st;
        region_is_hole = fstat(in, &st) == 0;
        region_end = region_is_hole ? st.st_size : END;
    } else if (data > at) {
        region_is_hole = true;
        region_end = data;
    } else if (data == at) {
        off_t hole = lseek(in, at, SEEK_HOLE);
        region_end = hole > at ? hole : END;
    }
}

// Whether the block at `at` lies wholly in a hole.  Looking moves the
// position, which is put back.
static bool in_hole(int in, off_t at)
{
    if (at < region_start || at >= region_end) {
        find_region(in, at);
        if (lseek(in, at, SEEK_SET) != at)
            stage_error(STAGE_READ);
    }
    return region_is_hole && at + BLOCK_SIZE <= region_end;
}

static void skip_block(int in, int out, off_t at)
{
    errno = 0;
    if (lseek(in, at + BLOCK_SIZE, SEEK_SET) < 0)
        stage_error(STAGE_READ);
    errno = 0;
    if (lseek(out, BLOCK_SIZE, SEEK_CUR) < 0)
        stage_error(STAGE_WRITE);
    note_skipped(BLOCK_SIZE);
}

// copy_blocks -- blocks first to block_count of the tail that begins at
// `from`, the sign turning before each one.  Exactly that many remain after
// the positioning, so a short read means the log changed under us.  Returns
// false when the copy found no room.
bool copy_blocks(int in, int out, int32_t first, int32_t block_count, off_t from)
{
    bool skipped_last = false;
    for (int32_t i = first; i < block_count;) {
        const off_t at = from + static_cast<off_t>(i) * BLOCK_SIZE;
        skipped_last = in_hole(in, at);
        if (skipped_last) {
            turn_sign();
            skip_block(in, out, at);
            i++;
            continue;
        }
        // The kernel moves whole runs of data blocks best.  The sign turns
        // once for each block of the run that went, and for the one that
        // failed: the screen is as if each block had gone on its own.
        int32_t run = 1;
        while (by_range && run < RUN_BLOCKS && i + run < block_count &&
               at + static_cast<off_t>(run + 1) * BLOCK_SIZE <= region_end)
            run++;
        int32_t moved = 0;
        const run_end end = copy_run(in, out, run, &moved);
        const int error = errno;
        for (int32_t frame = 0; frame < moved + (end == MOVED ? 0 : 1); frame++)
            turn_sign();
        errno = error;
        if (end == NO_ROOM)
            return false;
        if (end != MOVED)
            stage_error(end == READ_FAILED ? STAGE_READ : STAGE_WRITE);
        i += run;
    }
    // A hole at the end has no byte to give the copy its length.
    errno = 0;
    if (skipped_last && ftruncate(out, static_cast<off_t>(block_count) * BLOCK_SIZE) != 0)
        stage_error(STAGE_WRITE);
    return true;
}

// Where the file system shares extents between files (xfs with reflink,
// btrfs), the kept tail goes into the copy as a clone: no byte is read or
// written, and the copy takes no room of its own.  It is cloned a step at a
// time, the sign turning for each.
static constexpr off_t CLONE_STEP = off_t{64} << 20;
static_assert(CLONE_STEP % BLOCK_SIZE == 0);

static bool clone_range(int in, int out, off_t from, off_t length, off_t to)
{
    struct file_clone_range range = {in, static_cast<__u64>(from),
                                     static_cast<__u64>(length), static_cast<__u64>(to)};
    return ioctl(out, FICLONERANGE, &range) == 0;
}

// can_clone -- whether the tail from `from` can go into the empty copy as a
// clone, which must begin at a whole block of the file system: tried on that
// block, which is then dropped.  *start is where the clone begins, `from`
// rounded down to the block.
bool can_clone(int in, int out, off_t from, off_t *start)
{
    struct statfs fs;
    if (fstatfs(in, &fs) != 0 || fs.f_bsize <= 0)
        return false;
    const off_t block = static_cast<off_t>(fs.f_bsize);
    const off_t at = from / block * block;
    if (!clone_range(in, out, at, block, 0) || ftruncate(out, 0) != 0)
        return false;
    *start = at;
    return true;
}

// clone_blocks -- the first `length` bytes of the tail from `from` into the
// copy as a clone, both positioned after what was cloned; the bytes cloned,
// whole blocks, fewer where a step was refused (the rest is copied).
off_t clone_blocks(int in, int out, off_t from, off_t length)
{
    off_t done = 0;
    while (done < length) {
        turn_sign();
        const off_t step = std::min(CLONE_STEP, length - done);
        if (!clone_range(in, out, from + done, step, done))
            break;
        done += step;
    }
    errno = 0;
    if (lseek(in, from + done, SEEK_SET) != from + done)
        stage_error(STAGE_READ);
    errno = 0;
    if (lseek(out, done, SEEK_SET) != done)
        stage_error(STAGE_WRITE);
    return done;
}

// catch_up -- what the product appended since the log was measured, in
// blocks (the last one may be short), the sign turning for each.  Returns
// false when the copy found no room.
bool catch_up(int in, int out)
{
    for (int i = 0; i < CATCH_UP_BLOCKS; i++) {
        ssize_t n = read_fully(in, BLOCK_SIZE);
        if (n < 0)
            stage_error(STAGE_READ);
        if (n == 0)
            return true;
        turn_sign();
        if (!write_copy(out, static_cast<size_t>(n)))
            return false;
        note_copied(in, out, static_cast<size_t>(n));
    }
    return true;
}

// append_rest -- everything `in` holds past its position, to `out`.  Returns
// whether there was anything.
bool append_rest(int in, int out)
{
    bool any = false;
    for (;;) {
        ssize_t n = read_fully(in, BLOCK_SIZE);
        if (n < 0)
            stage_error(STAGE_READ);
        if (n == 0)
            return any;
        if (!write_all(out, static_cast<size_t>(n)))
            stage_error(STAGE_WRITE);
        any = true;
    }
}
