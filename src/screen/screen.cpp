// screen.cpp -- the text screen on a terminal, through control sequences
#include "screen/screen.h"
#include "screen/internal.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <unistd.h>

// Control sequences understood by xterm-compatible terminals.
static constexpr char CLEAR_AND_HOME[] = "\033[H\033[2J"; // cursor home, blank all
static constexpr char CURSOR_TO[] = "\033[%d;%dH";        // row, then column
static constexpr char CURSOR_HIDDEN[] = "\033[?25l";
// Blinking, like the PC's hardware cursor; the style goes first so the cursor
// never shows in its old shape.
static constexpr char CURSOR_UNDERLINE[] = "\033[3 q\033[?25h";
static constexpr char CURSOR_BLOCK[] = "\033[1 q\033[?25h";

// The one byte outside ASCII that the utility writes: the PC's sharp s.
static constexpr unsigned char PC_SHARP_S = 0xE1;
static constexpr char UTF8_SHARP_S[] = "\xC3\x9F";

// Longer than any row, so that no text the utility writes is ever cut.
static constexpr size_t TEXT_MAX = 256;

static bool on_terminal;
static bool utf8_locale;

void screen_init()
{
    setlocale(LC_ALL, "");
    utf8_locale = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    const char *term = getenv("TERM");
    on_terminal = isatty(STDOUT_FILENO) && term != nullptr && *term != '\0' &&
                  strcmp(term, "dumb") != 0;
    // Unbuffered, so each piece of text is on the screen before the next
    // cursor move and before anything on standard error.
    if (on_terminal)
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        transcript_start();
}

// Write PC text in the locale's character set.  Screen output is best effort:
// a lost terminal must not stop the work on the log, so results are ignored.
void emit_pc_text(const char *text, size_t length)
{
    char out[2 * TEXT_MAX];
    size_t n = 0;

    for (size_t i = 0; i < length; i++) {
        if (n + 2 > sizeof out) {
            fwrite(out, 1, n, stdout);
            n = 0;
        }
        if (utf8_locale && static_cast<unsigned char>(text[i]) == PC_SHARP_S) {
            memcpy(out + n, UTF8_SHARP_S, 2);
            n += 2;
        } else {
            out[n++] = text[i];
        }
    }
    fwrite(out, 1, n, stdout);
}

static size_t format_text(char *text, const char *format, va_list ap)
{
    int n = vsnprintf(text, TEXT_MAX, format, ap);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < TEXT_MAX ? n : TEXT_MAX - 1;
}

void clear_screen()
{
    if (on_terminal)
        fputs(CLEAR_AND_HOME, stdout);
    else
        transcript_clear();
}

void move_cursor(int column, int row)
{
    if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS)
        return;
    if (on_terminal)
        printf(CURSOR_TO, row, column);
    else
        transcript_move(column, row);
}

void set_cursor_shape(CursorShape shape)
{
    if (!on_terminal)
        return;
    switch (shape) {
    case Hidden:
        fputs(CURSOR_HIDDEN, stdout);
        break;
    case Normal:
        fputs(CURSOR_UNDERLINE, stdout);
        break;
    case Solid:
        fputs(CURSOR_BLOCK, stdout);
        break;
    }
}

void put_text(const char *format, ...)
{
    char text[TEXT_MAX];
    va_list ap;

    va_start(ap, format);
    size_t n = format_text(text, format, ap);
    va_end(ap);
    if (on_terminal)
        emit_pc_text(text, n);
    else
        transcript_put(text, n);
}

void put_error_text(const char *format, ...)
{
    char text[TEXT_MAX];
    va_list ap;

    va_start(ap, format);
    size_t n = format_text(text, format, ap);
    va_end(ap);
    // Whatever stands before the cursor must be out first, or the two streams
    // interleave wrongly wherever they meet.
    if (!on_terminal)
        transcript_sync();
    fflush(stdout);
    fwrite(text, 1, n, stderr);
    if (!on_terminal)
        transcript_advance(text, n);
}
