#!/usr/bin/env python3
"""A kill or a failing system call at every instant of a run loses nothing.

Usage: faults_test.py POSTROOM [--dir DIR] [--sample N]

Each inbox is filed once undisturbed under strace: its final tree and notes
must be the ones written out below, and its trace must show every copy
flushed before it is named and both copies of a message named before the
message moves, in the way the file system of the run needs (see
check_order), and everything flushed after the last move. Then, for every system call the run makes after it opens the
working directory, a fresh copy of the inbox is run with that one call
killed or failed (EIO, ENOSPC, EACCES, EINTR, and the refusals that send the
run down its fallbacks). At once after each run every message must be whole
exactly once, in the working directory or the backup folder, and every
entry must be one the finished run has (or the inbox had), whole; an error
must be told ("Cannot ..." and exit 1) unless it left the finished tree; an
EINTR must leave no trace at all. A second, undisturbed run must then reach
the finished tree byte for byte, with no hidden temporary file left.

--dir runs every case in a folder of DIR (a mount of the file system to
test); --sample sweeps only N points of the run's commit (naming, flushing,
moving, removing) and N of its other calls, spread evenly (0: only the
undisturbed runs and their traces).
"""

import argparse

import concurrent.futures
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "support"))
from tree import backup_today, inbox, lay, msg, read_tree  # noqa: E402

BIN = None  # set by main()
B = backup_today()  # the backup folder of a run today

INBOX = inbox()
A, C1, C2, D, E, F = (INBOX[n] for n in ("a.eml", "c1.eml", "c2.eml", "d.eml",
                                          "e.eml", "f.eml"))
OTHER = INBOX["bo.lund/2015-02-02-101010-R.eml"]

# The shared inbox (tests/support/inbox): new and existing folders, the
# backup folder absent, a clash (c1, c2), an identical copy in the inbox (b)
# and on disk (d, under its -2 name), a failure (a file where e's recipient
# folder must go). The descriptor limit makes batches of four messages, so a
# run commits twice.
FRESH = {
    "name": "fresh",
    "nofile": 40,
    "inbox": INBOX,
    "final": {
        "bo.lund/": b"",
        "bo.lund/2015-01-08-181028-R.eml": A,
        "bo.lund/2015-02-02-101010-R.eml": OTHER,
        "bo.lund/2015-02-02-101010-R-2.eml": D,
        "ann.kay/": b"",
        "ann.kay/2015-01-08-181028-S.eml": A,
        "ann.kay/2015-02-02-101010-S.eml": D,
        "dee.fox/": b"",
        "dee.fox/2015-03-02-090507-R.eml": C1,
        "dee.fox/2015-03-02-090507-R-2.eml": C2,
        "cy.moss/": b"",
        "cy.moss/2015-03-02-090507-S.eml": C1,
        "eve.lin/": b"",
        "eve.lin/2015-03-02-090507-S.eml": C2,
        "zed.quill": b"a file, not a folder\n",
        "e.eml": E,
        "fay.orr/": b"",
        "fay.orr/2015-03-03-010203-S.eml": E,
        "hal.ito/": b"",
        "hal.ito/NotFound-R.eml": F,
        "gus.park/": b"",
        "gus.park/NotFound-S.eml": F,
        B + "/": b"",
        B + "/a.eml": A, B + "/b.eml": A, B + "/c1.eml": C1,
        B + "/c2.eml": C2, B + "/d.eml": D, B + "/f.eml": F,
    },
    "notes": ("Make Folder: ann.kay\n"
              "Make Backup Folder: " + B + "\n"
              "Make Folder: dee.fox\n"
              "Make Folder: cy.moss\n"
              "Make Folder: eve.lin\n"
              "Cannot Check: zed.quill/2015-03-03-010203-R.eml: "
              "Not a directory\n"
              "Make Folder: fay.orr\n"
              "Make Folder: hal.ito\n"
              "Make Folder: gus.park\n"
              "Messages Left: 1\n"
              "\nAll Emails Moved: 6\n"),
    "status": 1,
    # The copies each message relies on, by the names they have at the end.
    "copies": {
        "a.eml": ["bo.lund/2015-01-08-181028-R.eml",
                  "ann.kay/2015-01-08-181028-S.eml"],
        "b.eml": ["bo.lund/2015-01-08-181028-R.eml",
                  "ann.kay/2015-01-08-181028-S.eml"],
        "c1.eml": ["dee.fox/2015-03-02-090507-R.eml",
                   "cy.moss/2015-03-02-090507-S.eml"],
        "c2.eml": ["dee.fox/2015-03-02-090507-R-2.eml",
                   "eve.lin/2015-03-02-090507-S.eml"],
        "d.eml": ["bo.lund/2015-02-02-101010-R-2.eml",
                  "ann.kay/2015-02-02-101010-S.eml"],
        "f.eml": ["hal.ito/NotFound-R.eml", "gus.park/NotFound-S.eml"],
    },
    # When c1's copy fails and c2's goes ahead, c2 takes the first name and
    # c1 gets the numbered one on the rerun.
    "trade": ("dee.fox/2015-03-02-090507-R.eml",
              "dee.fox/2015-03-02-090507-R-2.eml"),
}

