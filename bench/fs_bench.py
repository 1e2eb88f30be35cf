#!/usr/bin/env python3
"""Seconds per 1,000 messages on each file system of the matrix, as ratios
to ext4 in the same run.

Usage (root): bench/fs_bench.py --postroom BIN [--count 1000] [--rounds 3]
              [--fs NAME,...] [--fat32-count 100] [--out FILE]

Mounts each file system the way tests/fsmatrix_test.py does (loop images,
tmpfs, overlayfs, FUSE daemons, sshfs over an sshd of its own on 127.0.0.1)
and keeps them all mounted. A corpus of gen_corpus.py (seed 1) is copied
once into each; every timed run starts on a fresh copy of it made on the
same file system (untimed, then `sync`). The rounds are interleaved: each
round times every file system once, in a rotating order, and the report
gives medians. Every run is checked (exit 0, "All Emails Moved: N", every
message in the backup folder, 2N copies of the right sizes); a run that
fails the check shows as FAILED, never as a time.

"overlay, inbox in lower layer" files a corpus that lies in the overlay's
lower layer; each of its runs gets a fresh upper layer. FAT32 (fusefat)
runs on a smaller corpus (--fat32-count): fusefat's cost per file grows
with the size of the folder, so its figure per 1,000 is a lower bound.
"""

import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))
import fsmatrix_test as fm  # noqa: E402  (the mounting code is shared)

LOWER = "overlay-lower"


def log(m):
    print(m, file=sys.stderr, flush=True)


def corpus(top, n):
    d = os.path.join(top, "corpus-%d" % n)
    if not os.path.exists(d + ".manifest"):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"),
                        "--count", str(n), "--seed", "1", "--out", d,
                        "--manifest", d + ".manifest"], check=True,
                       stderr=subprocess.DEVNULL)
    rows = []
    for line in open(d + ".manifest"):
        if not line.startswith("#"):
            r = line.rstrip("\n").split("\t")
            rows.append((r[0], r[1], r[2], r[3], int(r[4])))
    return d, rows


def copy_in(src, rows, dest):
    os.makedirs(dest)
    for r in rows:  # bytes only: not every file system keeps modes
        shutil.copyfile(os.path.join(src, r[0]), os.path.join(dest, r[0]))


def verify(rc, notes, work, rows):
    bad = []
    if rc != 0:
        bad.append("exit %d" % rc)
    if not notes.endswith("\nAll Emails Moved: %d\n" % len(rows)):
        bad.append("notes end %r" % notes[-120:])
    b = os.path.join(work, fm.B)
    moved = set(os.listdir(b)) if os.path.isdir(b) else set()
    if moved != {r[0] for r in rows}:
        bad.append("%d of %d in the backup folder" % (
            len(moved & {r[0] for r in rows}), len(rows)))
    for name, stamp, sender, recipient, size in rows:
        for p in (os.path.join(work, recipient, stamp + "-R.eml"),
                  os.path.join(work, sender, stamp + "-S.eml")):
            try:
                if os.stat(p).st_size != size:
                    bad.append("%s: wrong size" % p)
            except OSError as e:
                bad.append("missing copy: %s" % e.strerror)
                break
        if len(bad) > 3:
            break
    return bad


def timed(work, rows, limit):
    os.sync()
    t0 = time.perf_counter()
    try:
        p = subprocess.run([fm.BIN], cwd=work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=fm.ENV, timeout=limit)
    except subprocess.TimeoutExpired:
        return None, ["no end within %d s" % limit]
    wall = time.perf_counter() - t0
    return wall, verify(p.returncode, p.stderr.decode(errors="replace"), work,
                        rows)


