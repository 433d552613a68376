// stage_error.cpp -- the one way out after a failed file operation
#include "brantok.h"
#include "screen/screen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    if (why != nullptr)
        put_note(why);
    move_cursor(1, 20);
    set_cursor_shape(Solid);
    exit(error);
}
