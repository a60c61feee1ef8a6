// The pass-through itself: each request is done on the source at once, and
// its answer handed to later.c to be sent when the delay has passed. Listings
// carry names and types, as getdents gives them. What changes the source
// (--writable) is in write.c.
#define _GNU_SOURCE
#include "slowfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

// Carries out the kernel's requests on the source folder. Apart from init and the forgets, an
// operation first calls slowfs_begin, then works on the source, then passes its result to a
// slowfs_answer function, which sends it when due. A lookup turns a name into a node, and later
// requests get the path back from that node's number. An open folder has a `dir_handle` and an
// open file a plain descriptor in `fi->fh`, kept until the release, or dropped if the open's
// answer is not taken.
struct dir_handle {
    DIR* dir;
    off_t pos; // where the next entry the kernel has not taken is
};

// The string belongs to the node and must not be freed by the caller.
static const char* path_of(fuse_ino_t ino)
{
    return slowfs_node(ino)->path;
}

const char* slowfs_path_of(fuse_ino_t ino)
{
    return path_of(ino);
}

// The 2 is for the slash and the terminator: `a` and `bc` need 1 + 2 + 2 = 5 bytes. Returns NULL
// when out of memory.
static char* joined(const char* base, const char* name)
{
    size_t b = strlen(base), n = strlen(name);
    char* path = malloc(b + n + 2);
    if (path) {
        memcpy(path, base, b);
        path[b] = '/';
        memcpy(path + b + 1, name, n + 1);
    }
    return path;
}

// With --ignore-case: the name of the item in the source folder `base` whose
// name equals `name` but for the case of ASCII letters, the name itself if it
// is listed verbatim or nothing matches (malloc'd; NULL when out of memory).
static char* own_name(const char* base, const char* name)
{
    // If the folder cannot be read, the name is used as it came, and the caller's own call on the
    // source reports what is wrong.
    int fd = openat(slowfs_source_fd, base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : NULL;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return strdup(name);
    }
    char* own = NULL;
    for (struct dirent* d; (d = readdir(dir)) != NULL;) {
        // A verbatim entry beats a match found earlier: with README.TXT listed before readme.txt,
        // a request for readme.txt drops the first and takes the second. Without one, the first
        // match is kept.
        if (strcmp(d->d_name, name) == 0) {
            free(own);
            own = NULL;
            break;
        }
        if (!own && strcasecmp(d->d_name, name) == 0)
            own = strdup(d->d_name);
    }
    closedir(dir);
    return own ? own : strdup(name);
}

// Items in the root get their bare name, without a leading `./`, so a path has one spelling;
// moved_path in nodes.c compares paths as text and depends on it. The result is malloc'd, or NULL
// when out of memory.
static char* child_path(fuse_ino_t parent, const char* name)
{
    const char* base = parent == FUSE_ROOT_ID ? "." : path_of(parent);
    char* own = slowfs_opt.ignore_case ? own_name(base, name) : NULL;
    if (slowfs_opt.ignore_case && !own)
        return NULL;
    const char* item = own ? own : name;
    char* path = parent == FUSE_ROOT_ID ? strdup(item) : joined(base, item);
    free(own);
    return path;
}

char* slowfs_child_path(fuse_ino_t parent, const char* name)
{
    return child_path(parent, name);
}

static void op_init(void* userdata, struct fuse_conn_info* conn)
{
    (void)userdata;
    // No write-back cache: every write is a request, as on a share that
    // keeps nothing at the client.
    conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE);
    // Lets the kernel send lookups and listings of one folder side by side; without it they would
    // queue there and their delays add up. Asked for only if offered, as libfuse rejects a wanted
    // capability the kernel lacks.
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS)
        conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    conn->max_background = slowfs_opt.max_background;
    // Equal to the cap, so the kernel does not treat the mount as congested before the cap is
    // reached.
    conn->congestion_threshold = slowfs_opt.max_background;
}

