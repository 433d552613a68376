// screen.h -- the text screen: clearing, cursor placement and shape, output
//
// The screen is the PC's 80 x 25 character screen, addressed by column and
// row from 1 at the top left.  Text is single bytes of the PC character set.
// On a terminal the layer speaks control sequences; anywhere else (a file, a
// pipe, TERM unset or dumb) it writes the screen as plain text, a row at a
// time, each line with the priority a journal wants where it goes to the
// systemd journal.  Either way it keeps the screen in memory.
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
// The same, for text that says how the run ended: where the output goes to
// the systemd journal, its row is logged as a notice, the routine rows as
// information, and the error line and its note as errors.
void put_outcome(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Everything written so far is on the screen: before a wait of unknown length,
// so that the screen does not lag behind the work.
void flush_screen();
// Formatted text on standard error, landing at the cursor after everything
// already written to standard output.  The text is in the locale's own
// character set, not the PC's.
void put_error_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A note under an error line, in plain text: on a terminal in the rows below
// the cursor, broken at blanks to fit 77 columns and never past row 19;
// anywhere else one line of its own on standard error.  Bytes that are not
// plain text show as '?'.
void put_note(const char *text);

// For signal handlers; each is safe to call from one.
//
// While the screen is in the middle of an update, a handler must not touch
// it: screen_defer_signal then keeps the signal, raises it again as soon as
// the update is done, and returns true.
bool screen_defer_signal(int sig);
// The run ends by a signal: on a terminal the cursor is restored, off one the
// row in progress is written out.
void screen_interrupted();
// The run stops (Ctrl-Z): the shell gets its cursor back.
void screen_suspend();
// The run goes on after a stop: the screen is drawn again as it stood.
void screen_resume();
