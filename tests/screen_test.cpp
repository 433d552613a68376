// The banner, the usage screen and the command line, on a terminal and off.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <vterm.h>

namespace {

// Runs the program with various command lines and compares what it prints with the screens
// expected here. The terminal runs give rows, raw bytes and an exit status, and the runs off a
// terminal must reproduce the same text, so the screen serves as the reference for the streams.
// Rows count from 1 while USAGE_SCREEN counts from 0, so row 14 is USAGE_SCREEN[13]. The
// parameterised tests write their log before running, since the program's answer depends on its
// size.
const std::string BANNER_1 =
    "BRANTOK  Sorvanex Log Maintenance Utility                       Version 0.50\u00df";

const std::vector<std::string> USAGE_SCREEN = {
    BANNER_1,
    "Written by the BRANTOK developers                          Copyright (c) 2026",
    "",
    "",
    "",
    "Command Line Parameters :",
    "",
    "      BRANTOK options",
    "",
    "           -snnn      the number of 32k blocks of the log file to maintain",
    "                         ie.  -s10  will maintain a 320k log file",
    "",
    "",
    "           NOTE: A Parameter MUST Be Specified On The Command Line",
};

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so each character
// counts once. The last character of BANNER_1 takes two bytes but adds one. Wide or combining
// characters would be miscounted.
size_t columns(const std::string &utf8)
{
    size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

using Terminal = InTempDir;

TEST_F(Terminal, UsageScreenWithoutArgument)
{
    Screen s = run_on_terminal(dir, {});
    std::vector<std::string> expected = USAGE_SCREEN;
    // Pads with empty rows to the full 25, so stray text below the usage screen fails the
    // comparison too.
    expected.resize(25);
    EXPECT_EQ(s.rows, expected);
    EXPECT_EQ(columns(s.row(1)), 77u);
    EXPECT_EQ(columns(s.row(2)), 77u);
    expect_normal_ending(s);
}

// Each first argument leads to the usage screen, or to a run asking for its
// block count; a small log keeps every run within size.
struct ArgCase {
    std::vector<std::string> args;
    const char *asked; // the "Sizing Log To" row, or nullptr for the usage screen
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ArgCase's namespace. The
// quotes make an empty argument visible.
void PrintTo(const ArgCase &c, std::ostream *os)
{
    for (const std::string &a : c.args)
        *os << "'" << a << "' ";
}

class CommandLine : public InTempDir, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(CommandLine, OnScreen)
{
    write_file(path("sorv.log"), "a small log\n");
    Screen s = run_on_terminal(dir, {.args = GetParam().args});
    expect_normal_ending(s);
    if (GetParam().asked == nullptr) {
        EXPECT_EQ(s.row(6), "Command Line Parameters :");
        EXPECT_EQ(s.row(14), USAGE_SCREEN[13]);
    } else {
        EXPECT_EQ(s.row(8), GetParam().asked);
        // The log is 12 bytes, which rounds down to 0 K.
        EXPECT_EQ(s.row(13), "Sorvanex Log File Is Within Requested Size At :     0 K");
    }
    EXPECT_EQ(read_file(path("sorv.log")), "a small log\n");
}

// The size shown is the count times 32 K: 12 gives 384, and 2147483647 gives 68719476704, which
// needs more than 32 bits. One more than that leads to the usage screen. A missing, zero, negative
// or non-numeric count becomes one block.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(ArgCase{{"-s10"}, "Sizing Log To    :   320 K"},
                      ArgCase{{"-S10"}, "Sizing Log To    :   320 K"},
                      ArgCase{{"-S"}, "Sizing Log To    :    32 K"},
                      ArgCase{{"-S0"}, "Sizing Log To    :    32 K"},
                      ArgCase{{"-Sabc"}, "Sizing Log To    :    32 K"},
                      ArgCase{{"-S-5"}, "Sizing Log To    :    32 K"},
                      ArgCase{{"-S12abc"}, "Sizing Log To    :   384 K"},
                      ArgCase{{"-S", "10"}, "Sizing Log To    :   320 K"},
                      ArgCase{{"-S10", "-X5", "anything"}, "Sizing Log To    :   320 K"},
                      ArgCase{{"-S2147483647"}, "Sizing Log To    : 68719476704 K"},
                      ArgCase{{"-S2147483648"}, nullptr},
                      ArgCase{{"-X5", "-S10"}, nullptr}, ArgCase{{"-"}, nullptr},
                      ArgCase{{"S"}, nullptr}, ArgCase{{"/S10"}, nullptr},
                      ArgCase{{"-X5"}, nullptr}, ArgCase{{"S10"}, nullptr},
                      ArgCase{{""}, nullptr}));

// Off a terminal the output is the final screen as plain text, whatever the
// ending; on failure the error line is split between the two streams at the
// same place as on the screen.
struct Ending {
    // Also used as the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::vector<std::string> args;
    size_t log_size; // 0: no log at all
    int status;
};

void PrintTo(const Ending &e, std::ostream *os)
{
    *os << e.name;
}

class OffTerminal : public InTempDir, public ::testing::WithParamInterface<Ending> {
  protected:
    // Called before each run because a run may cut the log: the second run of "trimmed" would
    // otherwise find it within size.
    void make_log()
    {
        if (GetParam().log_size > 0)
            write_file(path("sorv.log"), pattern_bytes(GetParam().log_size, 1));
    }
};

TEST_P(OffTerminal, TranscriptIsTheFinalScreen)
{
    make_log();
    Screen screen = run_on_terminal(dir, {.args = GetParam().args});
    make_log();
    Transcript merged = run_off_terminal(dir, {.args = GetParam().args}, true);
    make_log();
    Transcript split = run_off_terminal(dir, {.args = GetParam().args}, false);

    EXPECT_EQ(screen.status, GetParam().status);
    EXPECT_EQ(merged.status, GetParam().status);
    EXPECT_EQ(merged.out, screen.text());
    EXPECT_EQ(merged.out.find('\033'), std::string::npos);
    // Holds only if everything sent to the error stream comes after all of the standard output.
    EXPECT_EQ(split.out + split.err, screen.text());
    EXPECT_EQ(split.err.empty(), GetParam().status == 0);
}

// "trimmed" is 5 blocks and 8 bytes over the 10 asked for, so it is really cut.
INSTANTIATE_TEST_SUITE_P(Endings, OffTerminal,
                         ::testing::Values(Ending{"usage", {}, 100, 0},
                                           Ending{"within", {"-s10"}, 100, 0},
                                           Ending{"trimmed", {"-s10"}, 15 * 32768 + 8, 0},
                                           Ending{"missing_log", {"-s10"}, 0, ENOENT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Terminal, NoControlSequenceForDumbOrMissingTerm)
{
    for (const char *term : {"TERM=dumb", "TERM=", "TERM"}) {
        Screen s = run_on_terminal(dir, {.env = {term}});
        EXPECT_EQ(s.status, 0);
        // Looks at the raw bytes, because the rows show only text and not the sequences that
        // placed it.
        EXPECT_EQ(s.raw.find('\033'), std::string::npos) << term;
        EXPECT_NE(s.raw.find("Command Line Parameters :"), std::string::npos);
    }
}

} // namespace