// With --inode-per-name: what tells the nodes of one item apart, one for
// each name it was looked up by.
static uint64_t name_hash(const char* name)
{
    // Multiplying after each byte makes the order of the bytes count, not just which ones occur.
    uint64_t h = 1469598103934665603ull;
    for (; *name; ++name)
        h = (h ^ (unsigned char)*name) * 1099511628211ull;
    return h;
}

static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    struct slowfs_call call = slowfs_begin(req, OP_LOOKUP);
    char* path = child_path(parent, name);
    if (!path) {
        slowfs_answer_err(call, ENOMEM);
        return;
    }
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.attr_timeout = e.entry_timeout = slowfs_opt.cache_s;
    uint64_t birth;
    if (slowfs_stat(slowfs_source_fd, path, 0, &e.attr, &birth) != 0) {
        // Saved before `free`, which may change errno.
        int err = errno;
        free(path);
        // A reply whose `ino` is still 0 from the memset tells the kernel that the name does not
        // exist, for as long as `entry_timeout` says.
        if (err == ENOENT && slowfs_opt.cache_s > 0)
            slowfs_answer_entry(call, &e); // a negative entry the kernel keeps
        else
            slowfs_answer_err(call, err);
        return;
    }
    // The birth time is part of a node's identity, so mixing in the name as it was asked for gives
    // README and readme two nodes even when both lead to one item.
    if (slowfs_opt.inode_per_name)
        birth ^= name_hash(name);
    // Adds the lookup that the kernel will later give back with a forget.
    struct slowfs_node* node = slowfs_node_ref(&e.attr, birth, path);
    free(path);
    if (!node) {
        slowfs_answer_err(call, ENOMEM);
        return;
    }
    e.ino = slowfs_node_ino(node);
    if (slowfs_opt.inode_per_name)
        e.attr.st_ino = e.ino;
    slowfs_answer_entry(call, &e);
}

// Answers a request that has just made `path` on the source: the item is looked up there, so the
// reply carries its real attributes. `path` stays with the caller.
void slowfs_answer_made(struct slowfs_call call, const char* path)
{
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.attr_timeout = e.entry_timeout = slowfs_opt.cache_s;
    uint64_t birth;
    if (slowfs_stat(slowfs_source_fd, path, 0, &e.attr, &birth) != 0) {
        slowfs_answer_err(call, errno);
        return;
    }
    struct slowfs_node* node = slowfs_node_ref(&e.attr, birth, path);
    if (!node) {
        slowfs_answer_err(call, ENOMEM);
        return;
    }
    e.ino = slowfs_node_ino(node);
    slowfs_answer_entry(call, &e);
}

// A forget gets no reply, so it is neither counted nor delayed; fuse_reply_none only releases the
// request.
static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count)
{
    slowfs_node_forget(ino, count);
    fuse_reply_none(req);
}

static void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets)
{
    for (size_t i = 0; i < count; i++)
        slowfs_node_forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    struct slowfs_call call = slowfs_begin(req, OP_GETATTR);
    struct stat st;
    // An open file is asked by its handle: right even if it has no name.
    int failed = fi && slowfs_opt.writable ? fstat((int)fi->fh, &st) != 0
                                           : fstatat(slowfs_source_fd, path_of(ino), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (failed) {
        slowfs_answer_err(call, errno);
        return;
    }
    // The same number op_lookup reported; otherwise an item's inode number would change between
    // two requests.
    if (slowfs_opt.inode_per_name)
        st.st_ino = ino;
    slowfs_answer_attr(call, &st);
}

static void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
    struct slowfs_call call = slowfs_begin(req, OP_READLINK);
    char* target = malloc(PATH_MAX + 1);
    if (!target) {
        slowfs_answer_err(call, ENOMEM);
        return;
    }
    // One byte more than PATH_MAX is asked for, so a result above it shows that the target is too
    // long. Up to PATH_MAX there is room for the terminator, which readlinkat does not write.
    ssize_t n = readlinkat(slowfs_source_fd, path_of(ino), target, PATH_MAX + 1);
    if (n < 0 || n > PATH_MAX) {
        free(target);
        slowfs_answer_err(call, n < 0 ? errno : ENAMETOOLONG);
        return;
    }
    target[n] = '\0';
    slowfs_answer_link(call, target);
}

