#!/usr/bin/env python3
"""What each flushing call of a run makes reach the disk, on the guest
kernel's drivers and on the shares: run in the guest by tests/guest/run.py
--probe. For each call, the cache flushes and the sectors written that the
guest's block layer sent to the virtio disk (/sys/block/vdX/stat; qemu turns
each flush of a cache=writeback disk into an fdatasync of the image file on
the host). For a share, the disk is the server's.

Each step starts from a settled disk (sync, then a pause) with other work
left dirty where it shows whether the call flushes only its own file:
  fdatasync    one new 4 KiB file, with a 1 MiB file of another left dirty
  fsync        the same with fsync
  fsync dir    a new empty file's name in a folder, the folder fsynced
  syncfs       a new 4 KiB file and its name, then syncfs
  rename       a rename within a folder, no flush asked for

Then, on the kernel's vfat, exfat and ntfs3, a batch as a run makes it
(copies written into a hidden folder, named into the correspondents'
folders, the messages moved into the backup folder), traced at the block
layer: each phase's flushes by syncfs then one file's fsync (the plan's
pair), and by syncfs alone for contrast. The report's line for a driver is
FAILED, and the exit status 1, when a phase of the pair's batch sent no
cache flush after the last of its writes had completed.

Usage: probe.py --fs NAME,... --report FILE
"""

import argparse
import ctypes
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from inside import Failed, disk, setup  # noqa: E402

LIBC = ctypes.CDLL(None, use_errno=True)
SETTLE = 2.0  # s for the driver's and the server's own write-back to pass


def stat(dev):
    """(write sectors, flushes) of block device dev so far."""
    f = open("/sys/block/%s/stat" % os.path.basename(dev)).read().split()
    return int(f[6]), int(f[15])


def settle():
    os.sync()
    time.sleep(SETTLE)


def put(path, size):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"x" * size)
    return fd


def measure(dev, fn):
    settle()
    w0, f0 = stat(dev)
    fn()
    w1, f1 = stat(dev)
    return w1 - w0, f1 - f0


def steps(d):
    def one_file(tag, flush):
        # a small file flushed while a big one waits unflushed beside it
        def step():
            big = put(os.path.join(d, "big" + tag), 1 << 20)
            fd = put(os.path.join(d, "small" + tag), 4096)
            flush(fd)
            os.close(fd)
            os.close(big)
        return step

    fdatasync = one_file("1", os.fdatasync)
    fsync = one_file("2", os.fsync)

    def fsync_dir():
        os.close(put(os.path.join(d, "named"), 0))
        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)

    def syncfs():
        fd = put(os.path.join(d, "small3"), 4096)
        if LIBC.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
        os.close(fd)

    def rename():
        os.rename(os.path.join(d, "small2"), os.path.join(d, "renamed"))

    return [("fdatasync", fdatasync), ("fsync", fsync),
            ("fsync dir", fsync_dir), ("syncfs", syncfs), ("rename", rename)]


# ---- the order a batch's flushes reach the disk in -------------------------
# A batch as a run makes it on a kernel driver, traced at the block layer
# (tracefs: block_rq_issue, block_rq_complete): each phase's writes, then the
# phase's flushes. A phase is kept when a cache flush was issued after the
# last of its writes had completed: only a write the drive has answered is
# covered by a flush.
TRACING = "/sys/kernel/tracing"
EVENT = re.compile(r": block_rq_(issue|complete): (\d+),(\d+) (\S+) .*?\) "
                   r"\d+ \+ (\d+)")
COPIES = 24   # copies a batch, 16 KiB each
FOLDERS = 6   # correspondents they are named into


def tracing(on):
    if not os.path.isdir(os.path.join(TRACING, "events")):
        os.makedirs(TRACING, exist_ok=True)
        subprocess.run(["mount", "-t", "tracefs", "nodev", TRACING],
                       check=True)
    for ev in ("block_rq_issue", "block_rq_complete"):
        with open(os.path.join(TRACING, "events/block", ev, "enable"),
                  "w") as f:
            f.write("1" if on else "0")
    if on:
        with open(os.path.join(TRACING, "buffer_size_kb"), "w") as f:
            f.write("16384")
        open(os.path.join(TRACING, "trace"), "w").close()


def mark(what):
    with open(os.path.join(TRACING, "trace_marker"), "w") as f:
        f.write("phase " + what + "\n")


def read_phases(dev):
    """{phase: [(op, rwbs, sectors)]} of dev's requests from the trace, in
    order; op is "issue" or "complete"."""
    major, minor = open("/sys/block/%s/dev" % os.path.basename(dev)
                        ).read().strip().split(":")
    phases, cur = {}, None
    for line in open(os.path.join(TRACING, "trace")):
        if "tracing_mark_write: phase " in line:
            cur = line.split("phase ", 1)[1].strip()
            phases[cur] = []
            continue
        m = EVENT.search(line)
        if cur and m and m.group(2) == major and m.group(3) == minor:
            phases[cur].append((m.group(1), m.group(4), int(m.group(5))))
    return phases


