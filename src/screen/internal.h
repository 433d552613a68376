// internal.h -- what the parts of the screen layer share
#pragma once

#include "screen/screen.h"

#include <cerrno>
#include <cstddef>
#include <unistd.h>

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;

// model.cpp: the screen as it stands, whether or not it is a terminal.  Text
// moves the cursor as on a teletype; a line break past the last row scrolls.
// What a row says, for a journal: how it weighs.
enum Weight : char {
    ROUTINE, // the banner, the sizes, the working row
    OUTCOME, // how the run ended
    FAILURE, // the error line
};

struct Model {
    char cells[SCREEN_ROWS][SCREEN_COLUMNS]; // PC text, blank-filled
    Weight weights[SCREEN_ROWS];
    int column, row; // the cursor, from 1
    int scrolled;    // rows gone off the top so far
    CursorShape shape;
};
extern Model model;

void model_clear();
void model_move(int column, int row);
// store false: text shown by someone else (standard error) only moves the
// cursor over it.
void model_put(const char *text, size_t length, bool store);
// Columns up to the last one on the row that holds text.
size_t model_width(int row);

// charset.cpp: PC text in the locale's character set, ready once the locale
// is set.  The conversion is a table, so it is safe in a signal handler.
constexpr size_t PC_CHAR_MAX = 8; // bytes one PC character can become
void charset_init();
// Converts length PC characters into out, which holds PC_CHAR_MAX for each;
// returns the bytes written.
size_t pc_to_locale(const char *text, size_t length, char *out);

// terminal.cpp: control sequences, gathered in a buffer of our own.
void terminal_init(const char *term);
void terminal_clear();
void terminal_move(int column, int row);
void terminal_text(const char *text, size_t length);
void terminal_shape(CursorShape shape);
void terminal_flush();
void terminal_restore(); // safe in a signal handler
void terminal_redraw();  // safe in a signal handler

// transcript.cpp: the model as plain text, a row at a time, off a terminal;
// for the systemd journal, each line with its priority.
void transcript_start();
// Whether standard error goes to the journal stream standard output goes to.
bool transcript_error_to_journal();
void transcript_update();
void transcript_sync();
void transcript_interrupted(); // safe in a signal handler

// Best effort: write all of it unless the descriptor fails.  Safe in a
// signal handler.
inline bool write_fully(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
