#!/usr/bin/env python3
"""Makes source trees and name lists for the collection benchmarks.

    mktree.py OUTDIR [--shape tree|deep|wide] [--folders N] [--files M]
              [--fanout F] [--depth D] [--seed S] [--planted P] [--places K]
              [--lists 1,10,100,1000] [--recurring] [--heavy H]
              [--names-only] [--force]

writes
    OUTDIR/src/              the tree to walk
    OUTDIR/names/L.txt       a list of L names (one a line), part of them planted
    OUTDIR/names/1-in-L.txt  the 1-name list's name among L-1 names found nowhere
    OUTDIR/names/nowhere-10.txt, recur-1.txt, recur-10.txt   with --recurring
    OUTDIR/names/heavy.txt   with --heavy
    OUTDIR/manifest.json     the parameters, what was planted where, and for
                             every list the copies a collection must make

Everything follows from the seed: the same options make the same tree, byte
for byte, on every machine. The "tree" shape grows OUTDIR/src to N folders
(random fan-out around F, no deeper than D) and spreads M empty files over
them; "deep" is the same with a fan-out of 2 and at most 10 levels (unless
given), so that paths run deep and few folders sit side by side; the "wide"
shape puts M files in the one folder OUTDIR/src. P wanted names are planted,
each in K folders (once in a wide tree); a planted file holds its own path,
so the copy that won can be checked. The first copy in the walk's order
(pre-order, sub-folders in byte order of their names) is the one a
collection keeps.

--recurring plants names that recur in many folders: one name in 20 % of the
folders (list recur-1), and ten names in 1 to 4.5 % each, about a quarter of
the folder count in all (list recur-10: 10 copies out of ~500 hits in a
2,000-folder tree); nowhere-10 holds 10 names found nowhere, to compare with.
--heavy H plants H more names once each, files of --heavy-kib MIN,MAX KiB
(64,1024 by default: about 200 MiB for 400), listed in heavy.txt: a list
whose time goes to copying.

A list of L names holds the first m planted names (m = 1 for L = 1, L/2 for
L <= 10, L/10 beyond, at most P) and L - m decoys: names shaped like the
others that no file or folder of the tree has. An existing OUTDIR/src made
with the same parameters is kept unless --force is given.
"""

import argparse
import json
import os
import random
import shutil
import sys

WORDS = [
    "report", "invoice", "photo", "IMG", "DSC", "scan", "memo", "draft",
    "budget", "notes", "data", "backup", "final", "plan", "summary", "log",
    "資料", "議事録", "見積書", "写真", "請求書", "企画", "readme", "Makefile",
    "track", "chapter", "slide", "figure", "export", "sample",
]
EXTENSIONS = [".txt", ".pdf", ".jpg", ".png", ".docx", ".xlsx", ".csv",
              ".mp3", ".zip", ".c", ".h", ".md", ".json", ""]
FOLDER_WORDS = ["src", "docs", "2023", "2024", "archive", "work", "old",
                "images", "共有", "案件", "client", "project", "tmp", "misc",
                "lib", "assets", "会議", "build", "test", "vendor"]


def file_name(rng):
    word = rng.choice(WORDS)
    number = rng.randrange(100000)
    style = rng.randrange(4)
    if style == 0:
        stem = f"{word}_{number:05d}"
    elif style == 1:
        stem = f"{word}-{number}"
    elif style == 2:
        stem = f"{word} ({number % 10})"
    else:
        stem = f"{word}{number:x}"
    return stem + rng.choice(EXTENSIONS)


# Lists of names that recur: the share of the folders each name is found in, %.
RECURRING = {
    "recur-1": [20],
    "recur-10": [1, 1.5, 2, 2, 2.5, 2.5, 3, 3, 3.5, 4.5],
}


def folder_name(rng):
    return f"{rng.choice(FOLDER_WORDS)}{rng.randrange(10000)}"


