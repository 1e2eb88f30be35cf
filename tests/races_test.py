#!/usr/bin/env python3
"""Runs started together in one folder file each message once.

Usage: races_test.py POSTROOM

An inbox of 2,000 messages (varied senders, recipients and dates; some
pairs share a stamp and a correspondent with different text, which makes
numbered copies; a few identical messages under different names) is filed
once by a single run, then by 2 and by 4 runs started at the same moment on
fresh copies. Every run must end with status 0 and no failure note, their
counts must add up to 2,000, and the tree they leave must be the single
run's, byte for byte: no copy twice, no numbered copy made by the race,
nothing partial, every message in the backup folder. Then a run that ends
while another is taking the lock.
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "support"))
from tree import backup_today, lay, msg, read_tree  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
COUNT = 2000
B = backup_today()
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", LC_ALL="C")
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def inbox():
    """name -> bytes, and the distinct (folder, stamp, text) copies that
    the recipient and sender roles must end with."""
    rnd = random.Random(20150108)
    people = ["ann.kay", "bo.lund", "cy.moss", "dee.fox", "eve.lin",
              "fay.orr", "gus.park", "hal.ito", "ivy.nash", "jo.kemp",
              "kit.ross", "lee.wu"]
    msgs, heads = {}, []
    for i in range(COUNT):
        frm, to = rnd.choice(people), rnd.choice(people)
        y, mo, d = rnd.randint(2015, 2020), rnd.randint(1, 12), \
            rnd.randint(1, 28)
        h, mi, s = rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59)
        stamp = "%04d-%02d-%02d-%02d%02d%02d" % (y, mo, d, h, mi, s)
        date = "Mon, %d %s %d %02d:%02d:%02d +0100" % (d, MONTHS[mo - 1], y,
                                                      h, mi, s)
        if i % 50 == 7:  # same stamp and recipient as the one before
            frm2, to, stamp, date = heads[-1]
        heads.append((frm, to, stamp, date))
        to_line = to if i % 9 else to + ", " + rnd.choice(people)
        body = "message %d\r\n%s" % (i, "x" * rnd.randint(0, 3000))
        text = msg("Some One <%s>" % frm, to_line, date, body,
                   subject="n%d" % i)
        if i % 200 == 13:  # the very message before, under another name
            text = msgs[prev]
            frm, to, stamp, date = heads[-2]
            heads[-1] = heads[-2]
        prev = "m%04d-%s.eml" % (i, rnd.choice(["in", "re", "fwd"]))
        msgs[prev] = text
    copies = set()
    for (frm, to, stamp, _), text in zip(heads, msgs.values()):
        copies.add((to, stamp + "-R", text))
        copies.add((frm, stamp + "-S", text))
    return msgs, copies


def runs(work, n):
    """n runs started together; (status, notes) of each."""
    ps = [subprocess.Popen([BIN], cwd=work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=ENV) for _ in range(n)]
    return [(p.wait(timeout=300), p.stderr.read().decode()) for p in ps]


def main():
    t0 = time.time()
    failures = []
    top = tempfile.mkdtemp(prefix="postroom-races-")
    msgs, copies = inbox()

    work = os.path.join(top, "single")
    lay(work, msgs)
    (st, notes), = runs(work, 1)
    ref = read_tree(work)
    if st != 0 or "Cannot" in notes or \
            not notes.endswith("\nAll Emails Moved: %d\n" % COUNT):
        failures.append("single run: status %d, notes end %r" % (st,
                                                                notes[-300:]))
    # The single run itself: each message in the backup folder, one copy
    # per distinct text in each role, numbered ones only for real clashes.
    archived = {p[len(B) + 1:] for p in ref if p.startswith(B + "/")} - {""}
    if archived != set(msgs) or any(p.endswith(".eml") and "/" not in p
                                    for p in ref):
        failures.append("single run: %d of %d messages in the backup folder"
                        % (len(archived), COUNT))
    made = {(p.split("/")[0], re.sub(r"-\d+\.eml$|\.eml$", "",
                                     p.split("/")[1]), v)
            for p, v in ref.items()
            if "/" in p and not p.startswith(B) and not p.endswith("/")}
    n_copies = sum(1 for p in ref if "/" in p and not p.startswith(B) and
                   not p.endswith("/"))
    if made != copies or n_copies != len(copies):
        failures.append("single run: %d copy files for %d distinct copies" %
                        (n_copies, len(copies)))
    numbered = sum(1 for p in ref if re.search(r"-\d+\.eml$", p))
    print("inbox: %d messages, %d copies, %d numbered by clashes" % (
        COUNT, n_copies, numbered))
    if numbered == 0:
        failures.append("the inbox makes no clash")

    for n in (2, 4):
        work = os.path.join(top, "runs%d" % n)
        lay(work, msgs)
        results = runs(work, n)
        total = 0
        for k, (st, notes) in enumerate(results):
            m = re.search(r"\nAll Emails Moved: (\d+)\n$", notes)
            total += int(m.group(1)) if m else 0
            bad = [l for l in notes.splitlines() if l.startswith("Cannot")]
            if st != 0 or bad or not m:
                failures.append("%d runs: run %d: status %d, %r" % (
                    n, k, st, bad[:5] or notes[-200:]))
        if total != COUNT:
            failures.append("%d runs: counts add up to %d" % (n, total))
        tree = read_tree(work)
        if tree != ref:
            failures.append("%d runs: tree differs from a single run's: "
                            "missing %s, extra or differing %s" % (
                                n, sorted(set(ref) - set(tree))[:10],
                                sorted(p for p in tree
                                       if ref.get(p) != tree[p])[:10]))
        print("%d runs: counts %s" % (n, [re.findall(r"Moved: (\d+)", r[1])
                                          for r in results]))

    # A run that ends while another is between its steps of taking the
    # lock (where the lock is a file in the hidden folder, which the
    # ending run removes): the late run takes the lock afresh. strace
    # holds it after making the hidden folder, then after opening it.
    few = dict(list(msgs.items())[:30])
    work = os.path.join(top, "few")
    lay(work, few)
    runs(work, 1)
    few_ref = read_tree(work)
    holds = [["-e", "trace=mkdirat", "-e", "inject=mkdirat:delay_exit=800000"],
             ["-P", ".postroom-tmp", "-e", "trace=openat",
              "-e", "inject=openat:delay_exit=800000:when=1"]]
    for k, hold in enumerate(holds):
        work = os.path.join(top, "late%d" % k)
        lay(work, few)
        late = subprocess.Popen(["strace", "-f", "-o", "/dev/null"] + hold +
                                [BIN], cwd=work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=ENV)
        time.sleep(0.3)
        results = runs(work, 1) + [(late.wait(timeout=60),
                                    late.stderr.read().decode())]
        for st, notes in results:
            if st != 0 or "Cannot" in notes:
                failures.append("late lock %d: status %d, %r" % (
                    k, st, notes[-200:]))
        if read_tree(work) != few_ref:
            failures.append("late lock %d: tree differs" % k)

    shutil.rmtree(top, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    print("races: %d failures, %.1f s" % (len(failures), time.time() - t0))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
