#!/usr/bin/python3
"""Uses the real program on a real (virtual) X display, as a person would.

Starts Xvfb, a session bus with the accessibility bus (the way a screen reader
reads windows) and the openbox window manager, then runs the program: chooses
the source and the destination folder through the browse buttons' dialogs,
types the names, presses 収集, waits until the status label reads
"終了しました。", checks the copies on disk and that no message box came up,
closes the window with Alt+F4 and checks that the program ended with status 0.
A second run types a name that is nowhere in the tree and reads the box that
reports it at the end; a third quits through the File menu. The first also
reads the name a screen reader speaks for every control, checks that the
changes of the folder rows and of the status are announced to it, and checks
the window's class and icon. A fourth run uses the Edit menu from the
keyboard alone; a fifth collects a name held by two folders, a name found
nowhere and (unless run as root, who reads every folder) an unreadable
folder, and reads the account in the details of the box at the end; a sixth
lists a FIFO, a socket, a device, a link to nothing and names that can be no
file's, runs again into the filled destination and into a read-only one,
and reads each box and what Ctrl+C copies from it. The last
does a whole job from the keyboard alone, the folders chosen with the
window's keys, and stops it with Esc in the middle of a 2 GiB copy. Mouse and
keyboard go through xdotool; what the program shows is read through the
accessibility interface.

usage: use_the_program.py PROGRAM [--screenshot FILE] [--box-screenshot FILE]
  --screenshot FILE      also saves a picture of the window right after start-up
  --box-screenshot FILE  and one of the end-of-job box with its details shown
                         (both need ImageMagick's import)
"""

import argparse
import configparser
import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

import dbus

CONTENT = (419, 388)          # the window's content area below its menu bar
FINISHED = "終了しました。"
PROMPT = "収集ファイル名を下に入力（タブ・改行・カンマ区切りのいずれか）"
ROW_ROLES = ("収集もとフォルダ", "収集先フォルダ")
BROWSE_KEYS = ("ctrl+1", "ctrl+2")  # the window's keys, as xdotool names them
STOP_KEY = "Escape"
BIG = 2 << 30
DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "install",
                             "org.orvanta.Orvanta.desktop")
ROLE_ALERT = 2                # AT-SPI role numbers
ROLE_FRAME = 23
ROLE_LABEL = 29
ROLE_MENU_BAR = 34
ROLE_MENU_ITEM = 35
ROLE_PUSH_BUTTON = 43
ROLE_STATUS_BAR = 54
ROLE_TEXT = 61
STATE_ENABLED = 8             # AT-SPI state bits
STATE_SHOWING = 25
RELATION_LABELLED_BY = 2      # AT-SPI relation type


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


