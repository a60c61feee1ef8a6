#!/usr/bin/python3
"""Quits the real program while it copies a 2 GiB file.

Uses the program through its window on a virtual X display, with the desktop
and the window helpers of tests/e2e/use_the_program.py: chooses the folders,
types the name of a 2 GiB file (its blocks allocated on disk, so that the copy
moves every byte and takes seconds), presses 収集 and, once the copy is under
way in the destination, quits: once by closing the window (Alt+F4), once
through File > 終了. Each time the program must end with status 0 with the copy
stopped where it stood, leaving nothing in the destination: no partial file
under the name and no temporary.

usage: quit_during_copy.py PROGRAM
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import use_the_program as e2e  # noqa: E402

def quit_by_closing(desktop, program):
    program.close_window()


def quit_from_file_menu(desktop, program):
    items = {}
    for item in program.app.descendants():
        if item.role() == e2e.ROLE_MENU_ITEM:
            items.setdefault(item.text(), item)
    program.click_on_screen(items["ファイル"].centre())
    quit_item = items["終了"]
    e2e.wait_until("the File menu to open", lambda: quit_item.centre()[1] > 0)
    time.sleep(0.3)
    program.click_on_screen(quit_item.centre())


def quit_during_copy(desktop, program_path, scratch, quit):
    source, destination = e2e.make_big_fixture(scratch)

    program = e2e.Program(desktop, program_path, scratch)
    program.choose_folder(0, source)
    program.choose_folder(1, destination)
    program.collect("big.bin")

    copy = e2e.wait_until("the copy to get under way",
                          lambda: e2e.open_copy_under_way(program.process.pid, destination, 1 << 20),
                          timeout=20, interval=0.005)
    try:
        copied_then = os.fstat(copy).st_size
        started = time.monotonic()
        quit(desktop, program)
        status = program.wait_for_exit()
        took = time.monotonic() - started
        st = os.fstat(copy)
    finally:
        os.close(copy)
    print("  quit after %d MiB; the copy stopped at %d MiB of %d; the program ended %.2f s after the key"
          % (copied_then >> 20, st.st_size >> 20, e2e.BIG >> 20, took))
    if status != 0:
        raise e2e.Failure("the program ended with %d" % status)
    if st.st_size >= e2e.BIG:
        raise e2e.Failure("the copy ran to its end before the program ended")
    if st.st_nlink != 0:
        raise e2e.Failure("the unfinished copy still has a name")
    left = os.listdir(destination)
    if left:
        raise e2e.Failure("the destination holds %s" % left)
    shutil.rmtree(source)
    os.rmdir(destination)


def main():
    program = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="orvanta-quit-")
    try:
        with e2e.Desktop(scratch) as desktop:
            for name, quit in (("closing the window", quit_by_closing), ("File > 終了", quit_from_file_menu)):
                quit_during_copy(desktop, program, scratch, quit)
                print("PASS: quit by %s in the middle of a 2 GiB copy" % name)
    except e2e.Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
