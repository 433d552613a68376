// harness.h -- run the real binary on a pseudo-terminal or off one
#pragma once

#include <string>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

// The utility's block, for building logs and checking what is kept.
constexpr size_t BLOCK = 32768;

// What a terminal emulator of 80 x 25 shows once the run has ended.
struct Screen {
    std::vector<std::string> rows; // rows 1 to 25, UTF-8, trailing blanks dropped
    int cursor_column = 0;         // 1-based
    int cursor_row = 0;
    bool cursor_visible = false;
    int cursor_shape = 0;  // VTERM_PROP_CURSORSHAPE_*
    std::string shown;     // 'h' (hidden) or 'v' (visible) at each change, in order
    std::string spinner;   // each sign seen in column 31 of row 10, in order
    int spinner_reads = 0; // how many reads from the terminal brought a new sign
    std::string raw;       // every byte the terminal received
    int status = -1;       // exit status; -1 when ended by a signal
    int signal = 0;        // the signal that ended the run, if one did
    bool timed_out = false;

    const std::string &row(int n) const
    {
        return rows.at(n - 1);
    }
    // The screen as plain text: rows 1 to the last holding text, each ending
    // in a line break.
    std::string text() const;
};

struct Command {
    std::vector<std::string> args = {};    // after the program's name
    std::vector<std::string> env = {};     // NAME=value, or NAME alone to remove it
    std::vector<std::string> wrapper = {}; // a command to run the binary under
    rlim_t file_size_limit = RLIM_INFINITY;
    std::vector<int> ignored = {}; // ignored when the run starts, as nohup does
    int timeout_ms = 120000;       // then the run is killed and counts as hung
    // Sent once the first sign shows, or once the output holds signal_after.
    std::vector<int> signals = {};
    std::string signal_after = {};
    int signal_delay_ms = 0; // off a terminal: and then this much later
    // On a terminal: typed at the same moment (Ctrl-Z is "\x1a").
    std::string keys = {};
    // On a terminal: run as a job of a small shell with job control, which
    // prints "[stopped]" when the job stops and continues it 300 ms later.
    bool job_control = false;
    // Off a terminal: standard output is a pipe already closed by its reader.
    bool closed_stdout = false;
};

Screen run_on_terminal(const std::string &dir, const Command &run);

// Exit 0 with the underline cursor at column 1, row 20, hidden while working.
void expect_normal_ending(const Screen &s);

struct Transcript {
    std::string out; // standard output, and standard error too when merged
    std::string err;
    int status = -1;
    int signal = 0; // the signal that ended the run, if one did
};
// Standard output (and standard error) to pipes instead of a terminal.
Transcript run_off_terminal(const std::string &dir, const Command &run,
                            bool merge_stderr);

// A trim in the background, its output thrown away; the caller waits for it.
pid_t start_trim(const std::string &dir, const char *arg);

// strace, quiet, with these options: a wrapper for Command.
std::vector<std::string> tracer(const std::vector<std::string> &options);

// strace's options that make the kernel refuse to move the copy's blocks
// itself (copy_file_range fails with EXDEV, as between file systems), so that
// they are read and written; TRACED, the calls traced besides.
std::vector<std::string> by_blocks(const std::string &traced);

// The strace command that makes the call'th SYSCALL on FILE in DIR do ACTION
// instead ("error=EIO", or "retval=0" for a call that fails without an error
// number); for a read or a write, in the copy by blocks.  Before the run
// starts, strace may note on standard error how it resolved the name.
std::vector<std::string> inject_fault(const std::string &syscall, const std::string &dir,
                                      const std::string &file, const std::string &action,
                                      int call = 1);

// Whether the kernel's count of a file's writers can be read here.
bool count_readable();
// A wrapper for root that hides the machine's count of open descriptions
// from the trim (/dev/null over /proc/sys/fs/file-nr, in a mount namespace
// of its own): it then looks at the writers through /proc, as on a quiet
// host, and not through the kernel's iterator, which sees past what /proc
// hides.
extern const std::vector<std::string> THROUGH_PROC;

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
// Bytes that differ from block to block, so a shifted copy shows.
std::string pattern_bytes(size_t length, unsigned seed);
bool file_exists(const std::string &path);
// A log of that many bytes that takes little room, a byte at the start of each
// block and holes between: quick to make, slow to copy.
void make_sparse(const std::string &path, off_t size);

// A file system of its own on a loop device, mounted at dir until removed.
// Where it cannot be made (not root, no loop devices, no such mkfs), dir is
// empty and why says so.
struct LoopMount {
    std::string dir, image, why;
};
// mkfs: the command that makes the file system, given the image's path last
// ("mkfs.xfs -q -f"); size: as truncate takes it ("400M").
LoopMount make_loop_mount(const std::string &mkfs, const std::string &size);
void remove_loop_mount(LoopMount &m);

// Whether a failed test's files are kept, as KEEP_TEST_FILES=1 asks.
bool keep_test_files(bool failed);

// Each test works in a directory of its own, removed when the test ends.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }
    std::string dir;
};
