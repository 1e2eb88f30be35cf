"""A watcher that undoes what a test mounted, attached and started, however
the test ends.

CTest ends a test that runs past its time limit with SIGKILL, which no
handler sees, so the test's own clean-up cannot be all there is. guard()
forks a watcher once per process, before the test makes anything: it
leaves the test's process tree and session (a kill of the tree misses it)
and reads a pipe whose other end only the test holds. The test tells it,
before each thing it makes, what that thing is, and when it has undone it
itself. When the pipe closes (the test exited, returned or was killed),
the watcher undoes what is still listed, newest first, and exits. It
touches only what was listed: a mount point, a loop device whose backing
file is a listed image, a process of a listed pid and start time, a
folder; never another run's.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

_guard = None


def guard(log=None):
    """The watcher of this process, started on the first call. log: a file
    the watcher appends what it undoes to (default: none)."""
    global _guard
    if _guard is None:
        _guard = Guard(log or os.environ.get("POSTROOM_GUARD_LOG"))
    return _guard


class Guard:
    def __init__(self, log=None):
        r, w = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                os.close(w)
                os.setsid()
                if os.fork() == 0:
                    _watch(r, log)
            finally:
                os._exit(0)
        os.close(r)
        os.waitpid(child, 0)
        self.w, self.n = w, 0  # w is not inherited by programs started

    def _send(self, line):
        os.write(self.w, (line + "\n").encode())

    def add(self, kind, arg):
        """Lists a thing about to be made: ("mount", mount point),
        ("loopfile", an image a loop device is to be attached to),
        ("proc", pid) or ("dir", a folder). Returns its token."""
        self.n += 1
        if kind == "proc":
            arg = "%d %s" % (arg, _start_time(arg))
        self._send("+%d %s %s" % (self.n, kind, arg))
        return self.n

    def done(self, token):
        """The thing of token is undone: the watcher forgets it."""
        self._send("-%d" % token)


def _start_time(pid):
    """The start time of process pid, which tells it from a later process
    given the same pid; "" when it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return ""


def _is_mount(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def _run(cmd):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def _undo(kind, arg, say):
    if kind == "mount":
        for _ in range(30):
            if not _is_mount(arg):
                return
            if _run(["umount", arg]).returncode == 0:
                say("unmounted " + arg)
                return
            time.sleep(0.2)
        _run(["umount", "-l", arg])
        say("detached the mount " + arg)
    elif kind == "loopfile":
        out = _run(["losetup", "-J"]).stdout.decode() or '{"loopdevices":[]}'
        for dev in json.loads(out).get("loopdevices", []):
            if dev.get("back-file") == arg:
                for _ in range(30):
                    if _run(["losetup", "-d", dev["name"]]).returncode == 0:
                        break
                    time.sleep(0.2)
                say("detached %s (%s)" % (dev["name"], arg))
    elif kind == "proc":
        pid, start = arg.split(" ", 1) if " " in arg else (arg, "")
        pid = int(pid)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if not start or _start_time(pid) != start:
                return
            os.kill(pid, sig)
            say("sent signal %d to %d" % (sig, pid))
            for _ in range(50):
                if _start_time(pid) != start:
                    return
                time.sleep(0.1)
    elif kind == "dir":
        if os.path.isdir(arg):
            shutil.rmtree(arg, ignore_errors=True)
            say("removed " + arg)


def _watch(r, log):
    """The watcher: the list from the pipe r, undone once it closes."""
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.closerange(3, r)
    os.closerange(r + 1, 1 << 16)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    listed, buf = {}, b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        buf += chunk
        *lines, buf = buf.split(b"\n")
        for line in lines:
            line = line.decode()
            if line.startswith("+"):
                token, kind, arg = line[1:].split(" ", 2)
                listed[int(token)] = (kind, arg)
            elif line.startswith("-"):
                listed.pop(int(line[1:]), None)
    if not listed:
        return

    def say(what):
        if log:
            with open(log, "a") as f:
                f.write("guard of a dead test: %s\n" % what)
    for token in sorted(listed, reverse=True):
        try:
            _undo(*listed[token], say)
        except Exception as e:  # keep undoing the rest
            say("cannot undo %s: %s" % (listed[token], e))


if __name__ == "__main__":
    sys.exit("guard.py is a module: tests import guard() from it")
