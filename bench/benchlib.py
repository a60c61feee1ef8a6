"""What bench/compare and bench/share both need: the command of Orvanta and
of the tools they time it against, a fresh destination, and the check of the
copies against a tree's manifest."""

import os
import re
import shutil


def orvanta_command(exe, src, dest, names_file, walkers=None):
    """Orvanta collecting the names of `names_file`: orvanta-collect as users
    run it (no progress, the account as JSON, which tells the job's seconds);
    or, to time a build from before it, that build's orvanta-bench."""
    walk = ["--walkers", str(walkers)] if walkers else []
    if os.path.basename(exe) == "orvanta-bench":
        return [exe, *walk, src, dest, names_file]
    return [exe, "-q", "--json", *walk, "-f", names_file, src, dest]


def orvanta_failed(returncode):
    """Whether Orvanta failed: orvanta-collect exits 1 for names found
    nowhere, which the lists hold on purpose."""
    return returncode not in (0, 1)


def orvanta_seconds(out):
    """The program's own seconds as it tells them: orvanta-collect's (JSON),
    from the start of its walk to the end, every copy durable, or the
    seconds=S of the other programs here; None if it tells none."""
    m = re.search(r'"seconds":([0-9.eE+-]+)', out) or re.search(r"seconds=([0-9.]+)", out)
    return float(m.group(1)) if m else None


def fd_escape(name):
    # The characters regex::escape escapes in fd's pattern language.
    return re.sub(r"([\\.+*?()|\[\]{}^$#&\-~])", r"\\\1", name)


def find_escape(name):
    return re.sub(r"([\\*?\[])", r"\\\1", name)


def find_command(src, names, dest):
    """find copying every file named in `names` below `src` into `dest`."""
    tests = []
    for n in names:
        tests += (["-o"] if tests else []) + ["-name", find_escape(n)]
    return ["find", src, "-type", "f", "("] + tests + [")", "-exec", "cp", "-n", "-t", dest, "{}", "+"]


def fd_command(fd, src, names, dest, extra=()):
    """fd (the program `fd`) doing the same; `extra` goes before its other options."""
    pattern = "^(?:" + "|".join(fd_escape(n) for n in names) + ")$"
    return [fd, *extra, "-H", "-I", "-s", "-t", "f", "--regex", pattern, src, "-X", "cp", "-n", "-t", dest]


def fd_exec_command(fd, src, names, dest, jobs=32):
    """fd running one `cp -n` per file found, `jobs` at a time."""
    pattern = "^(?:" + "|".join(fd_escape(n) for n in names) + ")$"
    return [fd, "-j", str(jobs), "-H", "-I", "-s", "-t", "f", "--regex", pattern, src,
            "-x", "cp", "-n", "{}", dest]


def empty_folder(path):
    """`path` made an empty folder, with nothing of it left in flight."""
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    os.sync()


def copies_problem(folder, copies, walk_order):
    """What is wrong with the copies in `folder` against `copies` (name: the
    path it is copied from), or None; `walk_order`: each copy must be the one
    first in walk order, whose first line names its origin."""
    present = set(os.listdir(folder))
    if present != set(copies):
        return f"{len(present)} items copied, {len(copies)} expected"
    if walk_order:
        for name, origin in copies.items():
            with open(os.path.join(folder, name), "rb") as f:
                if f.readline().decode().rstrip("\n") != origin:
                    return f"{name} was not copied from {origin}"
    return None
