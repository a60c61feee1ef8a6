// orvanta-slowfs [options] SOURCE MOUNTPOINT
//
// Mounts a mirror of SOURCE on MOUNTPOINT (read only unless --writable) whose
// every answer to the kernel comes a given delay after the request, from one
// of two server models (see --help). Unmount with `fusermount3 -u MOUNTPOINT`.
#define _GNU_SOURCE
#include "slowfs.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

// Read and write delays start at -1 and threads at 0 to mean "not given"; parse replaces them once
// every option has been read. A given delay of 0 is therefore distinct from none given. The
// general delay is 2000000 ns, 2 ms.
struct slowfs_options slowfs_opt = {
    .delay_ns = 2000000,
    .read_delay_ns = -1,
    .write_delay_ns = -1,
    .max_background = 64,
};

// Defaults for --threads. In the pool model the number caps how many requests can wait at once; in
// the async model waiting holds no thread, so fewer do.
enum { ASYNC_THREADS = 16, POOL_THREADS = 64 };
// Stays -1 until main opens SOURCE. Operations name files relative to this descriptor, so they
// don't depend on the working directory, which fuse_daemonize changes to the root.
int slowfs_source_fd = -1;

static const char usage[] =
    "usage: orvanta-slowfs [options] SOURCE MOUNTPOINT\n"
    "\n"
    "Mirrors the folder SOURCE on MOUNTPOINT, read only unless --writable;\n"
    "every answer to the kernel (lookup, getattr, opendir, readdir, releasedir,\n"
    "open, read, flush, release, readlink, statfs, access, and with --writable\n"
    "create, mknod, mkdir, symlink, write, fsync, fsyncdir, rename, link,\n"
    "unlink, rmdir, setattr, fallocate) is sent DELAY after its request came.\n"
    "Unmount with: fusermount3 -u MOUNTPOINT\n"
    "\n"
    "  --model async        (default) answers are held back and sent when due:\n"
    "                       any number of requests wait side by side, a client\n"
    "                       with 50 in flight gets all 50 back after one delay\n"
    "  --model pool         a server with --threads threads (default 64), each\n"
    "                       sleeping out the delay of the request it answers:\n"
    "                       at most that many requests wait at once, the rest\n"
    "                       queue (--sleep is the same)\n"
    "  --delay-ms MS        delay of every answer (default 2; 0: none)\n"
    "  --read-delay-ms MS   delay of answers to reads of file data (default:\n"
    "                       the --delay-ms value)\n"
    "  --write-delay-ms MS  the same for writes of file data\n"
    "  --writable           pass changes through to SOURCE: files and folders\n"
    "                       made, written, synced, renamed (RENAME_NOREPLACE and\n"
    "                       RENAME_EXCHANGE kept), linked, removed, their mode,\n"
    "                       times and size set. No O_TMPFILE (EOPNOTSUPP).\n"
    "  --ignore-case        look names up ignoring the case of ASCII letters,\n"
    "                       as FAT volumes and SMB shares do: README.TXT and\n"
    "                       readme.txt name the same item, listed as it was\n"
    "                       made (a name listed verbatim wins)\n"
    "  --inode-per-name     give an item a node and an inode number of its own\n"
    "                       for each name it is looked up by, as servers built\n"
    "                       on libfuse's path API without inode numbers do\n"
    "  --refuse-links       answer every hard link with EPERM, as FAT volumes\n"
    "                       and many SMB servers do\n"
    "  --plain-rename       answer a rename with flags (RENAME_NOREPLACE) with\n"
    "                       EINVAL, as clients of SMB shares (smbnetfs) do: only\n"
    "                       a plain rename, which replaces, is left\n"
    "  --free-eof           answer a listing's last readdir, the one that\n"
    "                       finds no more entries, at once (protocols whose\n"
    "                       last listing reply says it is the last, as NFS)\n"
    "  --threads N          worker threads of the FUSE loop (default 16 for\n"
    "                       async, 64 for pool)\n"
    "  --cache-s S          let the kernel keep attributes, names, missing\n"
    "                       names, listings and file data for S seconds\n"
    "                       (default 0: every access is a request)\n"
    "  --max-background N   the kernel's cap on requests nobody waits for\n"
    "                       (releases, read-ahead; default 64)\n"
    "  --stats FILE         on SIGUSR1 and at the end, write to FILE (else to\n"
    "                       stderr) how many requests of each kind came since\n"
    "                       the last report and the most in flight at once\n"
    "                       (on SIGUSR2 the server falls silent: no request is\n"
    "                       answered any more, as by a server gone while its\n"
    "                       client waits; end it with SIGTERM)\n"
    "  -f                   stay in the foreground\n"
    "  -d                   print every request (FUSE debug; implies -f)\n"
    "  -o OPT[,OPT...]      more FUSE mount options (e.g. allow_other)\n"
    "  -h, --help           this text\n";

