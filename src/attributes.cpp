// attributes.cpp -- what the copy takes from the log besides its bytes
//
// The product, and whoever else the log's owner, mode or ACL lets in, must
// be able to go on with the new log as with the old one.
#include "brantok.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>
// The kernel's header for the inode flags also defines a BLOCK_SIZE of its
// own, which is not ours.
#include <linux/fs.h>
#undef BLOCK_SIZE

// The copy's owner is the log's, so that the product can go on writing to
// it: a runner who may not give it that owner stops here, before anything is
// copied, unless it owns the log itself.  Then the group is best effort.
static bool copy_owner(int fd, const struct stat &log)
{
    if (fchown(fd, log.st_uid, log.st_gid) == 0)
        return true;
    if (geteuid() != log.st_uid)
        return false;
    if (fchown(fd, static_cast<uid_t>(-1), log.st_gid) != 0) {
        // The group is best effort: the owner's own group will do.
    }
    return true;
}

// The log's ACL carries access the mode alone does not: without it a user or
// group it lets write is locked out.  The other attributes go along where the
// runner may set them.
static constexpr char ACL_NAME[] = "system.posix_acl_access";

static bool copy_xattrs(int from, int to)
{
    static char names[65536], value[65536];
    ssize_t length = flistxattr(from, names, sizeof names);
    if (length < 0)
        return errno == ENOTSUP;
    for (const char *name = names; name < names + length; name += strlen(name) + 1) {
        ssize_t n = fgetxattr(from, name, value, sizeof value);
        bool acl = strcmp(name, ACL_NAME) == 0;
        if (n < 0 || fsetxattr(to, name, value, static_cast<size_t>(n), 0) != 0) {
            if (acl)
                return false;
        }
    }
    return true;
}

// Inode flags a copy may take from the log before any data goes in (some
// only apply to an empty file).
static constexpr int COPIED_FLAGS =
    FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;

static void copy_flags(int from, int to)
{
    int flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &flags) != 0 || (flags & COPIED_FLAGS) == 0)
        return;
    flags &= COPIED_FLAGS;
    (void)ioctl(to, FS_IOC_SETFLAGS, &flags); // best effort: the data is the same
}

// take_attributes -- give the copy `to` the owner, group, mode, ACL,
// attributes and flags of the log `from`.  The mode is set before the ACL,
// whose mask then stands for the group, so the mode is never wider than the
// log's.  Returns false, with errno set, where the product could not go on
// writing to the copy as to its log.
bool take_attributes(int from, int to, const struct stat &log)
{
    if (!copy_owner(to, log) || fchmod(to, log.st_mode & 07777) != 0 ||
        !copy_xattrs(from, to))
        return false;
    copy_flags(from, to);
    return true;
}

// is_append_only -- whether the file may only be appended to, or not be
// changed at all (chattr +a, +i).
bool is_append_only(int fd)
{
    int flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}
