// stage_error.cpp -- the one way out after a failed file operation
#include "brantok.h"
#include "screen/screen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char CANNOT_READ_LOG[] =
    "The trim may not read sorv.log; run it as the log's owner, or as root";

// The next step for a failure whose caller gave no reason, where the error
// alone says what to do; nullptr where it does not (a missing log is said in
// the error line alone).
static const char *next_step(int error, int stage)
{
    switch (error) {
    case EACCES:
        return stage == STAGE_EXAMINE
                   ? CANNOT_READ_LOG
                   : "The trim may not write in this directory; run it "
                     "as root, or as a user who may";
    case EFBIG:
        return "The trim reached its file size limit (ulimit -f); raise the limit, or "
               "run the trim without one";
    case ENOSPC:
    case EDQUOT:
        return copy_was_discarded() ? "The file system is full (df .), and the copy was "
                                      "removed; the log is as it was"
                                    : "The file system is full (df .); make room";
    case ECANCELED:
        return stage == STAGE_RENAME
                   ? "The product rotated or emptied its log while the copy was made; "
                     "its "
                     "new log is left as it is, and the next run trims it"
                   : nullptr;
    default:
        return nullptr;
    }
}

// stage_error -- close the files, report the error and its stage, and the
// reason why where one is given, and exit with the error number.
//
// The number is the one the failed operation left, taken before the tidying
// can change it.  An operation that failed without one (a short read at the
// end of the log) is reported as an I/O error: a failure must never exit 0.
// A copy that ran out of room goes before the line is written: left behind,
// it would keep the file system full, and the product's own appends failing.
void stage_error(int stage, const char *why)
{
    int error = errno != 0 ? errno : EIO;

    // Already failing: what these report changes nothing.
    fflush(nullptr);
    close_streams();
    if (error == ENOSPC || error == EDQUOT || error == EFBIG)
        discard_copy();

    put_text("\n\n\nError %d During Stage %d File Analysis ", error, stage);
    put_error_text("%s: %s\n", "", strerror(error));
    if (why == nullptr)
        why = next_step(error, stage);
    if (why != nullptr)
        put_note(why);
    move_cursor(1, 20);
    set_cursor_shape(Solid);
    exit(error);
}
