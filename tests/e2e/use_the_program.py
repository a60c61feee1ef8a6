#!/usr/bin/python3
"""Uses the real program on a real (virtual) X display, as a person would.

Starts Xvfb, a session bus with the accessibility bus (the way a screen reader
reads windows) and the openbox window manager, then runs the program: chooses
the source and the destination folder through the browse buttons' dialogs,
types the names, presses 収集, waits until the status label reads
"終了しました。", checks the copies on disk and that no message box came up,
closes the window with Alt+F4 and checks that the program ended with status 0.
A second run types a name that is nowhere in the tree and reads the box that
reports it at the end; a third quits through the File menu. Mouse and keyboard
go through xdotool; what the program shows is read through the accessibility
interface.

usage: use_the_program.py PROGRAM [--screenshot FILE]
  --screenshot FILE  also saves a picture of the window right after start-up
                     (needs ImageMagick's import)
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import dbus

CONTENT = (419, 388)          # the window's content area below its menu bar
FINISHED = "終了しました。"
ROLE_ALERT = 2                # AT-SPI role numbers
ROLE_FRAME = 23
ROLE_LABEL = 29
ROLE_MENU_ITEM = 35
STATE_SHOWING = 25            # AT-SPI state bit


class Failure(Exception):
    pass


def wait_until(what, probe, timeout=15.0, interval=0.1):
    """Polls probe() until it returns something true and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def run(env, *args):
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=30)
    return result.stdout if result.returncode == 0 else ""


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Desktop:
    """An X display with a window manager and an accessibility bus."""

    def __init__(self, scratch):
        self.processes = []
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QT_", "DBUS_", "DISPLAY", "WAYLAND", "XDG_"))}
        runtime = os.path.join(scratch, "runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env["QT_QPA_PLATFORM"] = "xcb"
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")

    def __enter__(self):
        try:
            self._start_x()
            self._start_session_bus()
            self._start_window_manager()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            stop(process)

    def _start_x(self):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise Failure("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def _start_session_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise Failure("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        session = dbus.bus.BusConnection(address)
        # What a screen reader does to have applications offer their contents.
        session.call_blocking("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                              "ssv", ["org.a11y.Status", "IsEnabled", dbus.Boolean(True, variant_level=1)])
        self.a11y_address = str(session.call_blocking("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                      "GetAddress", "", []))

    def _start_window_manager(self):
        self.processes.append(subprocess.Popen(["openbox"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until("the window manager", lambda: "window id" in run(self.env, "xprop", "-root",
                                                                    "_NET_SUPPORTING_WM_CHECK"))

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30)


class Accessible:
    """One object of a program's accessibility tree."""

    def __init__(self, bus, name, path):
        self.bus, self.name, self.path = bus, str(name), str(path)

    def _call(self, interface, method, signature="", args=()):
        return self.bus.call_blocking(self.name, self.path, interface, method, signature, list(args))

    def prop(self, prop):
        return self._call("org.freedesktop.DBus.Properties", "Get", "ss", ["org.a11y.atspi.Accessible", prop])

    def text(self):
        return str(self.prop("Name"))

    def role(self):
        return int(self._call("org.a11y.atspi.Accessible", "GetRole"))

    def children(self):
        return [Accessible(self.bus, n, p) for n, p in self._call("org.a11y.atspi.Accessible", "GetChildren")]

    def descendants(self):
        for child in self.children():
            yield child
            yield from child.descendants()

    def showing(self):
        states = self._call("org.a11y.atspi.Accessible", "GetState")
        return bool(int(states[0]) & (1 << STATE_SHOWING))

    def centre(self):
        """The middle of the object on the screen."""
        x, y, w, h = self._call("org.a11y.atspi.Component", "GetExtents", "u", [0])
        return int(x + w // 2), int(y + h // 2)


class Program:
    """The program under test, with its main window."""

    def __init__(self, desktop, path, cwd):
        self.desktop = desktop
        self.process = subprocess.Popen([path], env=desktop.env, cwd=cwd)
        desktop.processes.append(self.process)
        self.window = wait_until("the main window", self._main_window)
        self.desktop.xdotool("windowactivate", "--sync", self.window)
        geometry = dict(line.split("=") for line in
                        run(desktop.env, "xdotool", "getwindowgeometry", "--shell", self.window).split())
        if int(geometry["WIDTH"]) != CONTENT[0]:
            raise Failure("the window is %s wide" % geometry["WIDTH"])
        self.menu_height = int(geometry["HEIGHT"]) - CONTENT[1]
        self.bus = dbus.bus.BusConnection(desktop.a11y_address)
        self.app = wait_until("the program's accessibility tree", self._accessible_app)

    def active_window(self):
        """The window with the keyboard focus, if it is one of the program's."""
        active = run(self.desktop.env, "xdotool", "getactivewindow").strip()
        if active and run(self.desktop.env, "xdotool", "getwindowpid", active).strip() == str(self.process.pid):
            return active
        return None

    def _main_window(self):
        if self.process.poll() is not None:
            raise Failure("the program ended at start-up with %d" % self.process.returncode)
        found = run(self.desktop.env, "xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid),
                    "--name", "^Orvanta$").split()
        return found[0] if found else None

    def _accessible_app(self):
        registry = Accessible(self.bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
        for app in registry.children():
            if app.text() == "Orvanta" and app.children():
                return app
        return None

    def labels(self):
        """The window's labels in their order: the prompt, the two folder rows, the status."""
        return [a for a in self.main_window().descendants() if a.role() == ROLE_LABEL]

    def main_window(self):
        return next(w for w in self.app.children() if w.role() == ROLE_FRAME)

    def message_boxes(self):
        """The program's message boxes on screen, each as (title, the texts of its labels)."""
        return [(box.text(), [a.text() for a in box.descendants() if a.role() == ROLE_LABEL])
                for box in self.app.children() if box.role() == ROLE_ALERT and box.showing()]

    def close_window(self):
        """Closes the window as a person would, with Alt+F4."""
        self.desktop.xdotool("windowactivate", "--sync", self.window)
        self.desktop.xdotool("key", "--clearmodifiers", "alt+F4")

    def collect(self, names):
        """Types the names into the empty name field and presses 収集."""
        self.click(11 + 198, 99 + 126)
        self.desktop.xdotool("type", "--delay", "20", names)
        self.click(327 + 40, 359 + 10)

    def click(self, x, y):
        """Clicks at a point of the content area."""
        self.desktop.xdotool("mousemove", "--window", self.window, str(x), str(y + self.menu_height),
                             "click", "1")

    def click_on_screen(self, point):
        self.desktop.xdotool("mousemove", str(point[0]), str(point[1]), "click", "1")

    def choose_folder(self, row, folder):
        """Presses the row's browse button and picks the folder in the dialog."""
        self.click(359 + 24, 14 + 28 * row + 11)
        wait_until("the folder dialog", lambda: self.active_window() not in (None, self.window))
        self.desktop.xdotool("type", "--delay", "20", folder)
        self.desktop.xdotool("key", "Return")
        try:
            wait_until("the dialog to close", lambda: self.active_window() == self.window, timeout=3)
        except Failure:
            # The first Return may only have closed the completion list.
            self.desktop.xdotool("key", "Return")
            wait_until("the dialog to close", lambda: self.active_window() == self.window)
        wait_until("row %d to show %s" % (row, folder), lambda: self.labels()[1 + row].text() == folder)

    def wait_for_exit(self):
        try:
            return self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the program did not end")


def make_fixture(root):
    source = os.path.join(root, "source")
    destination = os.path.join(root, "destination")
    files = {"a.txt": b"top\n", "deep/er/b.txt": b"below\n", "deep/c.txt": b"not listed\n"}
    for name, content in files.items():
        path = os.path.join(source, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    os.mkdir(destination)
    return source, destination


def collect_and_close(desktop, program_path, scratch, screenshot):
    source, destination = make_fixture(scratch)
    program = Program(desktop, program_path, scratch)
    if screenshot:
        time.sleep(0.5)  # let the first ticks and the frame settle
        subprocess.run(["import", "-frame", "-window", program.window, screenshot],
                       env=desktop.env, check=True, timeout=30)

    program.choose_folder(0, source)
    program.choose_folder(1, destination)
    program.collect("a.txt,b.txt")

    status = program.labels()[3]
    wait_until("the status to read " + FINISHED, lambda: status.text() == FINISHED, timeout=20)
    time.sleep(0.5)  # a box would come up right after the last tick
    if program.message_boxes():
        raise Failure("a job that did everything showed %s" % program.message_boxes())
    copies = sorted(os.listdir(destination))
    if copies != ["a.txt", "b.txt"]:
        raise Failure("the destination holds %s" % copies)
    for name, source_name in (("a.txt", "a.txt"), ("b.txt", "deep/er/b.txt")):
        with open(os.path.join(destination, name), "rb") as copy, \
                open(os.path.join(source, source_name), "rb") as original:
            if copy.read() != original.read():
                raise Failure(name + " differs from its original")

    program.close_window()
    status = program.wait_for_exit()
    if status != 0:
        raise Failure("closing the window ended the program with %d" % status)


def report_a_name_found_nowhere(desktop, program_path, scratch):
    """A name that is nowhere in the tree: the job copies the others and then
    says in one box which name it did not find."""
    root = os.path.join(scratch, "nowhere")
    os.mkdir(root)
    source, destination = make_fixture(root)
    program = Program(desktop, program_path, scratch)
    program.choose_folder(0, source)
    program.choose_folder(1, destination)
    status = program.labels()[3]
    program.collect("a.txt,missing.txt")

    title, texts = wait_until("the box at the end of the job", lambda: next(iter(program.message_boxes()), None),
                              timeout=20)
    shown = "\n".join(texts)
    if title != "Orvanta":
        raise Failure("the box is titled %r" % title)
    for part in ("見つからなかった名前: 1 件", "「missing.txt」"):
        if part not in shown:
            raise Failure("the box does not say %s: %r" % (part, shown))
    if "a.txt" in shown:
        raise Failure("the box names a file that was found: %r" % shown)
    if status.text() != FINISHED:
        raise Failure("with the box up the status reads %r" % status.text())
    if sorted(os.listdir(destination)) != ["a.txt"]:
        raise Failure("the destination holds %s" % sorted(os.listdir(destination)))

    desktop.xdotool("key", "Return")
    wait_until("the box to close", lambda: not program.message_boxes())
    program.close_window()
    if program.wait_for_exit() != 0:
        raise Failure("closing the window after the box did not end the program with 0")


def quit_from_file_menu(desktop, program_path, scratch):
    program = Program(desktop, program_path, scratch)
    items = {}
    for item in program.app.descendants():
        if item.role() == ROLE_MENU_ITEM:
            items.setdefault(item.text(), item)
    program.click_on_screen(items["ファイル"].centre())
    quit_item = items["終了"]
    wait_until("the File menu to open", quit_item.showing)
    program.click_on_screen(quit_item.centre())
    status = program.wait_for_exit()
    if status != 0:
        raise Failure("Quit ended the program with %d" % status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    screenshot = os.path.abspath(args.screenshot) if args.screenshot else None

    scratch = tempfile.mkdtemp(prefix="orvanta-e2e-")
    try:
        with Desktop(scratch) as desktop:
            collect_and_close(desktop, program, scratch, screenshot)
            print("PASS: collected through the window and closed it")
            report_a_name_found_nowhere(desktop, program, scratch)
            print("PASS: a name found nowhere was reported in a box")
            quit_from_file_menu(desktop, program, scratch)
            print("PASS: quit through the File menu")
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