H = msg("ivy.nash", "jo.kemp", "Wed, 4 Mar 2015 12:00:00 +0100", "kept")
H_OLD = b"the h.eml filed earlier today\r\n"
I = msg("ann.kay", "bo.lund", "Wed, 4 Mar 2015 13:00:00 +0100", "minutes")
J = msg("jo.kemp", "ivy.nash", "Wed, 4 Mar 2015 14:00:00 +0100", "reply")

# The backup folder already there, holding a message of the same name as
# one in the inbox (which stays), and existing correspondent folders.
AGAIN = {
    "name": "again",
    "nofile": None,
    "inbox": {
        B + "/": b"", B + "/h.eml": H_OLD,
        "ann.kay/": b"", "bo.lund/": b"", "bo.lund/notes.txt": b"keep\n",
        "h.eml": H, "i.eml": I, "j.eml": J,
    },
    "final": {
        B + "/": b"", B + "/h.eml": H_OLD, "h.eml": H,
        B + "/i.eml": I, B + "/j.eml": J,
        "ann.kay/": b"", "ann.kay/2015-03-04-130000-S.eml": I,
        "bo.lund/": b"", "bo.lund/notes.txt": b"keep\n",
        "bo.lund/2015-03-04-130000-R.eml": I,
        "ivy.nash/": b"", "ivy.nash/2015-03-04-140000-R.eml": J,
        "jo.kemp/": b"", "jo.kemp/2015-03-04-140000-S.eml": J,
    },
    "notes": "Cannot Move: h.eml -> " + B + "/h.eml: File exists\n"
             "Make Folder: ivy.nash\nMake Folder: jo.kemp\n"
             "Messages Left: 1\n\nAll Emails Moved: 2\n",
    "status": 1,
    "copies": {
        "i.eml": ["bo.lund/2015-03-04-130000-R.eml",
                  "ann.kay/2015-03-04-130000-S.eml"],
        "j.eml": ["ivy.nash/2015-03-04-140000-R.eml",
                  "jo.kemp/2015-03-04-140000-S.eml"],
    },
    "trade": None,
}

# The errors each kind of call is failed with; every call also gets EINTR.
# A refusal that sends the run down a fallback is in the same table: an
# unnamed file refused (openat), a rename that cannot refuse to replace
# (renameat2), a copy that cannot share blocks (copy_file_range).
ERRORS = {
    "openat": ["EIO", "ENOSPC", "EACCES", "EOPNOTSUPP"],
    "newfstatat": ["EIO", "EACCES"],
    "getdents64": ["EIO"],
    "read": ["EIO"],
    "pread64": ["EIO"],
    "mkdir": ["EIO", "ENOSPC", "EACCES"],
    "copy_file_range": ["EIO", "ENOSPC", "EXDEV"],
    "pwrite64": ["EIO", "ENOSPC"],
    "ftruncate": ["EIO"],
    "syncfs": ["EIO", "ENOSPC"],
    "fdatasync": ["EIO", "ENOSPC"],
    "fsync": ["EIO", "ENOSPC"],
    "linkat": ["EIO", "ENOSPC", "EACCES"],
    "link": ["EIO", "ENOSPC", "EACCES"],
    "renameat2": ["EIO", "ENOSPC", "EACCES", "EINVAL"],
    "rename": ["EIO", "ENOSPC", "EACCES"],
    "unlink": ["EIO", "EACCES"],
    "flock": ["EIO"],
    "close": ["EIO"],
    "write": ["EIO", "ENOSPC"],
}
# Calls of the memory allocator and the sanitizers' runtime: not the
# program's work, and failing them only crashes the allocator.
NOT_SWEPT = {"exit_group", "mmap", "munmap", "mprotect", "madvise", "brk",
             "mremap", "rt_sigaction", "rt_sigprocmask", "sigaltstack",
             "prctl", "sched_yield", "futex", "gettid", "getpid", "clone",
             "clone3", "wait4", "ptrace", "sched_getaffinity", "readlink"}

ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0",
           LC_ALL="C")
