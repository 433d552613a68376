// deny_calls -- run a command under a system call filter that refuses the
// named calls with EPERM, as a service's or a sandbox's filter does.
//
//   deny_calls CALL[,CALL...] COMMAND [ARG...]
//
// CALL: pidfd_getfd, pidfd_open, kcmp, bpf or renameat2.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

static const struct {
    const char *name;
    long number;
} CALLS[] = {
    {"pidfd_getfd", SYS_pidfd_getfd},
    {"pidfd_open", SYS_pidfd_open},
    {"kcmp", SYS_kcmp},
    {"bpf", SYS_bpf},
    {"renameat2", SYS_renameat2},
};

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: deny_calls CALL[,CALL...] COMMAND [ARG...]\n");
        return 2;
    }
    std::vector<long> denied;
    std::string list = argv[1];
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string name = list.substr(at, end - at);
        long number = -1;
        for (const auto &c : CALLS) {
            if (name == c.name)
                number = c.number;
        }
        if (number < 0) {
            fprintf(stderr, "deny_calls: %s is no call this knows\n", name.c_str());
            return 2;
        }
        denied.push_back(number);
        at = end + 1;
    }

    // The command runs as this machine's own architecture; only its numbers
    // are looked at.
    std::vector<struct sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    for (long number : denied) {
        prog.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog filter = {static_cast<unsigned short>(prog.size()), prog.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        perror("deny_calls: the filter");
        return 2;
    }
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