static void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    struct slowfs_call call = slowfs_begin(req, OP_OPENDIR);
    struct dir_handle* h = calloc(1, sizeof *h);
    int fd = openat(slowfs_source_fd, path_of(ino), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (h && fd >= 0 && !(h->dir = fdopendir(fd)))
        err = errno;
    if (!h || err) {
        // The descriptor is still ours: either fdopendir was not reached for want of a handle, or
        // it failed and did not take it.
        if (fd >= 0)
            close(fd);
        free(h);
        slowfs_answer_err(call, h ? err : ENOMEM);
        return;
    }
    fi->fh = (uintptr_t)h;
    fi->cache_readdir = fi->keep_cache = slowfs_opt.cache_s > 0; // kept across opens
    slowfs_answer_open(call, fi);
}

static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi)
{
    (void)ino;
    struct slowfs_call call = slowfs_begin(req, OP_READDIR);
    struct dir_handle* h = (struct dir_handle*)(uintptr_t)fi->fh;
    // malloc(0) may return NULL, which would look like being out of memory.
    char* buf = malloc(size ? size : 1);
    if (!buf) {
        slowfs_answer_err(call, ENOMEM);
        return;
    }
    // `off` is the `d_off` of the last entry the kernel took. Requests that follow on from each
    // other match `pos` and need no seek.
    if (off != h->pos) {
        if (off == 0)
            rewinddir(h->dir);
        else
            seekdir(h->dir, off);
        h->pos = off;
    }
    size_t used = 0;
    for (;;) {
        // readdir returns NULL both at the end and on an error; only errno tells them apart, and
        // it is not cleared by success.
        errno = 0;
        struct dirent* e = readdir(h->dir);
        if (!e) {
            // Once entries have been gathered, an error does not discard them: they are sent as a
            // normal answer.
            if (errno && used == 0) {
                free(buf);
                slowfs_answer_err(call, errno);
                return;
            }
            break;
        }
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = DTTOIF(e->d_type);
        // Returns the space the entry needs and writes it only if it fits. With 4096 bytes, 4080
        // used and 32 needed, 32 exceeds the 16 left, so `pos` stays at the entry before.
        size_t need = fuse_add_direntry(req, buf + used, size - used, e->d_name, &st, e->d_off);
        if (need > size - used) {
            seekdir(h->dir, h->pos); // this entry goes in the next answer
            break;
        }
        used += need;
        h->pos = e->d_off;
    }
    // An empty answer marks the end of the listing, so this can affect only the final request.
    call.undelayed = used == 0 && slowfs_opt.free_eof;
    slowfs_answer_buf(call, buf, used);
}

static void close_dir(const struct fuse_file_info* fi)
{
    struct dir_handle* h = (struct dir_handle*)(uintptr_t)fi->fh;
    closedir(h->dir);
    free(h);
}

static void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)ino;
    struct slowfs_call call = slowfs_begin(req, OP_RELEASEDIR);
    close_dir(fi);
    slowfs_answer_err(call, 0);
}

// The flags of an open passed on to the source: what the kernel asks for but
// creation (done by create) and direct I/O (buffers need not be aligned).
int slowfs_open_flags(int flags)
{
    // O_NOFOLLOW makes the open fail on a symlink; the kernel resolves links itself through
    // readlink. For example, O_RDWR | O_CREAT | O_DIRECT becomes O_RDWR | O_CLOEXEC | O_NOFOLLOW.
    return (flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_DIRECT)) | O_CLOEXEC | O_NOFOLLOW;
}

static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    struct slowfs_call call = slowfs_begin(req, OP_OPEN);
    // O_TRUNC is tested on its own because Linux can empty a file even when it is opened with
    // O_RDONLY.
    if (!slowfs_opt.writable && ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))) {
        slowfs_answer_err(call, EROFS);
        return;
    }
    int flags = slowfs_opt.writable ? slowfs_open_flags(fi->flags) : O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    int fd = openat(slowfs_source_fd, path_of(ino), flags);
    if (fd < 0) {
        slowfs_answer_err(call, errno);
        return;
    }
    fi->fh = (uint64_t)fd;
    fi->keep_cache = slowfs_opt.cache_s > 0;
    slowfs_answer_open(call, fi);
}