TOP = None  # set by main(): the folder all cases are made in
KIND = None  # how the file system of TOP must be flushed: see fs_kind()
failures = []
# A hidden temporary file of a run that was stopped, or the lock file it
# held: allowed until the next run, which must clear it.
TRANSIENT = re.compile(r"^\.postroom-tmp/([0-9]{1,2}/)?$|^\.postroom-tmp/"
                       r"(\.postroom-[0-9a-f]{16}\.tmp|([0-9]{1,2}/)?"
                       r"[0-9A-Fa-f]{8}\.(TMP|tmp)|\.postroom-lock)$")


def fstype(path):
    """The type of the file system that holds path, from mountinfo."""
    best, typ = "", "?"
    for line in open("/proc/self/mountinfo"):
        f = line.split()
        mp, t = f[4], f[f.index("-") + 1]
        if (path + "/").startswith(mp.rstrip("/") + "/") and len(mp) > len(
                best):
            best, typ = mp, t
    return typ


def fs_kind(path):
    """journaled (syncfs reaches the disk, names reach it in order),
    overlay (as journaled, folders fsynced too), memory (nothing to
    flush), fuseblk (a FUSE daemon on a block device: one fsync flushes
    the device), kernel (the kernel's vfat, exfat, ntfs3: a syncfs writes
    everything, an fsync of any file after it sends the drive its cache
    flush), fuse (any other FUSE: each copy flushed itself)."""
    typ = fstype(path)
    if typ in ("ext4", "xfs", "btrfs"):
        return "journaled"
    if typ in ("vfat", "msdos", "exfat", "ntfs3"):
        return "kernel"
    if typ in ("overlay", "tmpfs", "ramfs", "fuseblk"):
        return {"tmpfs": "memory", "ramfs": "memory"}.get(typ, typ)
    return "fuse"


def run(sc, work, strace_args=None):
    def limit():
        if sc["nofile"]:
            resource.setrlimit(resource.RLIMIT_NOFILE,
                               (sc["nofile"], sc["nofile"]))
    cmd = [BIN] if strace_args is None else ["strace", "-f"] + strace_args + [
        BIN]
    p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=ENV, preexec_fn=limit, timeout=60)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def cannots(notes):
    return [l for l in notes.splitlines() if l.startswith("Cannot ")]


def traded(sc, tree):
    """The tree with the clashing pair's two names swapped."""
    if not sc["trade"]:
        return None
    x, y = sc["trade"]
    if x not in tree or y not in tree:
        return None
    t = dict(tree)
    t[x], t[y] = tree[y], tree[x]
    return t


LINKS = {}


def links_work(work):
    """Whether the file system that holds work makes hard links."""
    dev = os.stat(work).st_dev
    if dev not in LINKS:
        a, b = os.path.join(work, ".links-a"), os.path.join(work, ".links-b")
        with open(a, "wb"):
            pass
        try:
            os.link(a, b)
            os.unlink(b)
            LINKS[dev] = True
        except OSError:
            LINKS[dev] = False
        os.unlink(a)
    return LINKS[dev]


