// Answers held back until their delay has passed, and the count of requests
// in flight. The operations do their work on the source at once and hand the
// answer over. In the async model one sender thread sends each answer when it
// is due, so any number of requests wait side by side without holding a
// worker thread; in the pool model the worker thread sleeps until the answer
// is due, so no more requests wait at once than there are worker threads.
#include "slowfs.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

// Stamps and counts each request when it comes in, then packs its result into an allocated answer
// that `hold` gives a due time. From there the answer is either sent by the calling thread or put
// into a heap ordered by due time, which one sender thread empties. Sending counts the request out
// and gives up the link text or buffer the answer carried. A mutex guards the heap and the stop
// flag, while the counters are atomics that need no lock. The sender has to be started before the
// first answer is held.
enum kind { A_ERR, A_ENTRY, A_ATTR, A_LINK, A_OPEN, A_BUF, A_STATFS, A_CREATE, A_WRITE };

// `kind` says which member of the union is valid. `link` and `buf.data` are malloc'd and belong to
// the answer until it is sent.
struct answer {
    struct slowfs_call call;
    struct timespec due;
    enum kind kind;
    union {
        int err;
        struct fuse_entry_param entry;
        struct stat st;
        char* link;
        struct fuse_file_info fi;
        struct {
            char* data;
            size_t size;
        } buf;
        struct statvfs sv;
        struct {
            struct fuse_entry_param entry;
            struct fuse_file_info fi;
        } create;
        size_t written;
    } u;
};

static const char* const op_names[OP_COUNT] = {
    "lookup", "getattr", "readlink", "opendir", "readdir", "releasedir",
    "open", "read", "flush", "release", "statfs", "access",
    "setattr", "mknod", "mkdir", "symlink", "unlink", "rmdir", "rename",
    "link", "create", "write", "fsync", "fsyncdir", "fallocate",
};

// ---- requests in flight ----------------------------------------------------

static atomic_long started[OP_COUNT];
// Raised in slowfs_begin and lowered in count_out, so a request that was begun must get exactly
// one answer or the count stays wrong.
static atomic_long in_flight[OP_COUNT];
static atomic_long peak[OP_COUNT];
static atomic_long all_in_flight, all_peak;

// A failed exchange loads the current value into `seen`, so the loop ends once another thread has
// stored a peak at least as high. With 5 seen and 7 to store, a thread that puts in 9 meanwhile
// ends it and 9 stays.
static void raise_peak(atomic_long* p, long now)
{
    long seen = atomic_load(p);
    while (now > seen && !atomic_compare_exchange_weak(p, &seen, now)) {
    }
}

// Belongs before the work on the source: the due time is reckoned from `arrived`, so the time that
// work takes is part of the delay and not added to it.
struct slowfs_call slowfs_begin(fuse_req_t req, enum slowfs_op op)
{
    struct slowfs_call call = {req, op, {0, 0}, 0};
    clock_gettime(CLOCK_MONOTONIC, &call.arrived);
    atomic_fetch_add(&started[op], 1);
    // fetch_add returns the count before the addition; the + 1 makes it include this request.
    raise_peak(&peak[op], atomic_fetch_add(&in_flight[op], 1) + 1);
    raise_peak(&all_peak, atomic_fetch_add(&all_in_flight, 1) + 1);
    return call;
}

// The report goes to a temporary file renamed over `path`, so that a reader
// never sees half of it.
void slowfs_report(const char* path)
{
    char tmp[4096];
    // snprintf returns the length it needed, so a name that would be cut short ends the report
    // here instead of going to another file.
    if (path && snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp)
        return;
    FILE* out = path ? fopen(tmp, "w") : stderr;
    if (!out) {
        perror(tmp);
        return;
    }
    fprintf(out, "op requests most_in_flight\n");
    for (int op = 0; op < OP_COUNT; op++) {
        long n = atomic_exchange(&started[op], 0);
        // The next period's peak starts from what is in flight now, not from zero, as those
        // requests are still waiting.
        long p = atomic_exchange(&peak[op], atomic_load(&in_flight[op]));
        if (n)
            fprintf(out, "%s %ld %ld\n", op_names[op], n, p);
    }
    fprintf(out, "all - %ld\n", atomic_exchange(&all_peak, atomic_load(&all_in_flight)));
    if (path) {
        if (fclose(out) != 0 || rename(tmp, path) != 0)
            perror(path);
    } else
        fflush(out);
}

// ---- sending -----------------------------------------------------------------

static void count_out(enum slowfs_op op)
{
    atomic_fetch_sub(&in_flight[op], 1);
    atomic_fetch_sub(&all_in_flight, 1);
}

// Set once the server falls silent (SIGUSR2): from then on no request is
// answered, as by a server gone while its client still waits for it.
static atomic_int silent;

