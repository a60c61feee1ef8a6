/* orvanta-parcopy [-j THREADS] LIST DEST
 *
 * The copy limit of a share: THREADS threads (32 by default) copy the files
 * whose paths LIST holds (one a line) into the folder DEST, under their own
 * names, in no order, each made durable (fsync) before it is closed; DEST
 * itself is synced at the end. A name already in DEST is left alone (as
 * `cp -n`). The data goes by copy_file_range where the kernel can, else by
 * read and write of 1 MiB. Nothing is walked: the paths are given.
 * Prints "files=N bytes=B seconds=S".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { bufferSize = 1024 * 1024 };

static char** paths;
static size_t pathCount;
static atomic_size_t next;
static atomic_ullong copied, bytes, failures;
static int destFd;

static void complain(const char* path, const char* what)
{
    fprintf(stderr, "orvanta-parcopy: %s: %s: %s\n", path, what, strerror(errno));
    atomic_fetch_add(&failures, 1);
}

/* Copies `in` to `out` from the start; -1 on failure (errno set). */
static int copyData(int in, int out, char* buffer)
{
    int byRange = 1;
    for (;;) {
        ssize_t n;
        if (byRange) {
            n = copy_file_range(in, NULL, out, NULL, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
                byRange = 0;
                continue;
            }
        } else {
            n = read(in, buffer, bufferSize);
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t w = write(out, buffer + done, (size_t)(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return -1;
                done += w;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        atomic_fetch_add(&bytes, (unsigned long long)n);
    }
}

static void copyOne(const char* path, char* buffer)
{
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    int in = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        complain(path, "cannot open");
        if (in >= 0)
            close(in);
        return;
    }
    int out = openat(destFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        if (errno != EEXIST)
            complain(name, "cannot make the copy");
        close(in);
        return;
    }
    if (copyData(in, out, buffer) != 0)
        complain(path, "cannot copy");
    else if (fsync(out) != 0)
        complain(name, "cannot sync");
    else
        atomic_fetch_add(&copied, 1);
    if (close(out) != 0)
        complain(name, "cannot close");
    close(in);
}

static void* work(void* unused)
{
    (void)unused;
    char* buffer = malloc(bufferSize);
    if (!buffer) {
        atomic_fetch_add(&failures, 1);
        return NULL;
    }
    for (size_t i; (i = atomic_fetch_add(&next, 1)) < pathCount;)
        copyOne(paths[i], buffer);
    free(buffer);
    return NULL;
}

static int readList(const char* file)
{
    FILE* f = fopen(file, "r");
    if (!f)
        return -1;
    size_t cap = 0;
    char* line = NULL;
    size_t lineCap = 0;
    ssize_t n;
    while ((n = getline(&line, &lineCap, f)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (n == 0)
            continue;
        if (pathCount == cap) {
            cap = cap ? cap * 2 : 256;
            char** grown = realloc(paths, cap * sizeof *grown);
            if (!grown)
                return -1;
            paths = grown;
        }
        if (!(paths[pathCount++] = strdup(line)))
            return -1;
    }
    free(line);
    return fclose(f);
}

int main(int argc, char** argv)
{
    unsigned threads = 32;
    int a = 1;
    if (argc == 5 && strcmp(argv[1], "-j") == 0) {
        char* end;
        unsigned long v = strtoul(argv[2], &end, 10);
        if (*end || v == 0 || v > 4096) {
            fprintf(stderr, "orvanta-parcopy: bad thread count %s\n", argv[2]);
            return 2;
        }
        threads = (unsigned)v;
        a = 3;
    }
    if (argc - a != 2) {
        fprintf(stderr, "usage: orvanta-parcopy [-j THREADS] LIST DEST\n");
        return 2;
    }
    if (readList(argv[a]) != 0) {
        fprintf(stderr, "orvanta-parcopy: cannot read %s: %s\n", argv[a], strerror(errno));
        return 2;
    }
    destFd = open(argv[a + 1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destFd < 0) {
        fprintf(stderr, "orvanta-parcopy: cannot open %s: %s\n", argv[a + 1], strerror(errno));
        return 2;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pthread_t* ids = calloc(threads, sizeof *ids);
    unsigned started = 0;
    for (; ids && started < threads; ++started)
        if (pthread_create(&ids[started], NULL, work, NULL) != 0)
            break;
    if (started == 0)
        work(NULL);
    for (unsigned i = 0; i < started; ++i)
        pthread_join(ids[i], NULL);
    if (fsync(destFd) != 0)
        complain(argv[a + 1], "cannot sync");
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("files=%llu bytes=%llu seconds=%.3f\n", (unsigned long long)copied, (unsigned long long)bytes, seconds);
    return failures ? 1 : 0;
}