class ChangeWatch:
    """Asks programs, as a screen reader does, to announce changes of names
    and descriptions on the accessibility bus, and records what they announce
    (with dbus-monitor, as the Python bindings have no main loop here)."""

    EVENTS = ("Object:PropertyChange:AccessibleName", "Object:PropertyChange:AccessibleDescription")

    def __init__(self, desktop, scratch):
        self.log = os.path.join(scratch, "announced-changes")
        with open(self.log, "wb") as log:
            self.monitor = subprocess.Popen(
                ["dbus-monitor", "--address", desktop.a11y_address,
                 "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'"],
                stdout=log, stderr=subprocess.DEVNULL)
        desktop.processes.append(self.monitor)
        # The registry keeps a listener as long as its connection lives.
        self.bus = dbus.bus.BusConnection(desktop.a11y_address)
        for event in self.EVENTS:
            self.bus.call_blocking("org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                                   "RegisterEvent", "sass", [event, [], ""])

    def count(self, prop, accessible):
        """How many changes of the object's property (accessible-name,
        accessible-description) were announced. The announcement names the
        object; a screen reader then reads the new value."""
        with open(self.log, encoding="utf-8", errors="replace") as log:
            signals = log.read().split("\nsignal ")
        return sum(1 for signal in signals
                   if "path=%s;" % accessible.path in signal and '"%s"' % prop in signal)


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

    def description(self):
        return str(self.prop("Description"))

    def contents(self):
        """What a text object holds (the Text interface), all of it."""
        return str(self._call("org.a11y.atspi.Text", "GetText", "ii", [0, -1]))

    def insert(self, text):
        """Puts the text into an editable text object at its start."""
        if not self._call("org.a11y.atspi.EditableText", "InsertText", "isi", [0, text, len(text)]):
            raise Failure("could not put %r into the %s" % (text, self.text()))

    def selection(self):
        """The first selected range of a text object, as (start, end); (0, 0) for none."""
        start, end = self._call("org.a11y.atspi.Text", "GetSelection", "i", [0])
        return int(start), int(end)

    def labelled_by(self):
        """The objects that label this one."""
        return [Accessible(self.bus, n, p)
                for kind, targets in self._call("org.a11y.atspi.Accessible", "GetRelationSet")
                if int(kind) == RELATION_LABELLED_BY for n, p in targets]

    def same_as(self, other):
        return (self.name, self.path) == (other.name, other.path)

    def role(self):
        return int(self._call("org.a11y.atspi.Accessible", "GetRole"))

    def children(self):
        return [Accessible(self.bus, n, p) for n, p in self._call("org.a11y.atspi.Accessible", "GetChildren")]

    def descendants(self):
        for child in self.children():
            yield child
            yield from child.descendants()

    def _state(self, bit):
        states = self._call("org.a11y.atspi.Accessible", "GetState")
        return bool(int(states[bit // 32]) & (1 << (bit % 32)))

    def showing(self):
        return self._state(STATE_SHOWING)

    def enabled(self):
        return self._state(STATE_ENABLED)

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

    def controls(self, role):
        """The window's controls of the role, in their order."""
        return [a for a in self.main_window().descendants() if a.role() == role]

    def labels(self):
        """The window's labels in their order: the prompt, then the two folder rows."""
        return self.controls(ROLE_LABEL)

    def row_name(self, row):
        """What a screen reader calls folder row 0 or 1: its role and its folder."""
        return self.labels()[1 + row].text()

    def status(self):
        """The status line's text, which a screen reader reads as its description."""
        return self.controls(ROLE_STATUS_BAR)[0].description()

    def name_field(self):
        return self.controls(ROLE_TEXT)[0]

    def main_window(self):
        return next(w for w in self.app.children() if w.role() == ROLE_FRAME)

    def message_boxes(self):
        """The program's message boxes on screen, each as (title, the texts of its labels)."""
        return [(box.text(), [a.text() for a in box.descendants() if a.role() == ROLE_LABEL])
                for box in self._boxes()]

    def _boxes(self):
        return [box for box in self.app.children() if box.role() == ROLE_ALERT and box.showing()]

    def box_details(self):
        """Shows the details of the box on screen (its 詳細… button) and returns their text."""
        box = wait_until("a message box", lambda: next(iter(self._boxes()), None))

        def details():
            texts = [a for a in box.descendants() if a.role() == ROLE_TEXT]
            return texts[0] if texts and texts[0].showing() else None
        if not details():
            button = next((b for b in box.descendants()
                           if b.role() == ROLE_PUSH_BUTTON and b.text().startswith("詳細")), None)
            if button is None:
                raise Failure("the box has no button to show its details")
            self.click_on_screen(button.centre())
        return wait_until("the details to show", details).contents()

    def close_window(self):
        """Closes the window as a person would, with Alt+F4."""
        self.desktop.xdotool("windowactivate", "--sync", self.window)
        self.desktop.xdotool("key", "--clearmodifiers", "alt+F4")

    def collect(self, names):
        """Types the names into the empty name field and presses 収集."""
        self.click(11 + 198, 99 + 126)
        if names.isascii():
            self.desktop.xdotool("type", "--delay", "20", names)
        else:
            # xdotool types characters that are not on the keyboard by
            # remapping a key for each, and now and then one is lost; the
            # text goes in through the accessibility interface instead, as
            # an input method would put it.
            self.name_field().insert(names)
        wait_until("the names in the field", lambda: self.name_field().contents() == names)
        self.click(327 + 40, 359 + 10)

    def click(self, x, y):
        """Clicks at a point of the content area."""
        self.desktop.xdotool("mousemove", "--window", self.window, str(x), str(y + self.menu_height),
                             "click", "1")

    def click_on_screen(self, point):
        self.desktop.xdotool("mousemove", str(point[0]), str(point[1]), "click", "1")

    def choose_folder(self, row, folder, by_key=False):
        """Opens the row's folder dialog, by its browse button or by its key,
        and picks the folder in it."""
        if by_key:
            self.desktop.xdotool("key", BROWSE_KEYS[row])
        else:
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
        wait_until("row %d to hold %s" % (row, folder),
                   lambda: self.row_name(row) == ROW_ROLES[row] + ": " + folder)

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


def save_picture(desktop, window, path):
    """A picture of the window with its frame, by ImageMagick's import."""
    if not shutil.which("import"):
        raise Failure("a picture was asked for, but ImageMagick's import is not installed")
    subprocess.run(["import", "-frame", "-window", window, path], env=desktop.env, check=True, timeout=30)


def window_class(desktop, window):
    """The window's WM_CLASS as (instance, class)."""
    line = run(desktop.env, "xprop", "-id", window, "WM_CLASS")
    return tuple(part.strip().strip('"') for part in line.split("=", 1)[1].split(","))


def desktop_entry():
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(DESKTOP_ENTRY, encoding="utf-8")
    return entry["Desktop Entry"]


def check_window_identity(desktop, program):
    """The class a launcher matches the window by is the desktop entry's, and
    the window carries an icon."""
    instance, cls = window_class(desktop, program.window)
    wanted = desktop_entry()["StartupWMClass"]
    if cls != wanted:
        raise Failure("the window's class is %r (instance %r); the desktop entry expects %r"
                      % (cls, instance, wanted))
    if "Icon (" not in run(desktop.env, "xprop", "-id", program.window, "_NET_WM_ICON"):
        raise Failure("the window has no icon")
    print("  WM_CLASS: %r, %r" % (instance, cls))


def check_accessible_names(program, rows):
    """What a screen reader hears for each control; rows are what the two
    folder rows hold (None for nothing chosen)."""
    field = program.name_field()
    prompts = [a for a in program.labels() if a.text() == PROMPT]
    expected = {
        "name field": (field.text(), PROMPT),
        "its label": (len(prompts) == 1 and any(p.same_as(prompts[0]) for p in field.labelled_by()), True),
        "buttons": ([b.text() for b in program.controls(ROLE_PUSH_BUTTON)],
                    ["収集もとフォルダを参照", "収集先フォルダを参照", "収集", "停止"]),
        "keys of the buttons": ([b.description() for b in program.controls(ROLE_PUSH_BUTTON)],
                                ["Ctrl+1 キーで収集もとフォルダを選びます", "Ctrl+2 キーで収集先フォルダを選びます", "",
                                 "Esc キーで収集を停止します"]),
        "labels": ([a.text() for a in program.labels()],
                   [PROMPT] + ["%s: %s" % (role, folder or "未選択") for role, folder in zip(ROW_ROLES, rows)]),
        "status": ([(a.text(), a.description()) for a in program.controls(ROLE_STATUS_BAR)], [("状態", "")]),
        "menu bar": ([a.text() for a in program.controls(ROLE_MENU_BAR)], ["メニューバー"]),
    }
    for what, (read, wanted) in expected.items():
        if read != wanted:
            raise Failure("a screen reader hears %r for the %s, not %r" % (read, what, wanted))
        print("  %s: %r" % (what, read))


def collect_and_close(desktop, program_path, scratch, screenshot):
    source, destination = make_fixture(scratch)
    changes = ChangeWatch(desktop, scratch)
    program = Program(desktop, program_path, scratch)
    if screenshot:
        time.sleep(0.5)  # let the first ticks and the frame settle
        save_picture(desktop, program.window, screenshot)
    wait_until("the first tick", lambda: program.status() == "")
    check_window_identity(desktop, program)
    check_accessible_names(program, (None, None))

    rows = program.labels()[1:3]
    status = program.controls(ROLE_STATUS_BAR)[0]
    if changes.count("accessible-name", rows[0]) or changes.count("accessible-name", rows[1]):
        raise Failure("a change of a folder row's name was announced before a folder was chosen")
    program.choose_folder(0, source)
    program.choose_folder(1, destination)
    check_accessible_names(program, (source, destination))
    for row in (0, 1):
        wait_until("the new name of row %d to be announced" % row,
                   lambda: changes.count("accessible-name", rows[row]) > 0)
    before = changes.count("accessible-description", status)
    program.collect("a.txt,b.txt")

    wait_until("the status to read " + FINISHED, lambda: program.status() == FINISHED, timeout=20)
    wait_until("the status's changes to be announced",
               lambda: changes.count("accessible-description", status) > before)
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
    program.collect("a.txt,missing.txt")

    title, texts = wait_until("the box at the end of the job", lambda: next(iter(program.message_boxes()), None),
                              timeout=20)
    shown = "\n".join(texts)
    if title != "Orvanta":
        raise Failure("the box is titled %r" % title)
    for part in ("見つからなかった名前：1 件", "「missing.txt」"):
        if part not in shown:
            raise Failure("the box does not say %s: %r" % (part, shown))
    if "a.txt" in shown:
        raise Failure("the box names a file that was found: %r" % shown)
    if program.status() != FINISHED:
        raise Failure("with the box up the status reads %r" % program.status())
    if sorted(os.listdir(destination)) != ["a.txt"]:
        raise Failure("the destination holds %s" % sorted(os.listdir(destination)))

    desktop.xdotool("key", "Return")
    wait_until("the box to close", lambda: not program.message_boxes())
    program.close_window()
    if program.wait_for_exit() != 0:
        raise Failure("closing the window after the box did not end the program with 0")


def menu_items(program):
    items = {}
    for item in program.app.descendants():
        if item.role() == ROLE_MENU_ITEM:
            items.setdefault(item.text(), item)
    return items


def quit_from_file_menu(desktop, program_path, scratch):
    program = Program(desktop, program_path, scratch)
    items = menu_items(program)
    program.click_on_screen(items["ファイル"].centre())
    quit_item = items["終了"]
    wait_until("the File menu to open", quit_item.showing)
    program.click_on_screen(quit_item.centre())
    status = program.wait_for_exit()
    if status != 0:
        raise Failure("Quit ended the program with %d" % status)


EDIT_ITEMS = ("元に戻す", "カット", "コピー", "貼り付け", "削除", "すべてを選択")


def choose_from_edit_menu_by_keyboard(desktop, program, item):
    """Alt, Right to 編集, Down to open it, Down to the item, Return: the menu
    from the keyboard alone. Returns the items that were enabled."""
    items = menu_items(program)
    desktop.xdotool("key", "alt")
    desktop.xdotool("key", "Right")
    desktop.xdotool("key", "Down")
    wait_until("the Edit menu to open", items[item].showing)
    enabled = [name for name in EDIT_ITEMS if items[name].enabled()]
    if item not in enabled:
        raise Failure("from the keyboard, %s is not enabled; enabled are %s" % (item, enabled))
    # The menu opens on its first enabled item, and the arrows pass over the others.
    for _ in range(enabled.index(item)):
        desktop.xdotool("key", "Down")
    desktop.xdotool("key", "Return")
    wait_until("the Edit menu to close", lambda: not items[item].showing())
    return enabled


def edit_menu_from_the_keyboard(desktop, program_path, scratch):
    """Select All and then Copy on the name field, chosen in the Edit menu
    with the keyboard; the copy is read back by pasting it into the emptied
    field."""
    program = Program(desktop, program_path, scratch)
    names = "a.txt,b.txt"
    program.click(11 + 198, 99 + 126)
    desktop.xdotool("type", "--delay", "20", names)
    field = program.name_field()
    wait_until("the typed names", lambda: field.contents() == names)

    enabled = choose_from_edit_menu_by_keyboard(desktop, program, "すべてを選択")
    if "元に戻す" not in enabled or "コピー" in enabled:
        raise Failure("with typed text and no selection the Edit menu enables %s" % enabled)
    wait_until("all the text to be selected", lambda: field.selection() == (0, len(names)))

    enabled = choose_from_edit_menu_by_keyboard(desktop, program, "コピー")
    if not {"カット", "削除"} <= set(enabled):
        raise Failure("with the text selected the Edit menu enables %s" % enabled)

    desktop.xdotool("key", "BackSpace")
    wait_until("the field to empty", lambda: field.contents() == "")
    desktop.xdotool("key", "ctrl+v")
    wait_until("the copy to be pasted back", lambda: field.contents() == names)
    print("  the Edit menu from the keyboard enabled %s" % enabled)

    program.close_window()
    if program.wait_for_exit() != 0:
        raise Failure("closing the window did not end the program with 0")


def make_troubled_fixture(root):
    """A name in two folders, with different contents, and a folder that
    cannot be read (except by root)."""
    source = os.path.join(root, "source")
    destination = os.path.join(root, "destination")
    files = {"営業部/見積書.xlsx": b"sales\n", "総務部/見積書.xlsx": b"general affairs\n", "locked/x.txt": b"x\n"}
    for name, content in files.items():
        path = os.path.join(source, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    os.chmod(os.path.join(source, "locked"), 0)
    os.mkdir(destination)
    return source, destination


def account_of_a_troubled_job(desktop, program_path, scratch, box_screenshot):
    """Collects a name found in two folders and a name found nowhere from a
    tree with an unreadable folder; the details of the box at the end name the
    item copied (営業部's, first in the order of the walk), the one passed
    over, the name not found and the folder not searched, and Ctrl+C copies
    the summary and then the details, each item once."""
    root = os.path.join(scratch, "troubled")
    os.mkdir(root)
    source, destination = make_troubled_fixture(root)
    try:
        program = Program(desktop, program_path, scratch)
        program.choose_folder(0, source)
        program.choose_folder(1, destination)
        program.collect("見積書.xlsx,nowhere.txt")

        title, texts = wait_until("the box at the end of the job",
                                  lambda: next(iter(program.message_boxes()), None), timeout=20)
        details = program.box_details()
        if box_screenshot:
            time.sleep(0.5)  # let the box settle at its new size
            save_picture(desktop, program.active_window(), box_screenshot)
        wanted = [os.path.join("営業部", "見積書.xlsx"), os.path.join("総務部", "見積書.xlsx"), "nowhere.txt"]
        if os.geteuid() != 0:
            wanted.append("locked")
        missing = [part for part in wanted if part not in details]
        if title != "Orvanta" or missing:
            raise Failure("the box %r does not name %s in its details:\n%s" % (title, missing, details))
        if sorted(os.listdir(destination)) != ["見積書.xlsx"]:
            raise Failure("the destination holds %s" % sorted(os.listdir(destination)))
        with open(os.path.join(destination, "見積書.xlsx"), "rb") as copy:
            if copy.read() != b"sales\n":
                raise Failure("見積書.xlsx was not copied from 営業部")
        print("  the box says:\n    " + "\n".join(texts).replace("\n", "\n    "))
        print("  its details:\n    " + details.replace("\n", "\n    "))

        desktop.xdotool("key", "ctrl+c")
        desktop.xdotool("key", "Escape")  # Return would press 詳細…, which has the focus now
        wait_until("the box to close", lambda: not program.message_boxes())
        summary = next(text for text in texts if text)
        program.click(11 + 198, 99 + 126)
        desktop.xdotool("key", "ctrl+a", "BackSpace", "ctrl+v")
        pasted = wait_until("the account to be pasted", lambda: program.name_field().contents())
        # The box's headings and counts, then every section once: the items
        # the box lists in short are not copied again before the details.
        counts = "\n\n".join(summary.split("\n\n")[:2])
        if pasted != counts + "\n\n" + details:
            raise Failure("Ctrl+C in the box copied %r" % pasted)

        program.close_window()
        if program.wait_for_exit() != 0:
            raise Failure("closing the window after the box did not end the program with 0")
    finally:
        os.chmod(os.path.join(source, "locked"), 0o755)


def make_odd_fixture(root):
    """A contract in two year folders, and beside them what can never be
    copied: a FIFO, a socket, a device (only as root) and a link to nothing."""
    source = os.path.join(root, "source")
    destination = os.path.join(root, "destination")
    for year in ("2022年度", "2023年度"):
        os.makedirs(os.path.join(source, year))
        with open(os.path.join(source, year, "契約書.pdf"), "wb") as f:
            f.write(year.encode() + b"\n")
    odd = os.path.join(source, "開発部")
    os.makedirs(odd)
    os.mkfifo(os.path.join(odd, "FIFO資料.pdf"))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(odd, "ソケット"))
    sock.close()
    if os.geteuid() == 0:
        os.mknod(os.path.join(odd, "デバイス"), 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    os.symlink("どこにもない", os.path.join(odd, "壊れた.lnk"))
    os.mkdir(destination)
    return source, destination


def finish_with_box(program):
    """Waits for the end-of-job box; returns its texts, its details and what
    Ctrl+C copies from it (pasted back into the name field), and closes it."""
    _, texts = wait_until("the box at the end of the job",
                          lambda: next(iter(program.message_boxes()), None), timeout=20)
    details = program.box_details()
    program.desktop.xdotool("key", "ctrl+c")
    program.desktop.xdotool("key", "Escape")
    wait_until("the box to close", lambda: not program.message_boxes())
    clear_name_field(program)
    program.desktop.xdotool("key", "ctrl+v")
    pasted = wait_until("the account to be pasted", lambda: program.name_field().contents())
    clear_name_field(program)
    return "\n".join(texts), details, pasted


def clear_name_field(program):
    program.click(11 + 198, 99 + 126)
    program.desktop.xdotool("key", "ctrl+a", "BackSpace")
    wait_until("the name field to empty", lambda: program.name_field().contents() == "")


def expect_lines(what, text, lines):
    missing = [line for line in lines if line not in text.split("\n")]
    if missing:
        raise Failure("%s lacks %s:\n%s" % (what, missing, text))


def expect_each_line_once(pasted, details):
    """Every line of the details stands once in what Ctrl+C copied."""
    lines = pasted.split("\n")
    twice = [line for line in details.split("\n") if line and lines.count(line) != 1]
    if twice:
        raise Failure("Ctrl+C copied these lines other than once: %s\n%s" % (twice, pasted))


def odd_items_and_names(desktop, program_path, scratch):
    """What can never be collected is told as such, never as success: a FIFO,
    a socket, a device and a link to nothing on the list are not copied, each
    with its reason; names that can be no file's are told apart from names
    found nowhere. Then a re-run into the destination that holds the
    contract counts it once as already there, and, as root, a read-only
    destination is blamed once at the top of the box. Ctrl+C copies each
    section once."""
    root = os.path.join(scratch, "odd")
    os.mkdir(root)
    source, destination = make_odd_fixture(root)
    long_name = "長" * 91 + ".t"  # 275 bytes
    program = Program(desktop, program_path, scratch)
    program.choose_folder(0, source)
    program.choose_folder(1, destination)
    program.collect(",".join(["FIFO資料.pdf", "ソケット", "デバイス", "壊れた.lnk", "契約書.pdf", ".", "..", "a/b.txt",
                              long_name]))
    text, details, pasted = finish_with_box(program)
    device = os.geteuid() == 0
    expect_lines("the box", text, ["コピーできなかった項目があります。", "ファイル名に使えない名前があります。"]
                 + ([] if device else ["どこにも見つからなかった名前があります。"]))
    told = ["開発部/FIFO資料.pdf（通常のファイルでもフォルダでもない）", "開発部/ソケット（通常のファイルでもフォルダでもない）",
            "開発部/壊れた.lnk（リンク先がない）", "「.」", "「..」", "「a/b.txt」", "「%s」" % long_name,
            "2022年度/契約書.pdf", "2023年度/契約書.pdf（コピーしたのは 2022年度/契約書.pdf）"]
    if device:
        told.append("開発部/デバイス（通常のファイルでもフォルダでもない）")
    expect_lines("the details", details, told)
    if device and "見つからなかった名前" in details:
        raise Failure("names that can be no file's, or were found, are told as found nowhere:\n%s" % details)
    expect_each_line_once(pasted, details)
    if sorted(os.listdir(destination)) != ["契約書.pdf"]:
        raise Failure("the destination holds %s" % sorted(os.listdir(destination)))
    print("  the box says:\n    " + text.replace("\n", "\n    "))

    # Again, into the destination that now holds the contract.
    program.collect("契約書.pdf,nowhere.txt")
    text, details, pasted = finish_with_box(program)
    expect_lines("the re-run's box", text, ["どこにも見つからなかった名前があります。", "既にあった名前：1 件",
                                              "コピーした項目：0 件"])
    section = details.split("既にあった名前：\n", 1)[-1].split("\n\n")[0].split("\n")
    if section != ["2022年度/契約書.pdf"]:
        raise Failure("the already-there section lists %s:\n%s" % (section, details))
    expect_lines("the re-run's details", details, ["2023年度/契約書.pdf（収集先に既にあった名前）"])
    expect_each_line_once(pasted, details)

    if device:
        read_only = os.path.join(root, "read-only")
        os.mkdir(read_only)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", read_only], check=True)
        try:
            program.choose_folder(1, read_only)
            program.collect("契約書.pdf")
            text, details, pasted = finish_with_box(program)
        finally:
            subprocess.run(["umount", "-l", read_only], check=True)
        expect_lines("the read-only destination's box", text, ["収集先フォルダに書き込めませんでした（読み取り専用）：2 件"])
        if "契約書.pdf" in text:
            raise Failure("the box lists the items a read-only destination refused:\n%s" % text)
        expect_lines("the read-only destination's details", details,
                     ["2022年度/契約書.pdf（収集先フォルダに書き込めない：読み取り専用）"])
        expect_each_line_once(pasted, details)

    program.close_window()
    if program.wait_for_exit() != 0:
        raise Failure("closing the window after the boxes did not end the program with 0")
    shutil.rmtree(root)


def make_big_fixture(root):
    """A source folder with one 2 GiB file, its blocks allocated on disk, so
    that its copy moves every byte and takes seconds."""
    source = os.path.join(root, "source")
    destination = os.path.join(root, "destination")
    os.makedirs(source)
    os.makedirs(destination)
    with open(os.path.join(source, "big.bin"), "wb") as big:
        try:
            os.posix_fallocate(big.fileno(), 0, BIG)
        except OSError as error:
            raise Failure("cannot make a 2 GiB file here: %s" % error)
    return source, destination


def open_copy_under_way(pid, destination, size):
    """Opens, by way of /proc, a file the program has open below the
    destination that holds at least `size` bytes; None when there is none."""
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        link = os.path.join(fds, fd)
        try:
            if not os.readlink(link).startswith(destination + "/"):
                continue
            mine = os.open(link, os.O_RDONLY)
        except OSError:
            continue
        st = os.fstat(mine)
        if stat.S_ISREG(st.st_mode) and st.st_size >= size:
            return mine
        os.close(mine)
    return None


def stop_mid_copy_from_the_keyboard(desktop, program_path, scratch):
    """A whole job without the mouse: each folder chosen in the real dialog
    opened by its key, the names typed, 収集 reached with Tab and pressed
    with Space, and Esc once the 2 GiB copy is under way. The copy stops
    where it stood, the box at the end says it was stopped, the status ends
    on 終了しました。 and the destination holds nothing of it."""
    root = os.path.join(scratch, "keyboard")
    os.mkdir(root)
    source, destination = make_big_fixture(root)
    program = Program(desktop, program_path, scratch)
    program.choose_folder(0, source, by_key=True)
    program.choose_folder(1, destination, by_key=True)
    desktop.xdotool("type", "--delay", "20", "big.bin")
    wait_until("the typed names", lambda: program.name_field().contents() == "big.bin")
    desktop.xdotool("key", "Tab", "space")

    copy = wait_until("the copy to get under way",
                      lambda: open_copy_under_way(program.process.pid, destination, 1 << 20),
                      timeout=20, interval=0.005)
    try:
        desktop.xdotool("key", STOP_KEY)
        _, texts = wait_until("the box at the end of the job",
                              lambda: next(iter(program.message_boxes()), None), timeout=20)
        st = os.fstat(copy)
    finally:
        os.close(copy)
    shown = "\n".join(texts)
    print("  Esc stopped the copy at %d MiB of %d; the box says:\n    %s"
          % (st.st_size >> 20, BIG >> 20, shown.replace("\n", "\n    ")))
    if st.st_size >= BIG:
        raise Failure("the copy ran to its end before Esc stopped it")
    if "big.bin（停止したため中断）" not in shown:
        raise Failure("the box does not say that Esc stopped the copy: %r" % shown)
    if program.status() != FINISHED:
        raise Failure("after Esc the status reads %r" % program.status())
    if st.st_nlink != 0 or os.listdir(destination):
        raise Failure("the stopped copy left %s in the destination" % os.listdir(destination))

    desktop.xdotool("key", "Return")
    wait_until("the box to close", lambda: not program.message_boxes())
    program.close_window()
    if program.wait_for_exit() != 0:
        raise Failure("closing the window after the stopped job did not end the program with 0")
    shutil.rmtree(root)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--screenshot")
    parser.add_argument("--box-screenshot")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    screenshot = os.path.abspath(args.screenshot) if args.screenshot else None
    box_screenshot = os.path.abspath(args.box_screenshot) if args.box_screenshot else None

    scratch = tempfile.mkdtemp(prefix="orvanta-e2e-")
    try:
        with Desktop(scratch) as desktop:
            collect_and_close(desktop, program, scratch, screenshot)
            print("PASS: collected through the window and closed it; every control has its name")
            report_a_name_found_nowhere(desktop, program, scratch)
            print("PASS: a name found nowhere was reported in a box")
            quit_from_file_menu(desktop, program, scratch)
            print("PASS: quit through the File menu")
            edit_menu_from_the_keyboard(desktop, program, scratch)
            print("PASS: Select All and Copy through the Edit menu from the keyboard")
            account_of_a_troubled_job(desktop, program, scratch, box_screenshot)
            print("PASS: the box's details tell what was copied from where, passed over and not found")
            odd_items_and_names(desktop, program, scratch)
            print("PASS: what can never be collected is told, re-runs count names already there, "
                  "a read-only destination is blamed once")
            stop_mid_copy_from_the_keyboard(desktop, program, scratch)
            print("PASS: a job chosen, started and stopped from the keyboard alone")
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
