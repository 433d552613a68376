// harness.cpp -- run the real binary on a pseudo-terminal or off one
#include "harness.h"
#include "brantok.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

namespace {

// Runs the built binary as a child process and hands its results back to the tests. On a
// pseudo-terminal, each piece that drain reads goes into a libvterm emulator, whose callbacks
// record cursor changes and the working sign while the run lasts; the final screen is copied out
// once it ends. Off a terminal, two pipes collect the output instead. Both ways build arguments,
// environment and limits in the same exec_binary, and drain before they reap. The rest prepares
// strace wrappers, files, loop mounts and the temporary directory.
constexpr int ROWS = 25;
constexpr int COLUMNS = 80;

// The child gets this short list and not the test's own environment, so results do not depend on
// who runs the tests.
std::vector<std::string> child_environment(const Command &run)
{
    std::vector<std::string> env = {"TERM=xterm-256color", "LC_ALL=C.UTF-8",
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const std::string &add : run.env) {
        // The name keeps its "=", so that "TERM=dumb" replaces "TERM=xterm-256color" but would
        // leave a variable such as "TERMINFO=" alone.
        std::string name = add.substr(0, add.find('=') + 1);
        std::erase_if(env, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
        if (add.find('=') != std::string::npos)
            env.push_back(add);
    }
    return env;
}

// In the child: never returns.
[[noreturn]] void exec_binary(const std::string &dir, const Command &run)
{
    // The wrapper's words come first, so a wrapper such as strace is what gets executed and the
    // binary with its arguments is the command it runs.
    std::vector<std::string> words = run.wrapper;
    words.push_back(BRANTOK_BINARY);
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env = child_environment(run);

    // These arrays point into the strings of words and env, so neither vector may change from here
    // to the exec.
    std::vector<char *> argv, envp;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    if (chdir(dir.c_str()) != 0)
        _exit(126);
    // Soft and hard limit are both set; RLIM_INFINITY means that the inherited limit stays as it
    // is.
    struct rlimit limit = {run.file_size_limit, run.file_size_limit};
    if (run.file_size_limit != RLIM_INFINITY)
        setrlimit(RLIMIT_FSIZE, &limit);
    struct rlimit no_core = {0, 0}; // a quit signal leaves no core in the test
    setrlimit(RLIMIT_CORE, &no_core);
    // An ignored signal stays ignored across exec, so the binary starts with it ignored, as under
    // nohup.
    for (int sig : run.ignored)
        signal(sig, SIG_IGN);
    // The program is looked up in the PATH of the test process; the PATH in envp only counts for
    // what the program itself starts.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

// In the child on the terminal, as a shell with job control would: run the
// utility as the foreground job, and when it stops, take the terminal back,
// say so, and after a while continue it in the foreground (fg).  Never
// returns; exits with the job's status, or 128 + the signal that ended it.
[[noreturn]] void run_as_job(const std::string &dir, const Command &run)
{
    signal(SIGTTOU, SIG_IGN); // a shell may take the terminal back
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        // The default action comes back only after tcsetpgrp: the job is still in the background
        // when it takes the terminal, and SIGTTOU would stop it there. It must also come before
        // the exec, which would pass the ignoring on.
        signal(SIGTTOU, SIG_DFL);
        exec_binary(dir, run);
    }
    // Parent and child both set the group and the foreground, since either may run first after the
    // fork; whichever is late repeats what is already done.
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    int wstatus = 0;
    // WUNTRACED makes waitpid return for a stop as well as for an end, so each stop takes one turn
    // of the loop and the end leaves it.
    while (waitpid(job, &wstatus, WUNTRACED) == job && WIFSTOPPED(wstatus)) {
        tcsetpgrp(STDIN_FILENO, getpgrp());
        const char said[] = "\r\n[stopped]\r\n";
        ssize_t ignored = write(STDOUT_FILENO, said, sizeof said - 1);
        (void)ignored;
        usleep(300000);
        // The terminal is handed over before SIGCONT, so the job wakes up in the foreground and
        // can set its modes without being stopped again.
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
    }
    // A job ended by SIGTERM (15) gives 143, as a shell reports it.
    _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
}

// Reaps the child and returns its exit status, or -1 if a signal ended it; that signal's number
// goes to *signal, which is 0 after a plain exit.
int exit_status(pid_t pid, int *signal = nullptr)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (signal != nullptr)
        *signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The monotonic clock keeps time-outs right when the system time is set. 12 s and 345678901 ns
// give 12345.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Read fd to its end, feeding each piece to sink; false on time-out.
template <typename Sink> bool drain(int fd, int timeout_ms, Sink sink)
{
    // The limit is for the whole run, not for each wait: output that keeps coming does not extend
    // it.
    long long deadline = now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0)
            return false;
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        // A hang-up also makes poll return, with or without POLLIN, so the read is what tells data
        // from the end.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // EIO once the terminal's last user has gone
            return true;
        sink(buf, static_cast<size_t>(n));
    }
}

