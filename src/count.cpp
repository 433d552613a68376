// count.cpp -- the kernel's own count of the log's writers
//
// The kernel counts, for each file, the open file descriptions that may write
// to it and its shared mappings that may write.  A description counts there
// however it is held: in a process's table, by a mapping whose descriptor is
// closed, in an io_uring table, in flight in a socket, by a loop device or an
// overlay.  Set against what the walk of /proc found and holds, the count
// says whether the walk saw every writer: while our copies of the
// descriptions found are held, each counts once, whoever closes it, so "the
// count is what we hold, and our own" means no other writer exists.
//
// The count is read by a small BPF iterator over our own file table, which
// gives, for each of our descriptors, the two counts of its file (bpf.cpp
// says how such a program is made).  Loading it needs CAP_BPF and
// CAP_PERFMON (or CAP_SYS_ADMIN); where the trim lacks them, the same
// program pinned by
// root (pin_count, from the brantok-count unit) is read instead: it
// reports only the reader's own descriptors, and needs no right to read.
#include "brantok.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Where root's unit pins the program, on a BPF file system of its own.
static constexpr char PIN_DIR[] = "/run/brantok";
static constexpr char PIN_PATH[] = "/run/brantok/count";
static constexpr long BPF_FS_MAGIC_NUMBER = 0xCAFE4A11;

// Each record the program writes: our descriptor, and its file's counts.
static constexpr uint32_t RECORD_MAGIC = 0x62726e74; // "brnt"
struct Record {
    uint32_t magic;
    uint32_t fd;
    int32_t writers;  // i_writecount: negative while the file is denied writes
    int32_t mappings; // i_mmap_writable
    uint64_t ino;
};
static_assert(sizeof(Record) == 24);

// The offsets the program reads at, from the running kernel.
struct Layout {
    long ctx_meta, ctx_task, ctx_fd, ctx_file;
    long meta_seq, task_tgid, file_inode, inode_writers, inode_mapping, inode_ino;
    long mapping_writable;
};

static bool find_layout(Layout *l)
{
    static const char *const fields[] = {"bpf_iter__task_file.meta",
                                         "bpf_iter__task_file.task",
                                         "bpf_iter__task_file.fd",
                                         "bpf_iter__task_file.file",
                                         "bpf_iter_meta.seq",
                                         "task_struct.tgid",
                                         "file.f_inode",
                                         "inode.i_writecount",
                                         "inode.i_mapping",
                                         "inode.i_ino",
                                         "address_space.i_mmap_writable"};
    long o[sizeof fields / sizeof *fields];
    if (!kernel_offsets(fields, o, sizeof fields / sizeof *fields))
        return false;
    *l = {o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10]};
    return true;
}

// The program: for each descriptor of the process reading the iterator, one
// Record.  r6 holds the context, r7 the file's inode.
static std::vector<struct bpf_insn> count_program(const Layout &l)
{
    std::vector<struct bpf_insn> p;
    std::vector<size_t> to_end; // jumps to the end, patched once it is known
    auto skip_if_zero = [&](uint8_t reg) {
        to_end.push_back(p.size());
        p.push_back(bpf_op(BPF_JMP | BPF_JEQ | BPF_K, reg, 0, 0, 0));
    };
    constexpr long R = -static_cast<long>(sizeof(Record)); // the record, on the stack
    p.push_back(bpf_op(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0));
    // Only the reader's own process: a pinned iterator walks every one.
    p.push_back(bpf_op(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_current_pid_tgid));
    p.push_back(bpf_op(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 32));
    p.push_back(bpf_load(BPF_DW, BPF_REG_2, BPF_REG_6, l.ctx_task));
    skip_if_zero(BPF_REG_2);
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_2, l.task_tgid));
    to_end.push_back(p.size());
    p.push_back(bpf_op(BPF_JMP | BPF_JNE | BPF_X, BPF_REG_0, BPF_REG_3, 0, 0));
    p.push_back(bpf_load(BPF_DW, BPF_REG_2, BPF_REG_6, l.ctx_file));
    skip_if_zero(BPF_REG_2);
    p.push_back(
        bpf_op(BPF_ST | BPF_W | BPF_MEM, BPF_REG_10, 0, R, int32_t(RECORD_MAGIC)));
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_6, l.ctx_fd));
    p.push_back(bpf_store(BPF_W, BPF_REG_10, BPF_REG_3, R + 4));
    p.push_back(bpf_load(BPF_DW, BPF_REG_7, BPF_REG_2, l.file_inode));
    skip_if_zero(BPF_REG_7);
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_7, l.inode_writers));
    p.push_back(bpf_store(BPF_W, BPF_REG_10, BPF_REG_3, R + 8));
    p.push_back(bpf_load(BPF_DW, BPF_REG_3, BPF_REG_7, l.inode_mapping));
    skip_if_zero(BPF_REG_3);
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_3, l.mapping_writable));
    p.push_back(bpf_store(BPF_W, BPF_REG_10, BPF_REG_3, R + 12));
    p.push_back(bpf_load(BPF_DW, BPF_REG_3, BPF_REG_7, l.inode_ino));
    p.push_back(bpf_store(BPF_DW, BPF_REG_10, BPF_REG_3, R + 16));
    bpf_write_record(&p, to_end, l.ctx_meta, l.meta_seq, int32_t(sizeof(Record)));
    return p;
}

