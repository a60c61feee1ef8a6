/* orvanta-floorwalk ROOT
 *
 * The floor for the collection benchmarks: a bare walk that opens every
 * folder below ROOT once, relative to its parent, and reads its listing to
 * the end; nothing else (no stat, no sorting, no matching). Sub-folders are
 * taken from the listing's entry types; links are not followed. Prints
 * "folders=N entries=M seconds=S", S being the wall seconds of the walk alone.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { bufferSize = 64 * 1024 };

static unsigned long long folders;
static unsigned long long entries;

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

/* One listing buffer per level, kept for the whole walk. */
static char* bufferAt(unsigned depth)
{
    static char** buffers;
    static unsigned levels;
    if (depth >= levels) {
        unsigned more = depth + 16;
        char** grown = realloc(buffers, more * sizeof *grown);
        if (!grown)
            return NULL;
        for (unsigned i = levels; i < more; ++i)
            grown[i] = NULL;
        buffers = grown;
        levels = more;
    }
    if (!buffers[depth])
        buffers[depth] = malloc(bufferSize);
    return buffers[depth];
}

/* Reads the open folder `fd` to its end, entering each sub-folder as it is
 * met; closes `fd`. The trees measured are shallow, so plain recursion does. */
static void walk(int fd, unsigned depth)
{
    char* buffer = bufferAt(depth);
    if (!buffer) {
        close(fd);
        return;
    }
    ++folders;
    for (;;) {
        long n = getdents64(fd, buffer, bufferSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (long pos = 0; pos < n;) {
            const struct dirent64* d = (const struct dirent64*)(buffer + pos);
            pos += d->d_reclen;
            if (isDot(d->d_name))
                continue;
            ++entries;
            if (isFolder(fd, d)) {
                int child = openat(fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0)
                    walk(child, depth + 1);
            }
        }
    }
    close(fd);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: orvanta-floorwalk ROOT\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "orvanta-floorwalk: cannot open %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    walk(fd, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("folders=%llu entries=%llu seconds=%.3f\n", folders, entries, seconds);
    return 0;
}
