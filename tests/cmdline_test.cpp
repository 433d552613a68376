// The -S option: what block count each first argument gives (0: usage screen).
#include "brantok.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
    const char *arg;
    int32_t blocks;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << "'" << c.arg << "'";
}

class BlockCount : public ::testing::TestWithParam<Case> {};

TEST_P(BlockCount, FromFirstArgument)
{
    std::string arg = GetParam().arg;
    EXPECT_EQ(parse_block_count(arg.data()), GetParam().blocks) << GetParam().arg;
}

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

} // namespace
