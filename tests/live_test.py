#!/usr/bin/env python3
"""A folder that changes under the run, and messages that would make a run
endless, met by the built binary.

Usage: live_test.py POSTROOM [holes|noholes]

(noholes: the build tells no holes, as the portable one, and the sparse
case is skipped.)

Each case runs in a fresh temporary folder:
- writers: messages still being written, a line at a time, while a run
  files them: a message that leaves has both its copies, each holding
  exactly its bytes; the rest stay, told as changed;
- planted: a file with a message's name and bytes in today's backup
  folder, the message's copies absent: a clash, told, the message stays;
- folder: a sender named like a message makes a folder of that name; the
  next run takes it for no message;
- long names: a date stamp or a recipient too long for a name is told as
  a name that cannot be used, and the message moves with its other copy;
- sparse: a message with a large hole is copied with its hole;
- dry link: a correspondent folder that is a symbolic link is foretold
  as the real run meets it.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "support"))
from tree import backup_today, lay, msg, read_tree  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
HOLES = len(sys.argv) < 3 or sys.argv[2] != "noholes"
B = backup_today()
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", LC_ALL="C")
STAMP = "2015-01-08-181028"
DATE = "Thu, 8 Jan 2015 18:10:28 +0100"
failures = []


def run(work):
    p = subprocess.run([BIN], cwd=work, env=ENV, capture_output=True)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what)


def fresh():
    """A folder for one case, not yet made."""
    return os.path.join(tempfile.mkdtemp(prefix="postroom-live-"), "w")


def writers(work):
    """Forty messages grow a line at a time while the run files them."""
    names = ["w%02d.eml" % i for i in range(40)]
    os.makedirs(work)
    for i, n in enumerate(names):
        head = msg("s%02d" % i, "r%02d" % i, DATE, "start\r\n")
        with open(os.path.join(work, n), "wb") as f:
            f.write(head)
    stop = threading.Event()
    # A write into a file opened before the move and made after it lands in
    # the moved file, past what its copies hold: the window no check can
    # close (a writer paused across the move). Told apart by the name no
    # longer being the written file once the write is done.
    late = set()

    def write():
        k = 0
        while not stop.is_set():
            n = names[k % len(names)]
            try:
                with open(os.path.join(work, n), "ab") as f:
                    f.write(b"line %d\r\n" % k)
                    f.flush()
                    try:
                        still = os.stat(os.path.join(work, n)).st_ino == \
                            os.fstat(f.fileno()).st_ino
                    except FileNotFoundError:
                        still = False
                    if not still:
                        late.add(n)
            except FileNotFoundError:
                pass  # moved: a client would have written elsewhere
            k += 1
            time.sleep(0.0005)

    t = threading.Thread(target=write)
    t.start()
    try:
        status, notes = run(work)
    finally:
        stop.set()
        t.join()
    tree = read_tree(work)
    moved = 0
    for i, n in enumerate(names):
        if B + "/" + n not in tree:
            continue
        moved += 1
        if n in late:
            continue
        bytes_ = tree[B + "/" + n]
        for c in ("r%02d/%s-R.eml" % (i, STAMP), "s%02d/%s-S.eml" % (i, STAMP)):
            check(tree.get(c) == bytes_,
                  "writers: %s moved, but %s is not its bytes" % (n, c))
    stayed = len(names) - moved
    check(notes.count(": changed while it was filed\n") >= 1 or stayed == 0,
          "writers: %d messages stayed, none told as changed:\n%s"
          % (stayed, notes))
    check(status == (1 if stayed else 0),
          "writers: status %d with %d staying" % (status, stayed))


def planted(work):
    m = msg("ann.kay", "bo.lund", DATE, "hi")
    lay(work, {"a.eml": m, B + "/": b"", B + "/a.eml": m})
    status, notes = run(work)
    tree = read_tree(work)
    check(status == 1, "planted: status %d" % status)
    check(tree.get("a.eml") == m, "planted: the message did not stay")
    check("Cannot Move: a.eml -> %s/a.eml: File exists\n" % B in notes,
          "planted: the clash is not told:\n" + notes)
    check(notes.endswith("All Emails Moved: 0\n"), "planted: " + notes)


def folder(work):
    m = msg("x.eml", "bo.lund", DATE, "hi")
    lay(work, {"a.eml": m})
    status, notes = run(work)
    check(status == 0, "folder: first run %d:\n%s" % (status, notes))
    status, notes = run(work)
    check(status == 0 and notes == "\nAll Emails Moved: 0\n",
          "folder: second run %d:\n%s" % (status, notes))


def long_names(work):
    date = "x" * 250  # no comma: the raw value is the stamp
    to = "t" * 256
    a = msg("ann.kay", "bo.lund", date, "hi")
    c = msg("ann.kay", to, DATE, "hi")
    lay(work, {"a.eml": a, "c.eml": c})
    status, notes = run(work)
    tree = read_tree(work)
    check(status == 1, "long names: status %d" % status)
    for name, gone in (("a.eml", "bo.lund/%s-R.eml" % date),
                       ("c.eml", to + "/" + STAMP + "-R.eml")):
        check(tree.get(B + "/" + name) is not None,
              "long names: %s did not move:\n%s" % (name, notes))
        check("Cannot Copy: %s -> %s: not a usable name\n" % (name, gone)
              in notes, "long names: %s not told:\n%s" % (name, notes))
    check("File name too long" not in notes, "long names: " + notes)


def sparse(work):
    """A hole of 256 MiB between the headers and a last line."""
    hole = 256 << 20
    if not HOLES:
        print("sparse: skipped, this build tells no holes")
        return
    m = msg("ann.kay", "bo.lund", DATE, "hi")
    os.makedirs(work)
    path = os.path.join(work, "a.eml")
    with open(path, "wb") as f:
        f.write(m)
        f.seek(len(m) + hole)
        f.write(b"end\r\n")
    if os.stat(path).st_blocks * 512 >= hole:
        print("sparse: skipped, this file system has no holes")
        return
    status, notes = run(work)
    check(status == 0, "sparse: status %d:\n%s" % (status, notes))
    for c in ("bo.lund/%s-R.eml" % STAMP, "ann.kay/%s-S.eml" % STAMP):
        st = os.stat(os.path.join(work, c))
        check(st.st_size == len(m) + hole + 5, "sparse: %s size" % c)
        check(st.st_blocks * 512 < hole // 4,
              "sparse: %s holds %d bytes of blocks" % (c, st.st_blocks * 512))
        with open(os.path.join(work, c), "rb") as f:
            check(f.read(len(m)) == m, "sparse: %s head" % c)
            f.seek(len(m) + hole)
            check(f.read() == b"end\r\n", "sparse: %s tail" % c)


def dry_link(work):
    m = msg("ann.kay", "bo.lund", DATE, "hi")
    lay(work, {"a.eml": m})
    os.mkdir(os.path.join(os.path.dirname(work), "elsewhere"))
    os.symlink("../elsewhere", os.path.join(work, "bo.lund"))
    p = subprocess.run([BIN, "-n"], cwd=work, env=ENV, capture_output=True)
    foretold = p.stderr.decode("utf-8", "replace")
    status, notes = run(work)
    told = "Cannot Copy: a.eml -> bo.lund/%s-R.eml: Not a directory\n" % STAMP
    check(told in notes, "dry link: the run said:\n" + notes)
    check(told in foretold and p.returncode == status,
          "dry link: foretold %d:\n%s\nthe run %d:\n%s"
          % (p.returncode, foretold, status, notes))


def main():
    for case in (writers, planted, folder, long_names, sparse, dry_link):
        work = fresh()
        try:
            case(work)
        finally:
            shutil.rmtree(os.path.dirname(work), ignore_errors=True)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
