// orvanta-slowfs: a read-only pass-through of a folder whose every answer to
// the kernel arrives a given delay after the request, like a file server
// across a network. Requests wait their delay side by side, so a client that
// keeps many requests in flight sees them overlap, as on a real share.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

struct slowfs_options {
    long delay_ns;        // every request but reads
    long read_delay_ns;   // reads of file data
    double cache_s;       // kernel attribute, entry and negative entry timeouts
    int sleep_in_thread;  // wait in the worker thread (bounded by threads)
    int free_eof;         // a listing's last, empty readdir answers at once
    unsigned threads;     // libfuse worker threads
    unsigned max_background;
    const char* stats_path;
};

extern struct slowfs_options slowfs_opt;
extern int slowfs_source_fd; // the mirrored folder, O_PATH

// ---- what the kernel knows by number (nodes.c) ---------------------------

// A file the kernel has looked up, by its path below the source folder.
struct slowfs_node {
    dev_t dev;
    ino_t ino;
    uint64_t lookups;
    char* path; // "." for the source folder itself
    struct slowfs_node* next_in_bucket;
};

int slowfs_nodes_init(const struct stat* root);
struct slowfs_node* slowfs_node(fuse_ino_t ino);
// The node for (st_dev, st_ino), found or made with `path`, its lookup count
// raised by one. NULL when out of memory.
struct slowfs_node* slowfs_node_ref(const struct stat* st, const char* path);
void slowfs_node_forget(fuse_ino_t ino, uint64_t count);
fuse_ino_t slowfs_node_ino(struct slowfs_node* node);

// ---- answers sent after the delay (later.c) -------------------------------

enum slowfs_op {
    OP_LOOKUP, OP_GETATTR, OP_READLINK, OP_OPENDIR, OP_READDIR, OP_RELEASEDIR,
    OP_OPEN, OP_READ, OP_FLUSH, OP_RELEASE, OP_STATFS, OP_ACCESS, OP_COUNT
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

int slowfs_later_start(void);
void slowfs_later_stop(void);

// Writes the requests counted since the last report (per kind: how many, and
// the most in flight at once) to `path` (stderr if NULL), then starts anew.
void slowfs_report(const char* path);

// ---- the operations (ops.c) -----------------------------------------------

extern const struct fuse_lowlevel_ops slowfs_ops;
// Closes what an open or opendir answered with, when the kernel never took it.
void slowfs_drop_handle(enum slowfs_op op, const struct fuse_file_info* fi);
