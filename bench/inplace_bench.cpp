// inplace_bench -- how fast a cut in place is against the copy, against its
// floor, a bare collapse of the same range and its sync, and as a punch, for
// the same log
#include "bench.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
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
Run kept_open(const std::string &dir, const std::string &binary,
              const char *setting = nullptr)
{
    int product = open((dir + "/sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (product < 0)
        die("the product's descriptor");
    Run run = run_utility(dir, binary, KEEP, (dir + "/out.txt").c_str(), setting);
    close(product);
    return run;
}

// One table: a against b for the same log in each place, pair by pair.
// `make(dir, &a, &b)` gives the two runs of a place.
template <typename Make>
void table(const std::vector<Place> &places, int count, const char *title,
           const char *a_name, const char *b_name, Make make)
{
    printf("%s, %d pairs: median of the ratios of pairs taken two by two "
           "[quartiles]\n\n",
           title, count);
    printf(
        "| place | wall %s / %s | CPU %s / %s | %s ms | %s ms |\n|---|---|---|---|---|\n",
        a_name, b_name, a_name, b_name, a_name, b_name);
    for (const Place &place : places) {
        std::function<Run()> a, b;
        make(place.dir, &a, &b);
        make_log(place.dir + "/log.orig", LOG_SIZE);
        Pairs p = pairs(place.dir, count, a, b);
        printf("| %s | %s | %s | %.0f | %.0f |\n", place.name.c_str(),
               ratio_text(p.wall).c_str(), ratio_text(p.cpu).c_str(), p.a_ms, p.b_ms);
        fflush(stdout);
        for (const char *f : {"/log.orig", "/sorv.log", "/out.txt"})
            unlink((place.dir + f).c_str());
    }
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    int next = 2;
    const std::vector<Place> places = places_of(argc, argv, &next);
    if (argc < 3 || places.empty()) {
        fprintf(stderr, "usage: inplace_bench BRANTOK NAME=DIR... [PAIRS]\n");
        return 2;
    }
    const int count = pair_count(next < argc ? argv[next] : nullptr, 10);
    const std::string binary = argv[1];
    // For the cut in place the benchmark itself keeps the log open for
    // appending, as a product would; without it the utility copies.
    table(places, count, "1 GiB log cut to 512 MiB", "in place", "copy",
          [&](const std::string &dir, std::function<Run()> *a, std::function<Run()> *b) {
              *a = [=] { return kept_open(dir, binary); };
              *b = [=] {
                  return run_utility(dir, binary, KEEP, (dir + "/out.txt").c_str());
              };
          });
    table(places, count,
          "The cut in place against a bare collapse of the same range and its "
          "fdatasync",
          "in place", "bare",
          [&](const std::string &dir, std::function<Run()> *a, std::function<Run()> *b) {
              *a = [=] { return kept_open(dir, binary); };
              *b = [=] { return bare_collapse(dir); };
          });
    table(places, count, "The cut in place as a punch against the same cut as a collapse",
          "punch", "collapse",
          [&](const std::string &dir, std::function<Run()> *a, std::function<Run()> *b) {
              *a = [=] { return kept_open(dir, binary, "BRANTOK_IN_PLACE=punch"); };
              *b = [=] { return kept_open(dir, binary); };
          });
    return 0;
}