def check_state(sc, tree, why, work):
    """What must hold at any instant: nothing lost, nothing partial, no
    stray name. A move by link and unlink cut short leaves one file under
    both names, and a move by copy (where there are no hard links) the
    message and its whole copy: that is still one message, and the rerun
    must finish it."""
    inbox, final = sc["inbox"], sc["final"]
    bad = []
    for n, body in inbox.items():
        if not n.endswith(".eml") or "/" in n:
            continue
        arch = B + "/" + n
        if arch in inbox:  # was filed before: both stay as they are
            if tree.get(n) != body or tree.get(arch) != inbox[arch]:
                bad.append(n + " or its earlier backup changed")
            continue
        places = [p for p in (n, arch) if tree.get(p) == body]
        if len(places) == 2 and (not links_work(work) or os.path.samefile(
                os.path.join(work, n), os.path.join(work, arch))):
            places.pop()
        if len(places) != 1:
            bad.append("%s is whole in %d places" % (n, len(places)))
    swap = {}
    if sc["trade"]:
        x, y = sc["trade"]
        swap = {x: final[y], y: final[x]}
    for p, v in tree.items():
        if TRANSIENT.match(p):
            continue
        ok = [inbox[p]] if p in inbox else []
        if p in final:
            ok.append(final[p])
        if p in swap:
            ok.append(swap[p])
        if not ok:
            bad.append("stray entry " + p)
        elif v not in ok:
            bad.append("%s holds %d wrong bytes" % (p, len(v)))
    for b in bad:
        failures.append("%s %s: %s" % (sc["name"], why, b))
    return not bad


def moved_by(sc, tree):
    """Messages that have left the working folder for the backup folder."""
    return sum(1 for n, body in sc["inbox"].items()
               if n.endswith(".eml") and "/" not in n
               and B + "/" + n not in sc["inbox"]
               and tree.get(B + "/" + n) == body and n not in tree)


def rerun(sc, work, why, trade_ok):
    st, notes = run(sc, work)
    tree = read_tree(work)
    if tree != sc["final"] and not (trade_ok and traded(sc, tree) ==
                                    sc["final"]):
        check_state(sc, tree, why + ", then rerun", work)
        failures.append("%s %s, then rerun: tree is not the finished one "
                        "(missing %s, differing or extra %s)" % (
                            sc["name"], why,
                            sorted(set(sc["final"]) - set(tree)),
                            sorted(p for p in tree
                                   if sc["final"].get(p) != tree[p])))
    if st != sc["status"] or cannots(notes) != cannots(sc["notes"]):
        failures.append("%s %s, then rerun: status %d, notes %r" % (
            sc["name"], why, st, notes))