class Layout:
    """The shape of a tree, computed before anything is written."""

    def __init__(self, args):
        rng = random.Random(args.seed)
        self.parent = [-1]
        self.depth = [0]
        self.name = [""]
        self.children = [set()]
        if args.shape != "wide":
            self._grow_folders(rng, args.folders, args.fanout, args.depth)
        self.files = [set() for _ in self.parent]
        self._spread_files(rng, args.files)
        self._plant(rng, args.planted, 1 if args.shape == "wide" else args.places)
        self.decoy_rng = rng
        # The extras draw from their own generator, so a tree without them is
        # the same as before they existed.
        extra = random.Random(f"{args.seed}-extra")
        self.recurring = self._plant_recurring(extra) if args.recurring else {}
        self.heavy = self._plant_heavy(extra, args.heavy, args.heavy_kib) if args.heavy else {}

    def _add_folder(self, rng, parent):
        while True:
            name = folder_name(rng)
            if name not in self.children[parent]:
                break
        self.children[parent].add(name)
        self.parent.append(parent)
        self.depth.append(self.depth[parent] + 1)
        self.name.append(name)
        self.children.append(set())
        return len(self.parent) - 1

    def _grow_folders(self, rng, count, fanout, max_depth):
        # Folders waiting for children are taken in random order, so depths vary.
        waiting = [0]
        while len(self.parent) < count:
            if not waiting:
                waiting = [i for i in range(len(self.parent)) if self.depth[i] < max_depth]
                if not waiting:
                    sys.exit("mktree: cannot fit the folders within the depth; raise --depth or --fanout")
            k = rng.randrange(len(waiting))
            waiting[k], waiting[-1] = waiting[-1], waiting[k]
            folder = waiting.pop()
            if self.depth[folder] >= max_depth:
                continue
            for _ in range(rng.randint(1, 2 * fanout - 1)):
                if len(self.parent) >= count:
                    break
                waiting.append(self._add_folder(rng, folder))

    def _spread_files(self, rng, count):
        folders = len(self.parent)
        for _ in range(count):
            folder = rng.randrange(folders)
            while True:
                name = file_name(rng)
                if name not in self.files[folder] and name not in self.children[folder]:
                    break
            self.files[folder].add(name)

    def _taken_names(self):
        taken = set(self.name)
        for names in self.files:
            taken |= names
        return taken

    def _plant(self, rng, count, places):
        taken = self._taken_names()
        self.planted = {}  # name -> folders holding it, in walk order
        order = self.walk_order()
        rank = {folder: i for i, folder in enumerate(order)}
        for _ in range(count):
            while True:
                name = file_name(rng)
                if name not in taken:
                    break
            taken.add(name)
            folders = rng.sample(range(len(self.parent)), min(places, len(self.parent)))
            self.planted[name] = sorted(folders, key=rank.__getitem__)
        self.taken = taken

    def _fresh_name(self, rng):
        while True:
            name = file_name(rng)
            if name not in self.taken:
                self.taken.add(name)
                return name

    def _plant_recurring(self, rng):
        """{list key: {name: folders holding it, in walk order}}."""
        rank = {folder: i for i, folder in enumerate(self.walk_order())}
        folders = len(self.parent)
        out = {}
        for key, percents in RECURRING.items():
            names = {}
            for pct in percents:
                count = max(1, min(folders, round(folders * pct / 100)))
                names[self._fresh_name(rng)] = sorted(rng.sample(range(folders), count), key=rank.__getitem__)
            out[key] = names
        return out

    def _plant_heavy(self, rng, count, kib):
        """{name: (folder, bytes)}."""
        low, high = kib
        return {self._fresh_name(rng): (rng.randrange(len(self.parent)), rng.randint(low, high) * 1024)
                for _ in range(count)}

    def decoys(self, count):
        rng = random.Random(self.decoy_rng.random())
        names = []
        while len(names) < count:
            name = file_name(rng)
            if name not in self.taken:
                self.taken.add(name)
                names.append(name)
        return names

    def largest_folder(self):
        items = [len(f) + len(c) for f, c in zip(self.files, self.children)]
        for folders in self.planted.values():
            for folder in folders:
                items[folder] += 1
        return max(items)

    def walk_order(self):
        """Folder indexes in the order of the collection's walk."""
        kids = [[] for _ in self.parent]
        for i in range(1, len(self.parent)):
            kids[self.parent[i]].append(i)
        order, stack = [], [0]
        while stack:
            folder = stack.pop()
            order.append(folder)
            stack.extend(sorted(kids[folder], key=lambda i: self.name[i].encode(), reverse=True))
        return order

    def path(self, folder):
        parts = []
        while folder > 0:
            parts.append(self.name[folder])
            folder = self.parent[folder]
        return "/".join(reversed(parts))


