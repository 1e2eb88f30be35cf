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

Usage: probe.py --fs NAME,... --report FILE
"""

import argparse
import ctypes
import os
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
        out.append("%s: %s" % (name, ", ".join(cells)))
        print("probe: " + out[-1], flush=True)
    with open(a.report, "w") as f:
        f.write("".join("  " + l + "\n" for l in out))


if __name__ == "__main__":
    main()
