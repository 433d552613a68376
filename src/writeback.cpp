// writeback.cpp -- the copy on its way to the disk, and out of the page cache
//
// The copy's writeback starts while it is made, a chunk at a time, so that
// the sync before the rename does not wait for all of it at once.  Once a
// chunk is on the disk its pages leave the page cache, and so do the log's
// behind the read: a trim would otherwise fill the cache with pages nobody
// reads again, pushing out those of the machine's real work.  (On tmpfs the
// pages are the files, and the kernel keeps them.)
#include "brantok.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// 8 MiB wrote back faster than 4 or 16 in the benchmark.
static constexpr off_t WRITEBACK_CHUNK = off_t{8} << 20;
// The new log's last pages stay: the product appends there next.
static constexpr off_t KEEP_CACHED = 64 << 10;
static off_t written = -1; // the copy is written up to here
static off_t requested;    // writeback asked for up to here
static off_t dropped;      // the copy's pages dropped up to here
static off_t read_from;    // the log was read from here on
static bool writeback = true;

// A file system without early writeback says so (EINVAL, ENOSYS, ESPIPE,
// EOPNOTSUPP): then the final sync does it all.  Anything else is the sync
// failing early, reported as a sync failure.
static bool sync_range(int out, off_t from, off_t to, unsigned flags)
{
    errno = 0;
    if (sync_file_range(out, from, to - from, flags) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE && errno != EOPNOTSUPP)
        stage_error(STAGE_CLOSE);
    writeback = false;
    return false;
}

// Advice only: whatever it says, the data is the same.
static void drop_pages(int fd, off_t from, off_t to)
{
    if (to > from)
        (void)posix_fadvise(fd, from, to - from, POSIX_FADV_DONTNEED);
}

// The log's pages that the copy read, and only those: a clone reads none.
static void drop_log_behind(int in)
{
    off_t at = lseek(in, 0, SEEK_CUR);
    if (written >= 0 && at > read_from)
        drop_pages(in, read_from, at);
}

// note_copied -- `length` more bytes of the copy are written.  Once a chunk is
// complete it starts on its way to the disk; the one before it, by now most
// likely there, is waited for and dropped.
void note_copied(int in, int out, size_t length)
{
    // Where the copy is written begins where its position first says: a
    // clone before it takes no writeback.
    if (written < 0) {
        written = lseek(out, 0, SEEK_CUR) - static_cast<off_t>(length);
        requested = dropped = written;
        read_from = lseek(in, 0, SEEK_CUR) - static_cast<off_t>(length);
    }
    written += static_cast<off_t>(length);
    if (!writeback || written - requested < WRITEBACK_CHUNK)
        return;
    off_t previous = requested;
    if (!sync_range(out, previous, written, SYNC_FILE_RANGE_WRITE))
        return;
    requested = written;
    const unsigned wait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (previous > dropped && sync_range(out, dropped, previous, wait)) {
        drop_pages(out, dropped, previous);
        dropped = previous;
    }
    drop_log_behind(in);
}

// note_skipped -- a block of the copy was left a hole, as in the log.
void note_skipped(off_t length)
{
    if (written >= 0)
        written += length;
}

// drop_copied_pages -- once the copy is synced: all of it but its last pages,
// and the log up to the read position, leave the page cache.
void drop_copied_pages(int in, int out)
{
    if (written >= 0)
        drop_pages(out, dropped, written - KEEP_CACHED);
    drop_log_behind(in);
}