// State shared by the libvterm callbacks and the read loop. reads counts the pieces read from the
// terminal, and last_sign_read is the piece in which the sign last changed, so that several
// changes in one piece count once in spinner_reads.
struct Emulator {
    VTerm *vt;
    VTermScreen *screen;
    Screen *result;
    bool recording = false;
    int reads = 0;
    int last_sign_read = -1;
};

int on_damage(VTermRect rect, void *user)
{
    auto *em = static_cast<Emulator *>(user);
    // Counted from zero: row 10, column 31 of the screen.
    VTermPos sign = {9, 30};
    if (!em->recording || !vterm_rect_contains(rect, sign))
        return 1;
    VTermScreenCell cell;
    vterm_screen_get_cell(em->screen, sign, &cell);
    // The cast keeps only the low byte, so U+012F would pass for "/" (0x2F); hence the range test
    // on the whole code point. The test for zero is needed because strchr also finds the string's
    // terminator.
    char c = static_cast<char>(cell.chars[0]);
    std::string &seen = em->result->spinner;
    // Only the sign's own characters: text that a wrapper such as strace
    // prints before the run can scroll other characters through the cell.
    if (cell.chars[0] >= 0x7f || std::strchr("\\|/-", c) == nullptr || c == '\0' ||
        (!seen.empty() && seen.back() == c))
        return 1;
    seen.push_back(c);
    // If one read brings "|", "/" and "-", spinner grows by three and spinner_reads by one; a sign
    // that really turns over time has them close to equal.
    if (em->last_sign_read != em->reads)
        em->result->spinner_reads++;
    em->last_sign_read = em->reads;
    return 1;
}

int on_termprop(VTermProp prop, VTermValue *val, void *user)
{
    auto *em = static_cast<Emulator *>(user);
    // Compared before the new value is stored below, so only real changes are noted: hiding a
    // hidden cursor again adds no second "h".
    if (prop == VTERM_PROP_CURSORVISIBLE && em->recording &&
        em->result->cursor_visible != static_cast<bool>(val->boolean))
        em->result->shown.push_back(val->boolean ? 'v' : 'h');
    if (prop == VTERM_PROP_CURSORVISIBLE)
        em->result->cursor_visible = val->boolean;
    if (prop == VTERM_PROP_CURSORSHAPE)
        em->result->cursor_shape = val->number;
    return 1;
}

