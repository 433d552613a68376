// inplace_bench -- how fast a cut in place is against the copy, against its
// floor, a bare collapse of the same range and its sync, and as a punch, for
// the same log
#include "bench.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr off_t LOG_SIZE = 1024 * MIB;
const char *KEEP = "-s16384"; // 512 MiB of the 1 GiB log

// The floor: the same collapse, and its sync, made by a process that only
// does that.
Run bare_collapse(const std::string &dir)
{
    auto t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((dir + "/sorv.log").c_str(), O_WRONLY);
        _exit(fd < 0 || fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, LOG_SIZE / 2) != 0 ||
              fdatasync(fd) != 0);
    }
    Run run;
    if (finish(pid, &run.cpu) != 0)
        die("the bare collapse");
    run.wall = seconds_since(t);
    return run;
}

// The utility's cut in place, the benchmark keeping the log open for
// appending as a product would.
Run kept_open(const std::string &dir, const std::string &utility)
{
    int product = open((dir + "/sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (product < 0)
        die("the product's descriptor");
    Run run = run_shell(dir, utility, (dir + "/out.txt").c_str());
    close(product);
    return run;
}

// The cut in place against the copy, for the same log and the same cut, on
// each place given.  For the cut in place the benchmark itself keeps the log
// open for appending, as a product would; without it the utility copies.
int against_copy(const std::string &binary, const std::vector<std::string> &places,
                 int count)
{
    printf("1 GiB log cut to 512 MiB, %d pairs: median of the ratios of pairs taken two "
           "by two [quartiles]\n\n",
           count);
    printf("| place | wall in place / copy | CPU in place / copy | in place ms | copy ms "
           "|\n|---|---|---|---|---|\n");
    for (const std::string &place : places) {
        const std::string name = place.substr(0, place.find('='));
        const std::string dir = place.substr(place.find('=') + 1);
        const std::string out = dir + "/out.txt", utility = binary + " " + KEEP;
        make_log(dir + "/log.orig", LOG_SIZE);
        Pairs p = pairs(
            dir, count, [&] { return kept_open(dir, utility); },
            [&] { return run_shell(dir, utility, out.c_str()); });
        printf("| %s | %s | %s | %.0f | %.0f |\n", name.c_str(),
               ratio_text(p.wall).c_str(), ratio_text(p.cpu).c_str(), p.a_ms, p.b_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt"})
            unlink((dir + f).c_str());
    }
    return 0;
}

int against_floor(const std::string &binary, const std::vector<std::string> &places,
                  int count)
{
    printf("\nThe cut in place against a bare collapse of the same range and its "
           "fdatasync, %d pairs\n\n",
           count);
    printf("| place | wall in place / bare | CPU in place / bare | in place ms | bare ms "
           "|\n|---|---|---|---|---|\n");
    for (const std::string &place : places) {
        const std::string name = place.substr(0, place.find('='));
        const std::string dir = place.substr(place.find('=') + 1);
        const std::string utility = binary + " " + KEEP;
        make_log(dir + "/log.orig", LOG_SIZE);
        Pairs p = pairs(
            dir, count, [&] { return kept_open(dir, utility); },
            [&] { return bare_collapse(dir); });
        printf("| %s | %s | %s | %.0f | %.0f |\n", name.c_str(),
               ratio_text(p.wall).c_str(), ratio_text(p.cpu).c_str(), p.a_ms, p.b_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt"})
            unlink((dir + f).c_str());
    }
    return 0;
}

// A cut in place made as a punch (BRANTOK_IN_PLACE=punch) against the same
// cut made as a collapse.
int punch_against_collapse(const std::string &binary,
                           const std::vector<std::string> &places, int count)
{
    printf(
        "\nThe cut in place as a punch against the same cut as a collapse, %d pairs\n\n",
        count);
    printf(
        "| place | wall punch / collapse | CPU punch / collapse | punch ms | collapse ms "
        "|\n|---|---|---|---|---|\n");
    for (const std::string &place : places) {
        const std::string name = place.substr(0, place.find('='));
        const std::string dir = place.substr(place.find('=') + 1);
        const std::string utility = binary + " " + KEEP;
        make_log(dir + "/log.orig", LOG_SIZE);
        Pairs p = pairs(
            dir, count,
            [&] { return kept_open(dir, "BRANTOK_IN_PLACE=punch " + utility); },
            [&] { return kept_open(dir, utility); });
        printf("| %s | %s | %s | %.0f | %.0f |\n", name.c_str(),
               ratio_text(p.wall).c_str(), ratio_text(p.cpu).c_str(), p.a_ms, p.b_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt"})
            unlink((dir + f).c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // BRANTOK NAME=DIR ... [PAIRS]
    std::vector<std::string> places;
    int i = 2;
    for (; i < argc && strchr(argv[i], '=') != nullptr; i++)
        places.push_back(argv[i]);
    if (argc < 3 || places.empty()) {
        fprintf(stderr, "usage: inplace_bench BRANTOK NAME=DIR... [PAIRS]\n");
        return 2;
    }
    const int count = pair_count(i < argc ? argv[i] : nullptr, 10);
    against_copy(argv[1], places, count);
    against_floor(argv[1], places, count);
    return punch_against_collapse(argv[1], places, count);
}
