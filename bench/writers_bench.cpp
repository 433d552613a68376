// writers_bench -- lines lost per trim while a stand-in product writes to the
// log: the utility against a copy-then-truncate rotation and the shell's tail
// and mv.  Each run starts from a log of numbered lines that the writer goes
// on numbering; afterwards every line from the first one kept to the writer's
// last must be in the log (or, for the rotation, in the log and its copy).
#include "bench.h"
#include "log_line.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr off_t WRITER_LOG = 64 * MIB;
// The first number the writer itself appends: the prepared log holds 0 to WRITER_FIRST - 1, so the
// sequence runs on without a gap. With 64-byte lines that is 64 MiB / 64 = 1,048,576.
constexpr unsigned long long WRITER_FIRST = WRITER_LOG / LINE_LENGTH;

void numbered_log(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        die(path.c_str());
    char line[LINE_LENGTH];
    for (unsigned long long i = 0; i < WRITER_FIRST; i++) {
        make_line(line, i);
        fwrite(line, 1, LINE_LENGTH, f);
    }
    if (fclose(f) != 0)
        die(path.c_str());
}

// The numbers of the whole lines in a file, in the order they stand.
std::vector<unsigned long long> line_numbers(const std::string &path)
{
    // A file that cannot be opened yields an empty list, the same as an empty file.
    std::vector<unsigned long long> numbers;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return numbers;
    char line[LINE_LENGTH];
    // Reads in fixed strides from the start of the file, so the lines must begin on multiples of
    // LINE_LENGTH; a short piece at the end is dropped.
    while (fread(line, 1, LINE_LENGTH, f) == LINE_LENGTH)
        numbers.push_back(strtoull(line, nullptr, 10));
    fclose(f);
    return numbers;
}

// Starts the writer inside `dir` with its standard output on a pipe, whose reading end goes to
// *out for stop_writer. The program is looked up after the chdir, so a relative path counts from
// `dir`.
pid_t start_writer(const std::string &writer, const std::string &dir, const char *mode,
                   const char *rate, int *out)
{
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        std::string first = std::to_string(WRITER_FIRST);
        if (chdir(dir.c_str()) == 0)
            execl(writer.c_str(), "log_writer", mode, first.c_str(), rate, nullptr);
        // _exit leaves stdio alone: exit would flush the child's copy of the parent's unprinted
        // table text into the pipe.
        _exit(127);
    }
    // With the parent's writing end closed, the read in stop_writer ends even if the writer dies
    // without a word.
    close(p[1]);
    *out = p[0];
    return pid;
}

// Asks the writer to end and takes the number it prints as its last line; -1 where the pipe closes
// with nothing said.
long long stop_writer(pid_t pid, int out)
{
    kill(pid, SIGTERM);
    char said[64] = {0};
    ssize_t n = read(out, said, sizeof said - 1);
    close(out);
    finish(pid);
    return n > 0 ? atoll(said) : -1;
}

// Lines from the first one kept to `last` that are in none of the files.
long long lines_lost(const std::vector<std::string> &files, long long last)
{
    std::vector<bool> seen;
    long long first = -1;
    for (const std::string &f : files) {
        for (unsigned long long n : line_numbers(f)) {
            // The first number met sets the start of the range, so the file with the oldest lines
            // must come first in `files`.
            if (first < 0)
                first = static_cast<long long>(n);
            if (static_cast<long long>(n) < first || static_cast<long long>(n) > last)
                continue;
            // One bit per line number, counted from `first`, so a line found in both the log and
            // its copy counts once.
            size_t at = size_t(n - first);
            if (seen.size() <= at)
                seen.resize(at + 1);
            seen[at] = true;
        }
    }
    if (first < 0)
        return last + 1;
    // With 5, 6, 8 and 9 found and `last` 9, present is 4 and 9 - 5 + 1 - 4 = 1 line is lost.
    long long present = std::count(seen.begin(), seen.end(), true);
    return last - first + 1 - present;
}

