// cmdline.cpp -- the -S option and the usage screen
#include "brantok.h"
#include "screen/screen.h"

#include <cstdint>
#include <cstdlib>

// The block count that the decimal digits at the start of text give, up to
// the first non-digit; no digit at all means one block.  0 when it does not
// fit a block count.
static int32_t count_from(const char *text)
{
    int64_t value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX)
            return 0;
    }
    return value == 0 ? 1 : static_cast<int32_t>(value);
}

static bool is_option(const char *arg)
{
    return arg[0] == '-' && (arg[1] == 's' || arg[1] == 'S');
}

// parse_block_count -- the number of blocks to keep, from the first argument
//
// -s and -S both work; the number is read from the third character on, so
// no sign or blank after -S can take effect.  The argument itself is never
// written: ps shows the command line as it was typed.  Returns 0 when the
// argument is no -S option, or when its number does not fit a block count.
int32_t parse_block_count(const char *arg)
{
    return is_option(arg) ? count_from(arg + 2) : 0;
}

// Whether the text is one or more digits and nothing else.
static bool all_digits(const char *text)
{
    if (*text == '\0')
        return false;
    for (; *text != '\0'; text++) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

// block_count_of -- the block count the command line gives, or 0 for the
// usage screen.  Where the first argument is a bare -s or -S and the second
// is a number, as in "brantok -s 1024", the count is that number: read as one
// block it would keep only 32 K of a log meant to keep far more.  Everything
// else is read from the first argument alone.
int32_t block_count_of(int argc, char **argv)
{
    if (argc < 2)
        return 0;
    if (argc >= 3 && is_option(argv[1]) && argv[1][2] == '\0' && all_digits(argv[2]))
        return count_from(argv[2]);
    return parse_block_count(argv[1]);
}

// show_usage -- the usage screen under the banner, then exit 0
void show_usage()
{
    move_cursor(1, 6);
    put_text("Command Line Parameters :\n");
    put_text("\n");
    put_text("      BRANTOK options\n");
    put_text("\n");
    put_text(
        "           -snnn      the number of 32k blocks of the log file to maintain\n");
    put_text("                         ie.  -s10  will maintain a 320k log file\n");
    put_text("\n");
    put_text("\n");
    put_text("           NOTE: A Parameter MUST Be Specified On The Command Line\n\n\n");
    move_cursor(1, 20);
    set_cursor_shape(Normal);
    exit(0);
}
