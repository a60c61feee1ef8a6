#!/usr/bin/env python3
"""Real network shares on this machine: a private sshd mounted with sshfs, and
a private smbd mounted with smbnetfs, each reached through a latency proxy.

    bench/real_shares.py hold --client sshfs|smb --export DIR [--delay-ms MS]

Everything a share needs is made afresh in a private temporary folder (mode
700) and removed with it: the servers' configurations, an ssh host key and a
client key made for this run alone, Samba's state folders, smbnetfs's home.
The servers listen on free ports of 127.0.0.1 only; the clients connect
through bench/latency_proxy.py, which delays every chunk MS/2 ms each way (MS:
the added round trip). sshd lets in the user running this (root too, by key
only); smbd shares DIR to guests as that user.

`hold` mounts one share of DIR, prints one JSON line ({"path": DIR through the
mount, "mountpoint": ..., "server": the server's pid}), then obeys lines on
its standard input, answering each with "ok" or "error: ...":
  kill-server   the server and every process it started are killed (SIGKILL)
  unmount       the mount is detached (fusermount3 -u -z)
At the end of its input, or on SIGTERM, SIGINT or SIGHUP, it unmounts, stops
the servers and removes its folder. The fault tests drive shares this way;
bench/share uses the classes here.

Needs root or /dev/fuse usable by the user, fusermount3 (fuse3), and for sshfs
openssh-server and sshfs, for smb samba and smbnetfs (Debian's packages).
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from latency_proxy import LatencyProxy  # noqa: E402

CLIENTS = ("sshfs", "smb")
SSHD = "/usr/sbin/sshd"
SMBD = "/usr/sbin/smbd"
SHARE = "share"  # the Samba share's name


def missing(client):
    """Why `client` cannot be mounted here, or None."""
    needs = {"sshfs": [SSHD, "ssh-keygen", "sshfs"], "smb": [SMBD, "smbnetfs"]}[client] + ["fusermount3"]
    absent = [n for n in needs if not shutil.which(n)]
    if absent:
        return "missing " + ", ".join(absent) + " (scripts/deps installs them)"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse cannot be used here"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended at once (exit {proc.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


def session_processes(leader, marker):
    """The processes of the session `leader` started, those whose command line
    holds `marker` (Samba's helpers leave the session, naming our config), and
    their descendants."""
    parents, sessions, named = {}, {}, set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker and marker.encode() in f.read():
                    named.add(int(entry))
        except OSError:
            continue
        parents[int(entry)] = int(fields[1])
        sessions[int(entry)] = int(fields[3])
    found = {pid for pid, sid in sessions.items() if sid == leader} | {leader} | named
    grew = True
    while grew:
        more = {pid for pid, ppid in parents.items() if ppid in found} - found
        found |= more
        grew = bool(more)
    return found & set(parents)


def kill_session(proc, marker=None):
    """Kills `proc`, started in a session of its own, and all it started."""
    if proc is None:
        return
    for pid in session_processes(proc.pid, marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        pass


def mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def unmount(path, lazy=False):
    if mounted(path):
        subprocess.run(["fusermount3", "-u"] + (["-z"] if lazy else []) + [path], stderr=subprocess.DEVNULL)
    if mounted(path) and not lazy:
        subprocess.run(["fusermount3", "-u", "-z", path], stderr=subprocess.DEVNULL)


def wait_mounted(path, proc, what, seconds=20):
    deadline = time.monotonic() + seconds
    while not mounted(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not mount {path}")
        time.sleep(0.05)


class Workdir:
    """A private temporary folder; removed only when nothing is mounted in it."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def sub(self, *names, make=True):
        path = os.path.join(self.path, *names)
        if make:
            os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def remove(self):
        with open("/proc/self/mountinfo") as f:
            inside = [line.split()[4] for line in f if line.split()[4].startswith(self.path + "/")]
        for path in inside:
            unmount(path, lazy=True)
        shutil.rmtree(self.path, ignore_errors=True)


def user():
    return pwd.getpwuid(os.getuid()).pw_name


class RealShare:
    """DIR served by a private server and mounted by a real client through a
    latency proxy. `path` is DIR through the mount."""

    client = None

    def __init__(self, export, delay_ms=0.0, options=()):
        self.export = os.path.abspath(export)
        self.options = list(options)  # more of the client's mount options
        self.work = Workdir(f"orvanta-{self.client}-")
        self.mountpoint = self.work.sub("mnt")
        self.server = self.mounter = self.proxy = self.config = None
        self.delay_ms = delay_ms
        try:
            port = self.start_server()
            self.proxy = LatencyProxy("127.0.0.1", port, delay_ms / 2).start()
            self.mount(self.proxy.port)
        except BaseException:
            self.close()
            raise

    def kill_server(self):
        kill_session(self.server, self.config)

    def detach(self):
        unmount(self.mountpoint, lazy=True)

    def close(self):
        unmount(self.mountpoint)
        kill_session(self.mounter)
        kill_session(self.server, self.config)
        if self.proxy:
            self.proxy.stop()
        self.work.remove()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @staticmethod
    def spawn(cmd, log, env=None):
        return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)


