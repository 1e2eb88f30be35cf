#!/usr/bin/env python3
"""A folder that others may write, and a neighbour who tries to make the
run leak, misplace, lose or wait.

Usage: neighbours_test.py POSTROOM

Each case lays a working folder, lets a neighbour (uid 2002) prepare it or
race the run, runs postroom as root or as the folder's owner (uid 2001;
both share group 3000), and checks what the run told, its status and what
it left. Root only: exits 77 otherwise.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "support"))
from tree import backup_today, msg, read_tree  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
OWNER, NEIGHBOUR, GROUP = 2001, 2002, 3000
B = backup_today()
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", LC_ALL="C")
DATE = "Thu, 8 Jan 2015 18:10:28 +0100"
STAMP = "2015-01-08-181028"
M = msg("Bo <bo@x.org>", "ann@x.org", DATE, "hi")
# how often the racer must swap the folder while a run files
SWAP_MESSAGES = 3000


def as_user(uid):
    """The command prefix that runs as uid in GROUP (root: nothing)."""
    if uid == 0:
        return []
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % GROUP,
            "--groups=%d" % GROUP]


def run(work, uid=0, args=(), timeout=60):
    """(status, standard error) of a run in work; status None when it had
    not ended after timeout seconds (it is then killed)."""
    p = subprocess.Popen(as_user(uid) + [BIN] + list(args), cwd=work,
                         env=ENV, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o022))
    try:
        _, err = p.communicate(timeout=timeout)
        return p.returncode, err.decode()
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        return None, err.decode()


def put(path, data, mode=0o644, uid=0):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.chown(path, uid, GROUP)


def folder(path, mode, uid=0):
    os.mkdir(path)
    os.chmod(path, mode)
    os.chown(path, uid, GROUP)


def secret(root):
    """A root-only file outside the working folder."""
    folder(os.path.join(root, "root-only"), 0o700)
    path = os.path.join(root, "root-only", "secret")
    put(path, msg("x@y", "secret@root", DATE, "the secret"), 0o600)
    return path


def held(cmd, uid):
    """Starts cmd as uid in the background; the process."""
    return subprocess.Popen(as_user(uid) + cmd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def wait_held(path):
    """Returns once another process holds a flock(2) lock of path."""
    for _ in range(200):
        if subprocess.run(["flock", "-n", "-x", path, "true"]).returncode:
            return
        time.sleep(0.05)
    raise RuntimeError("%s never held" % path)


# ---- the cases: each returns a list of what went wrong --------------------

def private_copies(root, work):
    put(os.path.join(work, "a.eml"), M, 0o600, OWNER)
    st, notes = run(work, OWNER)
    tree = read_tree(work)
    bad = []
    if st != 0 or (B + "/a.eml") not in tree:
        bad.append("not filed: status %r, %r" % (st, notes))
    for p in ("ann@x.org/%s-R.eml" % STAMP, "bo@x.org/%s-S.eml" % STAMP):
        full = os.path.join(work, p)
        if not os.path.exists(full):
            bad.append("no copy %s" % p)
        elif stat.S_IMODE(os.lstat(full).st_mode) != 0o600:
            bad.append("%s has mode %o, the message 600" %
                       (p, stat.S_IMODE(os.lstat(full).st_mode)))
    return bad


def linked_messages(root, work):
    """A relative link, an absolute one, a neighbour's to a root-only file
    and to the runner's environment: each refused, told, left in place."""
    os.chmod(work, 0o770)
    os.mkdir(os.path.join(root, "elsewhere"))
    put(os.path.join(root, "elsewhere", "target.eml"), M)
    os.symlink("../elsewhere/target.eml", os.path.join(work, "rel.eml"))
    os.symlink(os.path.join(root, "elsewhere", "target.eml"),
               os.path.join(work, "abs.eml"))
    subprocess.run(as_user(NEIGHBOUR) + [
        "ln", "-s", secret(root), os.path.join(work, "zz.eml")], check=True)
    subprocess.run(as_user(NEIGHBOUR) + [
        "ln", "-s", "/proc/self/environ", os.path.join(work, "env.eml")],
        check=True)
    before = read_tree(work)
    st, notes = run(work)
    want = "".join("Cannot Read: %s: a symbolic link, not a saved message\n"
                   % n for n in ("abs.eml", "env.eml", "rel.eml", "zz.eml"))
    want += "Messages Left: 4\n\nAll Emails Moved: 0\n"
    bad = []
    if (st, notes) != (1, want):
        bad.append("status %r, notes %r" % (st, notes))
    if read_tree(work) != before:
        bad.append("left %r" % sorted(read_tree(work)))
    return bad


