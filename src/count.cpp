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
// gives, for each of our descriptors, the two counts of its file.  It is
// written here instruction by instruction, with the offsets of the kernel's
// fields taken from the kernel's own type information (BTF) at run time, so
// that the kernel's verifier checks every access against the real types and
// no build needs a BPF compiler.  Loading it needs CAP_BPF and CAP_PERFMON
// (or CAP_SYS_ADMIN); where the trim lacks them, the same program pinned by
// root (pin_count, from the brantok-count unit) is read instead: it reports
// only the reader's own descriptors, and needs no right to read.
#include "brantok.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/btf.h>
#include <linux/capability.h>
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

static long sys_bpf(int cmd, union bpf_attr *attr)
{
    return syscall(SYS_bpf, cmd, attr, sizeof *attr);
}

// The kernel's type information, and the few things the program needs of it.
struct Btf {
    std::vector<char> data;
    std::vector<const struct btf_type *> types; // by id, from 1
    const char *strings = nullptr;
};

// The bytes that follow a type's header, by kind.
static size_t trailing(const struct btf_type *t)
{
    const size_t vlen = BTF_INFO_VLEN(t->info);
    switch (BTF_INFO_KIND(t->info)) {
    case BTF_KIND_INT:
        return sizeof(uint32_t);
    case BTF_KIND_ARRAY:
        return sizeof(struct btf_array);
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
        return vlen * sizeof(struct btf_member);
    case BTF_KIND_ENUM:
        return vlen * sizeof(struct btf_enum);
    case BTF_KIND_FUNC_PROTO:
        return vlen * sizeof(struct btf_param);
    case BTF_KIND_VAR:
        return sizeof(struct btf_var);
    case BTF_KIND_DATASEC:
        return vlen * sizeof(struct btf_var_secinfo);
    case BTF_KIND_DECL_TAG:
        return sizeof(struct btf_decl_tag);
    case 19: // BTF_KIND_ENUM64: a value of 64 bits each
        return vlen * 3 * sizeof(uint32_t);
    default:
        return 0;
    }
}

static bool read_btf(Btf *b)
{
    int fd = open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        b->data.reserve(static_cast<size_t>(st.st_size));
    char chunk[1 << 16];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        b->data.insert(b->data.end(), chunk, chunk + n);
    close(fd);
    if (n < 0 || b->data.size() < sizeof(struct btf_header))
        return false;
    struct btf_header h;
    memcpy(&h, b->data.data(), sizeof h);
    if (h.magic != BTF_MAGIC ||
        size_t{h.hdr_len} + h.str_off + h.str_len > b->data.size() ||
        size_t{h.hdr_len} + h.type_off + h.type_len > b->data.size())
        return false;
    b->strings = b->data.data() + h.hdr_len + h.str_off;
    const char *at = b->data.data() + h.hdr_len + h.type_off;
    const char *end = at + h.type_len;
    b->types.push_back(nullptr);
    while (at + sizeof(struct btf_type) <= end) {
        const auto *t = reinterpret_cast<const struct btf_type *>(at);
        b->types.push_back(t);
        at += sizeof(struct btf_type) + trailing(t);
    }
    return at == end;
}

// The id of the type of that kind and name, or -1.
static int type_id(const Btf &b, unsigned kind, const char *name)
{
    for (size_t id = 1; id < b.types.size(); id++) {
        const struct btf_type *t = b.types[id];
        if (BTF_INFO_KIND(t->info) == kind && strcmp(b.strings + t->name_off, name) == 0)
            return static_cast<int>(id);
    }
    return -1;
}

// The byte offset of a member of the struct or union `id`, looked for in its
// unnamed members too; -1 where it has none of that name, or a bit field.
static long member_offset(const Btf &b, int id, const char *name)
{
    while (id > 0 && static_cast<size_t>(id) < b.types.size() &&
           (BTF_INFO_KIND(b.types[id]->info) == BTF_KIND_TYPEDEF ||
            BTF_INFO_KIND(b.types[id]->info) == BTF_KIND_CONST ||
            BTF_INFO_KIND(b.types[id]->info) == BTF_KIND_VOLATILE))
        id = static_cast<int>(b.types[id]->type);
    if (id <= 0 || static_cast<size_t>(id) >= b.types.size())
        return -1;
    const struct btf_type *t = b.types[id];
    const unsigned kind = BTF_INFO_KIND(t->info);
    if (kind != BTF_KIND_STRUCT && kind != BTF_KIND_UNION)
        return -1;
    const auto *m = reinterpret_cast<const struct btf_member *>(t + 1);
    for (unsigned i = 0; i < BTF_INFO_VLEN(t->info); i++) {
        const uint32_t bits =
            BTF_INFO_KFLAG(t->info) ? BTF_MEMBER_BIT_OFFSET(m[i].offset) : m[i].offset;
        if (m[i].name_off == 0) {
            const long inner = member_offset(b, static_cast<int>(m[i].type), name);
            if (inner >= 0)
                return bits / 8 + inner;
        } else if (strcmp(b.strings + m[i].name_off, name) == 0) {
            return bits % 8 == 0 ? bits / 8 : -1;
        }
    }
    return -1;
}

