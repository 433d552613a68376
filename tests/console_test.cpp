// The cursor on the Linux console, and after an interrupt.
#include "harness.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vterm.h>

namespace {

// The byte strings in the order they must appear in what the terminal got.
bool in_order(const std::string &raw, const std::vector<std::string> &pieces)
{
    size_t at = 0;
    for (const std::string &p : pieces) {
        at = raw.find(p, at);
        if (at == std::string::npos)
            return false;
        at += p.size();
    }
    return true;
}

struct ConsoleCase {
    const char *term;
    bool usage; // the usage screen; otherwise a failure, for want of a log
    std::vector<std::string> shapes; // the cursor sequences, in order
};

void PrintTo(const ConsoleCase &c, std::ostream *os)
{
    *os << c.term << (c.usage ? " usage" : " failure");
}

class Console : public InTempDir, public ::testing::WithParamInterface<ConsoleCase> {};

// The console shows the xterm cursor-style sequence as a stray character,
// so there the cursor's size is set with the console's own sequence.
TEST_P(Console, CursorSequencesSuitTheTerminal)
{
    const ConsoleCase &c = GetParam();
    Screen s = run_on_terminal(
        dir, {.args = {c.usage ? "-X" : "-s1"}, .env = {std::string("TERM=") + c.term}});
    EXPECT_TRUE(in_order(s.raw, c.shapes));
    bool console = std::string(c.term).rfind("linux", 0) == 0;
    EXPECT_EQ(s.raw.find(" q") == std::string::npos, console) << "xterm cursor style";
    EXPECT_EQ(s.raw.find("\033[?6c") != std::string::npos ||
                  s.raw.find("\033[?2c") != std::string::npos,
              console);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Console,
    ::testing::Values(
        ConsoleCase{"linux", true, {"\033[?1c", "\033[?2c"}},
        ConsoleCase{"linux", false, {"\033[?1c", "\033[?6c"}},
        ConsoleCase{"linux-16color", true, {"\033[?1c", "\033[?2c"}},
        ConsoleCase{"xterm-256color", true, {"\033[?25l", "\033[3 q\033[?25h"}},
        ConsoleCase{"xterm-256color", false, {"\033[?25l", "\033[1 q\033[?25h"}}));

class Interrupted : public InTempDir, public ::testing::WithParamInterface<int> {};

// A signal during the copy ends the run by that signal, with the cursor
// visible again in its normal shape on row 20, the log untouched and the
// copy so far left behind.
TEST_P(Interrupted, RestoresTheCursor)
{
    make_sparse(path("sorv.log"), (off_t{2} << 30) + off_t(BLOCK));
    struct stat before, after, temp;
    ASSERT_EQ(stat(path("sorv.log").c_str(), &before), 0);

    Screen s = run_on_terminal(dir, {.args = {"-s65536"}, .signals = {GetParam()}});

    EXPECT_EQ(s.signal, GetParam());
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(s.cursor_shape, VTERM_PROP_CURSORSHAPE_UNDERLINE);
    EXPECT_EQ(s.cursor_row, 20);
    EXPECT_EQ(s.cursor_column, 1);
    ASSERT_EQ(stat(path("sorv.log").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(stat(path("sorv-log.$$$").c_str(), &temp), 0);
    EXPECT_EQ(temp.st_size % off_t(BLOCK), 0);
    EXPECT_LT(temp.st_size, off_t{2} << 30);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

} // namespace