def others_folders(root, work):
    """In a sticky shared folder, the folders a neighbour made first."""
    os.chmod(work, 0o1777)
    put(os.path.join(work, "a.eml"), M, 0o600, OWNER)
    for f in (B, "ann@x.org", "bo@x.org"):
        folder(os.path.join(work, f), 0o777, NEIGHBOUR)
    st, notes = run(work, OWNER)
    want = ("Cannot Copy: a.eml -> ann@x.org/%s-R.eml: a folder of another "
            "user\nCannot Copy: a.eml -> bo@x.org/%s-S.eml: a folder of "
            "another user\nMessages Left: 1\n\nAll Emails Moved: 0\n" % (STAMP, STAMP))
    bad = []
    if (st, notes) != (1, want):
        bad.append("status %r, notes %r" % (st, notes))
    want_tree = {"a.eml": M, B + "/": b"", "ann@x.org/": b"",
                 "bo@x.org/": b""}
    if read_tree(work) != want_tree:
        bad.append("left %r" % sorted(read_tree(work)))
    return bad


def linked_tmp_dir(root, work):
    """The hidden folder of copies planted as a link to a folder of files
    named like its own: none of them goes, and the link is told."""
    os.chmod(work, 0o770)
    victim = os.path.join(root, "victim")
    folder(victim, 0o700)
    names = [".postroom-0123456789abcdef.tmp", ".fuse_hidden0000000100000001"]
    for n in names:
        put(os.path.join(victim, n), b"keep me")
    put(os.path.join(work, "a.eml"), M)
    subprocess.run(as_user(NEIGHBOUR) + [
        "ln", "-s", victim, os.path.join(work, ".postroom-tmp")], check=True)
    st, notes = run(work)
    bad = []
    if sorted(os.listdir(victim)) != sorted(names):
        bad.append("the linked folder now holds %r" % os.listdir(victim))
    if st != 1 or "Cannot Lock: .: Not a directory\n" not in notes:
        bad.append("untold: status %r, notes %r" % (st, notes))
    return bad


def neighbour_holds_folder(root, work):
    """flock(1) of the folder needs only read access: it holds no run."""
    os.chmod(work, 0o775)
    put(os.path.join(work, "a.eml"), M, 0o600, OWNER)
    os.chown(work, OWNER, GROUP)
    bad = []
    h = held(["flock", "-s", work, "sleep", "600"], NEIGHBOUR)
    try:
        wait_held(work)
        for args in (["-n"], []):
            st, notes = run(work, OWNER, args, timeout=20)
            if st != 0 or not notes.endswith("All Emails Moved: 1\n"):
                bad.append("%r: status %r, notes %r" % (args, st, notes))
    finally:
        os.killpg(h.pid, 9)
        h.wait()
    return bad


def neighbour_holds_lock_file(root, work):
    """A lock file a neighbour made and holds is none of the run's."""
    os.chmod(work, 0o770)
    put(os.path.join(work, "a.eml"), M)
    tmp = os.path.join(work, ".postroom-tmp")
    folder(tmp, 0o777, NEIGHBOUR)
    put(os.path.join(tmp, ".postroom-lock"), b"", 0o666, NEIGHBOUR)
    h = held(["flock", "-x", os.path.join(tmp, ".postroom-lock"), "sleep",
              "600"], NEIGHBOUR)
    try:
        wait_held(os.path.join(tmp, ".postroom-lock"))
        st, notes = run(work, 0, timeout=20)
    finally:
        os.killpg(h.pid, 9)
        h.wait()
    if st != 1 or "Cannot Lock: .: a folder of another user\n" not in notes:
        return ["status %r, notes %r" % (st, notes)]
    return []


def holder_told(root, work):
    """A run that waits long tells the process it waits for."""
    put(os.path.join(work, "a.eml"), M)
    tmp = os.path.join(work, ".postroom-tmp")
    os.mkdir(tmp)
    # both kinds of lock: flock(2) and, for a build without it, fcntl(2)
    hold = ("import fcntl, os, sys, time\n"
            "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
            "os.write(fd, b'%d\\n' % os.getpid())\n"
            "fcntl.flock(fd, fcntl.LOCK_EX)\n"
            "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
            "print(flush=True)\n"
            "time.sleep(5)\n")
    h = subprocess.Popen([sys.executable, "-c", hold,
                          os.path.join(tmp, ".postroom-lock")],
                         stdout=subprocess.PIPE)
    try:
        h.stdout.readline()  # held
        st, notes = run(work, timeout=30)
    finally:
        h.kill()
        h.wait()
    want = ("Waiting for another postroom run in this folder\n"
            "Waiting for another postroom run in this folder (process %d)\n"
            % h.pid)
    if st != 0 or not notes.startswith(want):
        return ["status %r, notes %r" % (st, notes)]
    return []