// The offsets the program reads at, from the running kernel.
struct Layout {
    int iter_func; // the BTF id the iterator attaches to
    long ctx_meta, ctx_task, ctx_fd, ctx_file;
    long meta_seq, task_tgid, file_inode, inode_writers, inode_mapping, inode_ino;
    long mapping_writable;
};

static bool find_layout(Layout *l)
{
    Btf b;
    if (!read_btf(&b))
        return false;
    const int ctx = type_id(b, BTF_KIND_STRUCT, "bpf_iter__task_file");
    const int meta = type_id(b, BTF_KIND_STRUCT, "bpf_iter_meta");
    const int task = type_id(b, BTF_KIND_STRUCT, "task_struct");
    const int file = type_id(b, BTF_KIND_STRUCT, "file");
    const int inode = type_id(b, BTF_KIND_STRUCT, "inode");
    const int mapping = type_id(b, BTF_KIND_STRUCT, "address_space");
    *l = {type_id(b, BTF_KIND_FUNC, "bpf_iter_task_file"),
          member_offset(b, ctx, "meta"),
          member_offset(b, ctx, "task"),
          member_offset(b, ctx, "fd"),
          member_offset(b, ctx, "file"),
          member_offset(b, meta, "seq"),
          member_offset(b, task, "tgid"),
          member_offset(b, file, "f_inode"),
          member_offset(b, inode, "i_writecount"),
          member_offset(b, inode, "i_mapping"),
          member_offset(b, inode, "i_ino"),
          member_offset(b, mapping, "i_mmap_writable")};
    const long offsets[] = {l->ctx_meta,   l->ctx_task,        l->ctx_fd,
                            l->ctx_file,   l->meta_seq,        l->task_tgid,
                            l->file_inode, l->inode_writers,   l->inode_mapping,
                            l->inode_ino,  l->mapping_writable};
    for (long o : offsets) {
        if (o < 0 || o > INT16_MAX)
            return false;
    }
    return l->iter_func > 0;
}

static struct bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, long off, int32_t imm)
{
    struct bpf_insn i = {};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = static_cast<int16_t>(off);
    i.imm = imm;
    return i;
}

