// copy_bench -- how fast a trim by copy is against the shell way and the
// copy limit, on a terminal and off it, and how much memory it takes
//
// Every run starts from a fresh copy of the same log, synced and hot in the
// page cache.  "drawing" compares the run on a pseudo-terminal with the same
// run there under TERM=dumb, which draws nothing: it isolates the cost of the
// screen from whatever else differs between a terminal and a file.
#include "bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr off_t LOG_SIZE = 1024 * MIB;
constexpr off_t TAIL_SIZE = 512 * MIB;

// Peak resident memory in KiB, as GNU time reports it.
long peak_rss(const std::string &dir, const std::string &binary, const char *arg)
{
    std::string report = dir + "/rss";
    std::string command = "/usr/bin/time -f %M -o " + report + " " + binary + " " + arg;
    run_shell(dir, command, "/dev/null");
    FILE *f = fopen(report.c_str(), "r");
    long kib = -1;
    if (f == nullptr || fscanf(f, "%ld", &kib) != 1)
        die("reading the memory report");
    fclose(f);
    return kib;
}

// Two builds of the utility head to head on tmpfs, on a terminal and off:
// the quickest way to see whether a change pays.
int versus(const std::string &binary, const std::string &other, const std::string &dir,
           int count)
{
    const char *keep = "-s16384";
    const std::string out = dir + "/out.txt";
    make_log(dir + "/log.orig", LOG_SIZE);
    auto off = [&](const std::string &b) {
        return run_shell(dir, b + " " + keep, out.c_str());
    };
    Pairs file = pairs(
        dir, count, [&] { return off(binary); }, [&] { return off(other); });
    Pairs term = pairs(
        dir, count, [&] { return run_on_pty(dir, binary, keep); },
        [&] { return run_on_pty(dir, other, keep); });
    printf("| %s / %s | off a terminal %s, CPU %s | on a terminal %s |\n", binary.c_str(),
           other.c_str(), ratio_text(file.wall).c_str(), ratio_text(file.cpu).c_str(),
           ratio_text(term.wall).c_str());
    for (const char *f : {"/log.orig", "/sorv.log", "/out.txt"})
        unlink((dir + f).c_str());
    return 0;
}

const char *KEEP = "-s16384"; // 512 MiB of the 1 GiB log

std::string dd_way()
{
    return "dd if=sorv.log of=t bs=1M skip=" + std::to_string(TAIL_SIZE) +
           " iflag=skip_bytes status=none && sync t && mv t sorv.log";
}

