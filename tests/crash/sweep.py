#!/usr/bin/env python3
"""A power cut at any instant of a run loses no message: shown block by block.

Usage: sweep.py --postroom BIN --recorder REC [--contender SCRIPT]
                [--fs ext4,xfs,ntfs,exfat] [--sample | --full] [--window S]

(--fs also takes fat, for fusefat, and vfat and kexfat, the kernel's own
FAT and exFAT drivers, where the kernel has them.)

For each file system an inbox is laid on a fresh image, and the program
files it on a loop device whose backing file lives on the recorder (a FUSE
file system of one file that logs every write and every fsync the loop
driver passes on: the cache flushes the file system under test sends). A
writer outside the inbox fsyncs a file every 0.02 s meanwhile, so journals
commit at many moments and a result does not hang on their timers.

Crash states are then built from the image before the run: every write
before flush k, plus a subset of the writes between flush k and flush k+1,
in 4 KiB units (none, all, prefixes, all but the last, random halves). Each
state is mounted (the journal replays; NTFS, exFAT and FAT get the repair a
user's machine runs first), checked, refiled by one undisturbed run, and
compared with the tree of the recorded run. Those file systems keep no
journal of their names, so there the states judged are those a drive
without a write cache can leave (every prefix of the writes in the order
they were sent); random subsets are reported apart as the file system's own
limit. The checks:

- every message of the inbox is whole exactly once, in the working folder
  or the backup folder ("lost" otherwise);
- every final copy name holds the exact bytes of the message filed there,
  and a message that has left the working folder has both copies whole
  ("lost" when a copy of a moved message is missing, "broken copies" when a
  name holds anything else: a partial copy, stray bytes);
- one undisturbed run then reaches the recorded run's tree; numbered names
  of one stamp may swap ("unconverged" otherwise);
- a cut after the program exited 0 (any state from the last flush before
  its exit on) shows the finished tree at once ("rolled back" otherwise).

Where names are not journaled, the file system can tear its own structures
within a single call of the program: ntfs-3g writes a folder's index and
the file records it names in separate blocks, and the block device's cache
sends them in offset order. A state is "torn by the file system itself"
when it shows what no consistent file system can (a name listed twice in
one folder, a listed name whose lookup fails, a folder that cannot be
listed, a file under more names than its link count), or when a name that
was whole on the drive at the flush before is gone although the program
had not asked to remove it by the end of the epoch (the run is traced
with strace for the names it removes, and when). Torn states are counted
apart and not judged for convergence or roll-back; their losses are
judged, except a message or copy that was whole at the flush before under
such a lost name: the file system lost data it had flushed.

The contender (copies without a flush, then the move) is swept the same way
and must be caught: the sweep fails unless it reports losses for it on
every file system (one recording that does not show it is followed by
another, up to three, with four times the states). The last line for each
file system reads "N crash states on FS: L lost, B broken copies, U unconverged".
"""

import argparse
import collections
import os
import random
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "support"))
from guard import guard  # noqa: E402
from tree import backup_today, lay, msg, read_tree  # noqa: E402

UNIT = 4096
B = backup_today()
HIDDEN = ".postroom-"
ENV = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=0")

# How each file system is made, repaired before a mount, and mounted.
# "ordered" file systems journal their metadata in order: any subset of the
# writes between two flushes is a state a cut can leave. The others are
# judged on the prefixes of the writes in sent order. Where there are no
# hard links ("links": False), a move is a copy and the removal of the
# message's name: cut in between, the message is whole in both places.
FS = {
    "ext4": dict(size=64, mkfs=["mkfs.ext4", "-q", "-F"], repair=None,
                 mount=["mount", "-t", "ext4"], ordered=True),
    "xfs": dict(size=320, mkfs=["mkfs.xfs", "-q", "-f"], repair=None,
                mount=["mount", "-t", "xfs", "-o", "nouuid"], ordered=True),
    "ntfs": dict(size=64, mkfs=["mkntfs", "-q", "-F", "-Q"],
                 repair=["ntfsfix", "-d"], mount=["ntfs-3g"], ordered=False),
    "exfat": dict(size=64, mkfs=["mkfs.exfat"], repair=["fsck.exfat", "-y"],
                  mount=["mount.exfat-fuse"], ordered=False, links=False),
    "fat": dict(size=64, mkfs=["mkfs.vfat", "-F", "32", "-s", "1"],
                repair=["fsck.vfat", "-a", "-w"],
                mount=["fusefat", "-o", "rw+"], ordered=False, links=False),
    # The kernel's own FAT and exFAT drivers, mounted as a desktop mounts a
    # USB stick; "driver": the kernel's name of it, and its modules. No
    # default run names them: they need a kernel that has them
    # (tests/guest/run.py --crash runs them in a guest).
    "vfat": dict(size=64, mkfs=["mkfs.vfat", "-F", "32", "-s", "1"],
                 repair=["fsck.vfat", "-a", "-w"],
                 mount=["mount", "-t", "vfat", "-o",
                        "shortname=mixed,utf8=1,flush,errors=remount-ro"],
                 ordered=False, links=False,
                 driver=("vfat", ["vfat", "nls_cp437", "nls_utf8"])),
    "kexfat": dict(size=64, mkfs=["mkfs.exfat"], repair=["fsck.exfat", "-y"],
                   mount=["mount", "-t", "exfat", "-o",
                          "iocharset=utf8,errors=remount-ro"],
                   ordered=False, links=False,
                   driver=("exfat", ["exfat", "nls_utf8"])),
}


