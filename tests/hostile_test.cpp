// What the product and the system around it may do to a trim by copy: give
// the log an ACL, leave too little room, or let someone run the trim who may
// not give the copy the log's owner.  In every case the product's lines and
// its access to its log survive.  (A rotation during the trim, which needs
// a tracer to hold the trim, is in fault_test.cpp.)
#include "failure.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using Access = InTempDir;

std::string xattr(const std::string &file, const char *name)
{
    char value[4096];
    ssize_t n = getxattr(file.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("none: ") + strerror(errno)
                 : std::string(value, size_t(n));
}

// The log's ACL and its other attributes go over to the copy, and the mode
// is not widened: the user the ACL lets write still can.
TEST_F(Access, AclAndAttributesSurvive)
{
    const std::string log_path = path("sorv.log");
    write_file(log_path, pattern_bytes(3 * BLOCK, 71));
    ASSERT_EQ(chmod(log_path.c_str(), 0640), 0);
    if (std::system(("setfacl -m u:4321:rw '" + log_path + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no setfacl, or no ACLs here";
    ASSERT_EQ(setxattr(log_path.c_str(), "user.product", "kept", 4, 0), 0)
        << strerror(errno);
    struct stat before;
    ASSERT_EQ(stat(log_path.c_str(), &before), 0);
    const std::string acl = xattr(log_path, "system.posix_acl_access");

    Screen s = run_on_terminal(dir, {.args = {"-s1"}});

    expect_normal_ending(s);
    struct stat after;
    ASSERT_EQ(stat(log_path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not a copy";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(xattr(log_path, "system.posix_acl_access"), acl);
    EXPECT_EQ(xattr(log_path, "user.product"), "kept");
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        const std::string append =
            "setpriv --reuid=4321 --regid=4321 --clear-groups sh -c "
            "'echo line >> \"" +
            log_path + "\"'";
        EXPECT_EQ(std::system(append.c_str()), 0) << "the ACL's user was locked out";
    }
}

// A runner who may not give a copy the log's owner would hand the product's
// log to itself, and lock the product out: refused before anything is
// copied, the log as it was.
struct OwnerCase {
    const char *name;
    std::vector<std::string> wrapper; // how the trim is run
};

void PrintTo(const OwnerCase &c, std::ostream *os)
{
    *os << c.name;
}

class NotTheOwner : public InTempDir, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(NotTheOwner, IsRefusedBeforeCopying)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make the log another user's";
    const std::string log = pattern_bytes(3 * BLOCK, 73);
    write_file(path("sorv.log"), log);
    ASSERT_EQ(chown(path("sorv.log").c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod(path("sorv.log").c_str(), 0664), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);

    Screen s = run_on_terminal(dir, {.args = {"-s1"}, .wrapper = GetParam().wrapper});

    expect_error_screen(s, {EPERM, 2, 13, false, NO_TEMP});
    expect_files_left(dir, log, "", {EPERM, 2, 13, false, NO_TEMP});
    struct stat st;
    ASSERT_EQ(stat(path("sorv.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotTheOwner,
    ::testing::Values(
        // A member of the log's group who does not own it.
        OwnerCase{"group_member",
                  {"setpriv", "--reuid=4323", "--regid=4322", "--clear-groups", "--"}},
        // Root without the right to change owners (a container, a user
        // namespace).
        OwnerCase{"root_without_chown",
                  {"setpriv", "--inh-caps=-chown", "--bounding-set=-chown", "--"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A tmpfs of 2 MiB, which cannot cut in place: a copy that does not fit goes
// at once, and the product can append again; a sparse log's copy takes only
// the room of its data.
struct RoomCase {
    const char *name;
    off_t size;      // the log's length
    size_t data;     // bytes of data at its end, the rest a hole
    const char *arg; // blocks to keep
    int status;
};

void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

class SmallDisk : public InTempDir, public ::testing::WithParamInterface<RoomCase> {
  protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to mount a tmpfs";
        mounted = path("tmpfs");
        ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
        if (mount("brantok-test", mounted.c_str(), "tmpfs", 0, "size=2m") != 0) {
            mounted.clear();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        }
    }
    void TearDown() override
    {
        if (!mounted.empty())
            umount(mounted.c_str());
        InTempDir::TearDown();
    }
    std::string mounted;
};

TEST_P(SmallDisk, NoCopyIsLeftFillingIt)
{
    const RoomCase &c = GetParam();
    const std::string log_path = mounted + "/sorv.log";
    const std::string data = pattern_bytes(c.data, 79);
    {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), c.size - off_t(data.size())),
                  ssize_t(data.size()));
        close(fd);
    }

    Screen s = run_on_terminal(mounted, {.args = {c.arg}});

    EXPECT_FALSE(file_exists(mounted + "/sorv-log.$$$"));
    if (c.status != 0) {
        expect_error_screen(s, {c.status, 3, 13, false, NO_TEMP,
                                "the copy was removed; the log is as it was"});
        struct stat st;
        ASSERT_EQ(stat(log_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.size) << "the log changed";
    } else {
        expect_normal_ending(s);
        const std::string now = read_file(log_path);
        EXPECT_EQ(now.substr(now.size() - data.size()), data);
    }
    int fd = open(log_path.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(write(fd, "the product's next line\n", 24), 24) << strerror(errno);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SmallDisk,
    ::testing::Values(RoomCase{"copy_does_not_fit", off_t(48) * off_t(BLOCK), 48 * BLOCK,
                               "-s32", ENOSPC},
                      RoomCase{"sparse_log_of_a_terabyte", off_t{1} << 40, 4 * BLOCK,
                               "-s1024", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// On FUSE (a bindfs mount here) neither a lease nor /proc sees who writes
// through the file system underneath, so a trim there is refused unless the
// admin says that the product opens its log for each write
// (BRANTOK_WRITERS=per-write).  Then it is copied and drained: a writer that
// keeps the log open after all still has lines arriving when the drain ends,
// which fails the run at stage 7 with 16, never a silent 0.  One that writes
// through the mount for each line is served.
struct FuseCase {
    const char *name;
    bool kept_underneath; // otherwise a line per open, through the mount
    int every_ms;         // a line this often
    const char *writers;  // BRANTOK_WRITERS, or nullptr
    int status, stage;
};

void PrintTo(const FuseCase &c, std::ostream *os)
{
    *os << c.name;
}

// bindfs runs in the foreground, as a child of the test, so that its server
// can be stopped and is always ended.
class Fuse : public InTempDir {
  protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to mount";
        under = path("under");
        mounted = path("mounted");
        ASSERT_EQ(mkdir(under.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
        server = fork();
        if (server == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("bindfs", "bindfs", "-f", under.c_str(), mounted.c_str(), nullptr);
            _exit(127);
        }
        for (int waited = 0; waited < 5000 && !is_fuse(mounted); waited += 10) {
            if (waitpid(server, nullptr, WNOHANG) == server) {
                server = -1;
                break;
            }
            usleep(10000);
        }
        if (!is_fuse(mounted))
            GTEST_SKIP() << "no bindfs, or no FUSE here";
    }
    void TearDown() override
    {
        if (server > 0) {
            kill(server, SIGCONT);
            umount2(mounted.c_str(), MNT_DETACH);
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        InTempDir::TearDown();
    }
    static bool is_fuse(const std::string &dir)
    {
        struct statfs fs;
        return statfs(dir.c_str(), &fs) == 0 && fs.f_type == 0x65735546;
    }
    std::string under, mounted;
    pid_t server = -1;
};

class FuseWriters : public Fuse, public ::testing::WithParamInterface<FuseCase> {};

TEST_P(FuseWriters, NoSilentLoss)
{
    const FuseCase &c = GetParam();
    write_file(under + "/sorv.log", pattern_bytes(6 * BLOCK, 83));
    const std::string log_path = (c.kept_underneath ? under : mounted) + "/sorv.log";
    std::atomic<bool> stop = false;
    std::atomic<int> written = 0;
    std::thread product([&] {
        int fd = c.kept_underneath ? open(log_path.c_str(), O_WRONLY | O_APPEND) : -1;
        while (!stop) {
            if (!c.kept_underneath)
                fd = open(log_path.c_str(), O_WRONLY | O_APPEND);
            if (write(fd, "a line of the product\n", 22) == 22)
                written++;
            if (!c.kept_underneath)
                close(fd);
            for (int waited = 0; waited < c.every_ms && !stop; waited++)
                usleep(1000);
        }
        close(fd);
    });
    while (written < 1)
        usleep(1000);
    Command run{.args = {"-s4"}};
    if (c.writers != nullptr)
        run.env = {std::string("BRANTOK_WRITERS=") + c.writers};

    Transcript t = run_off_terminal(mounted, run, true);
    stop = true;
    product.join();

    EXPECT_EQ(t.status, c.status) << t.out;
    if (c.status != 0) {
        EXPECT_NE(t.out.find("Error 16 During Stage " + std::to_string(c.stage) + " "),
                  std::string::npos)
            << t.out;
    }
    if (c.stage == 1) {
        EXPECT_NE(t.out.find("BRANTOK_WRITERS=per-write"), std::string::npos) << t.out;
        EXPECT_GE(read_file(under + "/sorv.log").size(), 6 * BLOCK) << "refused, yet cut";
        return;
    }
    EXPECT_NE(t.out.find("Resized"), std::string::npos) << t.out;
    if (c.status != 0) {
        EXPECT_NE(t.out.find("a writer that cannot be seen"), std::string::npos) << t.out;
        return;
    }
    // Every line written is in the kept tail or after it, once.
    const std::string now = read_file(under + "/sorv.log");
    int found = 0;
    for (size_t at = now.find("a line of the product\n"); at != std::string::npos;
         at = now.find("a line of the product\n", at + 22))
        found++;
    EXPECT_EQ(found, written.load()) << "lines lost or doubled";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FuseWriters,
    ::testing::Values(
        // Nobody can tell who writes: refused before anything is looked at,
        // however quiet the writer.
        FuseCase{"kept_quiet_underneath", true, 5000, nullptr, EBUSY, 1},
        FuseCase{"per_line_through_the_mount", false, 1, nullptr, EBUSY, 1},
        // The admin's word that the product opens its log for each write.
        FuseCase{"per_write_said_and_true", false, 1, "per-write", 0, 0},
        FuseCase{"per_write_said_but_kept_underneath", true, 1, "per-write", EBUSY, 7}),
    [](const auto &info) { return std::string(info.param.name); });

// The writer scan compares descriptors with the log without asking their
// file systems anything: a file held open on a FUSE mount whose server has
// stopped answering must not hold a trim elsewhere, and one whose server has
// died (each look at the file fails) is no writer of the log.
class BrokenFuse : public Fuse, public ::testing::WithParamInterface<int> {};

TEST_P(BrokenFuse, ElsewhereHoldsNoTrim)
{
    write_file(mounted + "/held", "a stranger's file\n");
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((mounted + "/held").c_str(), O_RDONLY);
        for (;;)
            pause();
        (void)fd;
    }
    usleep(100000);
    ASSERT_EQ(kill(server, GetParam()), 0);
    if (GetParam() == SIGKILL) {
        waitpid(server, nullptr, 0);
        server = -1;
    }
    const std::string log = pattern_bytes(6 * BLOCK, 97);
    write_file(path("sorv.log"), log);
    int product = open(path("sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);

    Transcript t = run_off_terminal(dir, {.args = {"-s4"}, .timeout_ms = 20000}, true);

    if (server > 0)
        kill(server, SIGCONT);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    if (server < 0)
        umount2(mounted.c_str(), MNT_DETACH);
    close(product);
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("Resized"), std::string::npos) << t.out;
    EXPECT_TRUE(read_file(path("sorv.log")) == log.substr(2 * BLOCK))
        << "not cut in place";
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenFuse, ::testing::Values(SIGSTOP, SIGKILL),
                         [](const auto &info) {
                             return std::string(info.param == SIGSTOP ? "stalled"
                                                                      : "dead");
                         });

// A file held open on an xfs that has been shut down (every look at it
// fails with EIO) is no writer of a log elsewhere.
TEST(ShutDownElsewhere, IsNoWriter)
{
    LoopMount xfs = make_loop_mount("mkfs.xfs -q -f", "300M");
    if (xfs.dir.empty())
        GTEST_SKIP() << xfs.why;
    write_file(xfs.dir + "/held", "a stranger's file\n");
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((xfs.dir + "/held").c_str(), O_RDWR);
        for (;;)
            pause();
        (void)fd;
    }
    usleep(100000);
    char where[] = "/tmp/brantok-test-XXXXXX";
    ASSERT_NE(mkdtemp(where), nullptr);
    const std::string dir = where;
    bool down = std::system(("xfs_io -x -c shutdown '" + xfs.dir + "'").c_str()) == 0;
    const std::string log = pattern_bytes(6 * BLOCK, 98);
    write_file(dir + "/sorv.log", log);
    int product = open((dir + "/sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);

    Transcript t = run_off_terminal(dir, {.args = {"-s4"}, .timeout_ms = 20000}, true);

    close(product);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    remove_loop_mount(xfs);
    ASSERT_TRUE(down) << "xfs_io could not shut the file system down";
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_TRUE(read_file(dir + "/sorv.log") == log.substr(2 * BLOCK))
        << "not cut in place";
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Run by the log's owner, who is not root, as BRANTOK_USER runs it, the
// utility cannot look at every process (root's are closed to it).  A writer
// of the owner's that keeps the log open is held, and a lease on it proves it
// the only one, or, beside a reader, root's pin of the kernel's count does;
// beside one that opens the log for each line nothing proves it, and it is
// refused.  A writer whose table is closed even to its own user (it changed
// its user and was not made dumpable again) is refused: the count shows a
// writer that nobody can name.  A product that opens the log for each line
// alone is served.
struct OwnerRunCase {
    const char *name;
    bool kept, per_line, reader; // each a process of the log's owner
    bool dumpable;               // its table open to its user, as after an exec
    bool pinned;                 // root has pinned the kernel's count for the trim
    int status;
};

void PrintTo(const OwnerRunCase &c, std::ostream *os)
{
    *os << c.name;
}

enum OwnersProcess { KEEPS_IT, LINE_BY_LINE, READS_IT };

class OwnerAlone : public InTempDir, public ::testing::WithParamInterface<OwnerRunCase> {
  protected:
    // A process of the log's owner appending a line a millisecond, keeping
    // the log open or opening it for each line, or holding it open to read,
    // until killed.
    pid_t start_process(OwnersProcess what, bool dumpable)
    {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        if (setgid(4321) != 0 || setuid(4321) != 0)
            _exit(1);
        if (dumpable)
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        const std::string log = path("sorv.log");
        if (what == READS_IT) {
            int fd = open(log.c_str(), O_RDONLY);
            for (;;)
                pause();
            (void)fd;
        }
        const bool keep = what == KEEPS_IT;
        int fd = keep ? open(log.c_str(), O_WRONLY | O_APPEND) : -1;
        for (;;) {
            if (!keep)
                fd = open(log.c_str(), O_WRONLY | O_APPEND);
            if (write(fd, "a line of the product\n", 22) != 22)
                _exit(1);
            if (!keep)
                close(fd);
            usleep(1000);
        }
    }
};

TEST_P(OwnerAlone, KeptWriterIsServedWhereProven)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as another user";
    const OwnerRunCase &c = GetParam();
    if (c.pinned && !count_readable())
        GTEST_SKIP() << "the kernel's count cannot be pinned here (BPF does not load)";
    write_file(path("sorv.log"), pattern_bytes(6 * BLOCK, 89));
    ASSERT_EQ(chown(path("sorv.log").c_str(), 4321, 4321), 0);
    ASSERT_EQ(chown(dir.c_str(), 4321, 4321), 0);
    std::vector<pid_t> processes;
    if (c.kept)
        processes.push_back(start_process(KEEPS_IT, c.dumpable));
    if (c.per_line)
        processes.push_back(start_process(LINE_BY_LINE, c.dumpable));
    if (c.reader)
        processes.push_back(start_process(READS_IT, c.dumpable));
    usleep(50000);
    // In a mount namespace of the trim's own, with a /run of its own: root's
    // pin of the count there, or none, whatever this machine has.
    const std::string run =
        std::string("mount -t tmpfs none /run && ") +
        (c.pinned ? "mkdir /run/brantok && mount -t bpf -o mode=0755 bpf /run/brantok && "
                    "'" PIN_COUNT "' /run/brantok/count && "
                  : "") +
        "exec \"$0\" \"$@\"";
    const std::vector<std::string> owner = {"unshare",
                                            "-m",
                                            "sh",
                                            "-c",
                                            run,
                                            "setpriv",
                                            "--reuid=4321",
                                            "--regid=4321",
                                            "--clear-groups",
                                            "--"};

    Transcript t = run_off_terminal(dir, {.args = {"-s4"}, .wrapper = owner}, true);
    for (pid_t p : processes) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }

    EXPECT_EQ(t.status, c.status) << t.out;
    if (c.status == EBUSY) {
        EXPECT_NE(t.out.find("Error 16 During Stage 1 "), std::string::npos) << t.out;
        EXPECT_GE(read_file(path("sorv.log")).size(), 6 * BLOCK) << "refused, yet cut";
    } else {
        EXPECT_NE(t.out.find(" K To New Size Of 128 K"), std::string::npos) << t.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnerAlone,
    ::testing::Values(
        OwnerRunCase{"kept_open", true, false, false, true, false, 0},
        OwnerRunCase{"kept_open_beside_a_reader", true, false, true, true, false, EBUSY},
        OwnerRunCase{"kept_open_beside_a_reader_counted", true, false, true, true, true,
                     0},
        OwnerRunCase{"kept_open_and_per_line", true, true, false, true, false, EBUSY},
        OwnerRunCase{"kept_open_and_per_line_counted", true, true, false, true, true, 0},
        OwnerRunCase{"kept_open_undumpable", true, false, false, false, false, EBUSY},
        OwnerRunCase{"kept_open_undumpable_counted", true, false, false, false, true,
                     EBUSY},
        OwnerRunCase{"per_line", false, true, false, true, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Writers the walk of /proc cannot see, beside one it could: a loop device
// whose backing file is the log, a /proc over-mounted where the writer's
// directory is, a trim run as the root of a user namespace of its own, whose
// rights stop at its edge.  None is cut under; each is refused, with the
// reason that names what was not seen.
enum Unseen { LOOP_DEVICE, PROC_OVERMOUNTED, USER_NAMESPACE };

struct UnseenCase {
    const char *name;
    Unseen how;
    const char *counted, *uncounted; // the reason, with the kernel's count and without
};

void PrintTo(const UnseenCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnseenWriter : public InTempDir,
                     public ::testing::WithParamInterface<UnseenCase> {};

TEST_P(UnseenWriter, IsRefusedNeverCutUnder)
{
    const UnseenCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for loop devices, mounts and user namespaces";
    const std::string log = pattern_bytes(6 * BLOCK, 41);
    write_file(path("sorv.log"), log);
    std::vector<std::string> wrapper;
    std::string loop;
    pid_t writer = -1;
    switch (c.how) {
    case LOOP_DEVICE: {
        FILE *p = popen(
            ("losetup -f --show '" + path("sorv.log") + "' 2>/dev/null").c_str(), "r");
        char name[64] = "";
        if (p != nullptr && fgets(name, sizeof name, p) == nullptr)
            name[0] = '\0';
        if (p != nullptr)
            pclose(p);
        loop = name;
        loop.erase(loop.find_last_not_of('\n') + 1);
        if (loop.empty())
            GTEST_SKIP() << "no loop device here";
        break;
    }
    case PROC_OVERMOUNTED:
        writer = fork();
        if (writer == 0) {
            int fd = open(path("sorv.log").c_str(), O_WRONLY | O_APPEND);
            for (;;)
                pause();
            (void)fd;
        }
        usleep(100000);
        // Through /proc, whatever the host: the kernel's iterator would see
        // past the mount (busy_writer_test's case).
        wrapper = THROUGH_PROC;
        wrapper.insert(wrapper.end(),
                       {"unshare", "-m", "sh", "-c",
                        "mount -t tmpfs none /proc/" + std::to_string(writer) +
                            " && exec \"$0\" \"$@\""});
        break;
    case USER_NAMESPACE:
        wrapper = {"unshare", "--user", "--map-root-user"};
        break;
    }
    // The writer the walk can see: the test itself, appending.
    int product = open(path("sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);

    Transcript t = run_off_terminal(dir, {.args = {"-s4"}, .wrapper = wrapper}, true);

    close(product);
    if (writer > 0) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    if (!loop.empty())
        std::system(("losetup -d " + loop).c_str());
    if (c.how == USER_NAMESPACE && t.out.find("unshare: ") != std::string::npos)
        GTEST_SKIP() << "no user namespaces here: " << t.out;
    EXPECT_EQ(t.status, EBUSY) << t.out;
    const char *reason = count_readable() ? c.counted : c.uncounted;
    EXPECT_NE(t.out.find(reason), std::string::npos) << t.out;
    EXPECT_TRUE(read_file(path("sorv.log")) == log) << "the log was cut";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnseenWriter,
    ::testing::Values(UnseenCase{"loop_device", LOOP_DEVICE, "no process's table shows",
                                 "cannot be proven"},
                      UnseenCase{"proc_over_mounted", PROC_OVERMOUNTED,
                                 "mounted over a process's directory",
                                 "mounted over a process's directory"},
                      UnseenCase{"user_namespace", USER_NAMESPACE,
                                 "Not every process can be looked at",
                                 "Not every process can be looked at"}),
    [](const auto &info) { return std::string(info.param.name); });

// A log on a local file system outside the few that cut in place, the root
// of a container as an overlay, is a log whose writers are this machine's:
// trimmed where nobody writes, and cut as a copy where a writer opens it
// for each line.
TEST(LocalFileSystem, OverlayIsTrimmed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount an overlay";
    char base[] = "/tmp/brantok-overlay-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string b = base;
    for (const char *d : {"/lower", "/upper", "/work", "/merged"})
        ASSERT_EQ(mkdir((b + d).c_str(), 0755), 0);
    const std::string options =
        "lowerdir=" + b + "/lower,upperdir=" + b + "/upper,workdir=" + b + "/work";
    if (mount("overlay", (b + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) {
        std::system(("rm -rf '" + b + "'").c_str());
        GTEST_SKIP() << "no overlay here: " << strerror(errno);
    }
    const std::string log = pattern_bytes(6 * BLOCK + 100, 17);
    write_file(b + "/merged/sorv.log", log);

    Transcript t = run_off_terminal(b + "/merged", {.args = {"-s4"}}, true);

    const std::string now = read_file(b + "/merged/sorv.log");
    umount2((b + "/merged").c_str(), MNT_DETACH);
    std::system(("rm -rf '" + b + "'").c_str());
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_TRUE(now == log.substr(log.size() - 4 * BLOCK)) << "not trimmed";
}

} // namespace
