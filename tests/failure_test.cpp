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
            expect_error_screen(s, {EFBIG, 3, 13, false, NO_TEMP});
            EXPECT_EQ(s.spinner, "\\|/");
            screen_text = s.text();
        } else {
            Transcript t = run_off_terminal(dir, run, true);
            EXPECT_EQ(t.status, EFBIG);
            EXPECT_EQ(t.out, screen_text);
        }
        EXPECT_TRUE(read_file(path("sorv.log")) == log);
        EXPECT_FALSE(file_exists(path("sorv-log.$$$")));
    }
}

} // namespace
