#!/usr/bin/python3
"""Starts the program as the package installs it and opens its folder dialog.

usage: use_the_installed_program.py PACKAGE-FOLDER [--screenshot FILE]

Unpacks the package into a temporary root (dpkg-deb -x) and starts its
/usr/bin/orvanta on a virtual X display in the C.UTF-8 locale (English), as the
end-to-end test does (../e2e/use_the_program.py). Presses the source row's 参照
button and reads that the folder dialog speaks Japanese: its title, and its
buttons through the accessibility interface. Cancels the dialog and closes the
window; the program must end with status 0.
  --screenshot FILE  also saves a picture of the dialog
                     (needs ImageMagick's import)
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # leave the source tree as it is
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from use_the_program import Desktop, Failure, Program, wait_until  # noqa: E402

SKIPPED = 77
TOOLS = ("dpkg-deb", "Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon")
DIALOG_TITLE = "ディレクトリの検索"   # Qt's "Find Directory" in Japanese
DIALOG_BUTTONS = {"選択(C)", "キャンセル"}  # "&Choose", "Cancel"
ROLE_PUSH_BUTTON = 43


def open_folder_dialog(desktop, program):
    """Presses the source row's 参照 button; returns the dialog's window."""
    program.click(359 + 24, 14 + 11)

    def dialog():
        active = program.active_window()
        return active if active != program.window else None
    return wait_until("the folder dialog", dialog)


def check_dialog(desktop, program, dialog):
    title = subprocess.run(["xdotool", "getwindowname", dialog], env=desktop.env, capture_output=True,
                           text=True, check=True).stdout.strip()
    if title != DIALOG_TITLE:
        raise Failure("the folder dialog's title is %r, not %r" % (title, DIALOG_TITLE))
    def buttons():
        return {a.text() for a in program.app.descendants() if a.role() == ROLE_PUSH_BUTTON}
    try:
        wait_until("the dialog's buttons", lambda: DIALOG_BUTTONS <= buttons(), timeout=5)
    except Failure:
        raise Failure("the buttons read %s, without %s" % (sorted(buttons()), sorted(DIALOG_BUTTONS)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("packages")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        print("SKIP: cannot start the installed program without " + ", ".join(missing))
        return SKIPPED
    packages = glob.glob(os.path.join(args.packages, "orvanta_*.deb"))
    if not packages:
        print("SKIP: no package in %s: package_make did not make one" % args.packages)
        return SKIPPED
    if len(packages) != 1:
        print("FAIL: more than one package in %s: %s" % (args.packages, packages))
        return 1

    scratch = tempfile.mkdtemp(prefix="orvanta-installed-")
    try:
        root = os.path.join(scratch, "root")
        subprocess.run(["dpkg-deb", "--extract", packages[0], root], check=True)
        with Desktop(scratch) as desktop:
            for name in [k for k in desktop.env if k.startswith(("LC_", "LANGUAGE"))]:
                del desktop.env[name]
            desktop.env["LANG"] = "C.UTF-8"
            program = Program(desktop, os.path.join(root, "usr/bin/orvanta"), scratch)
            dialog = open_folder_dialog(desktop, program)
            check_dialog(desktop, program, dialog)
            print("PASS: the installed program's folder dialog is in Japanese")
            if args.screenshot:
                subprocess.run(["import", "-frame", "-window", dialog, os.path.abspath(args.screenshot)],
                               env=desktop.env, check=True, timeout=30)
            desktop.xdotool("key", "Escape")
            wait_until("the dialog to close", lambda: program.active_window() == program.window)
            program.close_window()
            status = program.wait_for_exit()
            if status != 0:
                raise Failure("closing the window ended the program with %d" % status)
            print("PASS: cancelled the dialog and closed the window")
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0



if __name__ == "__main__":
    sys.exit(main())
