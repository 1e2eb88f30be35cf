#!/usr/bin/env python3
"""postroom files whole on every file system people keep mail on.

Usage: fsmatrix_test.py POSTROOM [--fs NAME,...] [--bulk N] [--faults]
                         [--keep-going]
       fsmatrix_test.py POSTROOM --mounted DIR [--label NAME]
                         [--extra CASE]... [--bulk N] [--limit S]

As root, mounts each file system of the matrix itself (loop images, tmpfs,
overlayfs, FUSE daemons on loop devices, sshfs over an sshd of its own on
127.0.0.1) and runs on each, in fresh folders:

- the sample inbox (examples/inbox): the tree and notes the README shows;
- 300 generated messages (bench/gen_corpus.py; 100 on FAT32, where
  fusefat's cost per file grows with the folder, unless --bulk says
  otherwise): every message byte for byte in the backup folder, every copy
  byte for byte under its manifest name, nothing else;
- a rerun of each of those: same tree, "All Emails Moved: 0", exit 0;
- a small inbox with a name clash (-2), an identical message twice and an
  identical copy already on disk (never written again), and a file where a
  folder must go (told, exit 1, the message stays; the rerun after the fix
  completes);
- where the file system calls for it: a folder name it refuses (told, the
  message stays, nothing renamed), one folder for two spellings of a name
  on a file system that folds case (two messages of one stamp: -2), names
  longer than 255 bytes, a move cut short between link and unlink made on
  the server's side of an sshfs share, the inbox in an overlay's lower
  layer.

After every run no hidden temporary file (in .postroom-tmp or .postroom-*.tmp) and no
.postroom-tmp folder may be left anywhere. Each run of postroom has a time
limit. With --faults, tests/faults_test.py runs a sample of its kill and
failure sweeps inside the FAT32 and NTFS mounts instead, and its undisturbed
runs with their trace checks on exFAT, sshfs and overlayfs.

With --mounted, the same scenarios run in a fresh folder of DIR, on a file
system mounted by someone else (a guest kernel's own drivers, a share),
with the extra cases named by --extra (refused:KEYS, folded, long).

A file system that cannot be mounted fails the test when CI=true; otherwise
(or when not root) it is skipped with the reason. Everything mounted is
unmounted and detached at the end, also when a case fails, and by a guard
process when the test is killed (a time-out): nothing of another run is
ever touched.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "support"))
from faults_test import FRESH, fstype  # noqa: E402
from guard import guard  # noqa: E402
from tree import backup_today, lay, msg, read_tree  # noqa: E402
REPO = os.path.dirname(HERE)
# Not the "postroom-fsmatrix-" of earlier versions, whose start-up clean-up
# took any such folder without a live owner's pid in it for a dead run's.
PREFIX = "postroom-matrix-"
SKIP = 77  # CTest's SKIP_RETURN_CODE for this test
B = backup_today()
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", LC_ALL="C")
IN_CI = os.environ.get("CI") == "true"
HIDDEN = re.compile(r"^\.postroom-.*\.tmp$|^\.postroom-tmp$")

# The sample inbox filed, as the README shows it.
SAMPLE_NAMES = {
    "ann.kay@example.org/2015-01-08-181028-S.eml": "2015-01-08 lunch.eml",
    "ann.kay@example.org/2015-01-09-080211-R.eml": "2015-01-09 re lunch.eml",
    "ann.kay@example.org/2015-02-02-091500-R.eml": "invoice 0042 reminder.eml",
    "ann.kay@example.org/2015-02-02-091500-R-2.eml": "invoice 0042.eml",
    "billing@example.net/2015-02-02-091500-S.eml": "invoice 0042 reminder.eml",
    "billing@example.net/2015-02-02-091500-S-2.eml": "invoice 0042.eml",
    "bo.lund@example.org/2015-01-08-181028-R.eml": "2015-01-08 lunch.eml",
    "bo.lund@example.org/2015-01-09-080211-S.eml": "2015-01-09 re lunch.eml",
    "cy.moss@example.org/2015-03-14-235959-R.eml": "note to self.eml",
    "cy.moss@example.org/2015-03-14-235959-S.eml": "note to self.eml",
}
SAMPLE_NOTES = ("Make Folder: bo.lund@example.org\n"
                "Make Folder: ann.kay@example.org\n"
                "Make Backup Folder: " + B + "\n"
                "Make Folder: billing@example.net\n"
                "Make Folder: cy.moss@example.org\n"
                "\nAll Emails Moved: 5\n")
NOTHING = "\nAll Emails Moved: 0\n"


# The shared inbox (tests/support/inbox) and what its run leaves: a clash
# (c1, c2: one stamp, one recipient, different text), one message twice
# (a, b), an identical copy already on disk (d's), a file where a folder
# must go (e).
CASES_IN, CASES_OUT, CASES_NOTES = FRESH["inbox"], FRESH["final"], \
    FRESH["notes"]
A, E = CASES_IN["a.eml"], CASES_IN["e.eml"]
OLD = 1000000000  # the mtime given to the copy already on disk

# Names the file system may refuse: a recipient's folder each, and a date
# stamp ("stamp") that is not a date, which names the copies.
REFUSED = {"colon": "what:ever", "question": "who?", "dot": "bo.lund.",
           "stamp": "29 Aug 2002 11:19:27 -0400"}
REFUSED_WHY = ("not a name this file system allows "
               "(: ? * \" < > | or a trailing dot or space)")
CJK = "\u90f5" * 100  # 100 CJK characters, 300 bytes in UTF-8

FAILURES = []
KEEP_GOING = False


class Failed(Exception):
    pass


# ---- small tools -----------------------------------------------------------


def sh(*cmd, timeout=120, ok=(0,), env=None):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, env=env)
    if p.returncode not in ok:
        raise Failed("%s: exit %d: %s" % (" ".join(cmd), p.returncode,
                                          p.stderr.decode(errors="replace")
                                          .strip()[-400:]))
    return p.stdout.decode(errors="replace").strip()


def diff(got, want):
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    wrong = sorted(p for p in got if p in want and got[p] != want[p])
    out = []
    for what, names in (("missing", missing), ("extra", extra),
                        ("differing", wrong)):
        if names:
            out.append("%s %s%s" % (what, names[:6],
                                    " ...%d" % len(names)
                                    if len(names) > 6 else ""))
    return "; ".join(out)


class Case:
    """One scenario on one file system: its failures, told at the end."""

    def __init__(self, fs, name):
        self.fs, self.name, self.bad = fs, name, []

    def fail(self, what):
        self.bad.append(what)
        FAILURES.append("%s %s: %s" % (self.fs, self.name, what))

    def run(self, work, limit=120, want_status=None, want_notes=None):
        """Runs postroom in work; checks the exit status and the notes when
        given, and that no hidden file is left."""
        try:
            p = subprocess.run([BIN], cwd=work, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=ENV,
                               timeout=limit)
        except subprocess.TimeoutExpired:
            self.fail("postroom did not finish within %d s" % limit)
            raise Failed("timed out")
        notes = p.stderr.decode("utf-8", "replace")
        if want_status is not None and p.returncode != want_status:
            self.fail("exit status %d, want %d; notes %r" % (
                p.returncode, want_status, notes[-600:]))
        if want_notes is not None and notes != want_notes:
            self.fail("notes %r, want %r" % (notes[-900:], want_notes))
        self.litter(work)
        return p.returncode, notes

    def litter(self, work):
        left = []
        for d, dirs, files in os.walk(work):
            left += [os.path.relpath(os.path.join(d, n), work)
                     for n in dirs + files if HIDDEN.match(n)]
        if left:
            self.fail("left hidden temporary files: %s" % sorted(left)[:5])

    def tree(self, work, want, what):
        got = read_tree(work)
        if got != want:
            self.fail("%s: tree differs: %s" % (what, diff(got, want)))
        return got


# ---- the scenarios -------------------------------------------------------------


def inbox_bytes():
    d = os.path.join(REPO, "examples", "inbox")
    out = {}
    for n in sorted(os.listdir(d)):
        with open(os.path.join(d, n), "rb") as f:
            out[n] = f.read()
    return out


def sample_final(inbox):
    t = {B + "/": b""}
    for n, body in inbox.items():
        t[B + "/" + n] = body
    for copy, src in SAMPLE_NAMES.items():
        t[copy.split("/")[0] + "/"] = b""
        t[copy] = inbox[src]
    return t


def sample(c, root, work=None):
    """The sample inbox, then a rerun; work, when given, already holds it."""
    inbox = inbox_bytes()
    if work is None:
        work = os.path.join(root, "sample")
        lay(work, inbox)
    want = sample_final(inbox)
    c.run(work, want_status=0, want_notes=SAMPLE_NOTES)
    c.tree(work, want, "first run")
    c.run(work, want_status=0, want_notes=NOTHING)
    c.tree(work, want, "rerun")


def bulk(c, root, corpus, rows, limit):
    """Generated messages (a prefix of the corpus), then a rerun."""
    work = os.path.join(root, "bulk")
    os.makedirs(work)
    for row in rows:  # bytes only: not every file system keeps modes
        shutil.copyfile(os.path.join(corpus, row[0]),
                        os.path.join(work, row[0]))
    st, notes = c.run(work, limit=limit, want_status=0)
    if not notes.endswith("\nAll Emails Moved: %d\n" % len(rows)) or \
            "Cannot" in notes:
        c.fail("notes end %r" % notes[-400:])
    want = {B + "/": b""}
    for name, stamp, sender, recipient, _ in rows:
        with open(os.path.join(corpus, name), "rb") as f:
            body = f.read()
        want[B + "/" + name] = body
        for folder, copy in ((recipient, stamp + "-R.eml"),
                             (sender, stamp + "-S.eml")):
            want[folder + "/"] = b""
            want[folder + "/" + copy] = body
    c.tree(work, want, "first run")
    c.run(work, limit=limit, want_status=0, want_notes=NOTHING)
    c.tree(work, want, "rerun")


def cases(c, root):
    """Clash, identical message twice, identical copy on disk, a failure
    that keeps its message and the rerun after the fix."""
    work = os.path.join(root, "cases")
    lay(work, CASES_IN)
    old = os.path.join(work, "bo.lund/2015-02-02-101010-R-2.eml")
    os.utime(old, (OLD, OLD))
    c.run(work, want_status=1, want_notes=CASES_NOTES)
    c.tree(work, CASES_OUT, "first run")
    if abs(os.stat(old).st_mtime - OLD) > 2:
        c.fail("the identical copy already on disk was written again")
    os.rename(os.path.join(work, "zed.quill"), os.path.join(work, "zq.txt"))
    want = dict(CASES_OUT)
    del want["zed.quill"], want["e.eml"]
    want.update({"zq.txt": b"a file, not a folder\n", "zed.quill/": b"",
                 "zed.quill/2015-03-03-010203-R.eml": E, B + "/e.eml": E})
    c.run(work, want_status=0,
          want_notes="Make Folder: zed.quill\n\nAll Emails Moved: 1\n")
    c.tree(work, want, "rerun after the fix")


def refused(c, root, which):
    """A recipient the file system will not take as a folder name, or a
    stamp it will not take in a copy's name: told in words, whatever errno
    the driver gives, the message stays and is counted as left, nothing is
    renamed."""
    for key in which:
        name = REFUSED[key]
        work = os.path.join(root, "refused-" + key)
        if key == "stamp":
            m = msg("ann.kay", "bo.lund", name, "hi")
            # copies are named, and refused, once the batch is made
            want = ("Make Folder: bo.lund\nMake Folder: ann.kay\n"
                    "Make Backup Folder: %s\n"
                    "Cannot Copy: a.eml -> bo.lund/%s-R.eml: %s\n"
                    "Cannot Copy: a.eml -> ann.kay/%s-S.eml: %s\n"
                    % (B, name, REFUSED_WHY, name, REFUSED_WHY))
            made = {"bo.lund", "ann.kay"}
        else:
            m = msg("ann.kay", "Someone <%s>" % name,
                    "Thu, 8 Jan 2015 18:10:28 +0100", "hi")
            want = ("Make Folder: %s\nCannot Make Folder: %s: %s\n"
                    "Make Folder: ann.kay\n" % (name, name, REFUSED_WHY))
            made = {"ann.kay"}
        lay(work, {"a.eml": m})
        c.run(work, want_status=1,
              want_notes=want + "Messages Left: 1\n\nAll Emails Moved: 0\n")
        got = read_tree(work)
        if got.get("a.eml") != m or any(p.startswith(B + "/") and p != B + "/"
                                        for p in got):
            c.fail("%r: the message did not stay: %s" % (name, sorted(got)))
        others = {p.split("/")[0] for p in got} - {"a.eml", B} - made
        if others:
            c.fail("%r: other folders made: %s" % (name, sorted(others)))


def folded(c, root):
    """Bo.Lund and bo.lund are one folder where case is folded; two
    different messages of one stamp there get -2."""
    work = os.path.join(root, "folded")
    d = "Thu, 8 Jan 2015 18:10:28 +0100"
    m1, m2 = msg("ann.kay", "Bo.Lund", d, "one"), msg("cy.moss", "bo.lund",
                                                      d, "two")
    lay(work, {"1.eml": m1, "2.eml": m2})
    c.run(work, want_status=0, want_notes=(
        "Make Folder: Bo.Lund\nMake Folder: ann.kay\nMake Backup Folder: " +
        B + "\nMake Folder: cy.moss\n\nAll Emails Moved: 2\n"))
    want = {"Bo.Lund/": b"", "Bo.Lund/2015-01-08-181028-R.eml": m1,
            "Bo.Lund/2015-01-08-181028-R-2.eml": m2,
            "ann.kay/": b"", "ann.kay/2015-01-08-181028-S.eml": m1,
            "cy.moss/": b"", "cy.moss/2015-01-08-181028-S.eml": m2,
            B + "/": b"", B + "/1.eml": m1, B + "/2.eml": m2}
    c.tree(work, want, "two spellings")


def long_names(c, root):
    """A message file name and a correspondent of 100 CJK characters."""
    work = os.path.join(root, "long")
    name = CJK + ".eml"
    m = msg("ann.kay", CJK, "Thu, 8 Jan 2015 18:10:28 +0100", "long")
    lay(work, {name: m})
    c.run(work, want_status=0, want_notes=(
        "Make Folder: %s\nMake Folder: ann.kay\nMake Backup Folder: %s\n"
        "\nAll Emails Moved: 1\n" % (CJK, B)))
    want = {CJK + "/": b"", CJK + "/2015-01-08-181028-R.eml": m,
            "ann.kay/": b"", "ann.kay/2015-01-08-181028-S.eml": m,
            B + "/": b"", B + "/" + name: m}
    c.tree(work, want, "first run")
    c.run(work, want_status=0, want_notes=NOTHING)
    c.tree(work, want, "rerun")


def half_move(c, root, server_root):
    """A move cut short between link and unlink: the message filed, then
    on the server its backup name linked back to its working name (on the
    server's own file system, so the share has never seen the folder
    before). The rerun through the share finishes the move without a
    second copy."""
    srv = os.path.join(server_root, "half")
    lay(srv, {"a.eml": A})
    c.run(srv, want_status=0)
    filed = read_tree(srv)
    os.link(os.path.join(srv, B, "a.eml"), os.path.join(srv, "a.eml"))
    work = os.path.join(root, "half")
    if read_tree(work).get("a.eml") != A:
        c.fail("the share does not show the half-moved message")
        return
    st, notes = c.run(work, want_status=0)
    if "Cannot" in notes:
        c.fail("notes %r" % notes)
    c.tree(work, filed, "rerun after a half move")


# ---- mounting ---------------------------------------------------------------------


class Mounts:
    """What was mounted, attached and started, undone in reverse order; the
    guard (tests/support/guard.py) undoes what is left if the test is
    killed."""

    def __init__(self, top):
        self.top, self.undo, self.tokens = top, [], {}

    def _add(self, entry, kind, arg):
        self.undo.append(entry)
        self.tokens[entry] = guard().add(kind, arg)

    def loop(self, img):
        token = guard().add("loopfile", img)
        dev = sh("losetup", "--find", "--show", img)
        self.undo.append(("losetup", dev))
        self.tokens[("losetup", dev)] = token
        return dev

    def mount(self, cmd, mnt):
        os.makedirs(mnt, exist_ok=True)
        token = guard().add("mount", mnt)
        try:
            # The daemon keeps UTC, whatever zone the runs take their day
            # from: fusefat stores a time in its local zone and reads it
            # back as UTC.
            sh(*cmd, timeout=60, env=dict(os.environ, TZ="UTC"))
        except BaseException:
            guard().done(token)
            raise
        self.undo.append(("umount", mnt))
        self.tokens[("umount", mnt)] = token
        return mnt

    def proc(self, p):
        self._add(("kill", p), "proc", p.pid)

    def folder(self, parent):
        """A fresh folder in parent, removed at the end."""
        d = tempfile.mkdtemp(prefix=PREFIX, dir=parent)
        self.undo.append(("rmtree", d))
        self.tokens[("rmtree", d)] = guard().add("dir", d)
        return d

    def close(self):
        while self.undo:
            entry = self.undo.pop()
            what, x = entry
            try:
                if what == "umount":
                    unmount(x)
                elif what == "losetup":
                    sh("losetup", "-d", x)
                elif what == "rmtree":
                    shutil.rmtree(x)
                elif what == "kill":
                    x.terminate()
                    try:
                        x.wait(10)
                    except subprocess.TimeoutExpired:
                        x.kill()
                        x.wait()
                guard().done(self.tokens.pop(entry))
            except Exception as e:  # keep undoing the rest
                FAILURES.append("cleanup: %s %s: %s" % (what, x, e))


def unmount(mnt):
    for _ in range(20):
        if subprocess.run(["umount", mnt], capture_output=True).returncode \
                == 0 or not is_mount(mnt):
            return
        time.sleep(0.5)
    sh("umount", "-l", mnt)


def is_mount(path):
    return any(l.split()[4] == path for l in open("/proc/self/mountinfo"))


def image(m, name, size, mkfs):
    img = os.path.join(m.top, name + ".img")
    sh("truncate", "-s", size, img)
    sh(*(mkfs + [img]), timeout=120)
    return img


def mnt_dir(m, name):
    return os.path.join(m.top, name)


def fs_kernel(kind, size, mkfs):
    def setup(m, name):
        dev = m.loop(image(m, name, size, mkfs))
        return m.mount(["mount", "-t", kind, dev, mnt_dir(m, name)],
                       mnt_dir(m, name)), None
    return setup


def fs_tmpfs(m, name):
    return m.mount(["mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs",
                    mnt_dir(m, name)], mnt_dir(m, name)), None


def fs_overlay(m, name):
    base = m.mount(["mount", "-t", "ext4",
                    m.loop(image(m, name, "512M", ["mkfs.ext4", "-q", "-F"])),
                    mnt_dir(m, name + "-base")], mnt_dir(m, name + "-base"))
    for d in ("lower", "upper", "work"):
        os.makedirs(os.path.join(base, d))
    lay(os.path.join(base, "lower", "lower-sample"), inbox_bytes())
    mnt = mnt_dir(m, name)
    return m.mount(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work" % (
                        base, base, base), mnt], mnt), None


def fs_fuseblk(mkfs, daemon):
    def setup(m, name):
        dev = m.loop(image(m, name, "256M", mkfs))
        mnt = mnt_dir(m, name)
        return m.mount(daemon + [dev, mnt], mnt), None
    return setup


def fs_fat32(m, name):
    img = image(m, name, "256M", ["mkfs.vfat", "-F", "32"])
    mnt = mnt_dir(m, name)
    return m.mount(["fusefat", "-o", "rw+", img, mnt], mnt), None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def fs_sshfs(m, name):
    """A folder on the host shared by an sshd of this test, listening on
    127.0.0.1 only, with its own host key and client key."""
    d = os.path.join(m.top, name + "-ssh")
    server = os.path.join(m.top, name + "-server")
    os.makedirs(d)
    os.makedirs(server)
    for k in ("host", "client"):
        sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
           os.path.join(d, k))
    shutil.copy(os.path.join(d, "client.pub"), os.path.join(d, "authorized"))
    port = free_port()
    conf = os.path.join(d, "sshd_config")
    with open(conf, "w") as f:
        f.write("\n".join([
            "ListenAddress 127.0.0.1", "Port %d" % port,
            "HostKey " + os.path.join(d, "host"),
            "AuthorizedKeysFile " + os.path.join(d, "authorized"),
            "PidFile " + os.path.join(d, "sshd.pid"),
            "PermitRootLogin prohibit-password", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
            "Subsystem sftp internal-sftp", ""]))
    os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation
    p = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(d, "sshd.log"), "w"))
    m.proc(p)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            if p.poll() is not None:
                raise Failed("sshd exited: " +
                             open(os.path.join(d, "sshd.log")).read()[-400:])
            time.sleep(0.1)
    mnt = mnt_dir(m, name)
    opts = ("port=%d,IdentityFile=%s,StrictHostKeyChecking=no,"
            "UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR" % (
                port, os.path.join(d, "client")))
    return m.mount(["sshfs", "-o", opts, "root@127.0.0.1:" + server, mnt],
                   mnt), server


# name -> (set up, extra cases, time limit of the bulk run in s)
MATRIX = {
    "ext4": (fs_kernel("ext4", "512M", ["mkfs.ext4", "-q", "-F"]), [], 120),
    "xfs": (fs_kernel("xfs", "512M", ["mkfs.xfs", "-q", "-f", "-m",
                                      "reflink=1"]), [], 120),
    "btrfs": (fs_kernel("btrfs", "512M", ["mkfs.btrfs", "-q", "-f"]), [],
              120),
    "tmpfs": (fs_tmpfs, [], 120),
    "overlay": (fs_overlay, ["lower"], 120),
    "exfat": (fs_fuseblk(["mkfs.exfat"], ["mount.exfat-fuse"]),
              ["refused:colon,question,stamp", "folded", "long"], 300),
    "fat32": (fs_fat32, ["refused:colon,question,stamp", "folded"], 900),
    "ntfs": (fs_fuseblk(["mkntfs", "-F", "-Q"], ["ntfs-3g"]), ["long"], 300),
    "ntfs-windows": (fs_fuseblk(["mkntfs", "-F", "-Q"],
                                ["ntfs-3g", "-o", "windows_names"]),
                     ["refused:colon,question,dot,stamp", "long"], 300),
    "sshfs": (fs_sshfs, ["half"], 600),
}
# Messages of the bulk case where it is not BULK.
BULK, SMALL_BULK = 300, {"fat32": 100}
# What tests/faults_test.py sweeps with --faults, and how much of it.
# 0: only the undisturbed runs and the flushes in their traces.
FAULTS = {"fat32": 12, "ntfs": 8, "exfat": 0, "sshfs": 0, "overlay": 0}


def one_fs(name, corpus, rows, faults, bulk_n):
    setup, extras, limit = MATRIX[name]
    top = tempfile.mkdtemp(prefix=PREFIX + name + "-")
    top_token = guard().add("dir", top)
    m = Mounts(top)
    t0 = time.time()
    done, status = [], "ok"
    n_before = len(FAILURES)
    try:
        try:
            root, server = setup(m, name)
        except (Failed, OSError, subprocess.TimeoutExpired) as e:
            if IN_CI:
                FAILURES.append("%s: cannot mount: %s" % (name, e))
                return "%s: FAILED: cannot mount: %s" % (name, e)
            return "%s: SKIPPED: cannot mount here: %s" % (name, e)
        kind = fstype(root)
        if faults:
            sweep = os.path.join(root, "faults")
            os.makedirs(sweep)
            cmd = [sys.executable, os.path.join(HERE, "faults_test.py"), BIN,
                   "--dir", sweep, "--sample", str(FAULTS[name])] + (
                       ["--keep-going"] if KEEP_GOING else [])
            try:
                p = subprocess.run(cmd, stdin=subprocess.DEVNULL,
                                   timeout=1500)
                if p.returncode != 0:
                    FAILURES.append("%s: faults_test.py failed" % name)
            except subprocess.TimeoutExpired:
                FAILURES.append("%s: faults_test.py timed out" % name)
            done.append("faults" if FAULTS[name] else "traces")
        else:
            n = bulk_n or SMALL_BULK.get(name, BULK)
            plan = [("sample", lambda c: sample(c, root)),
                    ("bulk %d" % n,
                     lambda c: bulk(c, root, corpus, rows[:n], limit)),
                    ("cases", lambda c: cases(c, root))]
            for x in extras:
                if x == "lower":
                    plan.append(("lower", lambda c: sample(
                        c, root, os.path.join(root, "lower-sample"))))
                elif x.startswith("refused:"):
                    keys = x.split(":")[1].split(",")
                    plan.append(("refused", lambda c, k=keys: refused(c, root,
                                                                       k)))
                elif x == "folded":
                    plan.append(("folded", lambda c: folded(c, root)))
                elif x == "long":
                    plan.append(("long", lambda c: long_names(c, root)))
                elif x == "half":
                    plan.append(("half", lambda c: half_move(c, root, server)))
            for cname, fn in plan:
                c = Case(name, cname)
                try:
                    fn(c)
                except (Failed, OSError) as e:
                    c.fail("stopped: %s" % e)
                done.append(cname + ("" if not c.bad else " FAILED"))
    finally:
        m.close()
        shutil.rmtree(top, ignore_errors=True)
        guard().done(top_token)
    if len(FAILURES) > n_before:
        status = "FAILED"
    return "%s (%s): %s in %.0f s: %s" % (name, kind, status,
                                          time.time() - t0, ", ".join(done))


def main():
    global BIN, KEEP_GOING
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("postroom")
    ap.add_argument("--fs", default=",".join(MATRIX),
                    help="comma list of: " + ", ".join(MATRIX))
    ap.add_argument("--faults", action="store_true",
                    help="run faults_test.py's sweeps (a sample) and "
                    "trace checks on " + ", ".join(FAULTS) + " instead")
    ap.add_argument("--bulk", type=int, help="messages of the bulk case "
                    "on every file system (default %d, FAT32 %d)" % (
                        BULK, SMALL_BULK["fat32"]))
    ap.add_argument("--keep-going", action="store_true",
                    help="with --faults: sweep even when the undisturbed "
                    "runs failed")
    ap.add_argument("--mounted", metavar="DIR",
                    help="run the scenarios in a folder of DIR, mounted "
                    "already, instead of the matrix")
    ap.add_argument("--label", default="mounted",
                    help="with --mounted: the name of its results")
    ap.add_argument("--extra", action="append", default=[],
                    help="with --mounted: a further case (refused:KEYS, "
                    "folded, long)")
    ap.add_argument("--limit", type=int, default=600,
                    help="with --mounted: the time limit of a bulk run, s")
    a = ap.parse_args()
    BIN = os.path.abspath(a.postroom)
    KEEP_GOING = a.keep_going
    if a.mounted:
        if a.faults:
            sys.exit("fsmatrix: --faults mounts its own file systems; run "
                     "faults_test.py --dir on a mounted one")
        for x in a.extra:
            if x.split(":")[0] not in ("refused", "folded", "long"):
                sys.exit("fsmatrix: no extra case %r" % x)
        mounted = os.path.abspath(a.mounted)
        MATRIX[a.label] = (lambda m, name: (m.folder(mounted), None),
                           a.extra, a.limit)
        a.fs = a.label
    names = a.fs.split(",")
    for n in names:
        if n not in MATRIX:
            sys.exit("fsmatrix: no file system %r (have %s)" % (
                n, ", ".join(MATRIX)))
    if a.faults:
        names = [n for n in names if n in FAULTS] or list(FAULTS)
        if os.environ.get("POSTROOM_LINUX_CALLS") == "0":
            print("fsmatrix: SKIPPED: faults_test.py fails Linux's own calls "
                  "by name, and this build makes none")
            sys.exit(SKIP)
    if os.geteuid() != 0:
        msg_ = "fsmatrix: SKIPPED: mounting needs root"
        if IN_CI:
            print(msg_.replace("SKIPPED", "FAILED"))
            sys.exit(1)
        print(msg_)
        sys.exit(SKIP)
    guard()  # before anything is made, and before any thread
    t0 = time.time()
    corpus = tempfile.mkdtemp(prefix=PREFIX + "corpus-")
    corpus_token = guard().add("dir", corpus)
    lines = []
    try:
        msgs = os.path.join(corpus, "m")
        sh(sys.executable, os.path.join(REPO, "bench", "gen_corpus.py"),
           "--count", str(max(a.bulk or 0, BULK)), "--seed", "8",
           "--out", msgs,
           "--manifest", msgs + ".manifest")
        rows = [l.split("\t") for l in open(msgs + ".manifest")
                if not l.startswith("#")]
        rows = [(r[0], r[1], r[2], r[3], int(r[4])) for r in rows]
        for n in names:
            line = one_fs(n, msgs, rows, a.faults, a.bulk)
            lines.append(line)
            print("fsmatrix: " + line, flush=True)
    finally:
        shutil.rmtree(corpus, ignore_errors=True)
        guard().done(corpus_token)
    for f in FAILURES[:300]:
        print("FAIL " + f)
    print("\nfsmatrix%s:" % (" --faults" if a.faults else ""))
    for l in lines:
        print("  " + l)
    print("fsmatrix: %d file systems, %d failures, %.0f s" % (
        len(lines), len(FAILURES), time.time() - t0))
    if FAILURES:
        sys.exit(1)
    if all("SKIPPED" in l for l in lines):
        sys.exit(SKIP)


if __name__ == "__main__":
    main()