def matching_count(size, planted):
    if size <= 1:
        wanted = 1
    elif size <= 10:
        wanted = size // 2
    else:
        wanted = size // 10
    return min(wanted, planted)


def planted_content(relpath, size):
    head = (relpath + "\n").encode()
    return head + b"\0" * max(0, size - len(head))


def write_tree(layout, src, planted_size):
    os.makedirs(src)
    for folder in range(1, len(layout.parent)):  # parents come before children
        os.mkdir(os.path.join(src, layout.path(folder)))
    for folder, names in enumerate(layout.files):
        base = os.path.join(src, layout.path(folder))
        for name in sorted(names):
            os.close(os.open(os.path.join(base, name), os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o644))
    for name, folders in layout.planted.items():
        for folder in folders:
            rel = os.path.join(layout.path(folder), name)
            with open(os.path.join(src, rel), "xb") as f:
                f.write(planted_content(rel, planted_size))
    for names in layout.recurring.values():
        for name, folders in names.items():
            for folder in folders:
                rel = os.path.join(layout.path(folder), name)
                with open(os.path.join(src, rel), "xb") as f:
                    f.write(planted_content(rel, planted_size))
    for name, (folder, size) in layout.heavy.items():
        rel = os.path.join(layout.path(folder), name)
        with open(os.path.join(src, rel), "xb") as f:
            f.write(planted_content(rel, size))


def write_lists(layout, outdir, sizes, seed):
    names_dir = os.path.join(outdir, "names")
    os.makedirs(names_dir, exist_ok=True)
    planted = list(layout.planted)
    largest = max(sizes + [10])
    decoys = layout.decoys(largest)
    lists = {}

    def save(key, names, matching):
        random.Random(f"{seed}-{key}").shuffle(names)
        rel = os.path.join("names", f"{key}.txt")
        with open(os.path.join(outdir, rel), "w", encoding="utf-8") as f:
            f.write("\n".join(names) + "\n")
        lists[key] = {
            "file": rel,
            "names": len(names),
            "matching": matching,
            "copies": {n: os.path.join(layout.path(layout.planted[n][0]), n) for n in matching},
        }

    for size in sizes:
        m = matching_count(size, len(planted))
        save(str(size), planted[:m] + decoys[: size - m], planted[:m])
        if size > 1:
            save(f"1-in-{size}", planted[:1] + decoys[: size - 1], planted[:1])

    def save_extra(key, where, sizes=None):
        """A list of every name in `where` ({name: folders in walk order})."""
        rel = os.path.join("names", f"{key}.txt")
        names = sorted(where)
        random.Random(f"{seed}-{key}").shuffle(names)
        with open(os.path.join(outdir, rel), "w", encoding="utf-8") as f:
            f.write("\n".join(names) + "\n")
        lists[key] = {
            "file": rel,
            "names": len(names),
            "matching": names,
            "hits": sum(len(v) for v in where.values()),
            "copies": {n: os.path.join(layout.path(where[n][0]), n) for n in names},
        }
        if sizes:
            lists[key]["bytes"] = sum(sizes.values())

    if layout.recurring:
        rel = os.path.join("names", "nowhere-10.txt")
        with open(os.path.join(outdir, rel), "w", encoding="utf-8") as f:
            f.write("\n".join(decoys[:10]) + "\n")
        lists["nowhere-10"] = {"file": rel, "names": 10, "matching": [], "hits": 0, "copies": {}}
        for key, where in layout.recurring.items():
            save_extra(key, where)
    if layout.heavy:
        save_extra("heavy", {n: [folder] for n, (folder, _) in layout.heavy.items()},
                   {n: size for n, (_, size) in layout.heavy.items()})
    return lists


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("outdir")
    p.add_argument("--shape", choices=["tree", "deep", "wide"], default="tree")
    p.add_argument("--folders", type=int, default=20000, help="folders, the root included (tree shapes)")
    p.add_argument("--files", type=int, default=200000, help="files besides the planted ones")
    p.add_argument("--fanout", type=int, help="mean number of sub-folders of a folder that has any "
                   "(default 4; deep: 2)")
    p.add_argument("--depth", type=int, help="deepest level below the root (default 12; deep: 10)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--planted", type=int, default=100, help="distinct wanted names")
    p.add_argument("--places", type=int, default=2, help="folders each wanted name is planted in")
    p.add_argument("--planted-size", type=int, default=4096, help="bytes in each planted file")
    p.add_argument("--lists", default="1,10,100,1000", help="sizes of the name lists")
    p.add_argument("--recurring", action="store_true",
                   help="plant names found in 1-20 %% of the folders; lists recur-1, recur-10, nowhere-10")
    p.add_argument("--heavy", type=int, default=0, help="plant this many large files once each; list heavy")
    p.add_argument("--heavy-kib", default="64,1024", help="smallest,largest size of a heavy file in KiB")
    p.add_argument("--names-only", action="store_true", help="write the lists and manifest, not the tree")
    p.add_argument("--force", action="store_true", help="remake the tree even if it exists")
    args = p.parse_args()
    if args.fanout is None:
        args.fanout = 2 if args.shape == "deep" else 4
    if args.depth is None:
        args.depth = 10 if args.shape == "deep" else 12
    if args.shape == "wide":
        args.folders = 1
    try:
        args.heavy_kib = tuple(int(k) for k in args.heavy_kib.split(","))
        if len(args.heavy_kib) != 2 or not 0 < args.heavy_kib[0] <= args.heavy_kib[1]:
            raise ValueError
    except ValueError:
        p.error("--heavy-kib needs MIN,MAX in KiB, 0 < MIN <= MAX")
    if args.heavy < 0:
        p.error("--heavy cannot be negative")
    if args.folders < 1 or args.files < 0 or args.fanout < 1 or args.depth < 1 or args.planted < 1:
        p.error("sizes must be positive")
    args.sizes = sorted({int(s) for s in args.lists.split(",") if s})
    if not args.sizes or min(args.sizes) < 1:
        p.error("--lists needs positive sizes")
    return args


