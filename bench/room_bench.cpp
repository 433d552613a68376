// room_bench -- the room a log holds on the disk after a cut in place, while
// its product appends: right after the cut and 5 s later, against the same
// log left untouched.  On xfs, whose speculative preallocation past the end
// of a file being appended to comes on top of what the file holds.
//
// A stand-in product keeps the log open and appends 5,000 lines of 64 bytes
// a second; a 128 MiB log is cut in place to 32 MiB.
//
//   room_bench BRANTOK LOG_WRITER NAME=DIR... [RUNS]
#include "bench.h"
#include "log_line.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr off_t LOG_SIZE = 128 * MIB;
const char *KEEP = "-s1024"; // 32 MiB
const char *RATE = "5000";

void write_log(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr)
        die(path.c_str());
    char line[LINE_LENGTH];
    for (unsigned long long n = 0; n < LOG_SIZE / LINE_LENGTH; n++) {
        make_line(line, n);
        if (fwrite(line, LINE_LENGTH, 1, f) != 1)
            die(path.c_str());
    }
    if (fflush(f) != 0 || fsync(fileno(f)) != 0 || fclose(f) != 0)
        die(path.c_str());
}

pid_t start_writer(const std::string &writer, const std::string &dir)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (chdir(dir.c_str()) != 0)
        _exit(127);
    const std::string first = std::to_string(LOG_SIZE / LINE_LENGTH);
    freopen("/dev/null", "w", stdout);
    execl(writer.c_str(), "log_writer", "open", first.c_str(), RATE, nullptr);
    _exit(127);
}

// What the log holds on the disk past its length, in MiB.
double over(const std::string &log)
{
    struct stat st;
    if (stat(log.c_str(), &st) != 0)
        die(log.c_str());
    return double(off_t(st.st_blocks) * 512 - st.st_size) / double(MIB);
}

struct Room {
    double after, later, untouched;
};

Room measure(const std::string &binary, const std::string &writer, const std::string &dir,
             int runs)
{
    const std::string log = dir + "/sorv.log";
    std::vector<double> after, later, untouched;
    for (int r = 0; r < runs; r++) {
        for (bool cut : {true, false}) {
            unlink(log.c_str());
            write_log(log);
            pid_t w = start_writer(writer, dir);
            sleep(1);
            if (cut) {
                run_shell(dir, binary + " " + KEEP, "/dev/null");
                after.push_back(over(log));
            }
            sleep(5);
            (cut ? later : untouched).push_back(over(log));
            kill(w, SIGTERM);
            waitpid(w, nullptr, 0);
        }
    }
    unlink(log.c_str());
    return {median(after), median(later), median(untouched)};
}

} // namespace

int main(int argc, char **argv)
{
    int i = 3;
    const std::vector<Place> places = places_of(argc, argv, &i);
    if (argc < 4 || places.empty()) {
        fprintf(stderr, "usage: room_bench BRANTOK LOG_WRITER NAME=DIR... [RUNS]\n");
        return 2;
    }
    const int runs = i < argc ? atoi(argv[i]) : 3;
    printf("128 MiB log cut in place to 32 MiB while a writer appends 5,000 lines a "
           "second, %d runs: room on the disk past the log's length, median\n\n",
           runs);
    printf(
        "| place | right after the cut MiB | 5 s later MiB | untouched log, 6 s in MiB "
        "|\n|---|---|---|---|\n");
    for (const Place &place : places) {
        const Room r = measure(argv[1], argv[2], place.dir, runs);
        printf("| %s | %.1f | %.1f | %.1f |\n", place.name.c_str(), r.after, r.later,
               r.untouched);
        fflush(stdout);
    }
    return 0;
}
