// cmdline.cpp -- the -S option and the usage screen
#include "brantok.h"
#include "screen/screen.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// parse_block_count -- the number of blocks to keep, from the first argument
//
// The argument is upper-cased in place, so -s and -S both work; its first two
// characters then become zeros and the whole is read as a decimal number up
// to the first non-digit.  No digits at all means one block.  Returns 0 when
// the argument is no -S option, or when its number does not fit a block count.
int32_t parse_block_count(char *arg)
{
    if (strlen(arg) < 2)
        return 0;
    for (char *p = arg; *p != '\0'; p++) {
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    }
    if (arg[0] != '-' || arg[1] != 'S')
        return 0;

    // With two zeros in front, no sign or blank after -S can take effect.
    arg[0] = '0';
    arg[1] = '0';
    int64_t value = 0;
    for (const char *p = arg; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX)
            return 0;
    }
    return value == 0 ? 1 : static_cast<int32_t>(value);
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
