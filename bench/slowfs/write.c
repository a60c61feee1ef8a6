// What changes the share, with --writable: each change is made on the source
// folder at once and its answer sent when the delay has passed, as every other
// answer. Without --writable each answers EROFS.
//
// Files and folders are made by the server's own user (root, as the benchmark
// runs it), with the modes the kernel asks for (the server's umask is 0).
// There is no unnamed temporary (O_TMPFILE): libfuse 3.14 has no request for
// it, and the kernel answers EOPNOTSUPP without asking.
#define _GNU_SOURCE
#include "slowfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Begins `op`; refuses it (and returns 0) unless the share is writable.
static int begin(fuse_req_t req, enum slowfs_op op, struct slowfs_call* call)
{
    *call = slowfs_begin(req, op);
    // The request is already begun, so a refusal is counted under its kind and delayed like any
    // other answer. After a return of 0 the caller must not answer again.
    if (!slowfs_opt.writable) {
        slowfs_answer_err(*call, EROFS);
        return 0;
    }
    return 1;
}

// The path of `name` in `parent`, or NULL after answering ENOMEM.
static char* child(struct slowfs_call call, fuse_ino_t parent, const char* name)
{
    // The caller owns the returned path and frees it. On NULL the request is finished, so the
    // caller just returns.
    char* path = slowfs_child_path(parent, name);
    if (!path)
        slowfs_answer_err(call, ENOMEM);
    return path;
}

// Applies mode, owner, size and times in that order and stops at the first failure. Steps already
// made stay made, though the answer is then the error.
void slowfs_op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi)
{
    struct slowfs_call call;
    if (!begin(req, OP_SETATTR, &call))
        return;
    // This string belongs to the node and must not be freed here, unlike the paths from child.
    const char* path = slowfs_path_of(ino);
    // When the kernel passes an open handle, its descriptor is used throughout: it still reaches
    // the file after its name has been removed or given to another.
    int fd = fi ? (int)fi->fh : -1;
    int err = 0;
    if (!err && (to_set & FUSE_SET_ATTR_MODE)) {
        if ((fd >= 0 ? fchmod(fd, attr->st_mode) : fchmodat(slowfs_source_fd, path, attr->st_mode, 0)) != 0)
            err = errno;
    }
    if (!err && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
        // An id of -1 tells chown to leave that one alone, so a change of group alone keeps the
        // owner.
        uid_t uid = to_set & FUSE_SET_ATTR_UID ? attr->st_uid : (uid_t)-1;
        gid_t gid = to_set & FUSE_SET_ATTR_GID ? attr->st_gid : (gid_t)-1;
        if ((fd >= 0 ? fchown(fd, uid, gid) : fchownat(slowfs_source_fd, path, uid, gid, AT_SYMLINK_NOFOLLOW)) != 0)
            err = errno;
    }
    if (!err && (to_set & FUSE_SET_ATTR_SIZE)) {
        // ftruncate needs a descriptor open for writing, so without a handle one is opened just
        // for this.
        int tfd = fd >= 0 ? fd : openat(slowfs_source_fd, path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (tfd < 0 || ftruncate(tfd, attr->st_size) != 0)
            err = errno;
        // Closes only the descriptor opened here, never the handle's own, which stays in use. err
        // is saved first because close may change errno.
        if (tfd >= 0 && tfd != fd)
            close(tfd);
    }
    if (!err && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
        // Times are set after the size because truncation itself updates the modification time.
        // UTIME_OMIT leaves alone whichever of the two was not asked for.
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        // The NOW flag accompanies the plain ATIME flag, so it must be tested first; otherwise the
        // sent time would be used in place of the source's clock.
        if (to_set & FUSE_SET_ATTR_ATIME_NOW)
            times[0].tv_nsec = UTIME_NOW;
        else if (to_set & FUSE_SET_ATTR_ATIME)
            times[0] = attr->st_atim;
        if (to_set & FUSE_SET_ATTR_MTIME_NOW)
            times[1].tv_nsec = UTIME_NOW;
        else if (to_set & FUSE_SET_ATTR_MTIME)
            times[1] = attr->st_mtim;
        if ((fd >= 0 ? futimens(fd, times) : utimensat(slowfs_source_fd, path, times, AT_SYMLINK_NOFOLLOW)) != 0)
            err = errno;
    }
    struct stat st;
    // The answer carries attributes read back from the source, so it shows what the file system
    // really stored. st is filled only when err stays 0.
    if (!err && (fd >= 0 ? fstat(fd, &st) : fstatat(slowfs_source_fd, path, &st, AT_SYMLINK_NOFOLLOW)) != 0)
        err = errno;
    if (err)
        slowfs_answer_err(call, err);
    else
        slowfs_answer_attr(call, &st);
}

void slowfs_op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev)
{
    struct slowfs_call call;
    char* path;
    if (!begin(req, OP_MKNOD, &call) || !(path = child(call, parent, name)))
        return;
    // Makes regular files as well as FIFOs, sockets and device nodes, according to the type bits
    // in mode; rdev matters for devices only.
    if (mknodat(slowfs_source_fd, path, mode, rdev) != 0)
        slowfs_answer_err(call, errno);
    else
        slowfs_answer_made(call, path);
    free(path);
}