class Stop(Exception):
    pass


def on_signal(signum, frame):
    raise Stop("signal %d" % signum)


def sh(cmd, check=True, **kw):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, **kw)
    if check and p.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (
            " ".join(cmd), p.returncode, p.stdout.decode(errors="replace")))
    return p


class Mounts:
    """Everything this sweep mounts or attaches, undone in reverse order;
    the guard (tests/support/guard.py) undoes what is left if the sweep is
    killed."""

    def __init__(self):
        self.undo = []

    def loop(self, path):
        token = guard().add("loopfile", path)
        dev = sh(["losetup", "-f", "--show", path]).stdout.decode().strip()
        self.undo.append(("loop", dev, token))
        return dev

    def mount(self, cmd, dev, mnt):
        token = guard().add("mount", mnt)
        try:
            # A FUSE daemon keeps UTC: fusefat stores a time in its local
            # zone and reads it back as UTC.
            sh(cmd + [dev, mnt], env=dict(os.environ, TZ="UTC"))
        except BaseException:
            guard().done(token)
            raise
        self.undo.append(("mount", mnt, token))

    def recorder(self, rec, image, log, mnt):
        token = guard().add("mount", mnt)
        p = subprocess.Popen([rec, image, log, mnt], stdin=subprocess.DEVNULL)
        self.undo.append(("recorder", (p, mnt), (token, guard().add(
            "proc", p.pid))))
        for _ in range(200):
            if os.path.exists(os.path.join(mnt, "disk")):
                return os.path.join(mnt, "disk")
            if p.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("the recorder did not come up")

    def mark(self):
        return len(self.undo)

    def release(self, to=0):
        """Undoes the entries made since mark TO, newest first."""
        while len(self.undo) > to:
            kind, x, token = self.undo.pop()
            if kind == "mount":
                unmount(x)
            elif kind == "loop":
                for _ in range(50):
                    if sh(["losetup", "-d", x], check=False).returncode == 0:
                        break
                    time.sleep(0.1)
            elif kind == "recorder":
                p, mnt = x
                for _ in range(50):
                    if p.poll() is not None or sh(
                            ["fusermount3", "-u", mnt],
                            check=False).returncode == 0:
                        break
                    time.sleep(0.1)
                if p.poll() is None:
                    try:
                        p.wait(10)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
            for t in token if isinstance(token, tuple) else (token,):
                guard().done(t)


def unmount(mnt):
    for _ in range(50):
        if sh(["umount", mnt], check=False).returncode == 0:
            return
        time.sleep(0.1)
    # A daemon that will not let go: detach the mount, end the daemon.
    sh(["umount", "-l", mnt], check=False)
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if mnt.encode() in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass


# ---------------------------------------------------------------- the inbox

def message(frm, to, stamp, body):
    return msg(frm, to, time.strftime("%a, %d %b %Y %H:%M:%S +0000",
                                      time.gmtime(stamp)), body,
               subject="note")


def inbox(count, seed):
    """COUNT different messages among a few correspondents, 200 bytes to
    24 KiB (so a copy spans several 4 KiB units), with one clash: two
    messages to one recipient in one second."""
    rnd = random.Random(seed)
    people = ["ann.kay", "bo.lund", "cy.moss", "dee.fox", "eve.lin", "fay.orr"]
    msgs = {}
    base = 1420070400  # 2015-01-01
    for i in range(count):
        frm, to = rnd.sample(people, 2)
        stamp = base + rnd.randrange(365 * 86400)
        if i == 1:
            prev = msgs["m00.eml"]
            to = prev[1]
            frm = next(p for p in people if p not in (prev[0], to))
            stamp = prev[2]
        size = rnd.choice([200, 1500, 5000, 9000, 24000])
        body = "".join(rnd.choice("abcdefghij klmnop\r\n") for _ in range(size))
        msgs["m%02d.eml" % i] = (frm, to, stamp, "%d %s" % (i, body))
    return {n: message(*v) for n, v in msgs.items()}


def torn(work):
    """What in the tree under WORK no consistent file system can show, so
    no order of the program's calls can leave: a name listed twice in one
    folder, a listed name that cannot be looked up, a file seen under more
    names than its link count. These are the file system's own folder
    indexes and file records written in part: a (path, finding) list."""
    out, names_of = [], {}
    for d, dirs, files in os.walk(work, onerror=lambda e: None):
        listed = collections.Counter(dirs + files)
        for n, times in sorted(listed.items()):
            rel = os.path.relpath(os.path.join(d, n), work)
            if times > 1:
                out.append((rel, "listed %d times" % times))
            try:
                st = os.lstat(os.path.join(d, n))
            except OSError as e:
                out.append((rel, "listed, but its lookup fails: %s"
                            % e.strerror))
                continue
            if stat.S_ISREG(st.st_mode):
                names_of.setdefault(st.st_ino, [st.st_nlink, set()])[1].add(
                    rel)
    for nlink, paths in names_of.values():
        if len(paths) > nlink:
            out.append((sorted(paths)[0], "one file under %d names, its "
                        "record counts %d" % (len(paths), nlink)))
    return out


def ancestry(path):
    """a/b/c -> [a/b/c, a/b, a]."""
    out = []
    while path:
        out.append(path.rstrip("/"))
        path = os.path.dirname(path.rstrip("/"))
    return out