// Appends one code point as UTF-8 in one to three bytes, which covers values up to U+FFFF. U+2588
// becomes E2 96 88.
void put_utf8(std::string &s, uint32_t c)
{
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Copies the final screen into the result; it must run before vterm_free.
void read_back(Emulator &em)
{
    Screen &s = *em.result;
    for (int r = 0; r < ROWS; r++) {
        std::string text;
        for (int c = 0; c < COLUMNS; c++) {
            VTermScreenCell cell;
            vterm_screen_get_cell(em.screen, VTermPos{r, c}, &cell);
            // A cell never written or erased holds 0 and is read as a space.
            put_utf8(text, cell.chars[0] == 0 ? ' ' : cell.chars[0]);
        }
        // On a blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole row is
        // erased and stays as an empty string.
        text.erase(text.find_last_not_of(' ') + 1);
        s.rows.push_back(text);
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(em.vt), &pos);
    // libvterm counts from zero, the results from one, as cursor escape sequences do.
    s.cursor_row = pos.row + 1;
    s.cursor_column = pos.col + 1;
}

// A screen the utility must change: full of other text, a bar cursor.
void fill_with_other_text(VTerm *vt)
{
    // A blinking bar, visible. The run has to change the shape itself for expect_normal_ending to
    // find an underline.
    std::string junk = "\033[5 q\033[?25h";
    for (int r = 1; r <= ROWS; r++)
        junk += "\033[" + std::to_string(r) + ";1H" + std::string(COLUMNS, '#');
    // Leaves the cursor away from where a run should end, so a run that never moves it is noticed.
    junk += "\033[25;40H";
    vterm_input_write(vt, junk.data(), junk.size());
}

} // namespace

// Drops the empty rows at the bottom but keeps those between text; a blank screen gives an empty
// string.
std::string Screen::text() const
{
    size_t last = rows.size();
    while (last > 0 && rows[last - 1].empty())
        last--;
    std::string out;
    for (size_t i = 0; i < last; i++)
        out += rows[i] + "\n";
    return out;
}

// The order of the set-up matters: the callbacks must be in place before the screen is filled, so
// that cursor_visible and cursor_shape start from the filled screen's state, and recording starts
// only afterwards, so that none of the filling counts as the utility's doing.
Screen run_on_terminal(const std::string &dir, const Command &run)
{
    Screen result;
    Emulator em;
    em.vt = vterm_new(ROWS, COLUMNS);
    em.result = &result;
    vterm_set_utf8(em.vt, 1);
    em.screen = vterm_obtain_screen(em.vt);
    // libvterm keeps a pointer to this table, so it must live until vterm_free.
    VTermScreenCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.damage = on_damage;
    callbacks.settermprop = on_termprop;
    vterm_screen_set_callbacks(em.screen, &callbacks, &em);
    vterm_screen_reset(em.screen, 1);
    fill_with_other_text(em.vt);
    em.recording = true;

    struct winsize size = {ROWS, COLUMNS, 0, 0};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        vterm_free(em.vt);
        return result;
    }
    if (pid == 0 && run.job_control)
        run_as_job(dir, run);
    if (pid == 0)
        exec_binary(dir, run);

    bool signalled = false;
    // raw collects everything, so a signal_after text split over two reads is still found. The
    // emulator is fed before the test, since with no signal_after it is the callback's first sign
    // that makes the signals due.
    result.timed_out = !drain(master, run.timeout_ms, [&](const char *bytes, size_t n) {
        result.raw.append(bytes, n);
        em.reads++;
        vterm_input_write(em.vt, bytes, n);
        bool due = run.signal_after.empty()
                       ? !result.spinner.empty()
                       : result.raw.find(run.signal_after) != std::string::npos;
        if (!due || signalled)
            return;
        // Signals and keys are sent once, though the condition stays true for every later piece.
        // Under job_control the job has a group of its own, so kill reaches the shell's group,
        // while typed keys go to the foreground job.
        signalled = true;
        // To the whole process group, as a terminal sends Ctrl-C: a wrapper
        // such as strace passes on no signal of its own.
        for (int sig : run.signals)
            kill(-pid, sig);
        if (!run.keys.empty() && write(master, run.keys.data(), run.keys.size()) < 0)
            ADD_FAILURE() << "typing: " << strerror(errno);
    });
    // Without the kill, the wait in exit_status could last for ever.
    if (result.timed_out)
        kill(pid, SIGKILL);
    close(master);
    result.status = exit_status(pid, &result.signal);
    read_back(em);
    vterm_free(em.vt);
    return result;
}

