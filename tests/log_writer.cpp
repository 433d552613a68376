// log_writer -- a stand-in for the product: appends numbered lines to
// sorv.log in the current directory until SIGTERM, then prints the number
// of the last line it wrote.
//
//   log_writer MODE FIRST [RATE]
//
// MODE: "line" opens the log by name for each line, "hundred" for each 100
// lines, "open" once for its whole life, "open-at-end" once too, but without
// O_APPEND: it writes at its own offset, from the end it found.  Writers a
// look at the process's own descriptors misses: "thread" and
// "thread-at-end" keep theirs in a thread with a file table of its own,
// "orphan" and "orphan-at-end" in a thread whose process's first thread has
// exited.  Writers that write nothing: "mapped" maps the log's first page
// for writing and closes its descriptor, then dirties the page (rewriting
// what it holds) every millisecond, "mapped-read-only" keeps it so mapped
// but read-only; "in-flight" sends its descriptor into a socket nobody
// reads and closes its own, "uring" registers it in an io_uring ring and
// closes its own.  "tables" keeps the log open like "open", beside seventy
// threads that each have a file table of their own.  "synced" keeps the log open
// for appending like "open", syncs it every 100 lines and then prints "s"
// and the number of the last line on the disk.  FIRST: the first line's
// number.  RATE: lines a second, or 0 (the default) for as fast as it can.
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
#include <linux/io_uring.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

struct Run {
    int per_open; // lines an open, or 0: kept open
    bool append;
    bool own_table;
    bool synced; // reports each line known to be on the disk
    unsigned long long number;
    long rate;
};

static void pace(struct timespec *next, long rate)
{
    if (rate <= 0)
        return;
    next->tv_nsec += 1000000000L / rate;
    if (next->tv_nsec >= 1000000000L) {
        next->tv_sec++;
        next->tv_nsec -= 1000000000L;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr);
}

// Writes until told to stop, then prints the last line's number and exits
// the whole process.
static void *write_lines(void *arg)
{
    Run r = *static_cast<Run *>(arg);
    if (r.own_table && unshare(CLONE_FILES) != 0) {
        perror("log_writer: unshare");
        exit(1);
    }
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    int fd = r.per_open == 0 ? open_log(r.append) : -1;
    long long last = -1;
    for (int in_open = 0; !stop; r.number++) {
        if (r.per_open != 0 && in_open == 0)
            fd = open_log(true);
        char line[LINE_LENGTH];
        make_line(line, r.number);
        if (write(fd, line, LINE_LENGTH) != LINE_LENGTH) {
            perror("log_writer: write");
            exit(1);
        }
        last = static_cast<long long>(r.number);
        if (r.synced && r.number % 100 == 99) {
            if (fdatasync(fd) != 0) {
                perror("log_writer: fdatasync");
                exit(1);
            }
            char said[32];
            int n = snprintf(said, sizeof said, "s%lld\n", last);
            if (write(STDOUT_FILENO, said, static_cast<size_t>(n)) != n)
                exit(1);
        }
        if (r.per_open != 0 && ++in_open == r.per_open) {
            close(fd);
            in_open = 0;
        }
        pace(&next, r.rate);
    }
    printf("%lld\n", last);
    exit(0);
}

// Holds what it holds, writing nothing, until told to stop.
[[noreturn]] static void idle_until_stopped()
{
    while (!stop)
        usleep(1000);
    printf("-1\n");
    exit(0);
}

// Holds the log's first page mapped for writing, dirtying it without
// changing it, until told to stop; read_only: mapped for writing but kept
// read-only (mprotect), able to write again at any moment.
static void map_log(bool read_only)
{
    int fd = open("sorv.log", O_RDWR | O_CLOEXEC);
    char *page = fd < 0 ? nullptr
                        : static_cast<char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                   MAP_SHARED, fd, 0));
    if (page == nullptr || page == MAP_FAILED) {
        perror("log_writer: mmap");
        exit(1);
    }
    close(fd);
    if (read_only && mprotect(page, 4096, PROT_READ) != 0) {
        perror("log_writer: mprotect");
        exit(1);
    }
    while (!stop) {
        if (!read_only)
            *static_cast<volatile char *>(page) = page[0];
        usleep(1000);
    }
    printf("-1\n");
    exit(0);
}

// Keeps a description of the log in an io_uring ring's table of registered
// files and none of its own: no /proc table lists it.
static void register_in_ring()
{
    struct io_uring_params params = {};
    int ring = static_cast<int>(syscall(SYS_io_uring_setup, 1, &params));
    int fd = open_log(true);
    if (ring < 0 ||
        syscall(SYS_io_uring_register, ring, IORING_REGISTER_FILES, &fd, 1) != 0) {
        perror("log_writer: io_uring");
        exit(1);
    }
    close(fd);
    idle_until_stopped();
}

// Keeps a description of the log in a socket and none of its own.
static void send_away()
{
    int pair[2];
    int fd = open_log(true);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("log_writer: socketpair");
        exit(1);
    }
    char byte = 'x';
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(pair[0], &msg, 0) != 1) {
        perror("log_writer: sendmsg");
        exit(1);
    }
    close(fd);
    idle_until_stopped();
}

// Seventy threads, each with a file table of its own and nothing of the log
// in it, beside the writer: a process any user can start.
static void *own_table_idle(void *)
{
    if (unshare(CLONE_FILES) != 0)
        exit(1);
    for (;;)
        pause();
    return nullptr;
}

static void start_tables()
{
    for (int i = 0; i < 70; i++) {
        pthread_t t;
        if (pthread_create(&t, nullptr, own_table_idle, nullptr) != 0)
            exit(1);
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr,
                "usage: log_writer line|hundred|open|open-at-end|thread|"
                "thread-at-end|orphan|orphan-at-end|mapped|mapped-read-only|in-flight|"
                "uring|tables|synced FIRST "
                "[RATE]\n");
        return 2;
    }
    const char *mode = argv[1];
    signal(SIGTERM, on_term);
    if (strcmp(mode, "mapped") == 0 || strcmp(mode, "mapped-read-only") == 0)
        map_log(strcmp(mode, "mapped-read-only") == 0);
    if (strcmp(mode, "uring") == 0)
        register_in_ring();
    if (strcmp(mode, "in-flight") == 0)
        send_away();

    static Run r; // outlives an orphan's first thread
    r.per_open = strcmp(mode, "line") == 0 ? 1 : strcmp(mode, "hundred") == 0 ? 100 : 0;
    r.append = strstr(mode, "-at-end") == nullptr;
    r.own_table = strncmp(mode, "thread", 6) == 0;
    if (strcmp(mode, "tables") == 0)
        start_tables();
    r.synced = strcmp(mode, "synced") == 0;
    r.number = strtoull(argv[2], nullptr, 10);
    r.rate = argc > 3 ? atol(argv[3]) : 0;
    if (!r.own_table && strncmp(mode, "orphan", 6) != 0)
        write_lines(&r);

    // In a thread of its own; an orphan's first thread then exits, so that
    // the process's own descriptor list is empty.
    pthread_t writer;
    if (pthread_create(&writer, nullptr, write_lines, &r) != 0) {
        fprintf(stderr, "log_writer: no thread\n");
        return 1;
    }
    if (strncmp(mode, "orphan", 6) == 0)
        pthread_exit(nullptr);
    pthread_join(writer, nullptr);
    return 0;
}
