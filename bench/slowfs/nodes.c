// The nodes the kernel holds, found by the identity of the file they mirror,
// so that every path to one file (hard links) is one node, as on the source.
#define _GNU_SOURCE
#include "slowfs.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>

// Maps the identity of a source file (device, inode, birth time) to one node in a chained hash
// table, and gives the kernel the node's address as its inode number. Each successful lookup adds
// to a node's count and forgets take it back, until the node is freed at zero. Renames rewrite the
// stored paths. One mutex guards table, counts and path changes, but operations read a path
// without it, which is why a replaced string is kept instead of freed.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct slowfs_node** buckets;
// A power of two, as bucket_of masks with `count - 1`.
static size_t bucket_count;
static size_t node_count;
// Static, so it is neither freed nor given another path.
static struct slowfs_node root = {.path = "."};

// The shift takes bits from higher up in the products, where more bits of the inputs have had an
// effect than in the lowest ones.
static size_t bucket_of(dev_t dev, ino_t ino, size_t count)
{
    uint64_t h = (uint64_t)ino * 0x9E3779B97F4A7C15ull ^ (uint64_t)dev * 0xC2B2AE3D27D4EB4Full;
    return (size_t)(h >> 17) & (count - 1);
}

// Called with the lock held, or before any request runs. On failure the old table stays in use
// unchanged.
static int grow(void)
{
    size_t count = bucket_count ? bucket_count * 2 : 4096;
    struct slowfs_node** fresh = calloc(count, sizeof *fresh);
    if (!fresh)
        return -1;
    // Doubling adds one bit to the mask, so a chain splits in two: going from 4096 to 8192
    // buckets, nodes of bucket 5 land in 5 or 4101.
    for (size_t b = 0; b < bucket_count; b++) {
        struct slowfs_node* n = buckets[b];
        while (n) {
            struct slowfs_node* next = n->next_in_bucket;
            size_t to = bucket_of(n->dev, n->ino, count);
            n->next_in_bucket = fresh[to];
            fresh[to] = n;
            n = next;
        }
    }
    free(buckets);
    buckets = fresh;
    bucket_count = count;
    return 0;
}

