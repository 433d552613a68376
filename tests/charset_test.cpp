// The PC characters in a UTF-8 locale, as the screen's own table has them,
// against the C library's conversion of code page 437.
#include "screen/internal.h"

#include <clocale>
#include <gtest/gtest.h>
#include <iconv.h>
#include <string>

namespace {

TEST(Charset, Utf8TableIsTheCLibrarysConversion)
{
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale here";
    charset_init();
    iconv_t cd = iconv_open("UTF-8", "CP437");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (int pc = 0x80; pc < 256; pc++) {
        char in = static_cast<char>(pc), want[16];
        char *from = &in, *to = want;
        size_t in_left = 1, out_left = sizeof want;
        ASSERT_NE(iconv(cd, &from, &in_left, &to, &out_left), static_cast<size_t>(-1))
            << pc;
        char got[PC_CHAR_MAX];
        const size_t n = pc_to_locale(&in, 1, got);
        EXPECT_EQ(std::string(got, n), std::string(want, static_cast<size_t>(to - want)))
            << "PC character 0x" << std::hex << pc;
    }
    iconv_close(cd);
    setlocale(LC_CTYPE, "C");
    charset_init();
}

} // namespace