Transcript run_off_terminal(const std::string &dir, const Command &run, bool merge_stderr)
{
    Transcript result;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    // With the read end closed here before the fork, no process holds it, and the child's first
    // write to standard output meets a broken pipe.
    if (run.closed_stdout)
        close(out[0]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(merge_stderr ? out[1] : err[1], STDERR_FILENO);
        if (!run.closed_stdout)
            close(out[0]);
        close(err[0]);
        // The originals go once they are duplicated; a spare write end left open in the child or
        // the parent would keep drain from seeing the end.
        close(out[1]);
        close(err[1]);
        exec_binary(dir, run);
    }
    close(out[1]);
    close(err[1]);
    bool done = true, signalled = false;
    // Makes a sink for either stream, but the trigger text is looked for in standard output alone.
    // The kill goes to the pid and not to a group, because this child stays in the test's own
    // process group.
    auto sink = [&](std::string &into) {
        return [&](const char *b, size_t n) {
            into.append(b, n);
            bool due = !run.signal_after.empty() &&
                       result.out.find(run.signal_after) != std::string::npos;
            if (due && !signalled) {
                signalled = true;
                usleep(static_cast<useconds_t>(run.signal_delay_ms) * 1000);
                for (int sig : run.signals)
                    kill(pid, sig);
            }
        };
    };
    // The error text is short: it fits the pipe while standard output drains.
    if (!run.closed_stdout)
        done = drain(out[0], run.timeout_ms, sink(result.out));
    // With merge_stderr nothing holds this pipe's write end after the exec, so this returns at
    // once with an empty err.
    drain(err[0], run.timeout_ms, sink(result.err));
    if (!run.closed_stdout)
        close(out[0]);
    close(err[0]);
    if (!done)
        kill(pid, SIGKILL);
    result.status = exit_status(pid, &result.signal);
    EXPECT_TRUE(done) << "the run did not end";
    return result;
}

// Returns without waiting, so a trim can run beside other work; the caller must reap the pid.
// Unlike exec_binary it passes on the test's environment.
pid_t start_trim(const std::string &dir, const char *arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (chdir(dir.c_str()) == 0)
            execl(BRANTOK_BINARY, "brantok", arg, nullptr);
        _exit(127);
    }
    return pid;
}

// Gives words for Command::wrapper. The trace goes to /dev/null so that it does not mix with the
// output under test.
std::vector<std::string> tracer(const std::vector<std::string> &options)
{
    std::vector<std::string> words = {"strace", "-qqq", "-o", "/dev/null"};
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

// Options that make every copy_file_range fail with EXDEV, as between file systems that do not
// support it. strace injects only into calls it traces, so the call is in the trace list along
// with the given ones.
std::vector<std::string> by_blocks(const std::string &traced)
{
    return {"-e", "trace=copy_file_range," + traced, "-e",
            "inject=copy_file_range:error=EXDEV"};
}

std::vector<std::string> inject_fault(const std::string &syscall, const std::string &dir,
                                      const std::string &file, const std::string &action,
                                      int call)
{
    // The relative name matches calls that name the file; the absolute one
    // matches calls on a descriptor of a file that does not exist yet.  A
    // fault of a read or a write is one of the copy by blocks.
    std::vector<std::string> options = {"-e", "trace=" + syscall};
    if (syscall == "read" || syscall == "write")
        options = by_blocks(syscall);
    // For "write", "/tmp/d", "a.log", "error=ENOSPC" and 2, this adds
    // inject=write:error=ENOSPC:when=2 with the paths a.log and /tmp/d/a.log: the second matching
    // write fails.
    options.insert(options.end(),
                   {"-e",
                    "inject=" + syscall + ":" + action + ":when=" + std::to_string(call),
                    "-P", file, "-P", dir + "/" + file});
    return tracer(options);
}

void expect_normal_ending(const Screen &s)
{
    EXPECT_FALSE(s.timed_out);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.cursor_row, 20);
    EXPECT_EQ(s.cursor_column, 1);
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(s.cursor_shape, VTERM_PROP_CURSORSHAPE_UNDERLINE);
    EXPECT_EQ(s.shown, "hv"); // hidden while working, shown at the end
}

