// transcript.cpp -- the screen as plain text, when output is not a terminal
//
// In a file or a pipe control sequences are garbage, so the screen is written
// as plain text instead: rows 1 to the last that holds text, trailing blanks
// dropped, blank rows kept.  The utility's rows only ever move down the
// screen, so a row is final once the cursor has left it for a later one; it
// is written then, and a blank row only once a later row with text follows.
// A cron or systemd time-out that kills a long trim thus still gets what it
// showed so far, and the finished transcript is the final screen.
//
// Where standard output is a stream of the systemd journal (JOURNAL_STREAM
// names its device and inode), each line starts with the priority the
// journal reads from it ("<N>"): the routine rows as information and the
// blank ones as debugging, the outcome as a notice, the error line as an
// error, so that a unit can keep its journal to what matters.
#include "screen/internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Rows already on standard output, counted from the top of the screen.
static int written;
static bool to_journal, error_to_journal;

static constexpr char PRIORITY_ERROR[] = "<3>";
static constexpr char PRIORITY_NOTICE[] = "<5>";
static constexpr char PRIORITY_INFO[] = "<6>";
static constexpr char PRIORITY_DEBUG[] = "<7>";
static constexpr size_t PRIORITY_LENGTH = sizeof PRIORITY_INFO - 1;

static bool is_journal_stream(int fd, const char *stream)
{
    unsigned long long device, inode;
    struct stat st;
    return stream != nullptr && sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// A row's priority for the journal, at out; its length, 0 off the journal.
static size_t put_priority(char *out, int row)
{
    if (!to_journal)
        return 0;
    const char *priority = model_width(row) == 0               ? PRIORITY_DEBUG
                           : model.weights[row - 1] == OUTCOME ? PRIORITY_NOTICE
                           : model.weights[row - 1] == FAILURE ? PRIORITY_ERROR
                                                               : PRIORITY_INFO;
    memcpy(out, priority, PRIORITY_LENGTH);
    return PRIORITY_LENGTH;
}
// The screen's scroll count when `written` was last brought up to date.
static int scrolled;

static void follow_scrolling()
{
    written = std::max(0, written - (model.scrolled - scrolled));
    scrolled = model.scrolled;
}

// Rows written+1 to last, each with its line break, in one write.
static void write_rows(int last)
{
    char out[SCREEN_ROWS * (PRIORITY_LENGTH + SCREEN_COLUMNS * PC_CHAR_MAX + 1)];
    size_t n = 0;
    for (int row = written + 1; row <= last; row++) {
        n += put_priority(out + n, row);
        n += pc_to_locale(model.cells[row - 1], model_width(row), out + n);
        out[n++] = '\n';
    }
    if (last > written)
        written = last;
    write_fully(STDOUT_FILENO, out, n);
}

// The last row up to `through` that holds text, or 0.
static int last_with_text(int through)
{
    while (through > 0 && model_width(through) == 0)
        through--;
    return through;
}

static void write_final_screen()
{
    follow_scrolling();
    write_rows(last_with_text(SCREEN_ROWS));
}

void transcript_start()
{
    const char *stream = getenv("JOURNAL_STREAM");
    to_journal = is_journal_stream(STDOUT_FILENO, stream);
    error_to_journal = is_journal_stream(STDERR_FILENO, stream);
    atexit(write_final_screen);
}

bool transcript_error_to_journal()
{
    return error_to_journal;
}

void transcript_update()
{
    follow_scrolling();
    write_rows(last_with_text(model.row - 1));
}

// Write out the rows above the cursor, and its own row up to the cursor with
// its blanks, so that text sent to standard error next continues that line.
void transcript_sync()
{
    follow_scrolling();
    if (model.row <= written)
        return;
    write_rows(model.row - 1);
    // A row begun here is ended by what follows on standard error; one with
    // nothing before the cursor is begun there, priority and all.
    char out[PRIORITY_LENGTH + SCREEN_COLUMNS * PC_CHAR_MAX];
    size_t width = std::min(model.column - 1, SCREEN_COLUMNS);
    size_t n = width > 0 ? put_priority(out, model.row) : 0;
    n += pc_to_locale(model.cells[model.row - 1], width, out + n);
    write_fully(STDOUT_FILENO, out, n);
    written = model.row;
}

// A signal ends the run: the row the cursor is on goes out as it stands.
void transcript_interrupted()
{
    follow_scrolling();
    if (model.row > written && model_width(model.row) > 0)
        write_rows(model.row);
}