def fresh_overlay(m, base, mnt):
    if fm.is_mount(mnt):
        fm.unmount(mnt)
        m.undo.remove(("umount", mnt))
    for d in ("upper", "work"):
        shutil.rmtree(os.path.join(base, d), ignore_errors=True)
        os.makedirs(os.path.join(base, d))
    m.mount(["mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work" % (
                 base, base, base), mnt], mnt)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--postroom", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--fat32-count", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--fs", default=",".join(list(fm.MATRIX) + [LOWER]))
    ap.add_argument("--out")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("fs_bench: mounting needs root")
    fm.BIN = os.path.abspath(a.postroom)
    names = a.fs.split(",")
    if "ext4" not in names:
        names.insert(0, "ext4")
    fm.guard()  # undoes the mounts below if the bench is killed
    top = tempfile.mkdtemp(prefix=fm.PREFIX + "bench-")
    m = fm.Mounts(top)
    res = {n: [] for n in names}
    kinds, counts, notes = {}, {}, {}
    try:
        roots = {}
        for n in names:
            setup = fm.MATRIX["overlay" if n == LOWER else n][0]
            count = a.fat32_count if n == "fat32" else a.count
            src, rows = corpus(top, count)
            try:
                root, _ = setup(m, n)
            except (fm.Failed, OSError) as e:
                notes[n] = "not mounted: %s" % e
                continue
            kinds[n], counts[n] = fm.fstype(root), count
            log("%s (%s): copying %d messages in" % (n, kinds[n], count))
            if n == LOWER:
                fm.unmount(root)
                m.undo.remove(("umount", root))
                base = os.path.join(top, n + "-base")
                copy_in(src, rows, os.path.join(base, "lower", "inbox"))
                roots[n] = (root, base, rows)
            else:
                copy_in(src, rows, os.path.join(root, "inbox"))
                roots[n] = (root, None, rows)
        order = list(roots)
        for r in range(a.rounds):
            for k in range(len(order)):
                n = order[(k + r) % len(order)]
                root, base, rows = roots[n]
                if n == LOWER:
                    fresh_overlay(m, base, root)
                    work = os.path.join(root, "inbox")
                else:
                    work = os.path.join(root, "run")
                    shutil.rmtree(work, ignore_errors=True)
                    subprocess.run(["cp", "-r", os.path.join(root, "inbox"),
                                    work], check=True)
                wall, bad = timed(work, rows, 3600)
                res[n].append((wall, bad))
                log("round %d %s: %s" % (r + 1, n, "%.3f s" % wall
                                         if not bad else "FAILED: " +
                                         "; ".join(bad[:2])))
                if n != LOWER:
                    shutil.rmtree(work, ignore_errors=True)
    finally:
        m.close()
        shutil.rmtree(top, ignore_errors=True)

    def per1000(n):
        runs = res.get(n, [])
        if not runs or any(b for _, b in runs):
            return None
        return statistics.median(w for w, _ in runs) * 1000 / counts[n]

    base = per1000("ext4")
    rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                         capture_output=True, text=True).stdout.strip()
    L = ["## Seconds per 1,000 messages by file system\n",
         "- when: %s, commit %s, Linux %s" % (
             datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), rev,
             platform.release()),
         "- command: `bench/fs_bench.py %s`" % " ".join(sys.argv[1:]),
         "- corpus: gen_corpus.py --seed 1; medians of %d interleaved "
         "rounds, each run on a fresh copy on the same file system" %
         a.rounds, "",
         "| file system | mounted as | messages | median s | s per 1,000 | "
         "÷ ext4 |", "|---|---|---|---|---|---|"]
    for n in names:
        if n in notes:
            L.append("| %s | %s | | | | |" % (n, notes[n]))
            continue
        x = per1000(n)
        runs = res[n]
        if x is None:
            bad = next((b for _, b in runs if b), ["no run"])
            L.append("| %s | %s | %d | FAILED: %s | | |" % (
                n, kinds[n], counts[n], "; ".join(bad[:2])[:90]))
            continue
        L.append("| %s | %s | %d | %.3f | %.2f | %s |" % (
            n, kinds[n], counts[n], statistics.median(w for w, _ in runs),
            x, "%.2f" % (x / base) if base else "–"))
    text = "\n".join(L) + "\n"
    print(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
