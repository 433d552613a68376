// brantok.h -- what the files of the log maintenance share
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// The unit of the requested size, and of every read and write of the copy.
constexpr int BLOCK_SIZE = 32768;
constexpr int BLOCK_SHIFT = 15;
static_assert(BLOCK_SIZE == 1 << BLOCK_SHIFT);

// Both names are fixed and relative to the current directory.
constexpr char LOG_NAME[] = "sorv.log";
constexpr char TEMP_NAME[] = "sorv-log.$$$";

// The stage in force when a file operation fails; its number is shown to the
// user and is part of the interface.  There is no stage 5, and no stage 6
// since the copy replaces the log in one rename.
enum stage : int {
    STAGE_EXAMINE = 1, // open, measure and close the log; writers nothing can serve
    STAGE_READ = 2,    // open both streams, give the copy the log's owner, read
    STAGE_WRITE = 3,   // write; cut the log in place
    STAGE_CLOSE = 4,   // flush, sync and close the copy; sync the log after a cut
    STAGE_RENAME = 7,  // give the copy the log's name, durably
};

// cmdline.cpp
int32_t parse_block_count(const char *arg);
int32_t block_count_of(int argc, char **argv);
[[noreturn]] void show_usage();

// copy.cpp
void turn_sign();
bool copy_blocks(int in, int out, int32_t first, int32_t block_count, off_t from);
bool can_clone(int in, int out, off_t from, off_t *start);
off_t clone_blocks(int in, int out, off_t from, off_t length);
bool catch_up(int in, int out);
bool append_rest(int in, int out);

// settings.cpp
enum writers_setting {
    WRITERS_SEEN,      // every writer must be seen
    WRITERS_PER_WRITE, // where none can be seen, each opens the log for each write
    WRITERS_NAMESPACE, // every writer runs in this PID namespace
};
enum in_place_setting {
    IN_PLACE_COLLAPSE, // a cut in place removes the front of the file
    IN_PLACE_PUNCH,    // it frees the front's room, the length unchanged
};
enum scan_setting {
    SCAN_PROVEN,  // a collapse needs proof that the walk of /proc missed no writer
    SCAN_TRUSTED, // the walk's word is enough
};
struct settings {
    writers_setting writers;
    in_place_setting in_place;
    scan_setting scan;
};
settings read_settings();

// decide.cpp
// The log opened for a cut in place, and how its file system can cut it.
struct Cut {
    int fd;        // the log open for writing, or -1 where no cut in place can be made
    bool collapse; // its front can be removed
    bool punch;    // its front's room can be freed, and BRANTOK_IN_PLACE=punch asks so
};
// How a log due a cut is cut.
struct Plan {
    bool in_place;   // cut in place; otherwise copied
    bool mend;       // an interrupted cut is mended first, through cut
    bool all_append; // every writer is known to append, should the copy find no room
    Cut cut;         // the log open for the cut in place or the mend, or fd -1
};
void check_cuttable(int fd, const struct stat &st);
Plan choose_way(int *fd, const struct stat &st, off_t target_size, const settings &set,
                bool marked);
Cut open_for_cut(const settings &set, const struct stat &log, int stage);
void close_for_cut(Cut *c);
bool cut_serves(const Cut &c, const settings &set, bool all_append);
Cut cut_for_late_writer(int old_log, const struct stat &log, const settings &set);
[[noreturn]] void log_replaced(int stage);

// attributes.cpp
bool take_attributes(int from, int to, const struct stat &log);
bool is_append_only(int fd);

// files.cpp
int open_log(int flags, const struct stat &measured);
int open_log_stream(const struct stat &measured);
bool remove_leftover();
int create_copy();
void copy_has_log_name();
bool trade_names();
bool names_file(const char *name, int fd);
void remove_old_log(int old_log);
void discard_copy();
bool copy_was_discarded();
int close_streams();

// inplace.cpp
struct cut_mark {
    off_t size_before; // the log's length when the cut began, or -1
    off_t cut;         // the bytes cut from its front, or -1
};
bool can_cut_in_place(int fd);
off_t cut_in_place(int fd, off_t excess);
bool read_cut_mark(int fd, cut_mark *m);
void unmark_cut(int fd);