class Sshfs(RealShare):
    client = "sshfs"

    def start_server(self):
        keys = self.work.sub("keys")
        for name in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"orvanta-{name}", "-f",
                            os.path.join(keys, name)], check=True)
        self.key = os.path.join(keys, "client")
        authorized = os.path.join(keys, "authorized_keys")
        shutil.copyfile(self.key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        port = free_port()
        config = self.config = self.work.sub("sshd_config", make=False)
        # StrictModes: the keys sit below /tmp, which anyone may write to.
        with open(config, "w") as f:
            f.write(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {keys}/host
PidFile {self.work.path}/sshd.pid
AuthorizedKeysFile {authorized}
AllowUsers {user()}
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
""")
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation folder
        self.log = open(os.path.join(self.work.path, "sshd.log"), "w")
        self.server = self.spawn([SSHD, "-D", "-e", "-f", config], self.log)
        wait_for_port(port, self.server, "sshd")
        return port

    def mount(self, port):
        options = ",".join([f"IdentityFile={self.key}", "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
                            "BatchMode=yes", "LogLevel=ERROR"] + self.options)
        self.mounter = self.spawn(["sshfs", "-f", "-p", str(port), "-o", options,
                                   f"{user()}@127.0.0.1:{self.export}", self.mountpoint], self.log)
        wait_mounted(self.mountpoint, self.mounter, "sshfs")
        self.path = self.mountpoint


class Smb(RealShare):
    client = "smb"

    def start_server(self):
        port = free_port()
        dirs = {k: self.work.sub("samba", k) for k in ("private", "lock", "state", "cache", "pid", "log")}
        self.config = os.path.join(self.work.path, "smb.conf")
        with open(self.config, "w") as f:
            f.write(f"""[global]
  server role = standalone server
  smb ports = {port}
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = SMB2
  private dir = {dirs['private']}
  lock directory = {dirs['lock']}
  state directory = {dirs['state']}
  cache directory = {dirs['cache']}
  pid directory = {dirs['pid']}
  ncalrpc dir = {dirs['pid']}/ncalrpc
  log file = {dirs['log']}/smbd.log
  map to guest = Bad User
  guest account = {user()}
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
[{SHARE}]
  path = {self.export}
  read only = no
  guest ok = yes
  guest only = yes
  force user = {user()}
""")
        self.log = open(os.path.join(self.work.path, "smbd.log"), "w")
        self.server = self.spawn([SMBD, "--foreground", "--no-process-group", "--debug-stdout", "-s", self.config],
                                 self.log)
        wait_for_port(port, self.server, "smbd")
        return port

    def mount(self, port):
        home = self.work.sub("home")
        smb = self.work.sub("home", ".smb")
        with open(os.path.join(smb, "smb.conf"), "w") as f:
            f.write("[global]\n  client min protocol = SMB2\n")
        conf = os.path.join(smb, "smbnetfs.conf")
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write('smb_query_browsers false\nshow_hidden_hosts true\nauth "guest" ""\n')
        env = dict(os.environ, HOME=home)
        # In the foreground, so that its processes stay in the session started here.
        self.mounter = self.spawn(["smbnetfs", "-f", self.mountpoint], self.log, env=env)
        deadline = time.monotonic() + 20
        while not mounted(self.mountpoint) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not mounted(self.mountpoint):
            raise RuntimeError("smbnetfs did not mount")
        # libsmbclient takes the port after the host.
        self.path = os.path.join(self.mountpoint, f"127.0.0.1:{port}", SHARE)
        while not os.path.isdir(self.path):
            if time.monotonic() > deadline:
                raise RuntimeError(f"smbnetfs does not reach {self.path}")
            time.sleep(0.1)


def share_class(client):
    return {"sshfs": Sshfs, "smb": Smb}[client]


def hold(args):
    def ended(signum, frame):
        raise KeyboardInterrupt

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, ended)
    why = missing(args.client)
    if why:
        print(json.dumps({"skip": why}), flush=True)
        return 0
    try:
        share = share_class(args.client)(args.export, args.delay_ms)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(json.dumps({"skip": f"{args.client} could not be set up here: {e}"}), flush=True)
        return 0
    try:
        print(json.dumps({"path": share.path, "mountpoint": share.mountpoint, "server": share.server.pid}),
              flush=True)
        for line in sys.stdin:
            command = line.strip()
            try:
                if command == "kill-server":
                    share.kill_server()
                elif command == "unmount":
                    share.detach()
                else:
                    raise ValueError(f"unknown command {command!r}")
                print("ok", flush=True)
            except (ValueError, OSError) as e:
                print(f"error: {e}", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        share.close()
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    h = sub.add_parser("hold", help="mount one share and hold it until the end of standard input")
    h.add_argument("--client", choices=CLIENTS, required=True)
    h.add_argument("--export", required=True, help="the folder the server shares")
    h.add_argument("--delay-ms", type=float, default=0.0, help="round trip added by the proxy (default 0)")
    args = p.parse_args()
    sys.exit(hold(args))


if __name__ == "__main__":
    main()