def swapped_folder(root, work):
    """A neighbour swaps a correspondent folder for a link to a root-only
    folder and back, in a loop, while the run files: no copy lands in the
    root-only folder, and each moved message has both copies in place."""
    os.chmod(work, 0o770)
    target = os.path.join(root, "root-only-target")
    folder(target, 0o700)
    for i in range(SWAP_MESSAGES):
        put(os.path.join(work, "m%05d.eml" % i),
            msg("Bo <bo@example.org>", "ann@x.org",
                "Thu, 8 Jan 2015 18:%02d:%02d +0100" % (i // 60 % 60, i % 60),
                "n%d" % i, subject="n%d" % i))
    folder(os.path.join(work, "bo@example.org"), 0o770)
    swap = ("import os, sys, time\n"
            "d, t = sys.argv[1], sys.argv[2]\n"
            "n = os.path.join(d, 'bo@example.org')\n"
            "s = os.path.join(d, 'bo.real')\n"
            "while not os.path.exists(os.path.join(d, 'stop')):\n"
            "    try:\n"
            "        os.rename(n, s); os.symlink(t, n)\n"
            "        time.sleep(0.0005)\n"
            "        os.unlink(n); os.rename(s, n)\n"
            "    except OSError:\n"
            "        pass\n")
    h = held([sys.executable, "-c", swap, work, target], NEIGHBOUR)
    try:
        st, notes = run(work, timeout=300)
    finally:
        open(os.path.join(work, "stop"), "w").close()
        h.wait(timeout=30)
        os.unlink(os.path.join(work, "stop"))
    bad = []
    if os.listdir(target):
        bad.append("%d copies in the root-only folder" % len(os.listdir(target)))
    tree = read_tree(work)
    moved = [n for n in tree if n.startswith(B + "/m")]
    for n in moved:
        i = int(n[len(B) + 2:-4])
        stamp = "2015-01-08-18%02d%02d" % (i // 60 % 60, i % 60)
        # the racer's folder under its name when the copy was named; the
        # run makes the folder anew when it meets the name absent, and the
        # racer's own then stays under its other name
        for c in (("bo@example.org/%s-S.eml" % stamp,
                   "bo.real/%s-S.eml" % stamp),
                  ("ann@x.org/%s-R.eml" % stamp,)):
            if not any(k in tree for k in c):
                bad.append("%s moved without %s" % (n, c))
                break
    # each message that stayed is told, by name or with its batch's
    # folder that could not be flushed
    told = [line for line in notes.splitlines() if line.startswith("Cannot ")]
    flush = any(line.startswith("Cannot Flush: ") for line in told)
    stayed = [n for n in tree if n.startswith("m") and n.endswith(".eml")]
    untold = [n for n in stayed if not flush and
              not any(line.startswith("Cannot Copy: %s " % n) or
                      line.startswith("Cannot Check: ") for line in told)]
    if len(moved) + len(stayed) != SWAP_MESSAGES or untold or \
            st != (1 if stayed else 0):
        bad.append("status %r: %d moved, %d stayed (%d untold) of %d" %
                   (st, len(moved), len(stayed), len(untold), SWAP_MESSAGES))
    print("swap: %d moved, %d failures told" % (len(moved), len(told)))
    return bad[:5]


CASES = [private_copies, linked_messages, others_folders, linked_tmp_dir,
         neighbour_holds_folder, neighbour_holds_lock_file, holder_told,
         swapped_folder]


def main():
    if os.geteuid() != 0:
        print("skipped: runs as other users, which only root can")
        return 77
    if shutil.which("setpriv") is None or shutil.which("flock") is None:
        print("skipped: needs setpriv(1) and flock(1)")
        return 77
    only = sys.argv[2:]
    failures = []
    for case in CASES:
        if only and case.__name__ not in only:
            continue
        root = tempfile.mkdtemp(prefix="postroom-neighbours-")
        os.chmod(root, 0o755)
        work = os.path.join(root, "work")
        folder(work, 0o755, OWNER)
        try:
            bad = case(root, work)
        except Exception as e:  # a broken case is a failure, not a stop
            bad = ["raised %r" % e]
        for b in bad:
            failures.append("%s: %s" % (case.__name__, b))
        if bad:
            print("kept %s" % root)
        else:
            shutil.rmtree(root)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