void slowfs_fall_silent(void)
{
    atomic_store(&silent, 1);
}

static void send_now(struct answer* a)
{
    // Counted out first: the client may send its next request before the
    // reply call returns.
    count_out(a->call.op);
    if (atomic_load(&silent))
        return; // never answered; what the answer carries is let go with the process
    fuse_req_t req = a->call.req;
    switch (a->kind) {
    case A_ERR: fuse_reply_err(req, a->u.err); break;
    case A_ENTRY: fuse_reply_entry(req, &a->u.entry); break;
    case A_ATTR: fuse_reply_attr(req, &a->u.st, slowfs_opt.cache_s); break;
    case A_LINK: fuse_reply_readlink(req, a->u.link); free(a->u.link); break;
    case A_OPEN:
        // The kernel did not take the handle (the request was interrupted):
        // nothing will release it.
        if (fuse_reply_open(req, &a->u.fi) == -ENOENT)
            slowfs_drop_handle(a->call.op, &a->u.fi);
        break;
    case A_BUF: fuse_reply_buf(req, a->u.buf.data, a->u.buf.size); free(a->u.buf.data); break;
    case A_STATFS: fuse_reply_statfs(req, &a->u.sv); break;
    case A_CREATE:
        if (fuse_reply_create(req, &a->u.create.entry, &a->u.create.fi) == -ENOENT)
            slowfs_drop_handle(a->call.op, &a->u.create.fi);
        break;
    case A_WRITE: fuse_reply_write(req, a->u.written); break;
    }
}

static int before(const struct timespec* a, const struct timespec* b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

// A binary heap of answers, the earliest due first.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;
static struct answer** heap;
static size_t heap_size, heap_cap;
static int stopping;
static pthread_t sender;

// The lock is held and the caller has made room. Parents later than `a` move down until its place
// is found: an answer added at index 4 is compared with index 1, then with index 0.
static void heap_push(struct answer* a)
{
    size_t i = heap_size++;
    while (i > 0 && before(&a->due, &heap[(i - 1) / 2]->due)) {
        heap[i] = heap[(i - 1) / 2];
        i = (i - 1) / 2;
    }
    heap[i] = a;
}

// The heap must not be empty. The last answer fills the gap at the top, and earlier children move
// up past it: with answers due at 1, 5 and 3 ms, the 1 is returned, the 3 goes to the top and the
// 5 stays at index 1.
static struct answer* heap_pop(void)
{
    struct answer* top = heap[0];
    struct answer* last = heap[--heap_size];
    size_t i = 0;
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= heap_size)
            break;
        if (c + 1 < heap_size && before(&heap[c + 1]->due, &heap[c]->due))
            c++;
        if (!before(&heap[c]->due, &last->due))
            break;
        heap[i] = heap[c];
        i = c;
    }
    heap[i] = last;
    return top;
}

