#!/usr/bin/env python3
"""The status line a person watching a terminal sees, and nobody else.

Usage: progress_test.py POSTROOM

A folder of messages is filed with standard error on a pseudo-terminal,
the run slowed by strace (each close(2) returns late) so that it goes on
for some seconds: the status line must be drawn and redrawn in place, be
cleared before each note, and be gone before the last note; with it taken
out, the notes must be the very bytes of the same run with standard error
in a file, which holds no trace of it. The same for a dry run. A run that
ends within a second draws none.
"""

import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "support"))
from tree import lay, msg  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", LC_ALL="C")
COUNT = 150
SLOW = ["strace", "-f", "-qq", "-o", "/dev/null",
        "-e", "inject=close:delay_exit=5000"]
DRAW = re.compile(rb"\r(Read \d+ of (\d+) messages, \d+ copies, \d+ filed, "
                  rb"\d+ left[^\r\n\x1b]*)\x1b\[K")
CLEAR = b"\r\x1b[K"


def inbox(count):
    people = ["ann.kay", "bo.lund", "cy.moss", "dee.fox", "eve.lin"]
    t = {}
    for i in range(count):
        t["m%04d.eml" % i] = msg(people[i % 5], people[(i * 3 + 1) % 5],
                                 "Thu, 8 Jan 2015 18:%02d:%02d +0100"
                                 % (i // 60 % 60, i % 60), "message %d" % i)
    # one that can never be filed: told, and counted as left
    t["z.eml/"] = b""
    return t


def run(work, args, prefix, on_tty):
    """Standard error of postroom (args) in work, on a pseudo-terminal in
    raw mode (no "\\r" added) or in a pipe; and the exit status."""
    cmd = prefix + [BIN] + args
    if not on_tty:
        p = subprocess.run(cmd, cwd=work, env=ENV, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        return p.stderr, p.returncode
    master, slave = pty.openpty()
    tty.setraw(slave)
    p = subprocess.Popen(cmd, cwd=work, env=ENV, stdout=subprocess.DEVNULL,
                         stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    got = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last writer of the terminal is gone
            break
        if not chunk:
            break
        got += chunk
    os.close(master)
    return got, p.wait()


def check_status_line(seen, plain, total):
    """Failures of the status line in seen (a terminal's bytes) against
    plain (the same run's notes in a file)."""
    bad = []
    draws = list(DRAW.finditer(seen))
    if len(draws) < 2:
        bad.append("drawn %d times, not at least twice" % len(draws))
    for d in draws:
        if int(d.group(2)) != total:
            bad.append("counts %s messages, not %d" % (d.group(2), total))
        # a note never follows the line on the same row: a redraw or a
        # clear comes first
        rest = seen[d.end():]
        if not (rest.startswith(CLEAR) or DRAW.match(rest)):
            bad.append("not cleared before a note: %r" % rest[:40])
    for i in range(len(seen)):
        if seen.startswith(CLEAR, i) and not any(d.end() == i for d in draws):
            bad.append("cleared where none was drawn, at byte %d" % i)
            break
    if draws and seen.rfind(b"All Emails Moved") < draws[-1].end():
        bad.append("still shown at the last note")
    stripped = DRAW.sub(b"", seen).replace(CLEAR, b"")
    if stripped != plain:
        bad.append("notes differ from the run's into a file:\n%r\n%r"
                   % (stripped[-300:], plain[-300:]))
    return bad


def main():
    if shutil.which("strace") is None or subprocess.run(
            SLOW + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("SKIP: strace cannot slow the run here")
        return 77
    top = tempfile.mkdtemp(prefix="postroom-progress-")
    failures = []
    try:
        for args in ([], ["-n"]):
            name = " ".join(args) or "run"
            for where in ("tty", "file"):
                lay(os.path.join(top, name + "-" + where), inbox(COUNT))
            start = time.monotonic()
            seen, st_tty = run(os.path.join(top, name + "-tty"), args, SLOW,
                               True)
            took = time.monotonic() - start
            plain, st_file = run(os.path.join(top, name + "-file"), args,
                                 SLOW, False)
            if took < 2:
                failures.append("%s: took %.1f s, too quick to show" %
                                (name, took))
            if st_tty != st_file:
                failures.append("%s: status %d on a terminal, %d in a file"
                                % (name, st_tty, st_file))
            if b"\x1b" in plain or b"\r" in plain:
                failures.append("%s: status line in a file: %r"
                                % (name, plain[:200]))
            if b"Messages Left: 1\n" not in plain:
                failures.append("%s: no \"Messages Left: 1\"" % name)
            failures += ["%s: %s" % (name, b) for b in
                         check_status_line(seen, plain, COUNT + 1)]

        # a run that is over within a second shows nothing of it
        work = os.path.join(top, "quick")
        lay(work, inbox(5))
        seen, _ = run(work, [], [], True)
        if b"\x1b" in seen or b"\r" in seen:
            failures.append("quick run: status line drawn: %r" % seen)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