// ranges.cpp
bool past_the_end(int fd, off_t *at, off_t *block);
bool punch_pieces(int fd, off_t from, off_t to);

// mend.cpp
off_t mend_interrupted_cut(int fd);

// punch.cpp
bool can_punch(int fd);
off_t data_start(int fd);
off_t punch_front(int fd, off_t start, off_t excess);

// holders.cpp
struct log_writers {
    bool seen_all;          // every process, thread, descriptor and mapping looked at
    bool outside_namespace; // not seen: processes outside this PID namespace
    bool overmounted;       // not seen: something is mounted over a process in /proc
    int found;              // write descriptions and shared writable mappings of the log
    int mapped;             // of those, mappings
    int kept;               // held all through the wait, every mapping, every one unheld
    int unheld;        // found, but no copy could be taken: kept, as far as anyone knows
    int distinct;      // write descriptions held, each once however many tables have it
    bool all_append;   // every one found appends (a mapping never does)
    pid_t first_found; // a process with one, for the reason given
    pid_t first_kept;  // a process keeping one
    pid_t not_appending; // a process with one that does not append, or a mapping
    pid_t unseen;        // a process that could not be looked at, and why
    int unseen_error;
};
void watch_for_opens(int log_fd);
log_writers find_writers(int log_fd, const struct stat &log, bool own_namespace);
void count_kept(log_writers *w, long held_ms);
pid_t writer_came(const struct stat &log, bool own_namespace);
void hold_again(log_writers *w);
void walk_again(int log_fd, log_writers *w);
bool opened_since_walk();
bool only_description();
void ours_opening();
void ours_opened();
void let_writers_go();
void describe_process(pid_t pid, char *out, size_t size);
pid_t lock_holder(const struct stat &file);
bool has_capability(int cap);

// bpf.cpp
long sys_bpf(int cmd, union bpf_attr *attr);
bool kernel_offsets(const char *const *fields, long *offsets, size_t count);
struct bpf_insn bpf_op(uint8_t code, uint8_t dst, uint8_t src, long off, int32_t imm);
struct bpf_insn bpf_load(uint8_t size, uint8_t dst, uint8_t src, long off);
struct bpf_insn bpf_store(uint8_t size, uint8_t dst, uint8_t src, long off);
bool may_load_bpf();
int load_task_files(const std::vector<struct bpf_insn> &program, const char *name,
                    bool own_task);
int open_iteration(int link);
void bpf_write_record(std::vector<struct bpf_insn> *p, const std::vector<size_t> &to_end,
                      long ctx_meta, long meta_seq, int32_t size);
bool read_iteration(int iteration, size_t size, std::vector<char> *out);

// count.cpp
struct write_count {
    bool read;    // a count could be had
    int writers;  // open descriptions that may write to the file
    int mappings; // its shared mappings that may write
};
write_count count_writers(int fd);
int pin_count(const char *path);

// task_walk.cpp
struct task_entry {
    pid_t pid, tid; // the process, and the thread whose table has it
    int fd;
    int flags; // the description's, as open gave them
};
long long descriptions_open();
bool task_walk_pays();
bool walk_tasks(ino_t ino, dev_t sb_dev, std::vector<task_entry> *found);

// writeback.cpp
void note_copied(int in, int out, size_t length);
void note_skipped(off_t length);
void drop_copied_pages(int in, int out);

// writers.cpp
enum Writers { NONE, SOME, UNKNOWN };
bool writers_visible(int fd);
Writers look_for_writers(int fd);
bool writer_keeps_open(int fd);
bool seal_old_log(int old_log);
bool writer_waits(int old_log);
bool writer_reaches_seal(int old_log);
void unseal_old_log(int old_log);
bool guard_copy(int fd);
void unguard_copy(int fd);
bool drain_old_log(int old_log, int new_log);

// trim.cpp
[[noreturn]] void trim_log(int32_t block_count);

// signals.cpp
void set_signal_dispositions();
void hold_signals();
void release_signals();

// stage_error.cpp
[[noreturn]] void stage_error(int stage, const char *why = nullptr);
extern const char CANNOT_READ_LOG[];