// Turns milliseconds into whole nanoseconds, rounding to the nearest: "2.5" gives 2500000. Returns
// -1 and leaves *ns untouched if the text is refused.
static int parse_ms(const char* text, long* ns)
{
    char* end;
    errno = 0;
    double ms = strtod(text, &end);
    // The whole text must be a number, so "5ms" fails at the "m". Writing !(ms >= 0) instead of ms
    // < 0 also refuses NaN, for which every ordered comparison is false. The upper bound is one
    // hour.
    if (errno || end == text || *end || !(ms >= 0) || ms > 3600e3)
        return -1;
    *ns = (long)(ms * 1e6 + 0.5);
    return 0;
}

// Reads a decimal count from 1 to 100000. Zero is refused, which also keeps it free as the "not
// given" value of slowfs_opt.threads.
static int parse_count(const char* text, unsigned* out)
{
    char* end;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // strtoul accepts a minus sign and returns the negated value as an unsigned number, hence the
    // separate test of the first character.
    if (errno || end == text || *end || v == 0 || v > 100000 || text[0] == '-')
        return -1;
    *out = (unsigned)v;
    return 0;
}

// source and mountpoint point into argv and are not freed. fuse_args collects what libfuse is to
// parse, and main frees it at the end.
struct command_line {
    const char* source;
    const char* mountpoint;
    int foreground;
    int debug;
    struct fuse_args fuse_args;
};

// Does not return, so the option cases in parse can carry on as if their value were good. Status 2
// marks a usage error; failures while setting up or serving give 1.
static void bad(const char* what, const char* value)
{
    fprintf(stderr, "orvanta-slowfs: bad %s: %s\n%s", what, value, usage);
    exit(2);
}

