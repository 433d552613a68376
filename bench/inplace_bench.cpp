// inplace_bench -- how fast a cut in place is against the copy, for the same
// log and the same cut
#include "bench.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr off_t LOG_SIZE = 1024 * MIB;
const char *KEEP = "-s16384"; // 512 MiB of the 1 GiB log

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
        auto kept_open = [&] {
            int product =
                open((dir + "/sorv.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (product < 0)
                die("the product's descriptor");
            Run run = run_shell(dir, utility, out.c_str());
            close(product);
            return run;
        };
        Pairs p = pairs(dir, count, kept_open,
                        [&] { return run_shell(dir, utility, out.c_str()); });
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
    return against_copy(argv[1], places, pair_count(i < argc ? argv[i] : nullptr, 10));
}
