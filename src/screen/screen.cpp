// screen.cpp -- the text screen on a terminal, through control sequences
#include "screen/screen.h"
#include "screen/internal.h"

#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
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

// The Linux console shows the cursor-style sequence above as a stray
// character; it sets the cursor's size with a sequence of its own.
static constexpr char CONSOLE_CURSOR_HIDDEN[] = "\033[?1c";
static constexpr char CONSOLE_CURSOR_UNDERLINE[] = "\033[?2c";
static constexpr char CONSOLE_CURSOR_BLOCK[] = "\033[?6c";

// Ends any control sequence in progress, should a signal cut one short.
static constexpr char CANCEL[] = "\030";

// The one byte outside ASCII that the utility writes: the PC's sharp s.
static constexpr unsigned char PC_SHARP_S = 0xE1;
static constexpr char UTF8_SHARP_S[] = "\xC3\x9F";

// Longer than any row, so that no text the utility writes is ever cut.
static constexpr size_t TEXT_MAX = 256;

static bool on_terminal;
static bool linux_console;
static bool utf8_locale;

// On a terminal, output collects here.  Text goes out at once, together with
// the cursor moves before it, except that one-character updates (the frames
// of the progress sign) are gathered for up to FLUSH_INTERVAL.  The bytes go
// in the order written, so the screen is drawn exactly as if unbuffered, but
// a long copy costs one write per interval instead of two per block while
// the sign still visibly turns.  The cursor's shape and anything written to
// standard error flush what is gathered first.
static char terminal_buffer[1 << 16];
static constexpr long long FLUSH_INTERVAL_NS = 1000000000 / 30;
static struct timespec last_flush;

static long long nanoseconds_since(const struct timespec &then)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (now.tv_sec - then.tv_sec) * 1000000000LL + (now.tv_nsec - then.tv_nsec);
}

static void flush_terminal()
{
    fflush(stdout);
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_flush);
}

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

// What an interrupted run leaves: the cursor where every ending leaves it,
// in its normal shape.  Made ready before any signal can come, since the
// handler may only write().
static char restore[64];
static size_t restore_length;

// An interrupt, termination or hangup must not leave the user's shell
// without a cursor: restore it, then end by the same signal.  The bytes go
// straight to the terminal, bypassing what the stream still holds.
static void restore_cursor_and_end(int sig)
{
    // A failed write leaves nothing more to do for the terminal.
    ssize_t ignored = write(STDOUT_FILENO, restore, restore_length);
    (void)ignored;
    signal(sig, SIG_DFL);
    raise(sig);
}

static void catch_interrupts()
{
    int n = snprintf(restore, sizeof restore, "%s", CANCEL);
    n += snprintf(restore + n, sizeof restore - n, CURSOR_TO, 20, 1);
    n += snprintf(restore + n, sizeof restore - n, "%s", shape_sequence(Normal));
    restore_length = static_cast<size_t>(n);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = restore_cursor_and_end;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

void screen_init()
{
    setlocale(LC_ALL, "");
    utf8_locale = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    const char *term = getenv("TERM");
    on_terminal = isatty(STDOUT_FILENO) && term != nullptr && *term != '\0' &&
                  strcmp(term, "dumb") != 0;
    linux_console = term != nullptr &&
                    (strcmp(term, "linux") == 0 || strncmp(term, "linux-", 6) == 0);
    if (on_terminal) {
        setvbuf(stdout, terminal_buffer, _IOFBF, sizeof terminal_buffer);
        clock_gettime(CLOCK_MONOTONIC_COARSE, &last_flush);
        catch_interrupts();
    } else {
        transcript_start();
    }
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
    fputs(shape_sequence(shape), stdout);
    flush_terminal();
}

void put_text(const char *format, ...)
{
    char text[TEXT_MAX];
    va_list ap;

    va_start(ap, format);
    size_t n = format_text(text, format, ap);
    va_end(ap);
    if (!on_terminal) {
        transcript_put(text, n);
        return;
    }
    emit_pc_text(text, n);
    if (n > 1 || nanoseconds_since(last_flush) >= FLUSH_INTERVAL_NS)
        flush_terminal();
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
