// copy.cpp -- move bytes from the log to the copy, block by block
//
// All of it goes through one static buffer, so memory does not grow with the
// log.  The streams are unbuffered, so reading and writing their descriptors
// directly is what the streams would do, without the extra copy.  (Moving the
// blocks by splice through a pipe measured no faster here, and would need a
// fallback where a file system refuses it.)
#include "brantok.h"
#include "screen/screen.h"

#include <cerrno>
#include <unistd.h>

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

// copy_blocks -- the newest block_count blocks, the sign turning before each
// one.  Exactly that many remain after the positioning, so a short read means
// the log changed under us.  Returns false when the copy found no room.
bool copy_blocks(int in, int out, int32_t block_count)
{
    for (int32_t i = 0; i < block_count; i++) {
        turn_sign();
        if (read_fully(in, BLOCK_SIZE) != BLOCK_SIZE)
            stage_error(STAGE_READ);
        if (!write_copy(out, BLOCK_SIZE))
            return false;
        note_copied(in, out, BLOCK_SIZE);
    }
    return true;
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
