// pin_count.cpp -- pin-count PATH: load the program that reads the kernel's
// count of a file's writers, and pin it at PATH on a BPF file system, for
// trims that may not load it themselves to read.  Run by root's
// brantok-count.service; a pin already at PATH is replaced.
#include "brantok.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] != '/') {
        fprintf(stderr, "usage: pin-count /PATH/ON/A/BPF/FILE/SYSTEM\n");
        return EINVAL;
    }
    if (unlink(argv[1]) != 0 && errno != ENOENT) {
        fprintf(stderr, "pin-count: %s: %s\n", argv[1], strerror(errno));
        return errno;
    }
    if (pin_count(argv[1]) != 0) {
        const int error = errno;
        fprintf(stderr, "pin-count: cannot pin the count at %s: %s\n", argv[1],
                strerror(error));
        return error;
    }
    return 0;
}
