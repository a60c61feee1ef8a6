#!/usr/bin/python3
"""Checks the Debian package as the systems that install it see it.

usage: check_package.py PACKAGE-FOLDER

Its files, their owners and modes; its control data (dependencies from the
linked libraries plus Qt's Japanese translations); the desktop entry and the
AppStream metadata through their validators and against the files they name;
and lintian, which must report no errors. Ends with 77 (skipped) when a
validator is missing.
"""

import configparser
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SKIPPED = 77
APP_ID = "org.orvanta.Orvanta"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
TOOLS = {"desktop-file-validate": "desktop-file-utils", "appstreamcli": "appstream", "lintian": "lintian"}

FILES = {
    "usr/bin/orvanta": "-rwxr-xr-x",
    "usr/bin/orvanta-collect": "-rwxr-xr-x",
    "usr/share/man/man1/orvanta-collect.1.gz": "-rw-r--r--",
    "usr/share/bash-completion/completions/orvanta-collect": "-rw-r--r--",
    "usr/share/doc/orvanta/account.schema.json": "-rw-r--r--",
    "usr/share/applications/%s.desktop" % APP_ID: "-rw-r--r--",
    "usr/share/metainfo/%s.metainfo.xml" % APP_ID: "-rw-r--r--",
    "usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID: "-rw-r--r--",
    "usr/share/man/man1/orvanta.1.gz": "-rw-r--r--",
    "usr/share/doc/orvanta/copyright": "-rw-r--r--",
    "usr/share/doc/orvanta/changelog.gz": "-rw-r--r--",
}
FILES.update({"usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID): "-rw-r--r--" for s in ICON_SIZES})


class Failure(Exception):
    pass


def output(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure("%s ended with %d:\n%s%s" % (" ".join(command), result.returncode, result.stdout, result.stderr))
    return result.stdout


def check_files(package):
    """Exactly the expected files, owned by root, with the usual modes; folders 0755."""
    files = {}
    for line in output("dpkg-deb", "--contents", package).splitlines():
        mode, owner, _size, _day, _time, path = line.split(None, 5)
        path = path[2:] if path.startswith("./") else path
        if owner != "root/root":
            raise Failure("%s is owned by %s" % (path, owner))
        if mode.startswith("d"):
            if mode != "drwxr-xr-x":
                raise Failure("folder %s has mode %s" % (path, mode))
        else:
            files[path] = mode
    if files != FILES:
        missing = sorted(set(FILES) - set(files))
        extra = sorted(set(files) - set(FILES))
        wrong = sorted(p for p in set(files) & set(FILES) if files[p] != FILES[p])
        raise Failure("files missing %s, unexpected %s, with other modes %s" % (missing, extra, wrong))


def check_control(package):
    fields = dict(line.split(": ", 1) for line in
                  output("dpkg-deb", "--field", package, "Package", "Version", "Depends").splitlines())
    if fields["Package"] != "orvanta":
        raise Failure("the package is called " + fields["Package"])
    depends = [d.split(" ")[0] for d in fields["Depends"].split(", ")]
    for needed in ("qt6-translations-l10n", "libqt6widgets6", "libqt6gui6", "libqt6core6", "libc6", "libstdc++6"):
        if needed not in depends:
            raise Failure("Depends lacks %s: %s" % (needed, fields["Depends"]))
    return fields["Version"]


def check_desktop_entry(root):
    path = os.path.join(root, "usr/share/applications/%s.desktop" % APP_ID)
    output("desktop-file-validate", path)
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    entry = entry["Desktop Entry"]
    expected = {"Name": "Orvanta", "Exec": "orvanta", "Icon": APP_ID, "Type": "Application"}
    for key, value in expected.items():
        if entry.get(key) != value:
            raise Failure("the desktop entry's %s is %r, not %r" % (key, entry.get(key), value))
    for key in ("GenericName[ja]", "Comment[ja]", "GenericName", "Comment"):
        if not entry.get(key):
            raise Failure("the desktop entry has no " + key)
    if not any("\u3040" <= c <= "\u9fff" for c in entry["GenericName[ja]"] + entry["Comment[ja]"]):
        raise Failure("the desktop entry's Japanese name and comment are not in Japanese")
    if "Utility" not in entry["Categories"].split(";"):
        raise Failure("the desktop entry's categories are " + entry["Categories"])


def check_metainfo(root, version):
    path = os.path.join(root, "usr/share/metainfo/%s.metainfo.xml" % APP_ID)
    output("appstreamcli", "validate", "--no-net", path)
    output("appstreamcli", "validate-tree", "--no-net", root)  # the metadata with the desktop entry it launches
    component = ElementTree.parse(path).getroot()
    if component.findtext("id") != APP_ID:
        raise Failure("the metadata's id is %s" % component.findtext("id"))
    releases = [r.get("version") for r in component.iter("release")]
    if releases[:1] != [version]:
        raise Failure("the metadata's releases %s do not start with the package's version %s" % (releases, version))
    if component.find("screenshots/screenshot/image") is None:
        raise Failure("the metadata has no screenshot")
    if component.findtext("launchable") != APP_ID + ".desktop":
        raise Failure("the metadata launches %s" % component.findtext("launchable"))


def check_command_line(root, version):
    """The installed orvanta-collect runs with no display: its version, and a
    collection of one name; its bash completion is valid bash."""
    program = os.path.join(root, "usr/bin/orvanta-collect")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    told = subprocess.run([program, "--version"], env=env, capture_output=True, text=True)
    if told.returncode != 0 or version.split("-")[0] not in told.stdout:
        raise Failure("orvanta-collect --version says %r (status %d)" % (told.stdout, told.returncode))
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "src/deep"))
        os.makedirs(os.path.join(work, "dst"))
        with open(os.path.join(work, "src/deep/a.txt"), "w") as f:
            f.write("a\n")
        run = subprocess.run([program, "-q", os.path.join(work, "src"), os.path.join(work, "dst"), "a.txt"],
                             env=env, capture_output=True, text=True)
        if run.returncode != 0 or not os.path.exists(os.path.join(work, "dst/a.txt")):
            raise Failure("the installed orvanta-collect did not collect (status %d): %s%s"
                          % (run.returncode, run.stdout, run.stderr))
    completion = os.path.join(root, "usr/share/bash-completion/completions/orvanta-collect")
    output("bash", "-n", completion)


def check_lintian(package):
    result = subprocess.run(["lintian", "--no-tag-display-limit", package], capture_output=True, text=True)
    tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:", "I:")]
    for tag in tags:
        print("lintian: " + tag)
    errors = [t for t in tags if t.startswith("E:")]
    if errors or result.returncode != 0:
        raise Failure("lintian reported errors or failed (status %d) %s" % (result.returncode, result.stderr))


def main():
    missing = ["%s (%s)" % (tool, package) for tool, package in TOOLS.items() if not shutil.which(tool)]
    if missing:
        print("SKIP: cannot check the package without " + ", ".join(missing))
        return SKIPPED
    packages = glob.glob(os.path.join(sys.argv[1], "orvanta_*.deb"))
    if not packages:
        print("SKIP: no package in %s: package_make did not make one" % sys.argv[1])
        return SKIPPED
    if len(packages) != 1:
        print("FAIL: more than one package in %s: %s" % (sys.argv[1], packages))
        return 1
    package = packages[0]
    root = tempfile.mkdtemp(prefix="orvanta-package-")
    try:
        check_files(package)
        print("PASS: the package holds the program, its desktop entry, icons, metadata and documents")
        version = check_control(package)
        print("PASS: it depends on the libraries it links and on Qt's translations")
        output("dpkg-deb", "--extract", package, root)
        check_desktop_entry(root)
        print("PASS: the desktop entry is valid")
        check_metainfo(root, version)
        print("PASS: the AppStream metadata is valid")
        check_command_line(root, version)
        print("PASS: orvanta-collect runs with no display, and its completion is valid")
        check_lintian(package)
        print("PASS: lintian reports no errors")
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