def present(work, tree, path, want):
    """PATH is in TREE with the bytes WANT (a folder: is a folder)."""
    if path.endswith("/"):
        return os.path.isdir(os.path.join(work, path))
    return looked_up(work, tree, [path]).get(path) == want


def looked_up(work, tree, paths):
    """TREE with each of PATHS that the listing missed read by its name
    (a lookup searches the folder's index, a listing walks it)."""
    t = dict(tree)
    for p in paths:
        if p not in t:
            try:
                with open(os.path.join(work, p), "rb") as f:
                    t[p] = f.read()
            except OSError:
                pass
    return t


def visible(tree):
    """The tree without the program's hidden temporary files."""
    return {p: v for p, v in tree.items()
            if not any(part.startswith(HIDDEN) for part in p.split("/"))}


def stamp_of(path):
    """The name of a copy without its number: a/S-R-2.eml -> a/S-R."""
    d, n = os.path.split(path)
    stem = n[:-4] if n.endswith(".eml") else n
    parts = stem.rsplit("-", 1)
    if len(parts) == 2 and parts[1].isdigit() and parts[0][-2:] in ("-R",
                                                                    "-S"):
        stem = parts[0]
    return os.path.join(d, stem)


def canonical(tree):
    """The tree with the numbered names of one stamp as one bag of bodies."""
    c = {}
    for p, v in tree.items():
        if p.endswith(".eml") and not p.startswith(B + "/") and "/" in p:
            c.setdefault(stamp_of(p), []).append(v)
        else:
            c[p] = [v]
    return {k: sorted(v) for k, v in c.items()}


def copies_of(final, msgs):
    """Message -> the copy names it has in the finished tree."""
    out = {}
    for n, body in msgs.items():
        out[n] = sorted(p for p, v in final.items()
                        if v == body and not p.startswith(B + "/")
                        and "/" in p)
    return out


# ---------------------------------------------------------------- the checks

def check(tree, work, msgs, final, copies, gone=(), phantoms=(),
          links=True):
    """(lost, broken, excused) lists of what is wrong in TREE, a crash
    state. GONE: names that were whole on the drive at the flush before
    and are not now, though the program had not asked to remove them by
    the end of the epoch: a message or copy missing with one of them is the
    file system's loss of flushed data ("excused"), and nothing else is.
    PHANTOMS: names listed whose lookup fails (a torn index), no copy of
    anything. LINKS: False where the file system has no hard links, and
    the message whole in both places is a move by copy cut short."""
    tree = visible(tree)
    lost, broken, excused = [], [], []
    allowed = {}
    for p, v in final.items():
        if p.endswith(".eml") and "/" in p and not p.startswith(B + "/"):
            allowed.setdefault(stamp_of(p), set()).add(v)
    for n, body in msgs.items():
        places = [p for p in (n, B + "/" + n) if tree.get(p) == body]
        if len(places) == 2 and (not links or os.path.samefile(
                os.path.join(work, n), os.path.join(work, B, n))):
            # a move by link (or, without links, copy) and unlink, cut
            # between the two: the next run ends it, so the message counts
            # as moved, and its copies must be there
            places = [B + "/" + n]
        if len(places) != 1:
            why = "%s is whole in %d places" % (n, len(places))
            if not places and (n in gone or B + "/" + n in gone):
                excused.append(why + " (whole at the flush before under a "
                               "name the program did not remove)")
            else:
                lost.append(why)
            continue
        if places[0] == n:
            continue
        for c in copies[n]:
            if not any(tree.get(p) == body for p in tree
                       if stamp_of(p) == stamp_of(c)):
                why = "%s moved, its copy %s is not whole" % (n, c)
                (excused if c in gone else lost).append(why)
    for p, v in tree.items():
        if p.endswith("/") or p in phantoms:
            continue
        if p in msgs or p.startswith(B + "/") and p[len(B) + 1:] in msgs:
            if v != msgs.get(p, msgs.get(p[len(B) + 1:])):
                broken.append("%s holds %d wrong bytes" % (p, len(v)))
        elif v not in allowed.get(stamp_of(p), ()):
            broken.append("%s holds %d bytes that are no copy filed there"
                          % (p, len(v)))
    return lost, broken, excused


# ---------------------------------------------------------------- recording

def parse_log(path):
    """[(kind, flags, offset, data, nanos)] of the recorder's log."""
    out = []
    with open(path, "rb") as f:
        raw = f.read()
    i = 0
    while i < len(raw):
        kind, flags, off, length, ns = struct.unpack_from("<IIQQQ", raw, i)
        i += 32
        data = b""
        if kind == 1:
            data = raw[i:i + length]
            i += length
        out.append((kind, flags, off, data, ns))
    return out


def epochs(log):
    """The writes as 4 KiB units, cut into epochs at each fsync: a list of
    (units, nanos of the fsync that ends it, log index of that fsync)."""
    eps, cur = [], []
    for idx, (kind, _, off, data, ns) in enumerate(log):
        if kind == 1:
            pos = 0
            while pos < len(data):
                n = min(len(data) - pos, UNIT - (off + pos) % UNIT)
                cur.append((off + pos, data[pos:pos + n]))
                pos += n
        elif kind == 2:
            eps.append((cur, ns, idx))
            cur = []
    eps.append((cur, None, len(log)))
    return eps


def apply(path, units):
    with open(path, "r+b") as f:
        for off, data in units:
            f.seek(off)
            f.write(data)


