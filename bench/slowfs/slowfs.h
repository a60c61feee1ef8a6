// orvanta-slowfs: a pass-through of a folder whose every answer to the kernel
// arrives a given delay after the request, like a file server across a
// network. Two servers: "async" holds answers back and sends each when due,
// so any number of requests wait side by side; "pool" has a fixed number of
// server threads that each sleep out the delay, so at most that many wait at
// once. Read only unless --writable. With --ignore-case, a name is looked up
// ignoring the case of ASCII letters, as on FAT volumes and SMB shares.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

struct slowfs_options {
    long delay_ns;        // every request but reads and writes of file data
    long read_delay_ns;   // reads of file data
    long write_delay_ns;  // writes of file data
    double cache_s;       // kernel attribute, entry and negative entry timeouts
    int sleep_in_thread;  // the pool model: wait in the worker thread
    int writable;         // changes pass through to the source folder
    int free_eof;         // a listing's last, empty readdir answers at once
    int ignore_case;      // names are looked up ignoring the case of ASCII letters
    int inode_per_name;   // an item gets a node and an inode number per name it is looked up by
    int refuse_links;     // hard links are refused (EPERM), as on FAT and many SMB servers
    int plain_rename;     // renames with flags are refused (EINVAL), as through smbnetfs
    unsigned threads;     // libfuse worker threads (the pool's size)
    unsigned max_background;
    const char* stats_path;
};

extern struct slowfs_options slowfs_opt;
extern int slowfs_source_fd; // the mirrored folder, O_PATH

// ---- what the kernel knows by number (nodes.c) ---------------------------

// A file the kernel has looked up, by its path below the source folder. The
// path follows renames made through the mount; a file with several links
// keeps the path it was last looked up, made or linked by. A path replaced
// stays readable until the end, so a request may use one it read just before.
// A file is known by its device, inode number and birth time: an inode number
// freed and given to a new file while the kernel still holds the old one
// makes a new node, not the old one's.
struct slowfs_node {
    dev_t dev;
    ino_t ino;
    uint64_t birth; // ns; 0 where the file system keeps no birth time
    uint64_t lookups;
    char* _Atomic path; // "." for the source folder itself
    struct slowfs_node* next_in_bucket;
};

// fstatat (AT_SYMLINK_NOFOLLOW is added; AT_EMPTY_PATH with "" for an open
// file) that also gives the birth time, in ns (0 if unknown).
int slowfs_stat(int dir_fd, const char* path, int flags, struct stat* st, uint64_t* birth);
int slowfs_nodes_init(const struct stat* root, uint64_t birth);
struct slowfs_node* slowfs_node(fuse_ino_t ino);
// The node for (st_dev, st_ino), found or made with `path`, its lookup count
// raised by one. NULL when out of memory.
struct slowfs_node* slowfs_node_ref(const struct stat* st, uint64_t birth, const char* path);
void slowfs_node_forget(fuse_ino_t ino, uint64_t count);
fuse_ino_t slowfs_node_ino(struct slowfs_node* node);
// After `from` was renamed to `to` (swapped with it if `exchange`): the node
// of (st_dev, st_ino, birth) now at `to`, or, when `is_folder`, every node at or
// below `from` (and below `to` if swapped) takes its new path.
void slowfs_nodes_renamed(const struct stat* moved, uint64_t birth, int is_folder, const char* from, const char* to,
                          int exchange);

// ---- answers sent after the delay (later.c) -------------------------------

enum slowfs_op {
    OP_LOOKUP, OP_GETATTR, OP_READLINK, OP_OPENDIR, OP_READDIR, OP_RELEASEDIR,
    OP_OPEN, OP_READ, OP_FLUSH, OP_RELEASE, OP_STATFS, OP_ACCESS,
    // changes (--writable)
    OP_SETATTR, OP_MKNOD, OP_MKDIR, OP_SYMLINK, OP_UNLINK, OP_RMDIR, OP_RENAME,
    OP_LINK, OP_CREATE, OP_WRITE, OP_FSYNC, OP_FSYNCDIR, OP_FALLOCATE,
    OP_COUNT
};

// A request on its way: started when the request arrives, finished by one of
// the answers below, which the caller hands over (buffers and strings are
// freed once sent).
struct slowfs_call {
    fuse_req_t req;
    enum slowfs_op op;
    struct timespec arrived;
    int undelayed;
};

struct slowfs_call slowfs_begin(fuse_req_t req, enum slowfs_op op);
void slowfs_answer_err(struct slowfs_call call, int err);
void slowfs_answer_entry(struct slowfs_call call, const struct fuse_entry_param* entry);
void slowfs_answer_attr(struct slowfs_call call, const struct stat* st);
void slowfs_answer_link(struct slowfs_call call, char* target);
void slowfs_answer_open(struct slowfs_call call, const struct fuse_file_info* fi);
void slowfs_answer_buf(struct slowfs_call call, char* data, size_t size);
void slowfs_answer_statfs(struct slowfs_call call, const struct statvfs* sv);
void slowfs_answer_create(struct slowfs_call call, const struct fuse_entry_param* entry,
                          const struct fuse_file_info* fi);
void slowfs_answer_write(struct slowfs_call call, size_t count);

int slowfs_later_start(void);
// No request is answered any more, those waiting included.
void slowfs_fall_silent(void);
void slowfs_later_stop(void);

// Writes the requests counted since the last report (per kind: how many, and
// the most in flight at once) to `path` (stderr if NULL), then starts anew.
void slowfs_report(const char* path);

// ---- the operations (ops.c) -----------------------------------------------

extern const struct fuse_lowlevel_ops slowfs_ops;
// Closes what an open, create or opendir answered with, when the kernel never
// took it.
void slowfs_drop_handle(enum slowfs_op op, const struct fuse_file_info* fi);
// The path below the source folder of the node `ino`, or of `name` in it
// (malloc'd; NULL when out of memory).
const char* slowfs_path_of(fuse_ino_t ino);
char* slowfs_child_path(fuse_ino_t parent, const char* name);
// Answers `call` with the entry of what now is at `path` (taking a lookup of
// its node), or with the error of finding it.
void slowfs_answer_made(struct slowfs_call call, const char* path);
// The flags an open or create passes on to the source.
int slowfs_open_flags(int flags);

// ---- changes, with --writable (write.c) ------------------------------------

void slowfs_op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi);
void slowfs_op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void slowfs_op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void slowfs_op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void slowfs_op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void slowfs_op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void slowfs_op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                      const char* newname, unsigned int flags);
void slowfs_op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);
void slowfs_op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                      struct fuse_file_info* fi);
void slowfs_op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                     struct fuse_file_info* fi);
void slowfs_op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi);
void slowfs_op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi);
void slowfs_op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                         struct fuse_file_info* fi);
// The open folder of an opendir handle.
int slowfs_dir_fd(const struct fuse_file_info* fi);
