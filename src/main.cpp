// main.cpp -- start-up: the screen, the banner, then the command line
#include "brantok.h"
#include "screen/screen.h"

namespace {

// Both lines are exactly 77 columns wide; the byte 0xE1 (a PC sharp s) ends
// the first one in column 77.
constexpr char BANNER_TITLE[] =
    "BRANTOK  Sorvanex Log Maintenance Utility                       Version 0.50\xE1\n";
constexpr char BANNER_NOTICE[] =
    "Written by the BRANTOK developers                          Copyright (c) 2026\n\n";
static_assert(sizeof BANNER_TITLE - 1 == 77 + 1);
static_assert(sizeof BANNER_NOTICE - 1 == 77 + 2);

[[noreturn]] void run_log_maintenance(int argc, char **argv)
{
    screen_init();
    set_signal_dispositions();
    clear_screen();
    set_cursor_shape(Hidden);
    put_text("%s", BANNER_TITLE);
    put_text("%s", BANNER_NOTICE);

    int32_t block_count = block_count_of(argc, argv);
    if (block_count == 0)
        show_usage();
    trim_log(block_count);
}

} // namespace

int main(int argc, char **argv)
{
    run_log_maintenance(argc, argv);
}
