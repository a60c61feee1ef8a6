"""What bench/compare and bench/share both need: the commands of the tools
they time Orvanta against, a fresh destination, and the check of the copies
against a tree's manifest."""

import os
import re
import shutil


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
