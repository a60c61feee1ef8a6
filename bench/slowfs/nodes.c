// The nodes the kernel holds, found by the identity of the file they mirror,
// so that every path to one file (hard links) is one node, as on the source.
#include "slowfs.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct slowfs_node** buckets;
static size_t bucket_count;
static size_t node_count;
static struct slowfs_node root = {.path = "."};

static size_t bucket_of(dev_t dev, ino_t ino, size_t count)
{
    uint64_t h = (uint64_t)ino * 0x9E3779B97F4A7C15ull ^ (uint64_t)dev * 0xC2B2AE3D27D4EB4Full;
    return (size_t)(h >> 17) & (count - 1);
}

static int grow(void)
{
    size_t count = bucket_count ? bucket_count * 2 : 4096;
    struct slowfs_node** fresh = calloc(count, sizeof *fresh);
    if (!fresh)
        return -1;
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

int slowfs_nodes_init(const struct stat* st)
{
    root.dev = st->st_dev;
    root.ino = st->st_ino;
    if (grow() != 0)
        return -1;
    buckets[bucket_of(root.dev, root.ino, bucket_count)] = &root;
    node_count = 1;
    return 0;
}

struct slowfs_node* slowfs_node(fuse_ino_t ino)
{
    return ino == FUSE_ROOT_ID ? &root : (struct slowfs_node*)(uintptr_t)ino;
}

fuse_ino_t slowfs_node_ino(struct slowfs_node* node)
{
    return node == &root ? FUSE_ROOT_ID : (fuse_ino_t)(uintptr_t)node;
}

struct slowfs_node* slowfs_node_ref(const struct stat* st, const char* path)
{
    pthread_mutex_lock(&lock);
    struct slowfs_node** slot = &buckets[bucket_of(st->st_dev, st->st_ino, bucket_count)];
    struct slowfs_node* n = *slot;
    while (n && !(n->dev == st->st_dev && n->ino == st->st_ino))
        n = n->next_in_bucket;
    if (!n && (node_count < bucket_count || grow() == 0)) {
        slot = &buckets[bucket_of(st->st_dev, st->st_ino, bucket_count)];
        n = calloc(1, sizeof *n);
        if (n && !(n->path = strdup(path))) {
            free(n);
            n = NULL;
        }
        if (n) {
            n->dev = st->st_dev;
            n->ino = st->st_ino;
            n->next_in_bucket = *slot;
            *slot = n;
            node_count++;
        }
    }
    if (n)
        n->lookups++;
    pthread_mutex_unlock(&lock);
    return n;
}

void slowfs_node_forget(fuse_ino_t ino, uint64_t count)
{
    struct slowfs_node* n = slowfs_node(ino);
    pthread_mutex_lock(&lock);
    n->lookups = n->lookups > count ? n->lookups - count : 0;
    if (n->lookups == 0 && n != &root) {
        struct slowfs_node** slot = &buckets[bucket_of(n->dev, n->ino, bucket_count)];
        while (*slot != n)
            slot = &(*slot)->next_in_bucket;
        *slot = n->next_in_bucket;
        node_count--;
        free(n->path);
        free(n);
    }
    pthread_mutex_unlock(&lock);
}
