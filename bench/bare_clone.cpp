// bare_clone -- the floor of a trim by clone made by a program of its own:
// the last BYTES of sorv.log cloned into a new file, synced, renamed over
// the log, and the directory synced.  What any program that does the job
// durably pays, its own start included, and nothing else.
//
//   bare_clone BYTES
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const unsigned long long tail = strtoull(argv[1], nullptr, 10);
    const int in = open("sorv.log", O_RDONLY);
    const int out = open("t", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st;
    if (in < 0 || out < 0 || fstat(in, &st) != 0 ||
        static_cast<unsigned long long>(st.st_size) < tail)
        return 1;
    struct file_clone_range r = {in, static_cast<__u64>(st.st_size) - tail, tail, 0};
    if (ioctl(out, FICLONERANGE, &r) != 0 || fsync(out) != 0 ||
        rename("t", "sorv.log") != 0)
        return 1;
    const int dir = open(".", O_RDONLY | O_DIRECTORY);
    return dir < 0 || fsync(dir) != 0;
}
