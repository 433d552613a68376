// bpf.cpp -- small BPF iterators of our own, checked against the running
// kernel's types
//
// The programs are written instruction by instruction, with the offsets of
// the kernel's fields taken from the kernel's own type information (BTF) at
// run time, so that the kernel's verifier checks every access against the
// real types and no build needs a BPF compiler.  Loading one needs CAP_BPF
// and CAP_PERFMON, or CAP_SYS_ADMIN.
#include "brantok.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/btf.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

long sys_bpf(int cmd, union bpf_attr *attr)
{
    return syscall(SYS_bpf, cmd, attr, sizeof *attr);
}

// The kernel's type information, read once for every program of the run.
struct Btf {
    bool tried;
    bool read;
    const char *data; // the whole file, mapped or read
    size_t size;
    std::vector<char> copy;                     // where it could not be mapped
    std::vector<const struct btf_type *> types; // by id, from 1
    const char *strings;
};
static Btf btf;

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

// The kernel's types, some megabytes: mapped where the kernel lets it be,
// which costs nothing, since sysfs gives it out a page per read otherwise.
// The mapping stays for the run.
static bool load_btf(Btf *b)
{
    int fd = open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void *map =
            mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            close(fd);
            b->data = static_cast<const char *>(map);
            b->size = static_cast<size_t>(st.st_size);
            return true;
        }
        b->copy.reserve(static_cast<size_t>(st.st_size));
    }
    char chunk[1 << 16];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        b->copy.insert(b->copy.end(), chunk, chunk + n);
    close(fd);
    b->data = b->copy.data();
    b->size = b->copy.size();
    return n == 0;
}

static bool parse_btf(Btf *b)
{
    if (!load_btf(b) || b->size < sizeof(struct btf_header))
        return false;
    struct btf_header h;
    memcpy(&h, b->data, sizeof h);
    if (h.magic != BTF_MAGIC || size_t{h.hdr_len} + h.str_off + h.str_len > b->size ||
        size_t{h.hdr_len} + h.type_off + h.type_len > b->size)
        return false;
    b->strings = b->data + h.hdr_len + h.str_off;
    const char *at = b->data + h.hdr_len + h.type_off;
    const char *end = at + h.type_len;
    b->types.reserve(h.type_len / sizeof(struct btf_type) + 1); // at most
    b->types.push_back(nullptr);
    while (at + sizeof(struct btf_type) <= end) {
        const auto *t = reinterpret_cast<const struct btf_type *>(at);
        b->types.push_back(t);
        at += sizeof(struct btf_type) + trailing(t);
    }
    return at == end;
}

static const Btf *kernel_btf()
{
    if (!btf.tried) {
        btf.tried = true;
        btf.read = parse_btf(&btf);
    }
    return btf.read ? &btf : nullptr;
}

