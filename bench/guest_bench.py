#!/usr/bin/env python3
"""Seconds per 1,000 messages in a guest kernel, on its own vfat, exfat and
ntfs3 and on ext4: postroom as it was, postroom as it is, and
postroom_baseline --flush=drive=256 (one syncfs and one file's fsync a
batch), each on a fresh copy of one corpus on the same file system in the
same guest. Run in the guest by tests/guest/run.py --bench.

Usage: guest_bench.py --before BIN --after BIN --baseline BIN --fs NAME,...
                      [--count N] [--rounds N] --report FILE

Every run is checked as bench/fs_bench.py checks it (exit 0, "All Emails
Moved: N", every message in the backup folder, both copies of the right
size); one that fails shows as FAILED, never as a time. Rounds interleave
the three programs; the report gives medians.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "guest"))
from inside import setup, srv  # noqa: E402
sys.path.insert(0, HERE)
from fs_bench import corpus, verify  # noqa: E402  (one corpus, one check)

BATCH = 256  # postroom's batch of messages


def disk_stat(path):
    """The block device under path as /sys/block/*/stat counts it: (sectors
    written, flush requests, ms spent on flushes); zeros where there is no
    such device (a share)."""
    dev = os.stat(path).st_dev
    try:
        with open("/sys/dev/block/%d:%d/stat" % (os.major(dev),
                                                  os.minor(dev))) as f:
            v = [int(x) for x in f.read().split()]
    except OSError:
        return (0, 0, 0)
    return (v[6], v[15], v[16]) if len(v) >= 17 else (v[6], 0, 0)


def one(cmd, src, rows, work):
    """Seconds of cmd filing a fresh copy of src in work, what it made its
    disk do (KiB written, cache flushes, seconds of them), or why not."""
    os.makedirs(work)
    for r in rows:
        shutil.copyfile(os.path.join(src, r[0]), os.path.join(work, r[0]))
    shutil.copyfile(src + ".manifest", os.path.join(work, "..", "manifest"))
    os.sync()
    s0 = disk_stat(work)
    t0 = time.perf_counter()
    p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    s1 = disk_stat(work)
    io = ((s1[0] - s0[0]) // 2, s1[1] - s0[1], (s1[2] - s0[2]) / 1000)
    bad = verify(p.returncode, p.stderr.decode(errors="replace"), work, rows)
    shutil.rmtree(work)
    return wall, io, bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--fs", required=True)
    ap.add_argument("--count", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--report", required=True)
    a = ap.parse_args()
    src, rows = corpus("/tmp/guest-bench", a.count)
    programs = [("before", [a.before]), ("postroom", [a.after]),
                ("baseline", [a.baseline, "--flush=drive=%d" % BATCH,
                              "../manifest"])]
    lines = ["| file system | postroom before (s/1,000) | postroom (s/1,000) "
             "| baseline drive=%d (s/1,000) | postroom / baseline |" % BATCH,
             "| --- | --- | --- | --- | --- |"]
    status = 0
    flushes = []
    for name in a.fs.split(","):
        if name == "ext4":
            srv()
            root = "/srv/bench"
        else:
            root = os.path.join(setup(name), "bench")
        os.makedirs(root, exist_ok=True)
        times = {p: [] for p, _ in programs}
        disk = {p: [] for p, _ in programs}
        fails = []
        for r in range(a.rounds):
            order = programs[r % 3:] + programs[:r % 3]
            for label, cmd in order:
                wall, io, bad = one(cmd, src, rows, os.path.join(root, "w"))
                print("bench: %s %s: %.1f s, %d KiB written, %d flushes in "
                      "%.2f s%s" % ((name, label, wall) + io +
                                    (" FAILED: %s" % bad if bad else "",)),
                      flush=True)
                if bad:
                    fails.append("%s: %s" % (label, "; ".join(bad)))
                else:
                    times[label].append(wall * 1000 / a.count)
                    disk[label].append(io)
        med = {k: statistics.median(v) if v else None
               for k, v in times.items()}
        cell = lambda v: "FAILED" if v is None else "%.1f" % v  # noqa: E731
        ratio = ("%.2f" % (med["postroom"] / med["baseline"])
                 if med["postroom"] and med["baseline"] else "")
        lines.append("| %s | %s | %s | %s | %s |" % (
            name, cell(med["before"]), cell(med["postroom"]),
            cell(med["baseline"]), ratio))
        for label, _ in programs:
            if disk[label]:
                kib, n, s = (statistics.median(x[i] for x in disk[label])
                             for i in range(3))
                flushes.append("| %s | %s | %.0f | %.0f | %.2f |" % (
                    name, label, kib, n, s))
        if fails:
            status = 1
            lines.append("| %s: FAILED: %s | | | | |" % (name,
                                                        " / ".join(fails)))
        with open(a.report, "w") as f:
            f.write("\n".join(lines) + "\n\nWhat each run made its disk do "
                    "(medians):\n\n| file system | program | KiB written | "
                    "cache flushes | s in flushes |\n| --- | --- | --- | --- "
                    "| --- |\n" + "\n".join(flushes) + "\n")
    sys.exit(status)


if __name__ == "__main__":
    main()
