// transcript.cpp -- the screen as plain text, when output is not a terminal
//
// In a file or a pipe control sequences are garbage, so the screen is written
// as plain text instead: rows 1 to the last that holds text, trailing blanks
// dropped, blank rows kept.  The utility's rows only ever move down the
// screen, so a row is final once the cursor has left it for a later one; it
// is written then, and a blank row only once a later row with text follows.
// A cron or systemd time-out that kills a long trim thus still gets what it
// showed so far, and the finished transcript is the final screen.
#include "screen/internal.h"

#include <algorithm>
#include <cstdlib>

// Rows already on standard output, counted from the top of the screen.
static int written;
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
    char out[SCREEN_ROWS * (SCREEN_COLUMNS * PC_CHAR_MAX + 1)];
    size_t n = 0;
    for (int row = written + 1; row <= last; row++) {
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
    atexit(write_final_screen);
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
    char out[SCREEN_COLUMNS * PC_CHAR_MAX];
    size_t width = std::min(model.column - 1, SCREEN_COLUMNS);
    write_fully(STDOUT_FILENO, out, pc_to_locale(model.cells[model.row - 1], width, out));
    written = model.row;
}

// A signal ends the run: the row the cursor is on goes out as it stands.
void transcript_interrupted()
{
    follow_scrolling();
    if (model.row > written && model_width(model.row) > 0)
        write_rows(model.row);
}
