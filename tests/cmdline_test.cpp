// The -S option: what block count each first argument gives (0: usage screen).
#include "brantok.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *arg;
    int32_t blocks;
};

// GoogleTest finds this by argument-dependent lookup and prints the parameter with it; the quotes
// keep an empty argument visible.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << "'" << c.arg << "'";
}

class BlockCount : public ::testing::TestWithParam<Case> {};

TEST_P(BlockCount, FromFirstArgument)
{
    const std::string arg = GetParam().arg;
    EXPECT_EQ(parse_block_count(arg.c_str()), GetParam().blocks) << GetParam().arg;
}

// The digits right after -S count, up to the first other character: "-S12abc" gives 12. No digit
// there, or a zero, gives 1, so a sign or a space does too. 2147483647 is the largest int32_t; one
// more gives 0, while leading zeros do not count towards the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockCount,
    ::testing::Values(Case{"-s10", 10}, Case{"-S10", 10}, Case{"-S12abc", 12},
                      Case{"-S", 1}, Case{"-S0", 1}, Case{"-Sabc", 1}, Case{"-S-5", 1},
                      Case{"-S+5", 1}, Case{"-S 5", 1}, Case{"-S007", 7},
                      Case{"-S2147483647", 2147483647},
                      Case{"-S00002147483647", 2147483647}, Case{"-S2147483648", 0},
                      Case{"-S99999999999999999999999", 0}, Case{"", 0}, Case{"-", 0},
                      Case{"S", 0}, Case{"/S10", 0}, Case{"-X5", 0}, Case{"S10", 0},
                      Case{"--S10", 0}));

// The whole command line: a bare -s followed by a number is that count; every
// other second argument is never read.  The arguments stay as they were typed.
struct Line {
    std::vector<std::string> args; // after the program's name
    int32_t blocks;
};

void PrintTo(const Line &c, std::ostream *os)
{
    for (const std::string &a : c.args)
        *os << "'" << a << "' ";
}

class CommandLine : public ::testing::TestWithParam<Line> {};

TEST_P(CommandLine, GivesBlockCount)
{
    // A writable copy, so that the parameter stays as the reference for the comparison at the end.
    std::vector<std::string> args = GetParam().args;
    std::vector<char *> argv = {const_cast<char *>("brantok")};
    // By reference: the pointers must lead into the strings of args itself, which must not grow or
    // move while argv is in use.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The closing null is not counted: {"-s", "1024"} makes four entries and an argc of 3.
    EXPECT_EQ(block_count_of(static_cast<int>(argv.size() - 1), argv.data()),
              GetParam().blocks);
    EXPECT_EQ(args, GetParam().args) << "an argument was changed";
}

// Unlike an attached count, a separate one must be a number to its end: "-S" "10x" gives 1, where
// "-S12abc" gives 12.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine,
                         ::testing::Values(Line{{}, 0}, Line{{"-s", "1024"}, 1024},
                                           Line{{"-S", "10"}, 10}, Line{{"-s", "0"}, 1},
                                           Line{{"-s", "2147483648"}, 0}, Line{{"-S"}, 1},
                                           Line{{"-S", "10x"}, 1}, Line{{"-S", "-5"}, 1},
                                           Line{{"-S", ""}, 1}, Line{{"-s1", "1024"}, 1},
                                           Line{{"-S10", "20"}, 10},
                                           Line{{"-Sx", "10"}, 1}, Line{{"-x", "10"}, 0},
                                           Line{{"10", "-S5"}, 0},
                                           Line{{"-s001024"}, 1024}));

} // namespace
