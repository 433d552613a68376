// task_walk.cpp -- the log's write descriptions in every file table on the
// machine, from the kernel's own iterator over the tasks' files
//
// Looking through /proc costs a directory entry and a statx for each
// descriptor on the machine, and makes the kernel build those entries: on a
// host with hundreds of thousands of descriptors that is seconds of CPU and
// hundreds of megabytes of cache, for each trim.  A BPF iterator visits the
// same tables inside the kernel, and reports only the entries that are the
// log open for writing, so the cost is a program's load and one pass over
// the tables.  The load and the kernel's check of it cost more than /proc
// on a quiet host, so the iterator is used only where the machine has many
// descriptions open.
//
// It sees every task of the initial PID namespace, whatever /proc shows or
// hides, and gives its pids in that namespace: it is used only from there.
// The kernel visits a thread only where its table is not its process's
// first thread's; the caller tells apart the tables of the threads of a
// process whose first thread has let its table go.
#include "brantok.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// From about this many open descriptions, the load and check of the program
// cost less than the walk of /proc it saves.  The walk costs some 30 us for
// each process, the program about a millisecond beside the count's, with the
// kernel's types already read: at 334 descriptions (187 processes) a whole
// cut in place took 11 ms of processor time by the program and 16 by /proc.
// Only a machine with a few dozen processes walks /proc for less.
static constexpr long long WORTH_IT = 200;

static constexpr uint32_t RECORD_MAGIC = 0x62726e77; // "brnw"
struct Record {
    uint32_t magic;
    uint32_t pid, tid, fd, flags;
    uint32_t unused;
};
static_assert(sizeof(Record) == 24);

struct Layout {
    long ctx_meta, ctx_task, ctx_fd, ctx_file, meta_seq;
    long task_tgid, task_pid, file_flags, file_inode, inode_ino, inode_sb, sb_dev;
};

static bool find_layout(Layout *l)
{
    static const char *const fields[] = {"bpf_iter__task_file.meta",
                                         "bpf_iter__task_file.task",
                                         "bpf_iter__task_file.fd",
                                         "bpf_iter__task_file.file",
                                         "bpf_iter_meta.seq",
                                         "task_struct.tgid",
                                         "task_struct.pid",
                                         "file.f_flags",
                                         "file.f_inode",
                                         "inode.i_ino",
                                         "inode.i_sb",
                                         "super_block.s_dev"};
    long o[sizeof fields / sizeof *fields];
    if (!kernel_offsets(fields, o, sizeof fields / sizeof *fields))
        return false;
    *l = {o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11]};
    return true;
}

// The kernel's own number for a device, as its superblocks keep it.
static uint32_t kernel_dev(dev_t dev)
{
    return static_cast<uint32_t>(major(dev) << 20 | minor(dev));
}