void slowfs_op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    struct slowfs_call call;
    char* path;
    if (!begin(req, OP_MKDIR, &call) || !(path = child(call, parent, name)))
        return;
    if (mkdirat(slowfs_source_fd, path, mode) != 0)
        slowfs_answer_err(call, errno);
    else
        slowfs_answer_made(call, path);
    free(path);
}

void slowfs_op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name)
{
    struct slowfs_call call;
    char* path;
    if (!begin(req, OP_SYMLINK, &call) || !(path = child(call, parent, name)))
        return;
    // The target text is stored as given, neither checked nor rewritten, so a link to a missing
    // item can be made.
    if (symlinkat(link, slowfs_source_fd, path) != 0)
        slowfs_answer_err(call, errno);
    else
        slowfs_answer_made(call, path);
    free(path);
}

// Shared by unlink and rmdir: op selects both the kind counted and whether unlinkat removes a
// folder. The node is left alone, as the kernel may still hold lookups of it.
static void remove_entry(fuse_req_t req, enum slowfs_op op, fuse_ino_t parent, const char* name)
{
    struct slowfs_call call;
    char* path;
    if (!begin(req, op, &call) || !(path = child(call, parent, name)))
        return;
    int failed = unlinkat(slowfs_source_fd, path, op == OP_RMDIR ? AT_REMOVEDIR : 0) != 0;
    // An error of 0 is how FUSE reports success for requests that return no data.
    slowfs_answer_err(call, failed ? errno : 0);
    free(path);
}

void slowfs_op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    remove_entry(req, OP_UNLINK, parent, name);
}

void slowfs_op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    remove_entry(req, OP_RMDIR, parent, name);
}

void slowfs_op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                      const char* newname, unsigned int flags)
{
    struct slowfs_call call;
    char *from, *to = NULL;
    if (!begin(req, OP_RENAME, &call) || !(from = child(call, parent, name)))
        return;
    // child has already answered ENOMEM here, so only the first path is left to release.
    if (!(to = child(call, newparent, newname))) {
        free(from);
        return;
    }
    // RENAME_NOREPLACE and RENAME_EXCHANGE as asked; RENAME_WHITEOUT is
    // refused by the source's file system if it cannot.
    int err = 0;
    // Refused before the source is touched. Plain renames, with flags 0, still pass and replace an
    // existing target.
    if (flags != 0 && slowfs_opt.plain_rename) {
        err = EINVAL;
    } else if (renameat2(slowfs_source_fd, from, slowfs_source_fd, to, flags) != 0) {
        err = errno;
    } else {
        struct stat st;
        uint64_t birth;
        // The item now at `to` identifies the node to move. An exchange is treated as a folder
        // rename whatever that item is: when file a is swapped with folder b, b is now a file, yet
        // nodes below the old b need paths below a. If this lookup fails, the rename is still
        // answered as done, because it was.
        if (slowfs_stat(slowfs_source_fd, to, 0, &st, &birth) == 0)
            slowfs_nodes_renamed(&st, birth, S_ISDIR(st.st_mode) || (flags & RENAME_EXCHANGE), from, to,
                                 (flags & RENAME_EXCHANGE) != 0);
    }
    // Sent after the nodes have their new paths, so a request the kernel makes on seeing this
    // answer finds them.
    slowfs_answer_err(call, err);
    free(from);
    free(to);
}

