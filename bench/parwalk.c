/* orvanta-parwalk [-j THREADS] ROOT
 *
 * The walk limit of a share: THREADS threads (64 by default) open and list
 * every folder below ROOT once, in no order, each folder opened relative to
 * its parent (a parent stays open until its last sub-folder is opened), so as
 * many listings are in flight as there are threads and no path is looked up
 * twice. Nothing else: no stat (but for entries of unknown type), no names
 * tested, links not followed. Prints "folders=N entries=M seconds=S".
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { bufferSize = 64 * 1024 };

/* An open folder whose sub-folders are still to be opened. */
struct parent {
    int fd;
    atomic_int users; /* its own listing, and each sub-folder waiting */
};

struct item {
    struct parent* parent; /* NULL: the root, by `name` */
    char* name;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t more = PTHREAD_COND_INITIALIZER;
static struct item* stack;
static size_t stackSize, stackCap;
static unsigned busy; /* threads working on an item */
static int failed;

static atomic_ullong folders, entries, errors;

static void letGo(struct parent* p)
{
    if (p && atomic_fetch_sub(&p->users, 1) == 1) {
        close(p->fd);
        free(p);
    }
}

/* Called with the lock held. */
static int push(struct parent* parent, const char* name, size_t len)
{
    if (stackSize == stackCap) {
        size_t cap = stackCap ? stackCap * 2 : 4096;
        struct item* grown = realloc(stack, cap * sizeof *grown);
        if (!grown)
            return -1;
        stack = grown;
        stackCap = cap;
    }
    char* copy = malloc(len + 1);
    if (!copy)
        return -1;
    memcpy(copy, name, len + 1);
    stack[stackSize++] = (struct item){parent, copy};
    return 0;
}

static int isDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static int isFolder(int dirFd, const struct dirent64* d)
{
    if (d->d_type != DT_UNKNOWN)
        return d->d_type == DT_DIR;
    struct stat st;
    return fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

/* Lists the folder `fd`, handing its sub-folders to the stack. */
static void list(int fd, char* buffer)
{
    struct parent* self = malloc(sizeof *self);
    if (!self) {
        close(fd);
        failed = 1;
        return;
    }
    self->fd = fd;
    atomic_init(&self->users, 1);
    atomic_fetch_add(&folders, 1);
    unsigned long long seen = 0;
    for (;;) {
        long n = getdents64(fd, buffer, bufferSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            atomic_fetch_add(&errors, 1);
        if (n <= 0)
            break;
        int handed = 0;
        for (long pos = 0; pos < n;) {
            const struct dirent64* d = (const struct dirent64*)(buffer + pos);
            pos += d->d_reclen;
            if (isDot(d->d_name))
                continue;
            ++seen;
            if (isFolder(fd, d)) {
                if (!handed) {
                    pthread_mutex_lock(&lock);
                    handed = 1;
                }
                atomic_fetch_add(&self->users, 1);
                if (push(self, d->d_name, strlen(d->d_name)) != 0) {
                    atomic_fetch_sub(&self->users, 1);
                    failed = 1;
                }
            }
        }
        if (handed) {
            pthread_cond_broadcast(&more);
            pthread_mutex_unlock(&lock);
        }
    }
    atomic_fetch_add(&entries, seen);
    letGo(self);
}

static void* work(void* unused)
{
    (void)unused;
    char* buffer = malloc(bufferSize);
    if (!buffer) {
        failed = 1;
        return NULL;
    }
    pthread_mutex_lock(&lock);
    for (;;) {
        while (stackSize == 0 && busy > 0)
            pthread_cond_wait(&more, &lock);
        if (stackSize == 0) /* nothing left, nobody who could add more */
            break;
        struct item it = stack[--stackSize];
        ++busy;
        pthread_mutex_unlock(&lock);

        int fd = it.parent ? openat(it.parent->fd, it.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : open(it.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        letGo(it.parent);
        if (fd >= 0)
            list(fd, buffer);
        else
            atomic_fetch_add(&errors, 1);
        free(it.name);

        pthread_mutex_lock(&lock);
        if (--busy == 0 && stackSize == 0)
            pthread_cond_broadcast(&more);
    }
    pthread_mutex_unlock(&lock);
    free(buffer);
    return NULL;
}

int main(int argc, char** argv)
{
    unsigned threads = 64;
    int a = 1;
    if (argc == 4 && strcmp(argv[1], "-j") == 0) {
        char* end;
        unsigned long v = strtoul(argv[2], &end, 10);
        if (*end || v == 0 || v > 4096) {
            fprintf(stderr, "orvanta-parwalk: bad thread count %s\n", argv[2]);
            return 2;
        }
        threads = (unsigned)v;
        a = 3;
    }
    if (argc - a != 1) {
        fprintf(stderr, "usage: orvanta-parwalk [-j THREADS] ROOT\n");
        return 2;
    }
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pthread_mutex_lock(&lock);
    push(NULL, argv[a], strlen(argv[a]));
    pthread_mutex_unlock(&lock);
    pthread_t* ids = calloc(threads, sizeof *ids);
    unsigned started = 0;
    for (; ids && started < threads; ++started)
        if (pthread_create(&ids[started], NULL, work, NULL) != 0)
            break;
    if (started == 0) {
        fprintf(stderr, "orvanta-parwalk: cannot start threads\n");
        return 1;
    }
    for (unsigned i = 0; i < started; ++i)
        pthread_join(ids[i], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("folders=%llu entries=%llu seconds=%.3f threads=%u\n", (unsigned long long)folders,
           (unsigned long long)entries, seconds, started);
    if (errors)
        fprintf(stderr, "orvanta-parwalk: %llu folders could not be opened or read\n", (unsigned long long)errors);
    return failed || errors ? 1 : 0;
}