def main():
    args = parse_args()
    params = {k: getattr(args, k) for k in
              ("shape", "folders", "files", "fanout", "depth", "seed", "planted", "places", "planted_size")}
    # Named only when used, so that trees made before these existed are kept.
    if args.recurring:
        params["recurring"] = RECURRING
    if args.heavy:
        params["heavy"] = [args.heavy, *args.heavy_kib]
    src = os.path.join(args.outdir, "src")
    manifest_path = os.path.join(args.outdir, "manifest.json")
    existing = None
    if os.path.exists(manifest_path):
        with open(manifest_path, encoding="utf-8") as f:
            existing = json.load(f)

    layout = Layout(args)
    tree_kept = os.path.isdir(src) and existing and existing.get("params") == params and not args.force
    if not args.names_only and not tree_kept:
        if os.path.exists(src):
            shutil.rmtree(src)
        write_tree(layout, src, args.planted_size)

    manifest = {
        "params": params,
        "folders": len(layout.parent),
        "files": sum(len(f) for f in layout.files) + sum(len(v) for v in layout.planted.values())
        + sum(len(fs) for names in layout.recurring.values() for fs in names.values()) + len(layout.heavy),
        "deepest": max(layout.depth),
        "largest_folder": layout.largest_folder(),
        "planted": {n: [os.path.join(layout.path(f), n) for f in fs] for n, fs in layout.planted.items()},
        "lists": write_lists(layout, args.outdir, args.sizes, args.seed),
    }
    if layout.recurring:
        manifest["recurring"] = {key: {n: len(fs) for n, fs in names.items()}
                                 for key, names in layout.recurring.items()}
    if layout.heavy:
        manifest["heavy"] = {n: [os.path.join(layout.path(f), n), size] for n, (f, size) in layout.heavy.items()}
    with open(manifest_path, "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)

    state = "kept" if tree_kept else ("not written" if args.names_only else "written")
    print(f"{src}: {state}; {manifest['folders']} folders, {manifest['files']} files, "
          f"deepest {manifest['deepest']} levels, largest folder {manifest['largest_folder']} items")
    first = next(iter(layout.planted))
    print(f"planted {len(layout.planted)} names in {min(args.places, len(layout.parent))} folders each; "
          f"the first, {first!r}, kept from {manifest['planted'][first][0]!r}")
    for key, info in manifest["lists"].items():
        hits = f", {info['hits']} hits" if "hits" in info else ""
        size = f", {info['bytes'] / 2**20:.0f} MiB" if "bytes" in info else ""
        print(f"  {info['file']}: {info['names']} names, {len(info['matching'])} planted{hits} -> "
              f"{len(info['copies'])} copies{size}")
    print(f"manifest: {manifest_path}")


if __name__ == "__main__":
    main()