// Fills slowfs_opt and *cl, or ends the process. Defaults that depend on other options are settled
// after the loop, so the order of options doesn't matter for them.
static void parse(int argc, char** argv, struct command_line* cl)
{
    // Long options are numbered from 256, above every character code, so none can be mistaken for
    // the short options f, d, o and h in the switch.
    enum { DELAY = 256, READ_DELAY, WRITE_DELAY, MODEL, WRITABLE, FREE_EOF, IGNORE_CASE, INODE_PER_NAME, REFUSE_LINKS, PLAIN_RENAME, SLEEP, THREADS, CACHE, BACKGROUND, STATS };
    static const struct option longs[] = {
        {"model", required_argument, NULL, MODEL},
        {"delay-ms", required_argument, NULL, DELAY},
        {"read-delay-ms", required_argument, NULL, READ_DELAY},
        {"write-delay-ms", required_argument, NULL, WRITE_DELAY},
        {"writable", no_argument, NULL, WRITABLE},
        {"free-eof", no_argument, NULL, FREE_EOF},
        {"ignore-case", no_argument, NULL, IGNORE_CASE},
        {"refuse-links", no_argument, NULL, REFUSE_LINKS},
        {"plain-rename", no_argument, NULL, PLAIN_RENAME},
        {"inode-per-name", no_argument, NULL, INODE_PER_NAME},
        {"sleep", no_argument, NULL, SLEEP},
        {"threads", required_argument, NULL, THREADS},
        {"cache-s", required_argument, NULL, CACHE},
        {"max-background", required_argument, NULL, BACKGROUND},
        {"stats", required_argument, NULL, STATS},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "fdo:h", longs, NULL)) != -1) {
        switch (c) {
        case DELAY: if (parse_ms(optarg, &slowfs_opt.delay_ns)) bad("--delay-ms", optarg); break;
        case READ_DELAY: if (parse_ms(optarg, &slowfs_opt.read_delay_ns)) bad("--read-delay-ms", optarg); break;
        case WRITE_DELAY: if (parse_ms(optarg, &slowfs_opt.write_delay_ns)) bad("--write-delay-ms", optarg); break;
        case MODEL:
            if (strcmp(optarg, "pool") == 0)
                slowfs_opt.sleep_in_thread = 1;
            else if (strcmp(optarg, "async") == 0)
                slowfs_opt.sleep_in_thread = 0;
            else
                bad("--model (pool or async)", optarg);
            break;
        case WRITABLE: slowfs_opt.writable = 1; break;
        case FREE_EOF: slowfs_opt.free_eof = 1; break;
        case IGNORE_CASE: slowfs_opt.ignore_case = 1; break;
        case INODE_PER_NAME: slowfs_opt.inode_per_name = 1; break;
        case REFUSE_LINKS: slowfs_opt.refuse_links = 1; break;
        case PLAIN_RENAME: slowfs_opt.plain_rename = 1; break;
        // Sets the same field as --model, so whichever of the two comes last on the command line
        // wins.
        case SLEEP: slowfs_opt.sleep_in_thread = 1; break;
        case THREADS: if (parse_count(optarg, &slowfs_opt.threads)) bad("--threads", optarg); break;
        case CACHE: {
            char* end;
            slowfs_opt.cache_s = strtod(optarg, &end);
            // Fractions of a second are accepted. The negated comparison refuses NaN along with
            // negative values.
            if (end == optarg || *end || !(slowfs_opt.cache_s >= 0))
                bad("--cache-s", optarg);
            break;
        }
        // parse_count lets values up to 100000 through, but the FUSE protocol carries this one in
        // 16 bits, hence the tighter bound.
        case BACKGROUND: if (parse_count(optarg, &slowfs_opt.max_background) || slowfs_opt.max_background > 65535) bad("--max-background", optarg); break;
        case STATS: slowfs_opt.stats_path = optarg; break;
        case 'f': cl->foreground = 1; break;
        // Debug output goes to stderr, which is lost once the process moves to the background, so
        // -d keeps it in the foreground.
        case 'd': cl->debug = cl->foreground = 1; break;
        case 'o':
            // libfuse expects "-o" and its value as two arguments. Several -o options simply add
            // up.
            if (fuse_opt_add_arg(&cl->fuse_args, "-o") || fuse_opt_add_arg(&cl->fuse_args, optarg))
                exit(1);
            break;
        case 'h': fputs(usage, stdout); exit(0);
        default: fputs(usage, stderr); exit(2);
        }
    }
    // getopt_long has moved the operands behind the options by now, so optind is the index of
    // SOURCE wherever it stood, and exactly two operands must be left.
    if (argc - optind != 2) {
        fputs(usage, stderr);
        exit(2);
    }
    cl->source = argv[optind];
    cl->mountpoint = argv[optind + 1];
    // With --read-delay-ms 10 --delay-ms 5, in either order, reads take 10 ms and writes 5 ms.
    if (slowfs_opt.read_delay_ns < 0)
        slowfs_opt.read_delay_ns = slowfs_opt.delay_ns;
    if (slowfs_opt.write_delay_ns < 0)
        slowfs_opt.write_delay_ns = slowfs_opt.delay_ns;
    if (slowfs_opt.threads == 0)
        slowfs_opt.threads = slowfs_opt.sleep_in_thread ? POOL_THREADS : ASYNC_THREADS;
    // Added after the loop, so a repeated -d is passed on once.
    if (cl->debug && fuse_opt_add_arg(&cl->fuse_args, "-d"))
        exit(1);
}

// SIGUSR1 and SIGUSR2 are taken by this thread alone: it writes a report
// for each SIGUSR1, and SIGUSR2 makes the server fall silent.
static void* report_on_signal(void* set)
{
    int sig;
    // sigwait takes a blocked signal as an ordinary return value, so the work below runs as normal
    // thread code, free of the limits on signal handlers. The loop ends only if sigwait itself
    // fails.
    while (sigwait(set, &sig) == 0) {
        if (sig == SIGUSR2)
            slowfs_fall_silent();
        else
            slowfs_report(slowfs_opt.stats_path);
    }
    return NULL;
}

