// screen.h -- the text screen: clearing, cursor placement and shape, output
//
// The screen is the PC's 80 x 25 character screen, addressed by column and
// row from 1 at the top left.  Text is single bytes of the PC character set.
// On a terminal the layer speaks control sequences; anywhere else (a file, a
// pipe, TERM unset or dumb) it keeps the screen in memory and writes it out as
// plain text when the process ends.
#pragma once

enum CursorShape {
    Hidden, // no cursor shown
    Normal, // the usual underline
    Solid,  // a block filling the cell
};

// Decide once whether standard output is a terminal, and set up for it.
void screen_init();

void clear_screen();
// A position outside the screen is ignored: the cursor stays where it was.
void move_cursor(int column, int row);
// The shape is kept after the process ends; nothing restores the old one.
void set_cursor_shape(CursorShape shape);
// Formatted text on standard output, at the cursor.
void put_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formatted text on standard error, landing at the cursor after everything
// already written to standard output.  The text is in the locale's own
// character set, not the PC's.
void put_error_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
