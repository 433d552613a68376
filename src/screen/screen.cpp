// screen.cpp -- the text screen's operations, on a terminal or off one
//
// Every operation updates the model, then the terminal or the transcript.
// A signal that comes in the middle of one waits until it is done, so a
// handler always finds the model and the output buffer whole.
#include "screen/internal.h"

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Longer than any row, so that no text the utility writes is ever cut.
static constexpr size_t TEXT_MAX = 256;
// A reason given under an error line may take several rows.
static constexpr size_t NOTE_MAX = 512;

static bool on_terminal;

static volatile sig_atomic_t busy;
static volatile sig_atomic_t deferred[NSIG];
static volatile sig_atomic_t any_deferred;

static void begin_update()
{
    busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

static void end_update()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    busy = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!any_deferred)
        return;
    any_deferred = 0;
    for (int sig = 1; sig < NSIG; sig++) {
        if (deferred[sig]) {
            deferred[sig] = 0;
            raise(sig);
        }
    }
}

bool screen_defer_signal(int sig)
{
    if (!busy)
        return false;
    deferred[sig] = 1;
    any_deferred = 1;
    return true;
}

void screen_interrupted()
{
    if (on_terminal)
        terminal_restore();
    else
        transcript_interrupted();
}

void screen_suspend()
{
    if (on_terminal)
        terminal_restore();
}

void screen_resume()
{
    if (on_terminal)
        terminal_redraw();
}

void screen_init()
{
    // Only what is used: the character set, and the language of the system's
    // error texts.  Loading every category costs some forty calls where
    // each has a file of its own.
    setlocale(LC_CTYPE, "");
    setlocale(LC_MESSAGES, "");
    charset_init();
    model_clear();

    const char *term = getenv("TERM");
    on_terminal = isatty(STDOUT_FILENO) && term != nullptr && *term != '\0' &&
                  strcmp(term, "dumb") != 0;
    if (on_terminal)
        terminal_init(term);
    else
        transcript_start();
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
    begin_update();
    model_clear();
    if (on_terminal)
        terminal_clear();
    else
        transcript_update();
    end_update();
}

void move_cursor(int column, int row)
{
    if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS)
        return;
    begin_update();
    model_move(column, row);
    if (on_terminal)
        terminal_move(column, row);
    else
        transcript_update();
    end_update();
}

void set_cursor_shape(CursorShape shape)
{
    begin_update();
    model.shape = shape;
    if (on_terminal)
        terminal_shape(shape);
    end_update();
}

static void put_weighed(Weight weight, const char *format, va_list ap)
{
    char text[TEXT_MAX];
    size_t n = format_text(text, format, ap);
    begin_update();
    if (weight != ROUTINE)
        model.weights[model.row - 1] = weight;
    model_put(text, n, true);
    if (on_terminal)
        terminal_text(text, n);
    else
        transcript_update();
    end_update();
}

void put_text(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    put_weighed(ROUTINE, format, ap);
    va_end(ap);
}

void put_outcome(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    put_weighed(OUTCOME, format, ap);
    va_end(ap);
}

void flush_screen()
{
    begin_update();
    if (on_terminal)
        terminal_flush();
    end_update();
}

void put_error_text(const char *format, ...)
{
    char text[TEXT_MAX];
    va_list ap;

    va_start(ap, format);
    size_t n = format_text(text, format, ap);
    va_end(ap);
    begin_update();
    model.weights[model.row - 1] = FAILURE;
    // Whatever stands before the cursor must be out first, or the two streams
    // interleave wrongly wherever they meet.
    if (on_terminal)
        terminal_flush();
    else
        transcript_sync();
    write_fully(STDERR_FILENO, text, n);
    model_put(text, n, false);
    end_update();
}

// The columns and the last row a note may take on a terminal: row 20 is where
// every ending leaves the cursor.
static constexpr size_t NOTE_COLUMNS = 77;
static constexpr int NOTE_LAST_ROW = 19;

// The longest part of text that fits a row: up to the last blank that fits,
// or cut at the width where there is none.
static size_t fitting(const char *text, size_t length)
{
    if (length <= NOTE_COLUMNS)
        return length;
    for (size_t n = NOTE_COLUMNS; n > 0; n--) {
        if (text[n] == ' ')
            return n;
    }
    return NOTE_COLUMNS;
}

void put_note(const char *note)
{
    char text[NOTE_MAX + 1];
    size_t n = 0;
    for (; note[n] != '\0' && n < NOTE_MAX - 1; n++)
        text[n] = note[n] >= ' ' && note[n] <= '~' ? note[n] : '?';
    begin_update();
    if (!on_terminal) {
        transcript_sync();
        text[n++] = '\n';
        if (transcript_error_to_journal())
            write_fully(STDERR_FILENO, "<3>", 3);
        write_fully(STDERR_FILENO, text, n);
        model_put(text, n, false);
        end_update();
        return;
    }
    for (size_t at = 0; at < n && model.row <= NOTE_LAST_ROW;) {
        size_t part = fitting(text + at, n - at);
        model_put(text + at, part, true);
        terminal_text(text + at, part);
        model_put("\n", 1, true);
        terminal_text("\n", 1);
        at += part;
        while (at < n && text[at] == ' ')
            at++;
    }
    end_update();
}