def is_flush(rwbs):
    # "FF" is the flush itself; a write with a preflush ("FWS") is preceded
    # by one the block layer issues as its own request, and an empty one
    # (blkdev_issue_flush) completes after it with no sectors.
    return rwbs.startswith("F") and "W" not in rwbs and "R" not in rwbs


def judge(events):
    """(writes, flushes, ordered): ordered when a flush was issued after the
    completion of every write of the phase (and there was one)."""
    writes = flushes = 0
    last_write, last_flush = -1, -1
    for i, (op, rwbs, sectors) in enumerate(events):
        if is_flush(rwbs):
            if op == "issue":
                flushes += 1
                last_flush = i
        elif "W" in rwbs and op == "complete" and sectors > 0:
            writes += 1
            last_write = i
    return writes, flushes, last_flush > last_write and flushes > 0


def flush_then_file(fd_dir, fd_file):
    """The pair a run's plan takes: syncfs, then one file's fsync."""
    if LIBC.syncfs(fd_dir) != 0:
        raise OSError(ctypes.get_errno(), "syncfs")
    os.fsync(fd_file)


def batch(d, how):
    """One batch in phases, the flushes of each made by how(dirfd, fd)."""
    tmp = os.path.join(d, ".tmp")
    os.makedirs(tmp, exist_ok=True)
    for i in range(FOLDERS):
        os.makedirs(os.path.join(d, "f%d" % i), exist_ok=True)
    os.makedirs(os.path.join(d, "backup"), exist_ok=True)
    for i in range(COPIES // 2):
        os.close(put(os.path.join(d, "m%d.eml" % i), 16384))
    settle()
    tracing(True)
    dirfd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    mark("data")
    fds = [put(os.path.join(tmp, "c%d" % i), 16384) for i in range(COPIES)]
    how(dirfd, fds[-1])
    mark("names")
    for i in range(COPIES):
        os.rename(os.path.join(tmp, "c%d" % i),
                  os.path.join(d, "f%d" % (i % FOLDERS), "c%d.eml" % i))
    how(dirfd, fds[-1])
    mark("moves")
    for i in range(COPIES // 2):
        os.rename(os.path.join(d, "m%d.eml" % i),
                  os.path.join(d, "backup", "m%d.eml" % i))
    last = os.open(os.path.join(d, "backup", "m0.eml"), os.O_RDONLY)
    how(dirfd, last)
    mark("end")
    for fd in fds + [last, dirfd]:
        os.close(fd)
    tracing(False)


def order(name, d, dev):
    """The batch's phases on dev judged, as report cells, and whether every
    one was kept."""
    cells, kept = [], True
    for how, label in ((flush_then_file, "syncfs+fsync"),
                       (lambda fd, _: LIBC.syncfs(fd), "syncfs alone")):
        sub = os.path.join(d, label.replace(" ", "-").replace("+", "-"))
        os.makedirs(sub, exist_ok=True)
        batch(sub, how)
        phases = read_phases(dev)
        parts = []
        for ph in ("data", "names", "moves"):
            w, f, ok = judge(phases.get(ph, []))
            parts.append("%s %d writes/%d flush %s" % (
                ph, w, f, "ordered" if ok else "NOT ordered"))
            if label == "syncfs+fsync" and not ok:
                kept = False
        cells.append("%s: %s" % (label, ", ".join(parts)))
    return cells, kept


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fs", required=True)
    ap.add_argument("--report", required=True)
    a = ap.parse_args()
    out = []
    for name in a.fs.split(","):
        try:
            root = setup(name)
            dev = disk(name if name in ("vfat", "exfat", "ntfs3") else "srv")
        except (Failed, OSError) as e:
            out.append("%s: FAILED: cannot mount: %s" % (name, e))
            continue
        d = os.path.join(root, "probe")
        os.makedirs(d, exist_ok=True)
        cells = []
        for what, fn in steps(d):
            try:
                w, f = measure(dev, fn)
                cells.append("%s %.1f KiB/%d flush" % (what, w / 2, f))
            except OSError as e:
                cells.append("%s: %s" % (what, e))
        kept = True
        if name in ("vfat", "exfat", "ntfs3"):
            try:
                more, kept = order(name, d, dev)
            except (OSError, subprocess.CalledProcessError) as e:
                more, kept = ["batch: %s" % e], False
            cells += more
        out.append("%s: %s%s" % (name, "" if kept else "FAILED: ",
                                 "; ".join(cells)))
        print("probe: " + out[-1], flush=True)
    with open(a.report, "w") as f:
        f.write("".join("  " + l + "\n" for l in out))
    sys.exit(1 if any("FAILED" in l for l in out) else 0)


if __name__ == "__main__":
    main()