int writers(const std::string &binary, const std::string &writer, const std::string &dir,
            int runs)
{
    const std::string conf = dir + "/rotate.conf";
    FILE *c = fopen(conf.c_str(), "w");
    if (c == nullptr)
        die(conf.c_str());
    // The 64 MiB log is over the size limit, so it is due for rotation; uncompressed, the copy can
    // be read by line_numbers.
    fprintf(c, "%s/sorv.log {\n  copytruncate\n  size 32M\n  rotate 1\n  nocompress\n}\n",
            dir.c_str());
    fclose(c);
    const std::string keep = std::to_string(32 * MIB);
    // All three aim at 32 MiB: -s counts 32 KiB units, and 1024 of them make 32 MiB. The order
    // must match the table's columns, and the utility must stay first for the status check below.
    struct {
        const char *name;
        std::string command;
        std::vector<std::string> files;
    } ways[] = {
        {"utility", binary + " -s1024", {"sorv.log"}},
        {"copy-then-truncate (logrotate copytruncate)",
         "logrotate -s rotate.state rotate.conf",
         {"sorv.log.1", "sorv.log"}},
        {"tail -c + mv",
         "tail -c " + keep + " sorv.log > t && mv t sorv.log",
         {"sorv.log"}},
    };
    struct {
        const char *name, *mode, *rate;
    } kinds[] = {{"a line per open, 10,000/s", "line", "10000"},
                 {"a line per open, flat out", "line", "0"},
                 {"100 lines per open, flat out", "hundred", "0"},
                 {"kept open", "open", "0"}};

    printf("64 MiB log cut to 32 MiB while the writer runs; lines lost per trim, %d runs "
           "(median [least, most]); the utility's exit status where not 0\n\n",
           runs);
    printf(
        "| writer | utility | copy-then-truncate | tail -c + mv |\n|---|---|---|---|\n");
    for (const auto &k : kinds) {
        printf("| %s |", k.name);
        for (const auto &w : ways) {
            std::vector<double> lost;
            int refused = 0;
            for (int r = 0; r < runs; r++) {
                for (const char *f : {"/sorv.log", "/sorv.log.1", "/t", "/rotate.state"})
                    unlink((dir + f).c_str());
                numbered_log(dir + "/sorv.log");
                int out;
                pid_t pid = start_writer(writer, dir, k.mode, k.rate, &out);
                // Gives the writer time to be appending before the trim begins.
                usleep(100000);
                pid_t way = fork();
                if (way == 0) {
                    int null = open("/dev/null", O_WRONLY);
                    dup2(null, STDOUT_FILENO);
                    dup2(null, STDERR_FILENO);
                    if (chdir(dir.c_str()) == 0)
                        execl("/bin/sh", "sh", "-c", w.command.c_str(), nullptr);
                    _exit(127);
                }
                int status = finish(way);
                // Lets the writer go on past the trim, so that lines sent to a file already
                // replaced show up as lost.
                usleep(100000);
                // Stopped before the status is looked at, so that the exit below leaves no writer
                // running.
                long long last = stop_writer(pid, out);
                if (status != 0) {
                    refused++;
                    // Only the utility may decline, with EBUSY (16); such a run still goes into
                    // the median. Any other failure ends the benchmark.
                    if (&w != &ways[0] || status != EBUSY) {
                        fprintf(stderr, "writers_bench: '%s' exited %d\n",
                                w.command.c_str(), status);
                        exit(1);
                    }
                }
                std::vector<std::string> files;
                for (const std::string &f : w.files)
                    files.push_back(dir + "/" + f);
                lost.push_back(double(lines_lost(files, last)));
            }
            // Sorted so that front and back are the least and the most; this needs at least one
            // run.
            std::sort(lost.begin(), lost.end());
            printf(" %.0f [%.0f, %.0f]", median(lost), lost.front(), lost.back());
            if (refused > 0)
                printf(", %d of %d: 16", refused, runs);
            printf(" |");
            fflush(stdout);
        }
        printf("\n");
    }
    for (const char *f :
         {"/sorv.log", "/sorv.log.1", "/t", "/rotate.state", "/rotate.conf"})
        unlink((dir + f).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: writers_bench BRANTOK LOG-WRITER DIR [RUNS]\n");
        return 2;
    }
    return writers(argv[1], argv[2], argv[3],
                   pair_count(argc > 4 ? argv[4] : nullptr, 5));
}