// Each file created through the mount holds a descriptor on the source while it is open, so the
// soft limit is raised to the hard one. Failure is ignored: the server then runs with the limit it
// has.
static void raise_descriptor_limit(void)
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Runs the server until it is unmounted or told to stop, and returns the exit status. Must be
// called after fuse_daemonize, because threads started before its fork would not exist in the
// child.
static int serve(struct fuse_session* se)
{
    // Static because the reporter thread keeps using the set through a pointer and is not joined
    // before this function returns.
    static sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigaddset(&usr1, SIGUSR2);
    // Must come before any thread is created: a thread with SIGUSR1 unblocked could receive it,
    // and the default action ends the whole process.
    pthread_sigmask(SIG_BLOCK, &usr1, NULL); // every later thread inherits it
    pthread_t reporter;
    // The thread that sends held answers has to be running before the loop takes its first
    // request.
    if (pthread_create(&reporter, NULL, report_on_signal, &usr1) != 0 || slowfs_later_start() != 0) {
        fprintf(stderr, "orvanta-slowfs: cannot start threads\n");
        return 1;
    }
    struct fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, slowfs_opt.threads);
    // With as many idle threads allowed as threads in total, workers are kept between bursts
    // instead of ending and being started again, which would disturb timings.
    fuse_loop_cfg_set_idle_threads(loop, slowfs_opt.threads);
    int status = fuse_session_loop_mt(se, loop);
    fuse_loop_cfg_destroy(loop);
    // The loop has joined its workers by now, so no new request can arrive while the answering
    // side shuts down and the last report is written.
    slowfs_later_stop();
    slowfs_report(slowfs_opt.stats_path);
    // libfuse returns a negative value for an error but may return the number of the signal that
    // ended the loop, so a stop by SIGTERM (15) counts as success.
    return status < 0 ? 1 : 0;
}

int main(int argc, char** argv)
{
    struct command_line cl = {.fuse_args = FUSE_ARGS_INIT(0, NULL)};
    // libfuse takes the first argument for the program's name, so it has to be in place before
    // parse appends any option.
    if (fuse_opt_add_arg(&cl.fuse_args, argv[0]))
        return 1;
    parse(argc, argv, &cl);
    // With "ro" the kernel itself refuses changes, normally before a request is sent; the EROFS
    // answers in write.c cover any that still arrive.
    if (fuse_opt_add_arg(&cl.fuse_args, "-o")
        || fuse_opt_add_arg(&cl.fuse_args, slowfs_opt.writable ? "fsname=orvanta-slowfs,subtype=slowfs"
                                                                : "ro,fsname=orvanta-slowfs,subtype=slowfs"))
        return 1;
    // A umask of 022 here would cut a file requested as 0666 by a caller with umask 0 down to
    // 0644.
    if (slowfs_opt.writable)
        umask(0); // the kernel has applied the caller's umask to the modes it sends

    // Opened before the mount and before the change of directory: a relative SOURCE is resolved
    // from where the user stands, and the descriptor still reaches the original folder if
    // MOUNTPOINT covers it.
    slowfs_source_fd = open(cl.source, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat root;
    uint64_t root_birth;
    if (slowfs_source_fd < 0 || slowfs_stat(slowfs_source_fd, "", AT_EMPTY_PATH, &root, &root_birth) != 0) {
        fprintf(stderr, "orvanta-slowfs: %s: %s\n", cl.source, strerror(errno));
        return 1;
    }
    // The root needs its node before the first request, since the kernel addresses it without
    // looking it up.
    if (slowfs_nodes_init(&root, root_birth) != 0)
        return 1;
    raise_descriptor_limit();

    struct fuse_session* se = fuse_session_new(&cl.fuse_args, &slowfs_ops, sizeof slowfs_ops, NULL);
    if (!se)
        return 1;
    // Remains 1 unless serve is reached. Each nested step is undone only if it succeeded, in
    // reverse order.
    int status = 1;
    // SIGINT, SIGTERM and SIGHUP now end the loop instead of the process, so the unmount below is
    // still carried out.
    if (fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, cl.mountpoint) == 0) {
            // Printed before fuse_daemonize, with delays turned back from ns to ms.
            if (cl.foreground)
                fprintf(stderr, "orvanta-slowfs: %s on %s%s, delay %.3f ms (reads %.3f ms, writes %.3f ms), %s\n",
                        cl.source, cl.mountpoint, slowfs_opt.writable ? " (writable)" : "",
                        slowfs_opt.delay_ns / 1e6, slowfs_opt.read_delay_ns / 1e6, slowfs_opt.write_delay_ns / 1e6,
                        slowfs_opt.sleep_in_thread ? "pool model" : "async model");
            if (cl.foreground && slowfs_opt.sleep_in_thread)
                fprintf(stderr, "orvanta-slowfs: pool of %u server threads\n", slowfs_opt.threads);
            // In the background case the parent exits inside this call and only the child goes on
            // to serve.
            if (fuse_daemonize(cl.foreground) == 0)
                status = serve(se);
            fuse_session_unmount(se);
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    fuse_opt_free_args(&cl.fuse_args);
    return status;
}