def same_file(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        while True:
            x, y = f.read(1 << 22), g.read(1 << 22)
            if x != y:
                return False
            if not x:
                return True


class Ticker(threading.Thread):
    """Writes and fsyncs a file outside the inbox every 0.02 s: several
    times during even a short run, so a filer that never flushes meets a
    commit of the journal between its moves and its data's write-back."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.stop = path, threading.Event()

    def run(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            n = 0
            while not self.stop.wait(0.02):
                n += 1
                os.pwrite(fd, b"%08d" % n, 0)
                os.fsync(fd)
        finally:
            os.close(fd)


def run_program(prog, work, nofile):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    p = subprocess.run(prog, cwd=work, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=ENV, preexec_fn=limit, timeout=300)
    return p.returncode, p.stderr.decode(errors="replace")


def make_base(fs, top, msgs, mounts):
    """The image before the run: a fresh file system holding the inbox in
    work/ and the ticker's file beside it."""
    how = FS[fs]
    base = os.path.join(top, "base.img")
    with open(base, "wb") as f:
        f.truncate(how["size"] << 20)
    sh(how["mkfs"] + [base], env=dict(ENV, QA_CHECK_FS="1"))
    mnt = os.path.join(top, "mnt")
    os.makedirs(mnt, exist_ok=True)
    mark = mounts.mark()
    try:
        mounts.mount(how["mount"], mounts.loop(base), mnt)
        lay(os.path.join(mnt, "work"), msgs)
        with open(os.path.join(mnt, "tick"), "wb") as f:
            f.write(b"0" * 8)
    finally:
        mounts.release(mark)
    return base


def record(fs, prog, top, base, rec, nofile, window, mounts):
    """Runs PROG on a copy of BASE through the recorder; returns what the
    run left and the log."""
    how = FS[fs]
    image = os.path.join(top, "rec.img")
    sh(["cp", "--sparse=always", base, image])
    log = os.path.join(top, "log")
    rmnt = os.path.join(top, "rec")
    mnt = os.path.join(top, "mnt")
    os.makedirs(rmnt, exist_ok=True)
    mark = mounts.mark()
    try:
        disk = mounts.recorder(rec, image, log, rmnt)
        dev = mounts.loop(disk)
        with open("/sys/block/%s/queue/write_cache" % os.path.basename(dev)) as f:
            cache = f.read().strip()
        if cache != "write back":
            raise RuntimeError("the loop device has no write cache (%s)"
                               % cache)
        mounts.mount(how["mount"], dev, mnt)
        ticker = Ticker(os.path.join(mnt, "tick"))
        ticker.start()
        trace = os.path.join(top, "trace")
        if not how["ordered"]:
            # The names the program removes, and when: a name the file
            # system loses that the program never removed is the file
            # system's own loss (see Sweep.state).
            prog = ["strace", "-f", "--seccomp-bpf", "-qq", "-ttt", "-y",
                    "-e", "signal=none", "-e", "trace=" + ",".join(REMOVING),
                    "-o", trace] + prog
        t0 = time.monotonic_ns()
        clock = time.time_ns() - t0
        status, notes = run_program(prog, os.path.join(mnt, "work"), nofile)
        t1 = time.monotonic_ns()
        ticker.stop.set()
        ticker.join()
        final = read_tree(os.path.join(mnt, "work"))
        if window:
            time.sleep(window)
        t2 = time.monotonic_ns()
    finally:
        mounts.release(mark)
    if not same_file(image, replayed(base, log, top)):
        raise RuntimeError("the log replayed on the image before the run "
                           "does not give the image after it")
    removed = removals(trace, os.path.join(mnt, "work"), clock) \
        if not how["ordered"] else None
    return dict(status=status, notes=notes, final=final, log=parse_log(log),
                start=t0, exit=t1, unmount=t2, removed=removed)


# The calls that take a name away, and which of their path arguments (by
# position among the paths) lose it; a rename's target may be replaced.
REMOVING = {"unlink": (0,), "unlinkat": (0,), "rmdir": (0,),
            "rename": (0, 1), "renameat": (0, 1), "renameat2": (0, 1)}


def removals(trace, work, clock):
    """[(nanos of CLOCK_MONOTONIC at the call, path under WORK)] of every
    name the traced program asked to remove or rename away (or replace
    by a rename), failed calls too."""
    out = []
    arg = re.compile(r'(?:(AT_FDCWD|\d+)<([^>]*)>, )?"((?:[^"\\]|\\.)*)"')
    with open(trace) as f:
        for line in f:
            m = re.match(r"\d+\s+(\d+)\.(\d+) (\w+)\((.*)", line)
            if not m or m.group(3) not in REMOVING:
                continue
            ns = int(m.group(1)) * 10 ** 9 + int(m.group(2).ljust(9, "0")) \
                - clock
            paths = [os.path.join(d or work, n)
                     for _, d, n in arg.findall(m.group(4))]
            for i in REMOVING[m.group(3)]:
                if i == 1 and "RENAME_NOREPLACE" in m.group(4):
                    continue  # its target is never replaced
                if i < len(paths):
                    out.append((ns, os.path.relpath(
                        os.path.normpath(paths[i]), work)))
    return out


def replayed(base, log, top):
    out = os.path.join(top, "replay.img")
    sh(["cp", "--sparse=always", base, out])
    with open(out, "r+b") as f:
        for kind, _, off, data, _ in parse_log(log):
            if kind == 1:
                f.seek(off)
                f.write(data)
    return out


# ---------------------------------------------------------------- the states

def subsets(units, rnd, full):
    """The subsets of one epoch's units a cut may keep: (label, indexes)."""
    n = len(units)
    out = [("none", []), ("all", list(range(n)))]
    if n > 1:
        out.append(("all but the last", list(range(n - 1))))
        cuts = range(1, n - 1, max(1, n // 48)) if full else sorted(
            {n // 4, n // 2, 3 * n // 4} - {0, n - 1, n})
        for c in cuts:
            out.append(("first %d of %d" % (c, n), list(range(c))))
        for r in range(8 if full else 2):
            half = sorted(rnd.sample(range(n), n // 2))
            out.append(("random half #%d of %d" % (r, n), half))
    return out


def prefixes(eps, full, budget, at_flushes=None):
    """States a drive without a write cache leaves: every prefix of the
    writes in sent order, as (epoch, count of its units kept). In a sample
    every flush is one of them, or AT_FLUSHES of them spread evenly (the
    last two always), where a run flushes too often for each to be
    mounted in the time there is."""
    all_points = [(k, c) for k, (u, _, _) in enumerate(eps)
                  for c in range(len(u) + (1 if k == len(eps) - 1 else 0))]
    if full or len(all_points) <= budget:
        return all_points
    ks = range(len(eps))
    if at_flushes is not None and at_flushes < len(eps):
        step = len(eps) / max(1, at_flushes - 2)
        ks = {int(i * step) for i in range(max(0, at_flushes - 2))} | {
            len(eps) - 2, len(eps) - 1}
    flushes = [(k, 0) for k in ks if k >= 0]
    step = len(all_points) / max(1, budget - len(flushes))
    picked = {all_points[int(i * step)] for i in range(budget - len(flushes))}
    return sorted(picked | set(flushes))


# In a sample, the first units of this many of the epochs in which the run
# moved messages, each cut after 1, 2, ... of them: a move whose halves the
# file system writes in two blocks (a rename on exFAT: the old entry's
# erasure, then the new entry) loses the message only in a prefix that
# holds the first block without the second, a state that an even spread of
# prefixes over the run meets only by chance.
MOVE_EPOCHS = 4
MOVE_PREFIXES = 4


def around_moves(eps, removed, msgs):
    """(epoch, count of its units kept) of the first prefixes of up to
    MOVE_EPOCHS epochs, spread over those in which a message's working
    name was removed (a call is in the first epoch that ends after it
    began)."""
    ends = [ns for _, ns, _ in eps]
    moved = set()
    for ns, path in removed:
        if path in msgs:
            moved.add(next((k for k, end in enumerate(ends)
                            if end is None or end >= ns), len(eps) - 1))
    moved = sorted(k for k in moved if eps[k][0])
    if len(moved) > MOVE_EPOCHS:
        step = len(moved) / MOVE_EPOCHS
        moved = [moved[int(i * step)] for i in range(MOVE_EPOCHS)]
    return [(k, c) for k in moved
            for c in range(1, min(len(eps[k][0]), MOVE_PREFIXES) + 1)]


class Sweep:
    def __init__(self, fs, args, prog, name):
        self.fs, self.args, self.prog, self.name = fs, args, prog, name
        self.budget = args.budget if name == "postroom" else \
            args.contender_budget
        # "torn": states where the file system itself tore a folder index
        # or a file record, or lost a name it had flushed (not judged for
        # convergence; their losses are, unless excused).
        self.counts = dict(states=0, lost=0, broken=0, unconverged=0,
                           unmountable=0, rolled=0, torn=0)
        self.counts["torn unconverged"] = self.counts["torn rolled"] = 0
        self.limit = dict(self.counts)
        self.examples = []
        # What was whole on the drive at the flush the epoch starts from,
        # when the epoch ends, and the names the program removed, when.
        self.durable, self.epoch_end, self.removed = {}, None, []

    def state(self, top, cur, units, label, after_exit, apart, mounts, ref,
              at_flush=False):
        """Mounts one crash state and checks it; AT_FLUSH: the state is
        the drive at a flush (nothing of the epoch after it), whose final
        names are then the ones flushed."""
        how = FS[self.fs]
        img = os.path.join(top, "state.img")
        sh(["cp", "--sparse=always", cur, img])
        apply(img, units)
        counts = self.limit if apart else self.counts
        counts["states"] += 1
        if self.args.progress:
            print("  %s on %s: state %d: %s" % (
                self.name, self.fs, self.counts["states"] +
                self.limit["states"], label), flush=True)
        bad = []
        if self.args.keep:
            os.makedirs(self.args.keep, exist_ok=True)
            kept = os.path.join(self.args.keep, "%s-%s-%d.img" % (
                self.name, self.fs,
                self.counts["states"] + self.limit["states"]))
            sh(["cp", "--sparse=always", img, kept])
        if how["repair"]:
            sh(how["repair"] + [img], check=False)
        mnt = os.path.join(top, "mnt")
        mark = mounts.mark()
        try:
            dev = mounts.loop(img)
            try:
                mounts.mount(how["mount"], dev, mnt)
            except RuntimeError as e:
                counts["unmountable"] += 1
                bad.append("does not mount: %s" % str(e)[-200:])
                return bad
            work = os.path.join(mnt, "work")
            unreadable = []
            tree = read_tree(work, unreadable)
            final, msgs = ref["final"], ref["msgs"]
            tree = looked_up(work, tree, list(msgs) + [
                B + "/" + n for n in msgs] + [p for p in final
                                              if not p.endswith("/")])
            tears, gone = [], []
            if not how["ordered"]:
                # No journal of its names: the file system's own tears are
                # told apart from what the program left (see torn()).
                tears = torn(work) + [(u, "cannot be listed")
                                      for u in unreadable]
                if at_flush:
                    self.durable = visible(tree)
                end = self.epoch_end if self.epoch_end is not None else \
                    float("inf")
                touched = {p for ns, p in self.removed if ns < end}
                gone = [p for p, v in self.durable.items()
                        if not present(work, tree, p, v) and not any(
                            a in touched for a in ancestry(p))]
            elif unreadable:
                bad.append("cannot list %s" % ", ".join(unreadable[:3]))
                counts["lost"] += 1
            lost, broken, excused = check(
                tree, work, msgs, final, ref["copies"], set(gone),
                {t[0] for t in tears if "lookup fails" in t[1]},
                FS[self.fs].get("links", True))
            if lost:
                counts["lost"] += 1
            if broken:
                counts["broken"] += 1
            bad += lost + broken
            if tears or gone:
                # Not judged for what follows from the tear: the rerun
                # cannot mend an index the file system broke, and a
                # message or copy counts as kept by the file system only
                # with a name it held at the flush before (excused).
                counts["torn"] += 1
                bad.append("(torn by the file system) %s" % "; ".join(
                    ["%s %s" % t for t in tears[:4]] +
                    ["%s flushed before, gone" % g for g in gone[:4]] +
                    ["excused: " + x for x in excused[:2]]))
            cf, ct = canonical(final), canonical(visible(tree))
            if after_exit and not apart and cf != ct:
                if tears or gone:
                    counts["torn rolled"] += 1
                else:
                    counts["rolled"] += 1
                bad.append("a cut after the run exited rolled back %d "
                           "entries" % sum(1 for k in set(cf) | set(ct)
                                           if cf.get(k) != ct.get(k)))
            status, notes = run_program(self.prog, work, self.args.nofile)
            again = read_tree(work)
            if status != ref["status"] or canonical(again) != canonical(
                    final):
                counts["torn unconverged" if tears or gone else
                       "unconverged"] += 1
                cf, ca = canonical(final), canonical(again)
                bad.append("the rerun (status %d: %s) differs in %s" % (
                    status, " / ".join(l for l in notes.splitlines()
                                       if l.startswith("Cannot "))[:300],
                    sorted(k for k in set(cf) | set(ca)
                           if cf.get(k) != ca.get(k))[:6]))
            return bad
        finally:
            mounts.release(mark)
            os.unlink(img)
            if self.args.keep and not bad:
                os.unlink(kept)
            elif self.args.keep:
                print("kept %s: %s: %s" % (kept, label, "; ".join(bad)),
                      flush=True)
            if bad and len(self.examples) < 12:
                self.examples.append("%s%s: %s" % (
                    "(limit) " if apart else "", label, "; ".join(bad[:4])))

    def run(self, top, msgs, mounts):
        args, how = self.args, FS[self.fs]
        base = make_base(self.fs, top, msgs, mounts)
        r = record(self.fs, self.prog, top, base, args.recorder, args.nofile,
                   args.window, mounts)
        final = r["final"]
        moved = sum(1 for n in msgs if final.get(B + "/" + n) == msgs[n])
        if r["status"] != 0 or moved != len(msgs):
            raise RuntimeError("%s on %s: the recorded run moved %d of %d "
                               "(status %d): %s" % (
                                   self.name, self.fs, moved, len(msgs),
                                   r["status"], r["notes"][-300:]))
        ref = dict(msgs=msgs, final=final, status=0,
                   copies=copies_of(final, msgs))
        self.removed = r["removed"] or []
        if r["removed"] is not None:
            # The trace must show every message leaving the working
            # folder, else no name the file system lost can be excused.
            left = {p for _, p in self.removed}
            if any(n not in left for n in msgs):
                raise RuntimeError("the trace of the run misses the removal "
                                   "of %s" % sorted(set(msgs) - left)[:3])
        log = r["log"]
        eps = epochs(log)
        in_run = sum(1 for k, _, _, _, ns in log
                     if k == 2 and r["start"] <= ns <= r["exit"])
        writes = sum(1 for k, *_ in log if k == 1)
        # The first epoch that ends after the run: every flush from the
        # last one before the exit on must show the finished tree.
        last = max([k for k, (_, ns, _) in enumerate(eps)
                    if ns is not None and ns <= r["exit"]], default=-1)
        exit_from = last + 1
        print("%s on %s: %d writes, %d flushes (%d during the run), %d "
              "epochs, replay of the log gives the image after the run" % (
                  self.name, self.fs, writes, len(eps) - 1, in_run, len(eps)),
              flush=True)
        if self.fs in ("ext4", "xfs") and in_run == 0:
            raise RuntimeError("no cache flush reached the recorder on %s"
                               % self.fs)
        if args.window:
            self.window(top, base, eps, exit_from, r, mounts, ref)
        rnd = random.Random(args.seed)
        cur = os.path.join(top, "cur.img")
        sh(["cp", "--sparse=always", base, cur])
        if how["ordered"]:
            plan = []
            for k, (units, _, _) in enumerate(eps):
                for label, idx in subsets(units, rnd, args.full):
                    if label == "none" and k > 0:
                        continue  # the state of the epoch before, all kept
                    plan.append((k, label, idx, False))
            if not args.full:
                plan = self.sample(plan, exit_from)
        else:
            points = prefixes(eps, args.full, self.budget,
                              args.flush_states)
            if not args.full and self.name == "postroom":
                points = sorted(set(points) | set(
                    around_moves(eps, self.removed, msgs)))
            plan = [(k, "prefix %d" % c, list(range(c)), False)
                    for k, c in points]
            # A cache that reorders: random halves, the file system's limit.
            picks = range(len(eps)) if args.full else sorted(
                rnd.sample(range(len(eps)), min(len(eps), 4)))
            for k in picks:
                n = len(eps[k][0])
                if n > 1:
                    for h in range(4 if args.full else 2):
                        plan.append((k, "random half #%d" % h, sorted(
                            rnd.sample(range(n), n // 2)), True))
            plan.sort(key=lambda x: x[0])
        seen, at = set(), 0
        for k, label, idx, apart in plan:
            while at < k:
                apply(cur, eps[at][0])
                at += 1
            units = [eps[k][0][i] for i in idx]
            key = (k, tuple(idx)) if idx else (k, ())
            if key in seen:
                continue
            seen.add(key)
            self.epoch_end = eps[k][1]
            self.state(top, cur, units, "flush %d + %s" % (k, label),
                       k >= exit_from, apart, mounts, ref,
                       at_flush=not idx and not apart)
        os.unlink(cur)
        for f in ("base.img", "rec.img", "replay.img", "log"):
            os.unlink(os.path.join(top, f))

    def sample(self, plan, exit_from):
        """A bounded part of PLAN: the states after the exit, each epoch
        with all but its last unit (a journal's commit record cut off), and
        an even spread of the rest."""
        keep = [p for p in plan
                if p[0] >= exit_from or p[1] == "all but the last"]
        rest = [p for p in plan if p not in keep]
        room = max(1, self.budget - len(keep))
        if len(rest) > room:
            step = len(rest) / room
            rest = [rest[int(i * step)] for i in range(room)]
        return sorted(keep + rest, key=lambda x: x[0])

    def window(self, top, base, eps, exit_from, r, mounts, ref):
        """How long after the exit a cut still rolls the run back: the
        first flush whose state shows the finished tree."""
        cur = os.path.join(top, "win.img")
        sh(["cp", "--sparse=always", base, cur])
        for k in range(exit_from):
            apply(cur, eps[k][0])
        found = None
        for k in range(exit_from, len(eps)):
            saved = dict(self.counts)
            bad = self.state(top, cur, [], "window", True, False, mounts, ref)
            self.counts = saved
            if not any("rolled back" in b for b in bad):
                found = k
                break
            apply(cur, eps[k][0])
        os.unlink(cur)
        if found is None:
            print("%s on %s: window: no flush after the exit holds the "
                  "finished tree (only the unmount does)" % (self.name,
                                                              self.fs))
        elif found > 0 and eps[found - 1][1] >= r["unmount"]:
            print("%s on %s: window: the run is durable only once the file "
                  "system is unmounted (%.0f s after the exit)" % (
                      self.name, self.fs, (r["unmount"] - r["exit"]) / 1e9))
        else:
            ns = eps[found - 1][1] if found > 0 else r["exit"]
            print("%s on %s: window after the exit in which a cut rolls "
                  "back: %.2f s" % (self.name, self.fs,
                                    max(0, ns - r["exit"]) / 1e9))
        self.examples = []

    def report(self):
        c, l = self.counts, self.limit
        for e in self.examples:
            print("  " + e)
        extra = ""
        if c["unmountable"]:
            extra += ", %d unmountable" % c["unmountable"]
        if c["rolled"]:
            extra += ", %d rolled back after the exit" % c["rolled"]
        if l["states"]:
            print("  beyond the drive's order (random subsets, the file "
                  "system's limit): %d states: %d lost, %d broken copies, "
                  "%d unconverged, %d unmountable (%d torn by the file "
                  "system itself)" % (
                      l["states"], l["lost"], l["broken"],
                      l["unconverged"] + l["torn unconverged"],
                      l["unmountable"], l["torn"]))
        if c["torn"]:
            print("  torn by the file system itself (a folder index or file "
                  "record written in part, or a flushed name lost): %d "
                  "states, %d of them unconverged, %d rolled back after the "
                  "exit; their losses and broken copies are counted below"
                  % (c["torn"], c["torn unconverged"], c["torn rolled"]))
        print("%d crash states on %s%s: %d lost, %d broken copies, %d "
              "unconverged%s" % (c["states"], self.fs,
                                 "" if self.name == "postroom" else
                                 " (" + self.name + ")", c["lost"],
                                 c["broken"], c["unconverged"], extra),
              flush=True)
        return c["lost"] + c["broken"] + c["unconverged"] + c["unmountable"] \
            + c["rolled"]


def has_driver(fs):
    """FS needs no kernel driver of its own, or the kernel has it (its
    modules loaded here when they can be)."""
    if "driver" not in FS[fs]:
        return True
    name, modules = FS[fs]["driver"]
    for m in modules:
        sh(["modprobe", m], check=False)
    with open("/proc/filesystems") as f:
        return name in f.read().split()


def manifest(postroom, msgs, top, nofile):
    """Where postroom files each message, for the contender: message,
    recipient's copy, sender's copy, backup folder."""
    work = os.path.join(top, "plain")
    lay(work, msgs)
    run_program([postroom], work, nofile)
    final = read_tree(work)
    path = os.path.join(top, "manifest")
    with open(path, "w") as f:
        for n, cs in sorted(copies_of(final, msgs).items()):
            r = [c for c in cs if c.endswith("-R.eml") or "-R-" in c]
            s = [c for c in cs if c not in r] or r
            f.write("%s\t%s\t%s\t%s\n" % (n, r[0], s[0], B))
    shutil.rmtree(work)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--postroom", required=True)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--contender")
    ap.add_argument("--fs", default="ext4,xfs,ntfs,exfat")
    ap.add_argument("--messages", type=int, default=40)
    ap.add_argument("--nofile", type=int, default=40)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--sample", action="store_true",
                    help="a bounded sample (CI)")
    ap.add_argument("--full", action="store_true",
                    help="every state of the model")
    ap.add_argument("--budget", type=int, default=60,
                    help="states per file system in a sample")
    ap.add_argument("--flush-states", type=int,
                    help="in a sample where names have no journal, the "
                         "states at a flush, spread over the run "
                         "(default: one at every flush)")
    ap.add_argument("--contender-budget", type=int, default=20,
                    help="states per file system for the contender")
    ap.add_argument("--keep", help="a folder to keep the images of the "
                    "states that fail in, as they were before any repair")
    ap.add_argument("--only", choices=["postroom", "contender"])
    ap.add_argument("--report-only", default="",
                    help="file systems (comma list) where postroom's "
                         "findings are printed but do not fail the sweep "
                         "(the contender must still be caught there)")
    ap.add_argument("--progress", action="store_true",
                    help="a line as each state is mounted")
    ap.add_argument("--window", type=float, default=0,
                    help="seconds to leave the file system mounted after "
                         "the run, and measure when the run is durable")
    args = ap.parse_args()
    if os.environ.get("POSTROOM_LINUX_CALLS") == "0":
        # It judges the flushes of Linux's own calls (syncfs on a journal).
        print("crash sweep: SKIPPED: this build makes none of Linux's own "
              "calls, whose flushes the sweep judges")
        sys.exit(77)
    if os.geteuid() != 0:
        # Loop devices, mounts and /dev/fuse need root; CI runs as root.
        print("crash sweep: needs root (loop devices and mounts)")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    if not shutil.which("strace") and any(
            not FS[fs]["ordered"] for fs in args.fs.split(",")):
        # It tells the names a run removes from those a file system lost.
        print("crash sweep: needs strace for %s" % args.fs)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    lacking = [fs for fs in args.fs.split(",") if not has_driver(fs)]
    if lacking:
        print("crash sweep: SKIPPED: this kernel has no driver for %s "
              "(tests/guest/run.py --crash runs them in a guest)"
              % ", ".join(lacking))
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    postroom = os.path.abspath(args.postroom)
    args.recorder = os.path.abspath(args.recorder)
    msgs = inbox(args.messages, args.seed)
    guard()  # before anything is made, and before the ticker's thread
    top = tempfile.mkdtemp(prefix="postroom-crash-")
    top_token = guard().add("dir", top)
    mounts = Mounts()
    failed, caught = [], []
    t0 = time.time()
    try:
        programs = [] if args.only == "contender" else [
            ("postroom", [postroom])]
        if args.contender and args.only != "postroom":
            programs.append(("contender", ["sh", os.path.abspath(
                args.contender), manifest(postroom, msgs, top, args.nofile)]))
        # The contender's losses hang on when the file system commits its
        # moves against its data's write-back, which one recording may not
        # show (a few on XFS): one not caught is recorded and swept again,
        # up to three times in all, with four times the states.
        work = [(fs, name, prog, 1) for fs in args.fs.split(",")
                for name, prog in programs]
        while work:
            fs, name, prog, tries = work.pop(0)
            d = tempfile.mkdtemp(prefix=fs + "-", dir=top)
            sw = Sweep(fs, args, prog, name)
            if tries > 1:
                sw.budget *= 4
            try:
                sw.run(d, msgs, mounts)
                bad = sw.report()
            except RuntimeError as e:
                print("ERROR %s on %s: %s" % (name, fs, e), flush=True)
                bad = -1
            finally:
                mounts.release()
                shutil.rmtree(d, ignore_errors=True)
            if (name == "postroom" and bad and fs in
                    args.report_only.split(",")):
                print("  %s: reported, not judged (--report-only)" % fs,
                      flush=True)
                bad = 0
            if name == "postroom" and bad:
                failed.append(fs)
            if name == "contender":
                if bad > 0 and sw.counts["lost"] + sw.counts["broken"]:
                    caught.append(fs)
                elif tries < 3 and bad >= 0:
                    print("  the contender was not caught on %s in %d "
                          "states: recorded and swept again" % (
                              fs, sw.counts["states"]), flush=True)
                    work.insert(0, (fs, name, prog, tries + 1))
                else:
                    failed.append(fs + " (the contender was not caught)")
    finally:
        mounts.release()
        shutil.rmtree(top, ignore_errors=True)
        guard().done(top_token)
    print("crash sweep: %.0f s; %s" % (
        time.time() - t0, "failed on " + ", ".join(failed) if failed
        else "passed"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