// Uses statx because struct stat has no birth time. Links are not followed. `birth` is in
// nanoseconds, or 0 where the file system reports none; on failure -1 is returned with errno set.
int slowfs_stat(int dir_fd, const char* path, int flags, struct stat* st, uint64_t* birth)
{
    struct statx x;
    if (statx(dir_fd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &x) != 0)
        return -1;
    memset(st, 0, sizeof *st);
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st->st_size = (off_t)x.stx_size;
    st->st_blksize = (blksize_t)x.stx_blksize;
    st->st_blocks = (blkcnt_t)x.stx_blocks;
    st->st_atim = (struct timespec){x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
    st->st_mtim = (struct timespec){x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
    st->st_ctim = (struct timespec){x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
    *birth = x.stx_mask & STATX_BTIME ? (uint64_t)x.stx_btime.tv_sec * 1000000000u + x.stx_btime.tv_nsec : 0;
    return 0;
}

// Must succeed before the first request, since slowfs_node_ref expects a table. The root is
// entered too, so finding its identity gives the root node and not a second one.
int slowfs_nodes_init(const struct stat* st, uint64_t birth)
{
    root.dev = st->st_dev;
    root.ino = st->st_ino;
    root.birth = birth;
    if (grow() != 0)
        return -1;
    buckets[bucket_of(root.dev, root.ino, bucket_count)] = &root;
    node_count = 1;
    return 0;
}

// The number is turned back into a pointer without a search, so it must be one whose node has not
// been forgotten.
struct slowfs_node* slowfs_node(fuse_ino_t ino)
{
    return ino == FUSE_ROOT_ID ? &root : (struct slowfs_node*)(uintptr_t)ino;
}

fuse_ino_t slowfs_node_ino(struct slowfs_node* node)
{
    return node == &root ? FUSE_ROOT_ID : (fuse_ino_t)(uintptr_t)node;
}

// Paths replaced while requests may still read them: kept to the end.
static char** retired;
static size_t retired_count, retired_cap;

// Gives `n` the path `path` (a copy); the lock is held. Keeps the old path
// if there is no memory for the new one.
static void set_path(struct slowfs_node* n, const char* path)
{
    // An unchanged path returns at once, so repeated lookups by one name add nothing to `retired`.
    if (n == &root || strcmp(n->path, path) == 0)
        return;
    // Room for the old path is made first, so that nothing can fail once the new one is in place.
    if (retired_count == retired_cap) {
        size_t cap = retired_cap ? retired_cap * 2 : 256;
        char** grown = realloc(retired, cap * sizeof *grown);
        if (!grown)
            return;
        retired = grown;
        retired_cap = cap;
    }
    char* copy = strdup(path);
    if (!copy)
        return;
    retired[retired_count++] = n->path;
    n->path = copy;
}

// The birth time tells a new file from a deleted one whose inode number it was given.
static int same(const struct slowfs_node* n, const struct stat* st, uint64_t birth)
{
    return n->dev == st->st_dev && n->ino == st->st_ino && n->birth == birth;
}

// Finds or makes the node and adds one lookup, to be given back through slowfs_node_forget. `path`
// is copied. NULL means out of memory.
struct slowfs_node* slowfs_node_ref(const struct stat* st, uint64_t birth, const char* path)
{
    pthread_mutex_lock(&lock);
    struct slowfs_node** slot = &buckets[bucket_of(st->st_dev, st->st_ino, bucket_count)];
    struct slowfs_node* n = *slot;
    while (n && !same(n, st, birth))
        n = n->next_in_bucket;
    // The table grows when there are as many nodes as buckets, first at 4096.
    if (!n && (node_count < bucket_count || grow() == 0)) {
        // Found again because `grow` may have freed the array the old slot pointed into.
        slot = &buckets[bucket_of(st->st_dev, st->st_ino, bucket_count)];
        n = calloc(1, sizeof *n);
        if (n && !(n->path = strdup(path))) {
            free(n);
            n = NULL;
        }
        if (n) {
            n->dev = st->st_dev;
            n->ino = st->st_ino;
            n->birth = birth;
            n->next_in_bucket = *slot;
            *slot = n;
            node_count++;
        }
    }
    if (n) {
        n->lookups++;
        set_path(n, path); // the path it was just found by is a right one
    }
    pthread_mutex_unlock(&lock);
    return n;
}

// `path` with its leading `from` replaced by `to`, if it is `from` or below it
// (malloc'd), else NULL.
static char* moved_path(const char* path, const char* from, const char* to)
{
    // The character after the prefix must end a path component: moving `a/b` to `c` turns `a/b/x`
    // into `c/x` but leaves `a/bc` alone.
    size_t f = strlen(from);
    if (strncmp(path, from, f) != 0 || (path[f] != '\0' && path[f] != '/'))
        return NULL;
    size_t t = strlen(to), rest = strlen(path + f);
    char* out = malloc(t + rest + 1);
    if (out) {
        memcpy(out, to, t);
        memcpy(out + t, path + f, rest + 1);
    }
    return out;
}

void slowfs_nodes_renamed(const struct stat* moved, uint64_t birth, int is_folder, const char* from, const char* to,
                          int exchange)
{
    pthread_mutex_lock(&lock);
    // A single file has no paths below it, so its node is found by identity. Folders, and
    // exchanges where either side may be one, need the full pass.
    if (!is_folder && !exchange) {
        struct slowfs_node* n = buckets[bucket_of(moved->st_dev, moved->st_ino, bucket_count)];
        while (n && !same(n, moved, birth))
            n = n->next_in_bucket;
        if (n)
            set_path(n, to);
    } else {
        // Every node is looked at: renames of folders are rare here.
        for (size_t b = 0; b < bucket_count; b++) {
            for (struct slowfs_node* n = buckets[b]; n; n = n->next_in_bucket) {
                if (n == &root)
                    continue;
                char* fresh = moved_path(n->path, from, to);
                // Each node is tried both ways in one pass; two passes would swap the first half
                // back again.
                if (!fresh && exchange)
                    fresh = moved_path(n->path, to, from);
                if (fresh) {
                    set_path(n, fresh);
                    free(fresh);
                }
            }
        }
    }
    pthread_mutex_unlock(&lock);
}

void slowfs_node_forget(fuse_ino_t ino, uint64_t count)
{
    struct slowfs_node* n = slowfs_node(ino);
    pthread_mutex_lock(&lock);
    // Stops at 0, as the unsigned count would otherwise wrap to a huge one and keep the node for
    // good.
    n->lookups = n->lookups > count ? n->lookups - count : 0;
    if (n->lookups == 0 && n != &root) {
        struct slowfs_node** slot = &buckets[bucket_of(n->dev, n->ino, bucket_count)];
        // Relies on the node being in its chain, which holds from slowfs_node_ref until this
        // removal.
        while (*slot != n)
            slot = &(*slot)->next_in_bucket;
        *slot = n->next_in_bucket;
        node_count--;
        free(n->path);
        free(n);
    }
    pthread_mutex_unlock(&lock);
}