static struct bpf_insn load(uint8_t size, uint8_t dst, uint8_t src, long off)
{
    return insn(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
}

static struct bpf_insn store(uint8_t size, uint8_t dst, uint8_t src, long off)
{
    return insn(BPF_STX | size | BPF_MEM, dst, src, off, 0);
}

// The program: for each descriptor of the process reading the iterator, one
// Record.  r6 holds the context, r7 the file's inode.
static std::vector<struct bpf_insn> count_program(const Layout &l)
{
    std::vector<struct bpf_insn> p;
    std::vector<size_t> to_end; // jumps to the end, patched once it is known
    auto skip_if_zero = [&](uint8_t reg) {
        to_end.push_back(p.size());
        p.push_back(insn(BPF_JMP | BPF_JEQ | BPF_K, reg, 0, 0, 0));
    };
    constexpr long R = -static_cast<long>(sizeof(Record)); // the record, on the stack
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0));
    // Only the reader's own process: a pinned iterator walks every one.
    p.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_current_pid_tgid));
    p.push_back(insn(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 32));
    p.push_back(load(BPF_DW, BPF_REG_2, BPF_REG_6, l.ctx_task));
    skip_if_zero(BPF_REG_2);
    p.push_back(load(BPF_W, BPF_REG_3, BPF_REG_2, l.task_tgid));
    to_end.push_back(p.size());
    p.push_back(insn(BPF_JMP | BPF_JNE | BPF_X, BPF_REG_0, BPF_REG_3, 0, 0));
    p.push_back(load(BPF_DW, BPF_REG_2, BPF_REG_6, l.ctx_file));
    skip_if_zero(BPF_REG_2);
    p.push_back(insn(BPF_ST | BPF_W | BPF_MEM, BPF_REG_10, 0, R, int32_t(RECORD_MAGIC)));
    p.push_back(load(BPF_W, BPF_REG_3, BPF_REG_6, l.ctx_fd));
    p.push_back(store(BPF_W, BPF_REG_10, BPF_REG_3, R + 4));
    p.push_back(load(BPF_DW, BPF_REG_7, BPF_REG_2, l.file_inode));
    skip_if_zero(BPF_REG_7);
    p.push_back(load(BPF_W, BPF_REG_3, BPF_REG_7, l.inode_writers));
    p.push_back(store(BPF_W, BPF_REG_10, BPF_REG_3, R + 8));
    p.push_back(load(BPF_DW, BPF_REG_3, BPF_REG_7, l.inode_mapping));
    skip_if_zero(BPF_REG_3);
    p.push_back(load(BPF_W, BPF_REG_3, BPF_REG_3, l.mapping_writable));
    p.push_back(store(BPF_W, BPF_REG_10, BPF_REG_3, R + 12));
    p.push_back(load(BPF_DW, BPF_REG_3, BPF_REG_7, l.inode_ino));
    p.push_back(store(BPF_DW, BPF_REG_10, BPF_REG_3, R + 16));
    p.push_back(load(BPF_DW, BPF_REG_1, BPF_REG_6, l.ctx_meta));
    p.push_back(load(BPF_DW, BPF_REG_1, BPF_REG_1, l.meta_seq));
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_10, 0, 0));
    p.push_back(insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_2, 0, 0, int32_t(R)));
    p.push_back(
        insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, int32_t(sizeof(Record))));
    p.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_seq_write));
    const size_t end = p.size();
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0));
    p.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    for (size_t at : to_end)
        p[at].off = static_cast<int16_t>(end - at - 1);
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
    const std::vector<struct bpf_insn> program = count_program(l);
    union bpf_attr load = {};
    load.prog_type = BPF_PROG_TYPE_TRACING;
    load.expected_attach_type = BPF_TRACE_ITER;
    load.insns = reinterpret_cast<uintptr_t>(program.data());
    load.insn_cnt = static_cast<uint32_t>(program.size());
    // The program is the project's own, offered under the kernel's licence
    // too, which the helpers it calls ask for.
    load.license = reinterpret_cast<uintptr_t>("Dual MIT/GPL");
    load.attach_btf_id = static_cast<uint32_t>(l.iter_func);
    strncpy(load.prog_name, "brantok_count", sizeof load.prog_name - 1);
    const int prog = static_cast<int>(sys_bpf(BPF_PROG_LOAD, &load));
    if (prog < 0)
        return -1;
    union bpf_iter_link_info only = {};
    only.task.tid = static_cast<uint32_t>(gettid());
    union bpf_attr link = {};
    link.link_create.prog_fd = static_cast<uint32_t>(prog);
    link.link_create.attach_type = BPF_TRACE_ITER;
    if (own_task) {
        link.link_create.iter_info = reinterpret_cast<uintptr_t>(&only);
        link.link_create.iter_info_len = sizeof only;
    }
    int fd = static_cast<int>(sys_bpf(BPF_LINK_CREATE, &link));
    if (fd < 0 && own_task) {
        // A kernel that cannot iterate one task: every task, filtered.
        link.link_create.iter_info = 0;
        link.link_create.iter_info_len = 0;
        fd = static_cast<int>(sys_bpf(BPF_LINK_CREATE, &link));
    }
    const int error = errno;
    close(prog); // the link holds it
    errno = error;
    return fd;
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

// Whether we may load the program: CAP_BPF with CAP_PERFMON, or
// CAP_SYS_ADMIN.  Without them the bpf call is not even made, so that a
// system call filter that refuses it never sees it.
static bool may_load()
{
    return (has_capability(CAP_BPF) && has_capability(CAP_PERFMON)) ||
           has_capability(CAP_SYS_ADMIN);
}

// Our own iterator's link, loaded at the first count: -1 where none could
// be loaded, -2 before the first try.
static int own_link = -2;

// Root's pin walks every task's table to find the reader's, and costs more
// the more descriptors the machine has open; past this many, our own
// program, which walks our own table alone, is loaded where it may be.
static constexpr long long PIN_WALK_MAX = 100000;

// The descriptors open on the machine, as the kernel counts them for
// nothing; -1 where it cannot tell.
static long long open_on_machine()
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

// A fresh read of the iterator: root's pin where there is one and it is
// cheap (it is ready, where ours must be checked by the kernel first), else
// our own where it loads, else root's pin all the same.
static int open_iterator()
{
    if (own_link == -2) {
        const long long open = open_on_machine();
        if (open >= 0 && open <= PIN_WALK_MAX) {
            const int pinned = open_pinned();
            if (pinned >= 0)
                return pinned;
        }
        own_link = may_load() ? load_iterator(true) : -1;
    }
    if (own_link >= 0) {
        union bpf_attr iter = {};
        iter.iter_create.link_fd = static_cast<uint32_t>(own_link);
        const int fd = static_cast<int>(sys_bpf(BPF_ITER_CREATE, &iter));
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
    Record r;
    size_t have = 0;
    for (;;) {
        const ssize_t n =
            read(iterator, reinterpret_cast<char *>(&r) + have, sizeof r - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        if (have < sizeof r)
            continue;
        have = 0;
        if (r.magic == RECORD_MAGIC && r.fd == static_cast<uint32_t>(fd) &&
            r.ino == static_cast<uint64_t>(st.st_ino)) {
            c = {true, r.writers > 0 ? r.writers : 0, r.mappings > 0 ? r.mappings : 0};
            break;
        }
    }
    close(iterator);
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