// A file that cannot be opened reads as an empty string, so a test that must tell the two apart
// needs file_exists.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A failed assertion returns from this helper only; the caller goes on unless it checks for it.
void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string pattern_bytes(size_t length, unsigned seed)
{
    std::string s(length, '\0');
    // Xorshift, so the same seed gives the same bytes in each run. The 1 added keeps seed 0 off
    // the zero state, which would repeat for ever; from x = 1 the first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void make_sparse(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0) << path;
    // A byte in every block, so that none is a hole the copy may skip.
    for (off_t at = 0; at < size; at += off_t(BLOCK))
        ASSERT_EQ(pwrite(fd, "x", 1, at), 1) << path;
    close(fd);
}

// On success dir is set; otherwise dir is empty and why holds the reason. Pass the result to
// remove_loop_mount when done.
LoopMount make_loop_mount(const std::string &mkfs, const std::string &size)
{
    LoopMount m;
    if (geteuid() != 0) {
        m.why = "needs root, to make a loop device";
        return m;
    }
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/brantok-fs-XXXXXX";
    if (mkdtemp(base.data()) == nullptr) {
        m.why = strerror(errno);
        return m;
    }
    m.image = base + "/image";
    const std::string dir = base + "/mount";
    // mkfs stands unquoted so that it can carry options. The mount comes last in the chain: if any
    // step fails nothing is mounted, and the directory can be deleted.
    const std::string make = "truncate -s " + size + " '" + m.image + "' && " + mkfs +
                             " '" + m.image + "' >/dev/null 2>&1 && mkdir '" + dir +
                             "' && mount -o loop '" + m.image + "' '" + dir +
                             "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
        m.why = "cannot make '" + mkfs + "' on a loop device here";
        std::system(("rm -rf '" + base + "'").c_str());
        m.image.clear();
        return m;
    }
    m.dir = dir;
    return m;
}

void remove_loop_mount(LoopMount &m)
{
    // Unmounted before the delete, which would otherwise go into the mounted file system; a busy
    // mount is detached lazily.
    if (!m.dir.empty())
        std::system(("umount '" + m.dir + "' 2>/dev/null || umount -l '" + m.dir +
                     "' 2>/dev/null")
                        .c_str());
    if (!m.image.empty()) {
        // The image's parent is the directory that mkdtemp made, holding both the image and the
        // mount point.
        std::string base = m.image.substr(0, m.image.rfind('/'));
        std::system(("rm -rf '" + base + "'").c_str());
    }
    // Cleared, so that a second call does nothing.
    m.dir.clear();
    m.image.clear();
}

void InTempDir::SetUp()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/brantok-test-XXXXXX";
    // mkdtemp writes the name into the string itself. dir is set only on success; TearDown runs
    // even after a failure here, and then removes nothing, since dir is still empty.
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << strerror(errno);
    dir = templ;
}

// Nothing a test makes outlives it, whatever its outcome, unless asked to
// keep it (KEEP_TEST_FILES=1) to look at a failure.
bool keep_test_files(bool failed)
{
    const char *keep = getenv("KEEP_TEST_FILES");
    return failed && keep != nullptr && strcmp(keep, "1") == 0;
}

void InTempDir::TearDown()
{
    if (keep_test_files(HasFailure())) {
        std::cerr << "test files kept in " << dir << "\n";
        return;
    }
    // With an error code remove_all does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Tries count_writers on the test's own executable and reports its read flag; if that cannot be
// opened the answer is false.
bool count_readable()
{
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const bool readable = fd >= 0 && count_writers(fd).read;
    if (fd >= 0)
        close(fd);
    return readable;
}

// A wrapper that runs the binary in a mount namespace of its own, where file-nr reads as empty.
// The appended binary becomes $0 and its arguments $@; exec keeps the pid, so signals still reach
// it. If the mount fails, the binary does not run.
const std::vector<std::string> THROUGH_PROC = {
    "unshare", "-m", "sh", "-c",
    "mount --bind /dev/null /proc/sys/fs/file-nr && exec \"$0\" \"$@\""};