// The program loaded and attached as an iterator: the link's descriptor, or
// -1 with errno set.  own_task: iterate our own thread's table alone, where
// the kernel can; otherwise every task's, which the program filters.
static int load_iterator(bool own_task)
{
    Layout l = {};
    if (!find_layout(&l)) {
        errno = ENOENT; // no type information to check the program against
        return -1;
    }
    return load_task_files(count_program(l), "brantok_count", own_task);
}

// Whether the file is root's and nobody else may change it.
static bool roots_alone(const struct stat &st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The pinned iterator, opened for a read: only root's, on a BPF file system
// in a directory only root may change, since a pin anyone could replace
// could report any count.  -1 where there is none to trust.
static int open_pinned()
{
    struct statfs fs;
    struct stat dir, pin, opened;
    if (statfs(PIN_DIR, &fs) != 0 || fs.f_type != BPF_FS_MAGIC_NUMBER ||
        lstat(PIN_DIR, &dir) != 0 || !S_ISDIR(dir.st_mode) || !roots_alone(dir) ||
        lstat(PIN_PATH, &pin) != 0 || !roots_alone(pin))
        return -1;
    int fd = open(PIN_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &opened) != 0 || opened.st_ino != pin.st_ino ||
        opened.st_dev != pin.st_dev) {
        close(fd);
        return -1;
    }
    return fd;
}

// Our own iterator's link, loaded at the first count: -1 where none could
// be loaded, -2 before the first try.
static int own_link = -2;

// Root's pin walks every task's table to find the reader's, and costs more
// the more descriptors the machine has open; past this many, our own
// program, which walks our own table alone, is loaded where it may be.
static constexpr long long PIN_WALK_MAX = 100000;

// A fresh read of the iterator: root's pin where there is one and it is
// cheap (it is ready, where ours must be checked by the kernel first), else
// our own where it loads, else root's pin all the same.
static int open_iterator()
{
    if (own_link == -2) {
        const long long open = descriptions_open();
        if (open >= 0 && open <= PIN_WALK_MAX) {
            const int pinned = open_pinned();
            if (pinned >= 0)
                return pinned;
        }
        own_link = may_load_bpf() ? load_iterator(true) : -1;
    }
    if (own_link >= 0) {
        const int fd = open_iteration(own_link);
        if (fd >= 0)
            return fd;
    }
    return open_pinned();
}

// count_writers -- what the kernel counts of the file open as fd: the open
// descriptions that may write to it and its shared mappings that may write.
// read is false where no count can be had (no right to load the program and
// no pin of root's, no type information, an older kernel).
write_count count_writers(int fd)
{
    write_count c = {false, 0, 0};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return c;
    const int iterator = open_iterator();
    if (iterator < 0)
        return c;
    std::vector<char> records;
    if (!read_iteration(iterator, sizeof(Record), &records))
        return c;
    for (size_t at = 0; at < records.size(); at += sizeof(Record)) {
        Record r;
        memcpy(&r, records.data() + at, sizeof r);
        if (r.magic == RECORD_MAGIC && r.fd == static_cast<uint32_t>(fd) &&
            r.ino == static_cast<uint64_t>(st.st_ino)) {
            c = {true, r.writers > 0 ? r.writers : 0, r.mappings > 0 ? r.mappings : 0};
            break;
        }
    }
    return c;
}

// pin_count -- load the program to iterate every task, and pin it at path
// on a BPF file system, for everyone to read: each reader gets only its own
// descriptors.  0, or -1 with errno set.
int pin_count(const char *path)
{
    const int link = load_iterator(false);
    if (link < 0)
        return -1;
    union bpf_attr pin = {};
    pin.pathname = reinterpret_cast<uintptr_t>(path);
    pin.bpf_fd = static_cast<uint32_t>(link);
    int done = static_cast<int>(sys_bpf(BPF_OBJ_PIN, &pin));
    if (done == 0)
        done = chmod(path, S_IRUSR | S_IRGRP | S_IROTH);
    const int error = errno;
    close(link); // the pin holds it
    errno = error;
    return done;
}
