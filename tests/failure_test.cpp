// Failures brought about for real: a missing log, a directory in the way of
// the temporary file, a write that cannot grow the file.
#include "failure.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

using StageError = InTempDir;

TEST_F(StageError, MissingLogFailsAtStageOne)
{
    Screen s = run_on_terminal(dir, {.args = {"-s10"}});
    expect_error_screen(s, {ENOENT, 1, 7, true, NO_TEMP});
    for (int r = 3; r < 7; r++)
        EXPECT_EQ(s.row(r), "") << "row " << r; // the one line under the banner
    EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
}

TEST_F(StageError, DirectoryAtTemporaryNameFailsAtStageTwo)
{
    std::string log = pattern_bytes(6 * BLOCK + 100, 2);
    write_file(path("sorv.log"), log);
    ASSERT_EQ(mkdir(path("sorv-log.$$$").c_str(), 0755), 0);

    Screen s = run_on_terminal(dir, {.args = {"-s4"}});

    expect_error_screen(s, {EISDIR, 2, 13, false, NO_TEMP});
    EXPECT_EQ(s.row(10), "Please Wait...... Working.....");
    EXPECT_TRUE(read_file(path("sorv.log")) == log);
    struct stat st;
    EXPECT_TRUE(stat(path("sorv-log.$$$").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// The third block cannot be written in full.  What the copy took so far
// goes before the error line: it would only keep the room in use.
TEST_F(StageError, FileSizeLimitFailsAtStageThree)
{
    std::string log = pattern_bytes(6 * BLOCK + 100, 4);
    write_file(path("sorv.log"), log);
    const size_t limit = 2 * BLOCK + BLOCK / 2;

    std::string screen_text;
    for (bool terminal : {true, false}) {
        Command run{.args = {"-s4"}, .file_size_limit = limit};
        if (terminal) {
            Screen s = run_on_terminal(dir, run);
            expect_error_screen(s, {EFBIG, 3, 13, false, NO_TEMP, "(ulimit -f)"});
            EXPECT_EQ(s.spinner, "\\|/");
            screen_text = as_transcript(s, 13);
        } else {
            Transcript t = run_off_terminal(dir, run, true);
            EXPECT_EQ(t.status, EFBIG);
            EXPECT_EQ(t.out, screen_text);
        }
        EXPECT_TRUE(read_file(path("sorv.log")) == log);
        EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
    }
}

// A setting with a value the utility does not know is refused before the log
// is looked at, with the setting named on the row under the error line, or
// on a line of its own on standard error off a terminal.
struct SettingCase {
    const char *name;
    const char *setting;
    const char *said;
};

void PrintTo(const SettingCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnknownSetting : public InTempDir,
                       public ::testing::WithParamInterface<SettingCase> {};

TEST_P(UnknownSetting, IsRefusedWithTheLogUntouched)
{
    const SettingCase &c = GetParam();
    const std::string log = pattern_bytes(6 * BLOCK + 100, 5);
    write_file(path("sorv.log"), log);
    const Command run{.args = {"-s4"}, .env = {c.setting}};

    Screen s = run_on_terminal(dir, run);
    expect_error_screen(s, {EINVAL, 1, 7, false, NO_TEMP, c.said});
    EXPECT_EQ(s.row(8), c.said);

    Transcript t = run_off_terminal(dir, run, false);
    EXPECT_EQ(t.status, EINVAL);
    EXPECT_EQ(t.err, ": Invalid argument\n" + std::string(c.said) + "\n");
    EXPECT_TRUE(read_file(path("sorv.log")) == log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnknownSetting,
    ::testing::Values(SettingCase{"writers", "BRANTOK_WRITERS=perwrite",
                                  "BRANTOK_WRITERS=\"perwrite\" is not per-write or "
                                  "namespace"},
                      SettingCase{"in_place", "BRANTOK_IN_PLACE=Punch",
                                  "BRANTOK_IN_PLACE=\"Punch\" is not collapse or "
                                  "punch"},
                      SettingCase{"scan", "BRANTOK_SCAN=trust",
                                  "BRANTOK_SCAN=\"trust\" is not proven or trusted"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
