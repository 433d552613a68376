// clone_bench -- the trim by copy from a cold cache: where the file system
// shares extents, the clone of the kept tail against a bare clone of the same
// range and its sync and rename (made by a fork, and by a program of its own,
// which pays a process's start as the utility does), and against a copy of
// every byte; elsewhere the copy against dd's, wall-clock and processor time
//
// Every run starts from a fresh 1 GiB log of numbered lines, synced and
// dropped from the page cache, which the utility cuts to 512 MiB with nobody
// writing to it.
//
//   clone_bench BRANTOK NAME=DIR... [PAIRS]
#include "bench.h"
#include "log_line.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr off_t LOG_SIZE = 1024 * MIB;
constexpr off_t TAIL = 512 * MIB;
const char *KEEP = "-s16384";

void numbered_log(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path.c_str());
    std::string piece(MIB, '\0');
    for (off_t at = 0; at < LOG_SIZE; at += MIB) {
        for (off_t i = 0; i < MIB; i += LINE_LENGTH)
            make_line(&piece[size_t(i)], (unsigned long long)((at + i) / LINE_LENGTH));
        if (write(fd, piece.data(), MIB) != MIB)
            die(path.c_str());
    }
    if (fsync(fd) != 0 || close(fd) != 0)
        die(path.c_str());
}

// sorv.log afresh, on the disk and out of the page cache.
void cold_log(const std::string &dir)
{
    fresh_log(dir);
    int fd = open((dir + "/sorv.log").c_str(), O_RDONLY);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Whether the file system clones the log's blocks into another file.
bool clones(const std::string &dir)
{
    int in = open((dir + "/log.orig").c_str(), O_RDONLY);
    int out = open((dir + "/probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct file_clone_range r = {in, 0, 4096, 0};
    bool yes = in >= 0 && out >= 0 && ioctl(out, FICLONERANGE, &r) == 0;
    close(in);
    close(out);
    unlink((dir + "/probe").c_str());
    return yes;
}

// The floor of a trim by clone: the tail cloned into a new file, synced and
// renamed over the log, by a process that does only that; durable: the
// directory synced after the rename too, as the utility does.
Run bare_clone(const std::string &dir, bool durable)
{
    auto t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((dir + "/sorv.log").c_str(), O_RDONLY);
        int out = open((dir + "/t").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        struct file_clone_range r = {in, static_cast<__u64>(LOG_SIZE - TAIL),
                                     static_cast<__u64>(TAIL), 0};
        if (in < 0 || out < 0 || ioctl(out, FICLONERANGE, &r) != 0 || fsync(out) != 0 ||
            rename((dir + "/t").c_str(), (dir + "/sorv.log").c_str()) != 0)
            _exit(1);
        const int d = durable ? open(dir.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        _exit(durable && (d < 0 || fsync(d) != 0));
    }
    Run run;
    if (finish(pid, &run.cpu) != 0)
        die("the bare clone");
    run.wall = seconds_since(t);
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    int i = 2;
    const std::vector<Place> places = places_of(argc, argv, &i);
    if (argc < 3 || places.empty()) {
        fprintf(stderr, "usage: clone_bench BRANTOK NAME=DIR... [PAIRS]\n");
        return 2;
    }
    const int count = pair_count(i < argc ? argv[i] : nullptr, 8);
    const std::string utility = std::string(argv[1]) + " " + KEEP;
    const std::string dd =
        "dd if=sorv.log of=t bs=1M skip=" + std::to_string(LOG_SIZE - TAIL) +
        " iflag=skip_bytes conv=fsync status=none && mv t sorv.log";
    // dd dropping the pages it read and wrote from the cache, as the
    // utility does: the fair floor of the copy's processor time.
    const std::string dd_nocache =
        "dd if=sorv.log of=t bs=1M skip=" + std::to_string(LOG_SIZE - TAIL) +
        " iflag=skip_bytes,nocache oflag=nocache conv=fsync status=none && mv t sorv.log";
    printf(
        "1 GiB log of 64-byte lines cut to 512 MiB from a cold cache, %d pairs: median "
        "of the ratios of pairs taken two by two [quartiles]\n\n",
        count);
    printf("| place | the utility against | wall | CPU | utility ms | other ms "
           "|\n|---|---|---|---|---|---|\n");
    for (const Place &place : places) {
        const std::string &name = place.name, &dir = place.dir;
        numbered_log(dir + "/log.orig");
        // Against a floor made by a fork, the utility exec'd from one;
        // against dd, which a shell runs with mv, from the shell too.
        auto util = [&] { return run_utility(dir, argv[1], KEEP, "/dev/null"); };
        auto util_shell = [&] { return run_shell(dir, utility, "/dev/null"); };
        auto fresh = [&] { cold_log(dir); };
        struct {
            const char *name;
            std::function<Run()> other;
        } peers[] = {
            {"a bare clone, sync and rename", [&] { return bare_clone(dir, false); }},
            {"a bare durable clone: + directory sync",
             [&] { return bare_clone(dir, true); }},
            {"the same, exec'd: a program of its own",
             [&] {
                 return run_utility(dir, BARE_CLONE, std::to_string(TAIL).c_str(),
                                    "/dev/null");
             }},
            {"dd of every byte, sync and mv",
             [&] { return run_shell(dir, dd, "/dev/null"); }},
            {"dd with nocache, sync and mv",
             [&] { return run_shell(dir, dd_nocache, "/dev/null"); }},
        };
        const bool cloning = clones(dir);
        for (const auto &peer : peers) {
            const bool floor = &peer < &peers[3];
            if (!cloning && floor)
                continue;
            Pairs p = pairs(dir, count, floor ? std::function<Run()>(util) : util_shell,
                            peer.other, fresh);
            printf("| %s | %s | %s | %s | %.0f | %.0f |\n", name.c_str(), peer.name,
                   ratio_text(p.wall).c_str(), ratio_text(p.cpu).c_str(), p.a_ms, p.b_ms);
            fflush(stdout);
        }
        for (const char *f : {"/log.orig", "/sorv.log", "/t"})
            unlink((dir + f).c_str());
    }
    return 0;
}
