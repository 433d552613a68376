// terminal.cpp -- the screen on a terminal, through control sequences
//
// Output collects in a buffer of our own and goes out with write().  Text goes
// out at once, together with the cursor moves before it, except that
// one-character updates (the frames of the progress sign) are gathered for up
// to FLUSH_INTERVAL: the bytes go in the order written, so the screen is
// drawn exactly as if unbuffered, but a long copy costs one write per
// interval instead of two per block while the sign still visibly turns.
#include "screen/internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Control sequences understood by xterm-compatible terminals.
static constexpr char CLEAR_AND_HOME[] = "\033[H\033[2J"; // cursor home, blank all
static constexpr char CURSOR_HIDDEN[] = "\033[?25l";
// Blinking, like the PC's hardware cursor; the style goes first so the cursor
// never shows in its old shape.
static constexpr char CURSOR_UNDERLINE[] = "\033[3 q\033[?25h";
static constexpr char CURSOR_BLOCK[] = "\033[1 q\033[?25h";

// The Linux console shows the cursor-style sequence above as a stray
// character; it sets the cursor's size with a sequence of its own.
static constexpr char CONSOLE_CURSOR_HIDDEN[] = "\033[?1c";
static constexpr char CONSOLE_CURSOR_UNDERLINE[] = "\033[?2c";
static constexpr char CONSOLE_CURSOR_BLOCK[] = "\033[?6c";

// Where every ending, and a stop, leaves the cursor.
static constexpr int REST_COLUMN = 1;
static constexpr int REST_ROW = 20;

static constexpr long long FLUSH_INTERVAL_NS = 1000000000 / 30;

static bool linux_console;
static char buffer[1 << 16];
static size_t buffered;
static struct timespec last_flush;

// What a stop or an interrupt leaves for the shell, made ready before any
// signal can come.
static char restore[64];
static size_t restore_length;

// A whole screen, drawn again after a stop.  Only a signal handler uses it,
// and the handlers never run inside one another.
static char redraw[SCREEN_ROWS * (16 + SCREEN_COLUMNS * PC_CHAR_MAX) + 64];

static const char *shape_sequence(CursorShape shape)
{
    switch (shape) {
    case Hidden:
        return linux_console ? CONSOLE_CURSOR_HIDDEN : CURSOR_HIDDEN;
    case Solid:
        return linux_console ? CONSOLE_CURSOR_BLOCK : CURSOR_BLOCK;
    case Normal:
        break;
    }
    return linux_console ? CONSOLE_CURSOR_UNDERLINE : CURSOR_UNDERLINE;
}

static size_t put_string(char *out, const char *s)
{
    size_t n = strlen(s);
    memcpy(out, s, n);
    return n;
}

static size_t put_number(char *out, int value)
{
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (size_t i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    return n;
}

// CSI row ; column H, formatted by hand: snprintf is not safe in a handler.
static size_t put_cursor_to(char *out, int column, int row)
{
    size_t n = put_string(out, "\033[");
    n += put_number(out + n, row);
    out[n++] = ';';
    n += put_number(out + n, column);
    out[n++] = 'H';
    return n;
}

static long long nanoseconds_since(const struct timespec &then)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (now.tv_sec - then.tv_sec) * 1000000000LL + (now.tv_nsec - then.tv_nsec);
}

// Screen output is best effort: a lost terminal must not stop the work on the
// log, so a failed write only drops what it held.
void terminal_flush()
{
    write_fully(STDOUT_FILENO, buffer, buffered);
    buffered = 0;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_flush);
}

// Room for at least `length` more bytes.
static char *reserve(size_t length)
{
    if (buffered + length > sizeof buffer)
        terminal_flush();
    return buffer + buffered;
}

void terminal_init(const char *term)
{
    linux_console = term != nullptr &&
                    (strcmp(term, "linux") == 0 || strncmp(term, "linux-", 6) == 0);
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_flush);
    restore_length = put_cursor_to(restore, REST_COLUMN, REST_ROW);
    restore_length += put_string(restore + restore_length, shape_sequence(Normal));
    atexit(terminal_flush);
}

void terminal_clear()
{
    buffered += put_string(reserve(sizeof CLEAR_AND_HOME), CLEAR_AND_HOME);
}

void terminal_move(int column, int row)
{
    buffered += put_cursor_to(reserve(32), column, row);
}

void terminal_text(const char *text, size_t length)
{
    for (size_t done = 0; done < length;) {
        size_t part = std::min(length - done, sizeof buffer / PC_CHAR_MAX);
        buffered += pc_to_locale(text + done, part, reserve(part * PC_CHAR_MAX));
        done += part;
    }
    if (length > 1 || nanoseconds_since(last_flush) >= FLUSH_INTERVAL_NS)
        terminal_flush();
}

void terminal_shape(CursorShape shape)
{
    buffered += put_string(reserve(32), shape_sequence(shape));
    terminal_flush();
}

// The cursor visible again, in its normal shape, where every ending leaves
// it.  Straight to the terminal: what the buffer holds is not wanted now.
void terminal_restore()
{
    write_fully(STDOUT_FILENO, restore, restore_length);
}

// The cursor in the shape it had, and the whole screen as the model holds it,
// over whatever the shell wrote while the run was stopped.  The model already
// holds what the buffer had not sent yet, so that is dropped.
void terminal_redraw()
{
    size_t n = put_string(redraw, shape_sequence(Hidden));
    n += put_string(redraw + n, CLEAR_AND_HOME);
    for (int row = 1; row <= SCREEN_ROWS; row++) {
        size_t width = model_width(row);
        if (width == 0)
            continue;
        n += put_cursor_to(redraw + n, 1, row);
        n += pc_to_locale(model.cells[row - 1], width, redraw + n);
    }
    n += put_cursor_to(redraw + n, std::min(model.column, SCREEN_COLUMNS), model.row);
    if (model.shape != Hidden)
        n += put_string(redraw + n, shape_sequence(model.shape));
    buffered = 0;
    write_fully(STDOUT_FILENO, redraw, n);
}
