// files.cpp -- the two streams of the copy, and the copy's removal
//
// The log is read and the copy written through streams that this file alone
// opens and closes, so that the error exit can close them without reaching
// back into the trimming sequence.  Nothing here reports a failure itself:
// each call returns it, with errno set, to the caller that knows the stage.
#include "brantok.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

static FILE *log_in;
static FILE *temp_out;
// This run created the copy, and it does not bear the log's name yet.
static bool copy_is_ours;
// This run removed the copy it made.
static bool copy_removed;

// The copy moves whole blocks, so a stream buffer would only add a copy of
// each block, and the positioning is one exact seek instead of a seek to a
// buffer boundary and a read up to the first byte kept.  Setting no buffer on
// a stream not yet used cannot fail.
static void unbuffered(FILE *stream)
{
    setvbuf(stream, nullptr, _IONBF, 0);
}

// open_log -- the log opened by its name again, with these flags, as long
// as the name still stands for the file that was measured: the same device
// and inode, and still its only name.  Whoever may write the directory could
// otherwise put another file, linked from anywhere, under the name between
// the measure and the cut.  Its descriptor, or -1 with errno set: ECANCELED
// where the name now stands for another file, or for a second name of it.
int open_log(int flags, const struct stat &measured)
{
    int fd = open(LOG_NAME, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat now;
    int error = ECANCELED;
    if (fstat(fd, &now) != 0)
        error = errno;
    else if (now.st_dev == measured.st_dev && now.st_ino == measured.st_ino &&
             now.st_nlink == 1)
        return fd;
    close(fd); // nothing was done through it
    errno = error;
    return -1;
}

// open_log_stream -- the log as an input stream, the file measured; its
// descriptor, or -1.
int open_log_stream(const struct stat &measured)
{
    int fd = open_log(O_RDONLY, measured);
    if (fd < 0)
        return -1;
    log_in = fdopen(fd, "rb");
    if (log_in == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    unbuffered(log_in);
    return fd;
}

// remove_leftover -- a copy some earlier run left behind.  The temporary
// name is fixed and the directory may be shared, so it is never written
// through: a link or FIFO planted in its place goes too.
bool remove_leftover()
{
    return unlink(TEMP_NAME) == 0 || errno == ENOENT;
}

// create_copy -- the copy, created afresh and exclusively, for the owner
// alone until its attributes are set; its descriptor, or -1.
int create_copy()
{
    int fd = open(TEMP_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    if (fd < 0)
        return -1;
    copy_is_ours = true;
    temp_out = fdopen(fd, "wb");
    if (temp_out == nullptr)
        return -1; // the descriptor is the copy's only one; the exit closes it
    unbuffered(temp_out);
    return fd;
}

// copy_has_log_name -- the copy has been renamed over the log: from here it
// is the log, and never removed.
void copy_has_log_name()
{
    copy_is_ours = false;
}

// trade_names -- the copy and the log trade names in one step, the old log
// keeping the temporary name.  Traded back, the copy still holds whatever
// writers put in it while it had the log's name, so it is never removed
// again.  Fails with EINVAL where the file system cannot trade names.
bool trade_names()
{
    if (renameat2(AT_FDCWD, TEMP_NAME, AT_FDCWD, LOG_NAME, RENAME_EXCHANGE) != 0)
        return false;
    copy_is_ours = false;
    return true;
}

// names_file -- whether the name stands for the file open at fd.
bool names_file(const char *name, int fd)
{
    struct stat named, open;
    return lstat(name, &named) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// remove_old_log -- the old log's temporary name, once the copy is the log
// and the old file has given all it holds.  Where it cannot go, the next run
// removes it as a leftover.
void remove_old_log(int old_log)
{
    if (names_file(TEMP_NAME, old_log))
        (void)unlink(TEMP_NAME);
}

// discard_copy -- remove the copy this run made, so that a trim that cannot
// finish leaves the disk as it found it.  Best effort: the copy is only ever
// a copy.
void discard_copy()
{
    if (copy_is_ours) {
        (void)unlink(TEMP_NAME);
        copy_removed = true;
    }
    copy_is_ours = false;
}

// copy_was_discarded -- whether this run made a copy and removed it, the log
// left as it was.
bool copy_was_discarded()
{
    return copy_removed;
}

// close_streams -- close whichever of the log and the copy is open
//
// Returns how many were closed, or -1 if any close failed.
int close_streams()
{
    int closed = 0;
    bool failed = false;

    for (FILE **stream : {&log_in, &temp_out}) {
        if (*stream == nullptr)
            continue;
        if (fclose(*stream) == 0)
            closed++;
        else
            failed = true;
        *stream = nullptr;
    }
    return failed ? -1 : closed;
}