static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi)
{
    (void)ino;
    struct slowfs_call call = slowfs_begin(req, OP_READ);
    char* buf = malloc(size ? size : 1);
    if (!buf) {
        slowfs_answer_err(call, ENOMEM);
        return;
    }
    // pread does not move the file offset, so reads of one handle can run at the same time. At the
    // end of the file `n` is short or 0 and is sent as it is.
    ssize_t n = pread((int)fi->fh, buf, size, off);
    if (n < 0) {
        free(buf);
        slowfs_answer_err(call, errno);
        return;
    }
    slowfs_answer_buf(call, buf, (size_t)n);
}

// Comes with each close of a descriptor, so perhaps several times for one open; the handle must
// stay open until op_release.
static void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)ino;
    (void)fi;
    slowfs_answer_err(slowfs_begin(req, OP_FLUSH), 0);
}

static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)ino;
    struct slowfs_call call = slowfs_begin(req, OP_RELEASE);
    close((int)fi->fh);
    slowfs_answer_err(call, 0);
}

static void op_statfs(fuse_req_t req, fuse_ino_t ino)
{
    (void)ino;
    struct slowfs_call call = slowfs_begin(req, OP_STATFS);
    struct statvfs sv;
    if (fstatvfs(slowfs_source_fd, &sv) != 0)
        slowfs_answer_err(call, errno);
    else
        slowfs_answer_statfs(call, &sv);
}

static void op_access(fuse_req_t req, fuse_ino_t ino, int mask)
{
    struct slowfs_call call = slowfs_begin(req, OP_ACCESS);
    // Only a question about writing is refused here; the others are put to the source.
    if ((mask & W_OK) && !slowfs_opt.writable) {
        slowfs_answer_err(call, EROFS);
        return;
    }
    int ok = faccessat(slowfs_source_fd, path_of(ino), mask, AT_SYMLINK_NOFOLLOW) == 0;
    slowfs_answer_err(call, ok ? 0 : errno);
}

// `fh` holds a pointer for a folder but a descriptor for a file, and only `op` tells which. Other
// operations carry no handle to drop.
void slowfs_drop_handle(enum slowfs_op op, const struct fuse_file_info* fi)
{
    if (op == OP_OPENDIR)
        close_dir(fi);
    else if (op == OP_OPEN || op == OP_CREATE)
        close((int)fi->fh);
}

// The descriptor belongs to the open DIR and goes with it, so the caller must not close it.
int slowfs_dir_fd(const struct fuse_file_info* fi)
{
    return dirfd(((struct dir_handle*)(uintptr_t)fi->fh)->dir);
}

const struct fuse_lowlevel_ops slowfs_ops = {
    .init = op_init,
    .lookup = op_lookup,
    .forget = op_forget,
    .forget_multi = op_forget_multi,
    .getattr = op_getattr,
    .readlink = op_readlink,
    .opendir = op_opendir,
    .readdir = op_readdir,
    .releasedir = op_releasedir,
    .open = op_open,
    .read = op_read,
    .flush = op_flush,
    .release = op_release,
    .statfs = op_statfs,
    .access = op_access,
    // These answer EROFS unless --writable.
    .setattr = slowfs_op_setattr,
    .mknod = slowfs_op_mknod,
    .mkdir = slowfs_op_mkdir,
    .symlink = slowfs_op_symlink,
    .unlink = slowfs_op_unlink,
    .rmdir = slowfs_op_rmdir,
    .rename = slowfs_op_rename,
    .link = slowfs_op_link,
    .create = slowfs_op_create,
    .write = slowfs_op_write,
    .fsync = slowfs_op_fsync,
    .fsyncdir = slowfs_op_fsyncdir,
    .fallocate = slowfs_op_fallocate,
};