// The ids of the types of that kind and these names, or -1 for one not
// there, in one pass over the kernel's hundred thousand and more types.
static void type_ids(const Btf &b, unsigned kind, const char *const *names, int *ids,
                     size_t count)
{
    size_t left = count;
    for (size_t i = 0; i < count; i++)
        ids[i] = -1;
    for (size_t id = 1; left > 0 && id < b.types.size(); id++) {
        const struct btf_type *t = b.types[id];
        if (BTF_INFO_KIND(t->info) != kind)
            continue;
        const char *name = b.strings + t->name_off;
        for (size_t i = 0; i < count; i++) {
            if (ids[i] < 0 && name[0] == names[i][0] && strcmp(name, names[i]) == 0) {
                ids[i] = static_cast<int>(id);
                left--;
            }
        }
    }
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

// kernel_offsets -- the byte offset of each field, as "struct.member", in
// the running kernel; false where one is missing or out of an instruction's
// reach, or the kernel has no type information.
bool kernel_offsets(const char *const *fields, long *offsets, size_t count)
{
    const Btf *b = kernel_btf();
    constexpr size_t MOST = 16, NAME_MAX_LENGTH = 64;
    if (b == nullptr || count > MOST)
        return false;
    char types[MOST][NAME_MAX_LENGTH] = {};
    const char *names[MOST] = {};
    const char *members[MOST] = {};
    for (size_t i = 0; i < count; i++) {
        const char *dot = strchr(fields[i], '.');
        if (dot == nullptr || size_t(dot - fields[i]) >= NAME_MAX_LENGTH)
            return false;
        memcpy(types[i], fields[i], size_t(dot - fields[i]));
        types[i][dot - fields[i]] = '\0';
        names[i] = types[i];
        members[i] = dot + 1;
    }
    int ids[MOST];
    type_ids(*b, BTF_KIND_STRUCT, names, ids, count);
    for (size_t i = 0; i < count; i++) {
        offsets[i] = member_offset(*b, ids[i], members[i]);
        if (offsets[i] < 0 || offsets[i] > INT16_MAX)
            return false;
    }
    return true;
}

struct bpf_insn bpf_op(uint8_t code, uint8_t dst, uint8_t src, long off, int32_t imm)
{
    struct bpf_insn i = {};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = static_cast<int16_t>(off);
    i.imm = imm;
    return i;
}

struct bpf_insn bpf_load(uint8_t size, uint8_t dst, uint8_t src, long off)
{
    return bpf_op(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
}

struct bpf_insn bpf_store(uint8_t size, uint8_t dst, uint8_t src, long off)
{
    return bpf_op(BPF_STX | size | BPF_MEM, dst, src, off, 0);
}

// may_load_bpf -- whether we may load a program.  Without the right the bpf
// call is not even made, so that a system call filter that refuses it never
// sees it.
bool may_load_bpf()
{
    return (has_capability(CAP_BPF) && has_capability(CAP_PERFMON)) ||
           has_capability(CAP_SYS_ADMIN);
}

// load_task_files -- the program loaded and attached to the iterator over
// tasks' files: the link's descriptor, or -1 with errno set.  own_task: our
// own thread's table alone, where the kernel can; otherwise every task's.
int load_task_files(const std::vector<struct bpf_insn> &program, const char *name,
                    bool own_task)
{
    const Btf *b = kernel_btf();
    static const char *const iterator_name[] = {"bpf_iter_task_file"};
    int iter = -1;
    if (b != nullptr)
        type_ids(*b, BTF_KIND_FUNC, iterator_name, &iter, 1);
    if (iter <= 0) {
        errno = ENOENT; // no type information to check the program against
        return -1;
    }
    union bpf_attr load = {};
    load.prog_type = BPF_PROG_TYPE_TRACING;
    load.expected_attach_type = BPF_TRACE_ITER;
    load.insns = reinterpret_cast<uintptr_t>(program.data());
    load.insn_cnt = static_cast<uint32_t>(program.size());
    // The programs are the project's own, offered under the kernel's licence
    // too, which the helpers they call ask for.
    load.license = reinterpret_cast<uintptr_t>("Dual MIT/GPL");
    load.attach_btf_id = static_cast<uint32_t>(iter);
    strncpy(load.prog_name, name, sizeof load.prog_name - 1);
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
        // A kernel that cannot iterate one task: every task, which the
        // program must then filter.
        link.link_create.iter_info = 0;
        link.link_create.iter_info_len = 0;
        fd = static_cast<int>(sys_bpf(BPF_LINK_CREATE, &link));
    }
    const int error = errno;
    close(prog); // the link holds it
    errno = error;
    return fd;
}

// open_iteration -- a fresh run of the iterator attached as link, to read;
// -1 with errno set.
int open_iteration(int link)
{
    union bpf_attr iter = {};
    iter.iter_create.link_fd = static_cast<uint32_t>(link);
    return static_cast<int>(sys_bpf(BPF_ITER_CREATE, &iter));
}

// bpf_write_record -- end the program: the record of `size` bytes on the
// stack under r10 written to the iteration's output (the context in r6),
// then the way out, where every jump in to_end lands.
void bpf_write_record(std::vector<struct bpf_insn> *p, const std::vector<size_t> &to_end,
                      long ctx_meta, long meta_seq, int32_t size)
{
    p->push_back(bpf_load(BPF_DW, BPF_REG_1, BPF_REG_6, ctx_meta));
    p->push_back(bpf_load(BPF_DW, BPF_REG_1, BPF_REG_1, meta_seq));
    p->push_back(bpf_op(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_10, 0, 0));
    p->push_back(bpf_op(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_2, 0, 0, -size));
    p->push_back(bpf_op(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, size));
    p->push_back(bpf_op(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_seq_write));
    const size_t end = p->size();
    p->push_back(bpf_op(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0));
    p->push_back(bpf_op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    for (size_t at : to_end)
        (*p)[at].off = static_cast<int16_t>(end - at - 1);
}

// read_iteration -- all that one run of an iterator writes, read from
// iteration and closed: whole records of `size` bytes.  False, with errno
// set, where it could not be read through.
bool read_iteration(int iteration, size_t size, std::vector<char> *out)
{
    out->clear();
    char chunk[4096];
    ssize_t n;
    while ((n = read(iteration, chunk, sizeof chunk)) > 0)
        out->insert(out->end(), chunk, chunk + n);
    const int error = errno;
    close(iteration);
    if (n < 0 || out->size() % size != 0) {
        errno = n < 0 ? error : EIO;
        return false;
    }
    return true;
}