def parse_trace(path):
    """(name, args, result, errno or None) of each system call, in order."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            m = re.match(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(?:<[^>]*>)?"
                         r"(?:\s+(E[A-Z0-9]+))?", line)
            if m:
                calls.append((m.group(1), m.group(2), m.group(3),
                              m.group(4)))
    return calls


def strings(args):
    return [s for s in re.findall(r'"((?:[^"\\]|\\.)*)"', args)]


def split_args(args):
    """The arguments of a traced call, split at the commas between them."""
    out, cur, depth, quoted, esc = [], "", 0, False, False
    for ch in args:
        if quoted:
            quoted = esc or ch != '"'
            esc = not esc and ch == "\\"
        elif ch == '"':
            quoted = True
        elif ch in "<[{(":
            depth += 1
        elif ch in ">]})":
            depth -= 1
        elif ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def fd_of(arg):
    """(fd or None for AT_FDCWD, the path strace -y shows or None)."""
    m = re.match(r"^(-?\d+|AT_FDCWD)(?:<(.*?)>)?(?:\(deleted\))?$", arg)
    if not m:
        return None, None
    return (None if m.group(1) == "AT_FDCWD" else int(m.group(1)),
            m.group(2))


def unquote(arg):
    return arg[1:-1] if arg.startswith('"') and arg.endswith('"') else arg


REFUSALS = ("EINVAL", "ENOSYS", "EOPNOTSUPP", "ENOTSUP", "EPERM", "EXDEV",
            "EMLINK")
COMMIT = {"fsync", "fdatasync", "syncfs", "link", "linkat", "rename",
          "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "rmdir"}


def check_order(sc, calls, work, kind):
    """In the trace of an undisturbed run (strace -y) in work, on a file
    system of the given kind (fs_kind):
    - each copy's data reaches the drive before the copy is named: a
      syncfs (journaled, overlay), an fsync of any file (fuseblk: the
      daemon flushes the whole device) or an fsync/fdatasync of that very
      copy (fuse, and anywhere) after its last write;
    - both copies of a message are named before it moves and, where names
      are not journaled in order (overlay, fuseblk, fuse), the folder of
      each copy is fsynced in between, and on fuseblk the device flushed
      once more by an fsync of a file;
    - where there are no hard links, a message moves by copy: its copy in
      the backup folder is named as the other copies are, once those are
      named, and the message's own name goes only after the backup folder
      and (fuseblk) the device are flushed;
    - nothing is named or moved by a call that may replace an entry,
      except a rename after the name was tested absent, under the lock,
      where the file system refused both link and RENAME_NOREPLACE;
    - a refusal (of an unnamed file, a link, RENAME_NOREPLACE) is met once
      (once for copies and once for moves at most), then remembered;
    - after the last move, a syncfs (journaled, overlay) or an fsync of
      the backup folder, the working folder and a file (fuseblk, fuse)."""
    work = os.path.realpath(work)
    backup = os.path.join(work, B)
    fdobj, pathobj, last_write = {}, {}, {}
    own_flush, file_flush, dir_flush, syncs = {}, [], [], []
    pending = []  # the syncfs of each file flush (kernel), in order
    named, absent, refused, by_copy = {}, {}, {}, {}
    lock, moves, last_move, nobj = False, 0, -1, 0
    last_sync = -1
    bad = []

    def where(dirarg, path):
        fd, p = fd_of(dirarg)
        if path.startswith("/"):
            return os.path.normpath(path)
        return os.path.normpath(os.path.join(work if fd is None else p or
                                             "?", path))

    def refuse(what, dst=None):
        """A refusal, counted apart for copies and for moves."""
        if dst is not None:
            what += " for moves" if dst.startswith(backup + "/") else \
                " for copies"
        refused[what] = refused.get(what, 0) + 1

    def was_refused(what):
        return any(k.startswith(what) for k in refused)

    def pair(a, b):
        """A syncfs after call a, then an fsync of a file, before call b."""
        return any(a < s < f < b for s, f in pending)

    def moved(src, i):
        nonlocal moves, last_move
        moves += 1
        last_move = i
        for c in sc["copies"].get(src, ["(no copies listed)"]):
            if c in sc["inbox"]:
                continue
            j = named.get(c)
            if j is None or j >= i:
                bad.append("%s moved before %s was named" % (src, c))
                continue
            folder = os.path.join(work, os.path.dirname(c))
            if kind == "kernel" and not pair(j, i):
                bad.append("%s moved before a syncfs and a file's fsync "
                           "after %s was named" % (src, c))
            if kind in ("overlay", "fuseblk", "fuse") and not any(
                    j < k < i and p == folder for k, p in dir_flush):
                bad.append("%s moved before the folder of %s was flushed" % (
                    src, c))
            if kind == "fuseblk" and not any(j < k < i for k in file_flush):
                bad.append("%s moved with no flush of the device after %s "
                           "was named" % (src, c))

    def name_copy(obj, dst, i):
        w = last_write.get(obj)
        if obj is None or w is None:
            bad.append("%s named with no data written" % dst)
            return
        own = any(w < k < i for k in own_flush.get(obj, []))
        if kind in ("journaled", "overlay"):
            ok = own or any(w < k < i for k in syncs)
        elif kind == "fuseblk":
            ok = own or any(w < k < i for k in file_flush)
        elif kind == "kernel":
            ok = own or pair(w, i)
        elif kind == "fuse":
            ok = own
        else:
            ok = True
        if not ok:
            bad.append("%s named before its data was flushed" % dst)
        named[dst] = i

    def new_name(src, dst, i, how):
        """A successful link or rename of src (a path, or an fd's object)
        to dst."""
        rel = os.path.relpath(dst, work)
        if rel.startswith(".postroom-tmp/"):
            return  # one hidden file linked to another: are there links?
        hidden = isinstance(src, int) or src in pathobj
        if dst.startswith(backup + "/") and hidden:
            name_copy(src if isinstance(src, int) else pathobj[src], rel, i)
            moved(os.path.basename(dst), i)
            by_copy[os.path.join(work, os.path.basename(dst))] = i
        elif dst.startswith(backup + "/"):
            moved(os.path.relpath(src, work), i)
        elif isinstance(src, int) or src in pathobj:
            name_copy(src if isinstance(src, int) else pathobj[src], rel, i)
        else:
            bad.append("%s(%s -> %s): not a copy nor a move" % (how, src,
                                                                rel))

    for i, (name, args, res, err) in enumerate(calls):
        a = split_args(args)
        ok = res not in ("?",) and not res.startswith("-")
        if name == "openat":
            path = where(a[0], unquote(a[1]))
            if "O_TMPFILE" in a[2] and not ok and err in REFUSALS:
                refuse("an unnamed file")
            elif ok and ("O_CREAT" in a[2] or "O_TMPFILE" in a[2]):
                nobj += 1
                fdobj[int(res)] = nobj
                if "O_TMPFILE" not in a[2]:
                    pathobj[path] = nobj
            elif not ok and err == "ENOENT":
                absent[path] = i
        elif name == "close" and a:
            fdobj.pop(fd_of(a[0])[0], None)
        elif name == "copy_file_range" and ok and int(res) > 0:
            o = fdobj.get(fd_of(a[2])[0])
            if o:
                last_write[o] = i
        elif name in ("pwrite64", "write") and ok:
            o = fdobj.get(fd_of(a[0])[0])
            if o:
                last_write[o] = i
        elif name == "syncfs" and ok:
            syncs.append(i)
            last_sync = i
        elif name in ("fsync", "fdatasync") and ok:
            fd, p = fd_of(a[0])
            if fd in fdobj:
                own_flush.setdefault(fdobj[fd], []).append(i)
                file_flush.append(i)
            elif p and (p.endswith(".eml") or p.lower().endswith(".tmp")):
                file_flush.append(i)
            elif p:
                dir_flush.append((i, os.path.normpath(p)))
            if last_sync >= 0:
                pending.append((last_sync, i))
        elif name == "flock" and ok and "LOCK_EX" in args:
            lock = True
        elif name in ("newfstatat", "statx", "faccessat", "faccessat2",
                      "access", "stat", "lstat") and err == "ENOENT":
            if name in ("access", "stat", "lstat"):
                absent[where("AT_FDCWD", unquote(a[0]))] = i
            else:
                absent[where(a[0], unquote(a[1]))] = i
        elif name in ("link", "linkat"):
            if name == "link":
                old, new = unquote(a[0]), where("AT_FDCWD", unquote(a[1]))
                olddir = "AT_FDCWD"
            else:
                olddir, old = a[0], unquote(a[1])
                new = where(a[2], unquote(a[3]))
            m = re.match(r"^/proc/self/fd/(\d+)$", old)
            src = fdobj.get(int(m.group(1))) if m else where(olddir, old)
            if not ok and err in REFUSALS:
                refuse("a link", new)
            elif ok:
                new_name(src, new, i, name)
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                old = where("AT_FDCWD", unquote(a[0]))
                new = where("AT_FDCWD", unquote(a[1]))
            else:
                old, new = where(a[0], unquote(a[1])), where(a[2],
                                                             unquote(a[3]))
            noreplace = name == "renameat2" and "RENAME_NOREPLACE" in args
            if not ok and noreplace and err in REFUSALS:
                refuse("RENAME_NOREPLACE", new)
            elif ok:
                if not noreplace and not (
                        lock and was_refused("a link") and
                        was_refused("RENAME_NOREPLACE") and
                        absent.get(new, i) < i):
                    bad.append("%s(%s -> %s) may replace an entry: not "
                               "after refusals of link and RENAME_NOREPLACE"
                               " and a test that the name is free, under "
                               "the lock" % (name, os.path.relpath(old, work),
                                             os.path.relpath(new, work)))
                new_name(old, new, i, name)
        elif name in ("unlink", "unlinkat") and ok:
            p = where("AT_FDCWD", unquote(a[0])) if name == "unlink" else \
                where(a[0], unquote(a[1]))
            if os.path.dirname(p) == work and p.endswith(".eml"):
                last_move = max(last_move, i)  # a link-and-unlink move ends
                j = by_copy.get(p)
                if j is not None and kind == "kernel":
                    if not pair(j, i):
                        bad.append("%s removed before a syncfs and a file's "
                                   "fsync" % os.path.relpath(p, work))
                elif j is not None and not any(j < k < i and q == backup
                                               for k, q in dir_flush):
                    bad.append("%s removed before the backup folder was "
                               "flushed" % os.path.relpath(p, work))
                if j is not None and kind == "fuseblk" and not any(
                        j < k < i for k in file_flush):
                    bad.append("%s removed with no flush of the device after "
                               "its copy was named" % os.path.relpath(p,
                                                                      work))
    for what, n in refused.items():
        if n > 1:
            bad.append("the refusal of %s was met %d times, not remembered"
                       % (what, n))
    if moves != len(sc["copies"]):
        bad.append("%d moves in the trace, %d expected" % (
            moves, len(sc["copies"])))
    if kind in ("journaled", "overlay") and not any(k > last_move
                                                     for k in syncs):
        bad.append("no syncfs after the last move")
    if kind == "kernel" and not pair(last_move, len(calls)):
        bad.append("no syncfs and fsync after the last move")
    if kind in ("fuseblk", "fuse"):
        for folder in (backup, work):
            if not any(k > last_move and p == folder for k, p in dir_flush):
                bad.append("no fsync of %s after the last move" % (
                    os.path.relpath(folder, work)))
        if not any(k > last_move for k in file_flush):
            bad.append("no fsync of a file after the last move")
    for b in bad:
        failures.append("order (%s, %s): %s" % (sc["name"], kind, b))
    return len(syncs) + len(file_flush) + len(dir_flush)


def sample_points(points, n):
    """n points of the commit's calls and n of the others, spread evenly."""
    out = []
    for part in ([p for p in points if p[0] in COMMIT],
                 [p for p in points if p[0] not in COMMIT]):
        if len(part) <= n:
            out += part
        elif n == 1:  # the middle one
            out.append(part[len(part) // 2])
        else:
            out += [part[round(k * (len(part) - 1) / (n - 1))]
                    for k in range(n)]
    return out


def remove(d):
    """Removes a case's folder. A FUSE daemon may still hold a file the run
    closed a moment ago (its hidden .fuse_hidden name), so try a while; the
    rest goes with TOP at the end."""
    for _ in range(10):
        try:
            shutil.rmtree(d)
            return
        except OSError:
            time.sleep(0.2)


def case_dir(sc, tag):
    d = tempfile.mkdtemp(prefix=sc["name"] + "-", dir=TOP)
    work = os.path.join(d, "work")
    lay(work, sc["inbox"])
    return d, work


def kill_case(sc, always, name, k):
    d, work = case_dir(sc, "kill")
    why = "killed at %s #%d%s" % (name, k, " with " + " ".join(always)
                                  if always else "")
    st, _ = run(sc, work, ["-o", "/dev/null"] + always +
                ["-e", "inject=%s:signal=KILL:when=%d" % (name, k)])
    if st != -9:
        failures.append("%s %s: the run was not killed (status %d)" % (
            sc["name"], why, st))
    if check_state(sc, read_tree(work), why, work):
        rerun(sc, work, why, False)
    remove(d)


def settled(tree):
    """tree without a hidden folder that holds nothing but the lock file
    and empty folders of its own:
    an error that kept them from being removed leaves scratch room, which
    the next run takes and clears."""
    def scratch(p):
        return p in (".postroom-tmp/", ".postroom-tmp/.postroom-lock") or \
            re.match(r"^\.postroom-tmp/[0-9]{1,2}/$", p)
    if any(p.startswith(".postroom-tmp/") and not scratch(p) for p in tree):
        return tree
    return {p: v for p, v in tree.items() if not scratch(p)}


def error_case(sc, name, k, err):
    d, work = case_dir(sc, "error")
    why = "%s at %s #%d" % (err, name, k)
    st, notes = run(sc, work, ["-o", "/dev/null", "-e",
                               "inject=%s:error=%s:when=%d" % (name, err, k)])
    tree = settled(read_tree(work))
    told = [l for l in cannots(notes) if l not in cannots(sc["notes"])]
    if st not in (0, 1):
        failures.append("%s %s: status %d, notes %r" % (sc["name"], why, st,
                                                       notes))
    elif err == "EINTR":
        if tree != sc["final"] or st != sc["status"] or told:
            failures.append("%s %s: an interrupted call was not retried "
                            "(status %d, notes %r)" % (sc["name"], why, st,
                                                       told))
    elif not (tree == sc["final"] and st == sc["status"]):
        if st != 1 or not told:
            failures.append("%s %s: the tree differs and no failure was told "
                            "(status %d, notes %r)" % (sc["name"], why, st,
                                                       notes))
    m = re.search(r"^All Emails Moved: (\d+)$", notes, re.M)
    if m and int(m.group(1)) != moved_by(sc, tree):
        failures.append("%s %s: told %s moved, moved %d" % (
            sc["name"], why, m.group(1), moved_by(sc, tree)))
    if check_state(sc, tree, why, work):
        rerun(sc, work, why, True)
    remove(d)


def sweep_points(calls):
    """(name, k) for each call from the opening of the working directory
    on: k counts that call's occurrences from the start of the process, as
    strace's when= does."""
    lock = next(i for i, c in enumerate(calls) if c[0] == "flock")
    start = max(i for i in range(lock) if calls[i][0] == "openat"
                and strings(calls[i][1])[:1] == ["."])
    seen, points = {}, []
    for i, (name, _, _, _) in enumerate(calls):
        seen[name] = seen.get(name, 0) + 1
        if i >= start and name not in NOT_SWEPT:
            points.append((name, seen[name]))
    return points


def reference(sc, always=()):
    d, work = case_dir(sc, "reference")
    trace = os.path.join(d, "trace")
    st, notes = run(sc, work, ["-y", "-o", trace] + list(always))
    tree = read_tree(work)
    if tree != sc["final"]:
        failures.append("%s%s: undisturbed run: tree %r" % (
            sc["name"], " " + " ".join(always) if always else "", tree))
    if st != sc["status"] or notes != sc["notes"]:
        failures.append("%s: undisturbed run: status %d, notes %r" % (
            sc["name"], st, notes))
    calls = parse_trace(trace)
    remove(d)
    return calls, work


def main():
    global BIN, TOP, KIND
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("postroom")
    ap.add_argument("--dir", help="make the cases in a folder here")
    ap.add_argument("--sample", type=int, help="sweep this many points of "
                    "the commit and as many of the other calls")
    ap.add_argument("--keep-going", action="store_true",
                    help="sweep even when the undisturbed runs failed")
    a = ap.parse_args()
    if os.environ.get("POSTROOM_LINUX_CALLS") == "0":
        # The sweep fails Linux's own calls by name, and checks their order.
        print("faults: SKIPPED: this build makes none of Linux's own calls "
              "for strace to fail by name")
        sys.exit(77)
    BIN = os.path.abspath(a.postroom)
    TOP = tempfile.mkdtemp(prefix="postroom-faults-", dir=a.dir)
    KIND = fs_kind(os.path.realpath(TOP))
    print("faults: cases in %s (%s)" % (TOP, KIND))
    t0 = time.time()
    jobs = []
    for sc in (FRESH, AGAIN):
        calls, work = reference(sc)
        syncs = check_order(sc, calls, work, KIND)
        points = sweep_points(calls)
        if a.sample is not None:
            points = sample_points(points, a.sample)
        print("%s: %d calls swept, %d flushes" % (sc["name"], len(points),
                                                  syncs))
        for name, k in points:
            jobs.append((kill_case, sc, [], name, k))
            if name == "close" and KIND in ("fuse", "fuseblk"):
                # Linux's close frees the descriptor even when it fails;
                # strace's injected failure keeps it open instead, and on
                # FUSE an open file that is removed lives on under a
                # .fuse_hidden name until the run ends.
                continue
            for err in ERRORS.get(name, ["EIO"]) + ["EINTR"]:
                jobs.append((error_case, sc, name, k, err))
    # The moves once more where renameat2 refuses its flag: link, unlink.
    fallback = ["-e", "inject=renameat2:error=EINVAL"]
    calls, _ = reference(FRESH, fallback)
    points = sweep_points(calls)
    if a.sample is not None:
        points = sample_points(points, a.sample)
    for name, k in points:
        if name != "renameat2":
            jobs.append((kill_case, FRESH, fallback, name, k))
    if failures and not a.keep_going:
        report(0, t0)
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for f in [pool.submit(j[0], *j[1:]) for j in jobs]:
            f.result()
    report(len(jobs), t0)


def report(n, t0):
    for f in failures[:400]:
        print("FAIL " + f)
    if len(failures) > 400:
        print("... %d failures in all" % len(failures))
    print("faults: %d runs, %d failures, %.0f s" % (n, len(failures),
                                                    time.time() - t0))
    shutil.rmtree(TOP, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