static void* send_when_due(void* unused)
{
    (void)unused;
    prctl(PR_SET_TIMERSLACK, 1UL); // wake when due, not up to 50 µs later
    pthread_mutex_lock(&lock);
    while (!stopping) {
        if (heap_size == 0) {
            // Both waits go back to the top of the loop, so a stop, a spurious wakeup or a new
            // earliest answer is found by looking again.
            pthread_cond_wait(&changed, &lock);
            continue;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (before(&now, &heap[0]->due)) {
            // `due` stays valid while the wait lets go of the lock: a push only moves pointers,
            // and no other thread pops.
            pthread_cond_timedwait(&changed, &lock, &heap[0]->due);
            continue;
        }
        struct answer* a = heap_pop();
        // Sending is done without the lock, so that workers can go on adding answers meanwhile.
        pthread_mutex_unlock(&lock);
        send_now(a);
        free(a);
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

// Takes over `a`; the caller must not touch it afterwards, as it may already be sent and freed.
static void hold(struct answer* a)
{
    long delay = a->call.undelayed ? 0
        : a->call.op == OP_READ    ? slowfs_opt.read_delay_ns
        : a->call.op == OP_WRITE   ? slowfs_opt.write_delay_ns
                                   : slowfs_opt.delay_ns;
    a->due = a->call.arrived;
    // The nanoseconds are carried into the seconds: arrival at 10 s 999500000 ns plus 2 ms gives
    // 1001500000 ns, which becomes 11 s 1500000 ns.
    a->due.tv_nsec += delay % 1000000000L;
    a->due.tv_sec += delay / 1000000000L + a->due.tv_nsec / 1000000000L;
    a->due.tv_nsec %= 1000000000L;
    if (delay == 0 || slowfs_opt.sleep_in_thread) {
        // The wake time is absolute, so sleeping again after a signal does not lengthen the delay.
        while (delay && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &a->due, NULL) == EINTR) {
        }
        send_now(a);
        free(a);
        return;
    }
    pthread_mutex_lock(&lock);
    if (heap_size == heap_cap) {
        size_t cap = heap_cap ? heap_cap * 2 : 1024;
        // A failed realloc leaves the old heap as it was, so only this one answer is lost.
        struct answer** grown = realloc(heap, cap * sizeof *grown);
        if (!grown) {
            pthread_mutex_unlock(&lock);
            // What the answer carries is let go, and the request refused.
            if (a->kind == A_LINK)
                free(a->u.link);
            else if (a->kind == A_BUF)
                free(a->u.buf.data);
            else if (a->kind == A_OPEN)
                slowfs_drop_handle(a->call.op, &a->u.fi);
            else if (a->kind == A_CREATE)
                slowfs_drop_handle(a->call.op, &a->u.create.fi);
            // Comes after the release above, because `err` shares its storage with the pointers
            // and handles.
            a->kind = A_ERR;
            a->u.err = ENOMEM;
            send_now(a);
            free(a);
            return;
        }
        heap = grown;
        heap_cap = cap;
    }
    heap_push(a);
    // The sender needs waking only for a new earliest answer; otherwise its present wait ends soon
    // enough.
    if (heap[0] == a)
        pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

// When memory runs out, the request is counted out and refused here at once. A caller that gets
// NULL must not answer again, only release what it was about to hand over.
static struct answer* answer(struct slowfs_call call, enum kind kind)
{
    struct answer* a = calloc(1, sizeof *a);
    if (!a) {
        count_out(call.op);
        fuse_reply_err(call.req, ENOMEM);
        return NULL;
    }
    a->call = call;
    a->kind = kind;
    return a;
}

// An `err` of 0 reports success, for requests that have nothing else to return.
void slowfs_answer_err(struct slowfs_call call, int err)
{
    struct answer* a = answer(call, A_ERR);
    if (a) {
        a->u.err = err;
        hold(a);
    }
}

void slowfs_answer_entry(struct slowfs_call call, const struct fuse_entry_param* entry)
{
    struct answer* a = answer(call, A_ENTRY);
    if (a) {
        a->u.entry = *entry;
        hold(a);
    }
}

void slowfs_answer_attr(struct slowfs_call call, const struct stat* st)
{
    struct answer* a = answer(call, A_ATTR);
    if (a) {
        a->u.st = *st;
        hold(a);
    }
}

// Takes over `target`, which must come from malloc; it is freed on either path.
void slowfs_answer_link(struct slowfs_call call, char* target)
{
    struct answer* a = answer(call, A_LINK);
    if (a) {
        a->u.link = target;
        hold(a);
    } else {
        free(target);
    }
}

// `fi` is copied, but the handle in it passes to the answer and is dropped if the answer cannot be
// made.
void slowfs_answer_open(struct slowfs_call call, const struct fuse_file_info* fi)
{
    struct answer* a = answer(call, A_OPEN);
    if (a) {
        a->u.fi = *fi;
        hold(a);
    } else {
        slowfs_drop_handle(call.op, fi);
    }
}

void slowfs_answer_buf(struct slowfs_call call, char* data, size_t size)
{
    struct answer* a = answer(call, A_BUF);
    if (a) {
        a->u.buf.data = data;
        a->u.buf.size = size;
        hold(a);
    } else {
        free(data);
    }
}

void slowfs_answer_statfs(struct slowfs_call call, const struct statvfs* sv)
{
    struct answer* a = answer(call, A_STATFS);
    if (a) {
        a->u.sv = *sv;
        hold(a);
    }
}

void slowfs_answer_create(struct slowfs_call call, const struct fuse_entry_param* entry,
                          const struct fuse_file_info* fi)
{
    struct answer* a = answer(call, A_CREATE);
    if (a) {
        a->u.create.entry = *entry;
        a->u.create.fi = *fi;
        hold(a);
    } else {
        slowfs_drop_handle(call.op, fi);
    }
}

void slowfs_answer_write(struct slowfs_call call, size_t count)
{
    struct answer* a = answer(call, A_WRITE);
    if (a) {
        a->u.written = count;
        hold(a);
    }
}

int slowfs_later_start(void)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The due times are monotonic, and a condition variable's timed wait uses the realtime clock
    // unless told otherwise.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attr);
    pthread_condattr_destroy(&attr);
    return pthread_create(&sender, NULL, send_when_due, NULL);
}

// Called once the session has ended: answers still held are dropped.
void slowfs_later_stop(void)
{
    // Set under the lock, so that the sender cannot miss the signal between testing `stopping` and
    // starting to wait.
    pthread_mutex_lock(&lock);
    stopping = 1;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
    // Also waits for an answer being sent just now, so the sender makes no reply after this
    // returns.
    pthread_join(sender, NULL);
}
