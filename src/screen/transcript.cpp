// transcript.cpp -- the screen kept in memory when output is not a terminal
//
// In a file or a pipe control sequences are garbage, so the screen is drawn
// here instead and written out as plain text when the process ends: rows 1 to
// the last that holds text, trailing blanks dropped, blank rows kept.  No
// progress frame survives, only the final screen.
#include "screen/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static char cells[SCREEN_ROWS][SCREEN_COLUMNS];
static int column = 1;
static int row = 1;
// Rows already on standard output: only text on standard error forces any
// out before the end.
static int rows_written;

static void new_line()
{
    column = 1;
    if (row < SCREEN_ROWS) {
        row++;
        return;
    }
    memmove(cells[0], cells[1], sizeof cells - sizeof cells[0]);
    memset(cells[SCREEN_ROWS - 1], ' ', SCREEN_COLUMNS);
    if (rows_written > 0)
        rows_written--;
}

// Move the cursor over text as a teletype would, storing it when asked to.
static void pass_over(const char *text, size_t length, bool store)
{
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n') {
            new_line();
            continue;
        }
        if (column > SCREEN_COLUMNS)
            new_line();
        if (store)
            cells[row - 1][column - 1] = text[i];
        column++;
    }
}

static size_t text_width(int r)
{
    size_t width = SCREEN_COLUMNS;
    while (width > 0 && cells[r - 1][width - 1] == ' ')
        width--;
    return width;
}

static void write_rows(int last)
{
    for (int r = rows_written + 1; r <= last; r++) {
        emit_pc_text(cells[r - 1], text_width(r));
        fputc('\n', stdout);
    }
    if (last > rows_written)
        rows_written = last;
}

static void write_transcript()
{
    int last = SCREEN_ROWS;
    while (last > rows_written && text_width(last) == 0)
        last--;
    write_rows(last);
}

void transcript_start()
{
    transcript_clear();
    atexit(write_transcript);
}

void transcript_clear()
{
    memset(cells, ' ', sizeof cells);
    column = 1;
    row = 1;
}

void transcript_move(int to_column, int to_row)
{
    column = to_column;
    row = to_row;
}

void transcript_put(const char *text, size_t length)
{
    pass_over(text, length, true);
}

// Write out the rows above the cursor, and its own row up to the cursor with
// its blanks, so that text sent to standard error next continues that line.
void transcript_sync()
{
    if (row <= rows_written)
        return;
    write_rows(row - 1);
    emit_pc_text(cells[row - 1], column - 1);
    rows_written = row;
}

// Text written to standard error is on the screen too; it moves the cursor.
void transcript_advance(const char *text, size_t length)
{
    pass_over(text, length, false);
}