// The utility against the dd way alone, on tmpfs and on the disk: wall and
// processor time, and the page cache each leaves.
int against_dd(const std::string &binary, const std::string places[2][2], int count)
{
    printf("1 GiB log cut to 512 MiB, %d pairs: median of the ratios of pairs taken two "
           "by two [quartiles]\n\n",
           count);
    printf("| place | wall utility / dd | CPU utility / dd | cached MiB utility | cached "
           "MiB "
           "dd | utility ms | dd ms |\n|---|---|---|---|---|---|---|\n");
    for (int i = 0; i < 2; i++) {
        const std::string dir = places[i][1];
        if (dir == "-")
            continue;
        const std::string out = dir + "/out.txt";
        make_log(dir + "/log.orig", LOG_SIZE);
        Pairs p = pairs(
            dir, count, [&] { return run_shell(dir, binary + " " + KEEP, out.c_str()); },
            [&] { return run_shell(dir, dd_way(), out.c_str()); });
        printf("| %s | %s | %s | %.1f | %.1f | %.0f | %.0f |\n", places[i][0].c_str(),
               ratio_text(p.wall).c_str(), ratio_text(p.cpu).c_str(), p.a_cached,
               p.b_cached, p.a_ms, p.b_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt", "/t"})
            unlink((dir + f).c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "--versus") == 0)
        return versus(argv[2], argv[3], argv[4],
                      pair_count(argc > 5 ? argv[5] : nullptr, 20));
    if (argc >= 5 && strcmp(argv[1], "--dd") == 0) {
        const std::string places[2][2] = {{"tmpfs", argv[3]}, {"disk", argv[4]}};
        return against_dd(argv[2], places, pair_count(argc > 5 ? argv[5] : nullptr, 14));
    }
    if (argc < 4) {
        fprintf(stderr,
                "usage: copy_bench BRANTOK TMPFS-DIR DISK-DIR|- [PAIRS]\n"
                "       copy_bench --versus BRANTOK OTHER-BRANTOK TMPFS-DIR [PAIRS]\n"
                "       copy_bench --dd BRANTOK TMPFS-DIR|- DISK-DIR|- [PAIRS]\n");
        return 2;
    }
    const std::string binary = argv[1];
    const std::string places[2][2] = {{"tmpfs", argv[2]}, {"disk", argv[3]}};
    const int tmpfs_count = pair_count(argc > 4 ? argv[4] : nullptr, 40);
    const char *keep = KEEP;
    const std::string tail = "tail -c " + std::to_string(TAIL_SIZE) +
                             " sorv.log > t && sync t && mv t sorv.log";
    const std::string dd = dd_way();
    const std::string utility = binary + " " + keep;

    printf(
        "1 GiB log cut to 512 MiB, %d pairs each on tmpfs and %d on the disk: median of "
        "the ratios of pairs taken two by two [quartiles]\n\n",
        tmpfs_count, std::max(2, tmpfs_count / 2));
    printf(
        "| place | utility / shell | utility / copy limit | CPU utility / copy limit | "
        "terminal / off | drawing | cached MiB utility | cached MiB copy limit | utility "
        "ms | shell ms | copy limit ms | terminal ms |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto &place : places) {
        const std::string dir = place[1];
        // The disk's timings are steady; tmpfs needs many pairs to settle.
        const int count =
            &place == &places[0] ? tmpfs_count : std::max(2, tmpfs_count / 2);
        if (dir == "-") // tmpfs only, for a quick comparison of two builds
            continue;
        const std::string out = dir + "/out.txt";
        make_log(dir + "/log.orig", LOG_SIZE);
        auto util = [&] { return run_shell(dir, utility, out.c_str()); };
        Pairs shell =
            pairs(dir, count, util, [&] { return run_shell(dir, tail, out.c_str()); });
        Pairs copy =
            pairs(dir, count, util, [&] { return run_shell(dir, dd, out.c_str()); });
        auto on_pty = [&] { return run_on_pty(dir, binary, keep); };
        Pairs term = pairs(dir, count, on_pty, util);
        // The same pseudo-terminal with TERM=dumb: only the drawing differs.
        Pairs drawing = pairs(dir, count, on_pty,
                              [&] { return run_on_pty(dir, binary, keep, "dumb"); });
        printf(
            "| %s | %s | %s | %s | %s | %s | %.1f | %.1f | %.0f | %.0f | %.0f | %.0f |\n",
            place[0].c_str(), ratio_text(shell.wall).c_str(),
            ratio_text(copy.wall).c_str(), ratio_text(copy.cpu).c_str(),
            ratio_text(term.wall).c_str(), ratio_text(drawing.wall).c_str(),
            copy.a_cached, copy.b_cached, shell.a_ms, shell.b_ms, copy.b_ms, term.a_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt", "/t"})
            unlink((dir + f).c_str());
    }

    // Memory, on tmpfs: the tail size must not show in it.
    const std::string dir = places[0][1];
    struct {
        const char *name;
        off_t log;
        const char *arg;
    } sizes[] = {{"16 MiB", 16 * MIB + 32768, "-s512"},
                 {"512 MiB", 1024 * MIB, "-s16384"},
                 {"4 GiB (sparse log)", 4096 * MIB + 32768, "-s131072"}};
    printf("\n| tail kept | peak RSS KiB |\n|---|---|\n");
    for (const auto &s : sizes) {
        sparse_log(dir + "/sorv.log", s.log);
        printf("| %s | %ld |\n", s.name, peak_rss(dir, binary, s.arg));
        fflush(stdout);
        unlink((dir + "/sorv.log").c_str());
    }
    return 0;
}
