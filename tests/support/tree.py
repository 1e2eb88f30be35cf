"""What the Python tests share: trees of files as dicts, messages, the
small inbox every end-to-end sweep files.

A tree is {relative path: bytes}: a folder is "name/" -> b"", a symbolic
link "name@" -> its target.
"""

import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# New and existing folders, no backup folder yet, a clash (c1, c2: one
# stamp, one recipient), one message twice (a, b), an identical copy on
# disk (d's, under its -2 name), a file where e's recipient folder must go,
# a message with no date and bare line feeds (f). tests/inject_test.cpp
# reads the same folder.
INBOX = os.path.join(HERE, "inbox")


def backup_today():
    """The backup folder a run makes now, "~MovedEmails YYYY-MM-DD", with the
    local zone of this process and of every run it starts set to one where it
    is about noon: runs that begin before midnight and end after it still
    file into the day the test expects."""
    if not os.environ.get("TZ", "").startswith("NOON"):
        now = time.gmtime()
        west = now.tm_hour * 60 + now.tm_min - 12 * 60  # minutes west of UTC
        os.environ["TZ"] = "NOON%s%02d:%02d" % ("-" if west < 0 else "+",
                                               abs(west) // 60, abs(west) % 60)
        time.tzset()
    return time.strftime("~MovedEmails %Y-%m-%d")


def msg(frm, to, date, body, eol="\r\n", subject=None):
    """A message from frm to to: a Received line, From, To, Date (none when
    date is None), Subject when given, a blank line, body."""
    lines = ["Received: from mx.example by mail.example", "From: " + frm,
             "To: " + to]
    if date:
        lines.append("Date: " + date)
    if subject is not None:
        lines.append("Subject: " + subject)
    return (eol.join(lines) + eol + eol + body + eol).encode()


def read_tree(work, unreadable=None):
    """The tree under work. A file that cannot be read holds
    b"unreadable: <reason>"; the folders that cannot be listed are left
    out, and told in the list unreadable when one is given."""
    t = {}

    def told(e):
        if unreadable is not None:
            unreadable.append("%s: %s" % (os.path.relpath(e.filename, work),
                                          e.strerror))
    for d, dirs, files in os.walk(work, onerror=told):
        for n in dirs + files:
            full = os.path.join(d, n)
            rel = os.path.relpath(full, work)
            if os.path.islink(full):
                t[rel + "@"] = os.readlink(full).encode()
            elif os.path.isdir(full):
                t[rel + "/"] = b""
            else:
                try:
                    with open(full, "rb") as f:
                        t[rel] = f.read()
                except OSError as e:
                    t[rel] = ("unreadable: %s" % e).encode()
    return t


def lay(work, tree):
    """Makes the folder work (it must not exist) holding tree."""
    os.makedirs(work)
    for p in sorted(tree):
        full = os.path.join(work, p.rstrip("/"))
        if p.endswith("/"):
            os.makedirs(full, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(tree[p])


def inbox():
    """The tree of INBOX."""
    return read_tree(INBOX)