// The program: one Record for each descriptor, in any task, of the file
// with inode ino on the superblock of device dev, open for writing.  r6
// holds the context, r7 the file, r8 its inode.
static std::vector<struct bpf_insn> walk_program(const Layout &l, uint64_t ino,
                                                 uint32_t dev)
{
    std::vector<struct bpf_insn> p;
    std::vector<size_t> to_end; // jumps to the end, patched once it is known
    auto skip = [&](struct bpf_insn jump) {
        to_end.push_back(p.size());
        p.push_back(jump);
    };
    auto skip_if_zero = [&](uint8_t reg) {
        skip(bpf_op(BPF_JMP | BPF_JEQ | BPF_K, reg, 0, 0, 0));
    };
    constexpr long R = -static_cast<long>(sizeof(Record)); // on the stack
    p.push_back(bpf_op(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0));
    p.push_back(bpf_load(BPF_DW, BPF_REG_7, BPF_REG_6, l.ctx_file));
    skip_if_zero(BPF_REG_7);
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_7, l.file_flags));
    p.push_back(bpf_op(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_3, 0, 0, O_ACCMODE));
    skip_if_zero(BPF_REG_3); // read only
    p.push_back(bpf_load(BPF_DW, BPF_REG_8, BPF_REG_7, l.file_inode));
    skip_if_zero(BPF_REG_8);
    p.push_back(bpf_load(BPF_DW, BPF_REG_3, BPF_REG_8, l.inode_ino));
    // The inode number, whole: two instructions, low half first.
    p.push_back(bpf_op(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_4, 0, 0,
                       static_cast<int32_t>(ino & 0xffffffffu)));
    p.push_back(bpf_op(0, 0, 0, 0, static_cast<int32_t>(ino >> 32)));
    skip(bpf_op(BPF_JMP | BPF_JNE | BPF_X, BPF_REG_3, BPF_REG_4, 0, 0));
    p.push_back(bpf_load(BPF_DW, BPF_REG_3, BPF_REG_8, l.inode_sb));
    skip_if_zero(BPF_REG_3);
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_3, l.sb_dev));
    skip(bpf_op(BPF_JMP32 | BPF_JNE | BPF_K, BPF_REG_3, 0, 0, static_cast<int32_t>(dev)));
    p.push_back(bpf_load(BPF_DW, BPF_REG_2, BPF_REG_6, l.ctx_task));
    skip_if_zero(BPF_REG_2);
    p.push_back(
        bpf_op(BPF_ST | BPF_W | BPF_MEM, BPF_REG_10, 0, R, int32_t(RECORD_MAGIC)));
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_2, l.task_tgid));
    p.push_back(bpf_store(BPF_W, BPF_REG_10, BPF_REG_3, R + 4));
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_2, l.task_pid));
    p.push_back(bpf_store(BPF_W, BPF_REG_10, BPF_REG_3, R + 8));
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_6, l.ctx_fd));
    p.push_back(bpf_store(BPF_W, BPF_REG_10, BPF_REG_3, R + 12));
    p.push_back(bpf_load(BPF_W, BPF_REG_3, BPF_REG_7, l.file_flags));
    p.push_back(bpf_store(BPF_W, BPF_REG_10, BPF_REG_3, R + 16));
    p.push_back(bpf_op(BPF_ST | BPF_W | BPF_MEM, BPF_REG_10, 0, R + 20, 0));
    bpf_write_record(&p, to_end, l.ctx_meta, l.meta_seq, int32_t(sizeof(Record)));
    return p;
}

// descriptions_open -- the open file descriptions on the machine, as the
// kernel counts them for nothing; -1 where it cannot tell.
long long descriptions_open()
{
    FILE *nr = fopen("/proc/sys/fs/file-nr", "re");
    long long open = -1;
    if (nr != nullptr) {
        if (fscanf(nr, "%lld", &open) != 1)
            open = -1;
        fclose(nr);
    }
    return open;
}

// task_walk_pays -- whether the machine has enough descriptions open for the
// iterator to cost less than /proc, and we may load it.
bool task_walk_pays()
{
    return descriptions_open() >= WORTH_IT && may_load_bpf();
}

// walk_tasks -- every descriptor on the machine, in every task, of the file
// with inode ino on the superblock of device sb_dev (as /proc/PID/maps names
// it), open for writing, ours too.  False, with errno set, where the
// iterator could not be loaded or read through: then nothing is known.
bool walk_tasks(ino_t ino, dev_t sb_dev, std::vector<task_entry> *found)
{
    found->clear();
    // The program is loaded once for the file, however often it is read;
    // where it did not load, it is not tried again.
    static int link = -2;
    static int load_error;
    static ino_t link_ino;
    static dev_t link_dev;
    if (link == -2 || link_ino != ino || link_dev != sb_dev) {
        if (link >= 0)
            close(link);
        Layout l;
        link = find_layout(&l) ? load_task_files(walk_program(l, ino, kernel_dev(sb_dev)),
                                                 "brantok_walk", false)
                               : (errno = ENOENT, -1);
        load_error = errno;
        link_ino = ino;
        link_dev = sb_dev;
    }
    if (link < 0) {
        errno = load_error;
        return false;
    }
    const int iterator = open_iteration(link);
    if (iterator < 0)
        return false;
    std::vector<char> records;
    if (!read_iteration(iterator, sizeof(Record), &records))
        return false;
    for (size_t at = 0; at < records.size(); at += sizeof(Record)) {
        Record r;
        memcpy(&r, records.data() + at, sizeof r);
        if (r.magic == RECORD_MAGIC)
            found->push_back({static_cast<pid_t>(r.pid), static_cast<pid_t>(r.tid),
                              static_cast<int>(r.fd), static_cast<int>(r.flags)});
    }
    return true;
}