void slowfs_op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname)
{
    struct slowfs_call call;
    char* path;
    if (!begin(req, OP_LINK, &call) || !(path = child(call, newparent, newname)))
        return;
    // Tested after begin, so a read-only share answers EROFS even with --refuse-links.
    if (slowfs_opt.refuse_links)
        slowfs_answer_err(call, EPERM);
    else if (linkat(slowfs_source_fd, slowfs_path_of(ino), slowfs_source_fd, path, 0) != 0)
        slowfs_answer_err(call, errno);
    else
        slowfs_answer_made(call, path); // the node's path is now the new link
    free(path);
}

void slowfs_op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi)
{
    struct slowfs_call call;
    char* path;
    if (!begin(req, OP_CREATE, &call) || !(path = child(call, parent, name)))
        return;
    // The caller's O_EXCL decides what happens if the name exists: with it the open fails with
    // EEXIST, without it the existing file is opened.
    int fd = openat(slowfs_source_fd, path, slowfs_open_flags(fi->flags) | O_CREAT | (fi->flags & O_EXCL), mode);
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.attr_timeout = e.entry_timeout = slowfs_opt.cache_s;
    uint64_t birth = 0;
    // Reads the attributes through the new descriptor, not the path, so they describe the opened
    // file even if its name changes in between.
    int err = fd < 0 || slowfs_stat(fd, "", AT_EMPTY_PATH, &e.attr, &birth) != 0 ? errno : 0;
    // Takes one lookup on the kernel's behalf, since a create answer also counts as a lookup of
    // the new entry.
    struct slowfs_node* node = err ? NULL : slowfs_node_ref(&e.attr, birth, path);
    if (!err && !node)
        err = ENOMEM;
    free(path);
    if (err) {
        if (fd >= 0)
            close(fd);
        slowfs_answer_err(call, err);
        return;
    }
    e.ino = slowfs_node_ino(node);
    // The descriptor now belongs to the open handle. If the kernel never takes the answer,
    // slowfs_drop_handle is what closes it.
    fi->fh = (uint64_t)fd;
    // Data cached from an earlier open is kept only when caching was asked for; with --cache-s 0
    // the open discards it.
    fi->keep_cache = slowfs_opt.cache_s > 0;
    slowfs_answer_create(call, &e, fi);
}

void slowfs_op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                     struct fuse_file_info* fi)
{
    (void)ino;
    struct slowfs_call call;
    if (!begin(req, OP_WRITE, &call))
        return;
    size_t done = 0;
    // pwrite may take less than asked, so the rest is tried again further on. If 65536 of 131072
    // bytes are written and the next call fails with ENOSPC, the answer is a short write of 65536;
    // an error is reported only when nothing was written.
    while (done < size) {
        ssize_t n = pwrite((int)fi->fh, buf + done, size - done, off + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (done == 0) {
                // A return of 0 sets no errno, so EIO stands in for it and the loop cannot spin
                // without progress.
                slowfs_answer_err(call, n < 0 ? errno : EIO);
                return;
            }
            break;
        }
        done += (size_t)n;
    }
    slowfs_answer_write(call, done);
}

void slowfs_op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi)
{
    (void)ino;
    struct slowfs_call call;
    if (!begin(req, OP_FSYNC, &call))
        return;
    // A nonzero datasync asks for the data and only the metadata needed to read it back, which is
    // what fdatasync does.
    int failed = (datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh)) != 0;
    slowfs_answer_err(call, failed ? errno : 0);
}

void slowfs_op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi)
{
    (void)ino;
    struct slowfs_call call;
    if (!begin(req, OP_FSYNCDIR, &call))
        return;
    // A folder's handle is not used as a descriptor directly, as a file's fh is; slowfs_dir_fd
    // gets the descriptor from it.
    int fd = slowfs_dir_fd(fi);
    int failed = (datasync ? fdatasync(fd) : fsync(fd)) != 0;
    slowfs_answer_err(call, failed ? errno : 0);
}

void slowfs_op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                         struct fuse_file_info* fi)
{
    (void)ino;
    struct slowfs_call call;
    if (!begin(req, OP_FALLOCATE, &call))
        return;
    // mode is passed on unchanged, so whether a kind such as hole punching works depends on the
    // source's file system, whose error is returned.
    int failed = fallocate((int)fi->fh, mode, offset, length) != 0;
    slowfs_answer_err(call, failed ? errno : 0);
}
