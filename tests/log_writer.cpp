// log_writer -- a stand-in for the product: appends numbered lines to
// sorv.log in the current directory until SIGTERM, then prints the number
// of the last line it wrote.
//
//   log_writer MODE FIRST [RATE]
//
// MODE: "line" opens the log by name for each line, "hundred" for each 100
// lines, "open" once for its whole life, "open-at-end" once too, but without
// O_APPEND: it writes at its own offset, from the end it found.  FIRST: the first line's
// number. RATE: lines a second, or 0 (the default) for as fast as it can.
//
// Each line is LINE_LENGTH bytes, written with one write(): the number, a
// blank, a letter the number chooses repeated, and a line break, so a torn,
// doubled or misplaced line shows.
#include "log_line.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_term(int)
{
    stop = 1;
}

static int open_log(bool append)
{
    int fd =
        open("sorv.log", O_WRONLY | (append ? O_APPEND : 0) | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || (!append && lseek(fd, 0, SEEK_END) < 0)) {
        perror("log_writer: sorv.log");
        exit(1);
    }
    return fd;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: log_writer line|hundred|open|open-at-end FIRST [RATE]\n");
        return 2;
    }
    const char *mode = argv[1];
    const int per_open = strcmp(mode, "line") == 0      ? 1
                         : strcmp(mode, "hundred") == 0 ? 100
                                                        : 0;
    unsigned long long number = strtoull(argv[2], nullptr, 10);
    const long rate = argc > 3 ? atol(argv[3]) : 0;
    signal(SIGTERM, on_term);

    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const bool append = strcmp(mode, "open-at-end") != 0;
    int fd = per_open == 0 ? open_log(append) : -1;
    long long last = -1;
    for (int in_open = 0; !stop; number++) {
        if (per_open != 0 && in_open == 0)
            fd = open_log(true);
        char line[LINE_LENGTH];
        make_line(line, number);
        if (write(fd, line, LINE_LENGTH) != LINE_LENGTH) {
            perror("log_writer: write");
            return 1;
        }
        last = static_cast<long long>(number);
        if (per_open != 0 && ++in_open == per_open) {
            close(fd);
            in_open = 0;
        }
        if (rate > 0) {
            next.tv_nsec += 1000000000L / rate;
            if (next.tv_nsec >= 1000000000L) {
                next.tv_sec++;
                next.tv_nsec -= 1000000000L;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }
    printf("%lld\n", last);
    return 0;
}
