#!/usr/bin/env python3
"""Writes a folder of saved messages for the postroom benchmark.

The corpus depends only on --seed: message i is the same whatever --count is,
so a 1,000-message corpus is the first 1,000 messages of a 100,000 one and
runs of different sizes see the same mix.

Besides DIR it writes a manifest (DIR.manifest unless --manifest says
otherwise), one tab-separated line per message:

    file name, stamp, sender folder, recipient folder, size in bytes

so a filed message must show up as <recipient>/<stamp>-R.eml and
<sender>/<stamp>-S.eml. Every message has its own stamp, so no copy name ever
clashes and the manifest names are exact.
"""

import argparse
import base64
import bisect
import itertools
import datetime
import math
import os
import random
import sys

FIRST = """ann bob cara dee eve finn gail hugo iris jon kay leo mia ned olga pete
quinn rosa sam tia uma vic wes xena yuri zoe abel bea cruz dora emil fay gus
hana ivan jade karl lena milo nora otto pia raul sara theo ula vera walt yara
""".split()
LAST = """kay fox lin moss reyes stone hale park quist dunn ochoa berg nash vance
lowe pryor shaw tate ueda wolfe ames cole diaz eng ford gray holt ito jones
""".split()
DOMAINS = """example.org example.com example.net mail.example.org lists.example.com
corp.example.net example.co.uk uni.example.edu
""".split()
WORDS = """the a to of and in that is for it on with as was at by this we you be
are have not from or an but they which one all would there their what so up out
if about who get go me when make can like time no just him know take people into
year your good some could them see other than then now look only come its over
think also back after use two how our work first well way even new want because
any these give day most us meeting budget report draft invoice schedule review
attached please thanks regards tomorrow friday monday project quarter numbers
figures contract lunch call notes minutes agenda update release server backup
""".split()
SUBJECTS = """Quarterly numbers|Lunch on Friday|Draft contract|Meeting notes|
Invoice 2231|Holiday plans|Server move|Re: agenda|Photos from the trip|
Budget review|Release checklist|Question about the report|Minutes|
Tickets|Your order has shipped|Weekly update|Call tomorrow?|Backup failed|
New schedule|Welcome aboard""".replace("\n", "").split("|")
ZONES = [("+0000", "UTC"), ("+0100", "CET"), ("+0200", "CEST"),
         ("-0500", "EST"), ("-0800", "PST"), ("+0530", None),
         ("+0900", "JST"), ("-0300", None), ("+1000", None)]
MAILERS = ["Mozilla Thunderbird 115.3", "Apple Mail (2.3731)",
           "Microsoft Outlook 16.0", "Mutt/2.2.9", "Roundcube Webmail/1.6"]

# Local clock times are drawn from twenty years by a step that is coprime
# with the span, so every message index gets its own second.
EPOCH = datetime.datetime(2004, 1, 1)
SPAN = 7300 * 86400
PEOPLE_DEFAULT = 300


def step():
    p = int(SPAN * 0.6180339887)
    while math.gcd(p, SPAN) != 1:
        p += 1
    return p


def make_people(rng, n):
    seen, people = set(), []
    while len(people) < n:
        f, l = rng.choice(FIRST), rng.choice(LAST)
        dom = rng.choice(DOMAINS)
        form = rng.random()
        if form < 0.6:
            local = f"{f}.{l}"
        elif form < 0.8:
            local = f"{f[0]}{l}"
        else:
            local = f"{f}{rng.randrange(1, 99)}"
        addr = f"{local}@{dom}"
        if addr in seen:
            continue
        seen.add(addr)
        people.append((f"{f.title()} {l.title()}", addr))
    return people


def text_pool(rng, size=1 << 20):
    lines, n = [], 0
    while n < size:
        line = " ".join(rng.choices(WORDS, k=rng.randrange(4, 14))).capitalize()
        if rng.random() < 0.05:
            line = "> " + line
        lines.append(line + ".\r\n")
        n += len(lines[-1])
        if rng.random() < 0.12:
            lines.append("\r\n")
            n += 2
    return "".join(lines)


def mailbox(rng, person):
    name, addr = person
    r = rng.random()
    if r < 0.55:
        return f"{name} <{addr}>"
    if r < 0.7:
        last, first = name.split()[1], name.split()[0]
        return f'"{last}, {first}" <{addr}>'
    if r < 0.85:
        return addr
    return f"<{addr}>"


def to_list(rng, first, others):
    # The folder is the first recipient's address, which holds as long as a
    # bare first address is followed only by bare ones.
    head = mailbox(rng, first)
    if "<" in head:
        rest = [mailbox(rng, p) for p in others]
    else:
        rest = [p[1] for p in others]
    return ", ".join([head] + rest)


def fold(value, width=72):
    out, line = [], ""
    for word in value.split(" "):
        if line and len(line) + 1 + len(word) > width:
            out.append(line)
            line = "\t" + word
        else:
            line = f"{line} {word}" if line else word
    out.append(line)
    return "\r\n".join(out)


def b64(rng, n):
    return base64.b64encode(rng.randbytes(n)).decode()


def b64_spaced(rng, n):
    # signatures fold anywhere inside their base64
    s = b64(rng, n)
    return " ".join(s[k:k + 60] for k in range(0, len(s), 60))


def b64_lines(data):
    enc = base64.encodebytes(data).decode()
    return enc.replace("\n", "\r\n")


class Corpus:
    def __init__(self, seed, people):
        rng = random.Random(seed)
        self.seed = seed
        self.people = make_people(rng, people)
        self.owner = self.people[0]
        self.cum = list(itertools.accumulate(
            1.0 / (k ** 1.1) for k in range(1, len(self.people))))
        self.pool = text_pool(rng)
        self.offset = rng.randrange(SPAN)
        self.step = step()

    def pick(self, rng):
        # Zipf-like: the owner is never picked, the first few others dominate.
        x = rng.random() * self.cum[-1]
        return self.people[1 + bisect.bisect_left(self.cum, x)]

    def body(self, rng, n):
        start = rng.randrange(len(self.pool) - n - 1)
        start = self.pool.find("\r\n", start) + 2
        return self.pool[start:start + n].rsplit("\r\n", 1)[0] + "\r\n"

    def message(self, i):
        rng = random.Random((self.seed << 32) | i)
        local = EPOCH + datetime.timedelta(
            seconds=(self.offset + i * self.step) % SPAN)
        stamp = local.strftime("%Y-%m-%d-%H%M%S")
        zone, zname = rng.choice(ZONES)
        date = (local.strftime("%a, ") + str(local.day) +
                local.strftime(" %b %Y %H:%M:%S ") + zone)
        if zname and rng.random() < 0.4:
            date += f" ({zname})"

        kind = rng.random()
        cc = []
        if kind < 0.35:  # the owner wrote it
            sender = self.owner
            first = self.pick(rng)
            others = [self.pick(rng) for _ in range(rng.choice([0, 0, 0, 1, 2, 4]))]
        elif kind < 0.9:  # someone wrote to the owner, maybe among others
            sender = self.pick(rng)
            first = self.owner if rng.random() < 0.7 else self.pick(rng)
            others = [self.pick(rng) for _ in range(rng.choice([0, 0, 1, 2, 3]))]
            if first is not self.owner and rng.random() < 0.5:
                cc = [self.owner]
        else:  # list traffic: the list address is the recipient
            sender = self.pick(rng)
            first = ("Team list", "team@lists.example.com")
            others = []
        others = [p for p in others if p is not first]

        subject = rng.choice(SUBJECTS)
        host = rng.choice(DOMAINS)
        msgid = f"<{b64(rng, 12).replace('/', '.').replace('+', '-')}@{host}>"
        h = []
        h.append(f"Return-Path: <{sender[1]}>")
        h.append(f"Delivered-To: {self.owner[1]}")
        for hop in range(rng.randrange(2, 6)):
            ip = ".".join(str(rng.randrange(1, 255)) for _ in range(4))
            h.append(fold(
                f"Received: from mx{hop}.{host} (mx{hop}.{host} [{ip}]) by "
                f"mail.example.net (Postfix) with ESMTPS id {b64(rng, 8)} "
                f"for <{first[1]}>; {date}"))
        if rng.random() < 0.7:
            h.append(fold(
                f"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
                f"d={host}; s=sel1; h=from:to:subject:date:message-id; "
                f"bh={b64(rng, 32)}; b={b64_spaced(rng, 192)}"))
        if rng.random() < 0.3:
            h.append(fold(f"ARC-Seal: i=1; a=rsa-sha256; t={rng.randrange(10**9)}; "
                          f"cv=none; d={host}; s=arc; b={b64_spaced(rng, 128)}"))
            h.append(fold(f"ARC-Authentication-Results: i=1; mx.example.net; "
                          f"dkim=pass header.d={host}; spf=pass "
                          f"smtp.mailfrom={sender[1]}"))
        core = [f"Date: {date}",
                f"From: {mailbox(rng, sender)}",
                fold(f"To: {to_list(rng, first, others)}"),
                f"Subject: {subject}",
                f"Message-ID: {msgid}"]
        if cc:
            core.append("Cc: " + ", ".join(mailbox(rng, p) for p in cc))
        rng.shuffle(core)
        h += core
        if subject.startswith("Re:") or rng.random() < 0.3:
            ref = f"<{b64(rng, 9).replace('/', '.')}@{host}>"
            h.append(f"In-Reply-To: {ref}")
            h.append(f"References: {ref}")
        if first[1].startswith("team@"):
            h.append("List-Id: Team list <team.lists.example.com>")
            h.append("List-Unsubscribe: <mailto:team-leave@lists.example.com>")
            h.append("Precedence: list")
        h.append("MIME-Version: 1.0")
        h.append(f"X-Mailer: {rng.choice(MAILERS)}")

        text = self.body(rng, max(200, min(60000, int(rng.lognormvariate(
            math.log(4500), 0.8)))))
        attach = rng.random() < 0.015
        html = rng.random() < 0.4
        bound = f"=_{b64(rng, 12).replace('/', 'x').replace('+', 'y')}"
        parts = []
        plain = ("Content-Type: text/plain; charset=utf-8\r\n"
                 "Content-Transfer-Encoding: 7bit\r\n\r\n" + text)
        if html:
            alt = f"alt{bound}"
            markup = "".join(f"<p>{line}</p>\r\n" for line in
                             text.split("\r\n") if line)
            parts.append(
                f'Content-Type: multipart/alternative; boundary="{alt}"\r\n\r\n'
                f"--{alt}\r\n{plain}\r\n--{alt}\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 7bit\r\n\r\n"
                f"<html><body>\r\n{markup}</body></html>\r\n--{alt}--\r\n")
        else:
            parts.append(plain)
        if attach:
            raw = int(math.exp(rng.uniform(math.log(110_000), math.log(1_500_000))))
            fname = rng.choice(["scan.pdf", "photos.zip", "slides.pptx",
                                "IMG_2041.jpg", "backup.tar.gz"])
            parts.append(
                f'Content-Type: application/octet-stream; name="{fname}"\r\n'
                f'Content-Disposition: attachment; filename="{fname}"\r\n'
                "Content-Transfer-Encoding: base64\r\n\r\n" +
                b64_lines(rng.randbytes(raw)))
        if len(parts) == 1 and not html:
            h.append("Content-Type: text/plain; charset=utf-8")
            h.append("Content-Transfer-Encoding: 7bit")
            body = text
        elif len(parts) == 1:
            body = ""
            hdr, _, rest = parts[0].partition("\r\n\r\n")
            h.append(hdr)
            body = rest
        else:
            h.append(f'Content-Type: multipart/mixed; boundary="{bound}"')
            body = "This is a multi-part message in MIME format.\r\n"
            for p in parts:
                body += f"\r\n--{bound}\r\n{p}"
            body += f"\r\n--{bound}--\r\n"
        data = ("\r\n".join(h) + "\r\n\r\n" + body).encode()

        slug = "".join(c if c.isalnum() else " " for c in subject).split()
        name = f"{i:06d} {' '.join(slug)}.eml"
        return name, stamp, sender[1], first[1], data


    def small(self, i):
        """About 1 KB: a few headers and a short body, its own stamp."""
        rng = random.Random((self.seed << 32) | i)
        local = EPOCH + datetime.timedelta(
            seconds=(self.offset + i * self.step) % SPAN)
        stamp = local.strftime("%Y-%m-%d-%H%M%S")
        date = (local.strftime("%a, ") + str(local.day) +
                local.strftime(" %b %Y %H:%M:%S +0100"))
        sender, first = self.pick(rng), self.pick(rng)
        while first is sender:
            first = self.pick(rng)
        msgid = f"<{i}.{b64(rng, 6).replace('/', '.')}@example.net>"
        h = [f"Return-Path: <{sender[1]}>",
             f"Date: {date}",
             f"From: {mailbox(rng, sender)}",
             f"To: {mailbox(rng, first)}",
             f"Subject: {rng.choice(SUBJECTS)}",
             f"Message-ID: {msgid}",
             "MIME-Version: 1.0",
             "Content-Type: text/plain; charset=utf-8"]
        body = self.body(rng, rng.randrange(500, 900))
        data = ("\r\n".join(h) + "\r\n\r\n" + body).encode()
        return f"{i:07d} small.eml", stamp, sender[1], first[1], data

    def chain(self, i, dated):
        """One sender to one recipient, about 2 KB; without a Date all of
        them share the stamp NotFound, with one each has its own."""
        rng = random.Random((self.seed << 32) | i)
        h = [f"Message-ID: <{i}.chain@example.net>",
             "From: Ann Kay <ann.kay@example.org>",
             "To: bo.lund@example.com",
             f"Subject: note {i}"]
        stamp = "NotFound"
        if dated:
            local = EPOCH + datetime.timedelta(
                seconds=(self.offset + i * self.step) % SPAN)
            stamp = local.strftime("%Y-%m-%d-%H%M%S")
            h.append("Date: " + local.strftime("%a, ") + str(local.day) +
                     local.strftime(" %b %Y %H:%M:%S +0000"))
        body = self.body(rng, max(300, min(8000, int(rng.lognormvariate(
            math.log(1900), 0.35)))))
        data = ("\r\n".join(h) + "\r\n\r\n" + body).encode()
        return (f"{i:06d} note.eml", stamp, "ann.kay@example.org",
                "bo.lund@example.com", data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True, help="folder to fill (made if missing)")
    ap.add_argument("--manifest", help="default: OUT.manifest")
    ap.add_argument("--people", type=int, default=PEOPLE_DEFAULT)
    ap.add_argument("--shape", choices=["mixed", "small", "chain", "chain-dated"],
                    default="mixed", help="mixed: the default mailbox; small: "
                    "about 1 KB each; chain: one sender, one recipient, no Date "
                    "(the manifest's stamp is then NotFound for all, numbered "
                    "in name order); chain-dated: the same with a Date each")
    a = ap.parse_args()
    if a.count > SPAN:
        sys.exit(f"gen_corpus: at most {SPAN} messages")
    out = a.out.rstrip("/")
    manifest = a.manifest or out + ".manifest"
    os.makedirs(out, exist_ok=True)
    corpus = Corpus(a.seed, a.people)
    total = 0
    with open(manifest + ".part", "w") as m:
        m.write("# name\tstamp\tsender\trecipient\tbytes\n")
        for i in range(a.count):
            if a.shape == "mixed":
                name, stamp, sender, recipient, data = corpus.message(i)
            elif a.shape == "small":
                name, stamp, sender, recipient, data = corpus.small(i)
            else:
                name, stamp, sender, recipient, data = corpus.chain(
                    i, a.shape == "chain-dated")
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
            total += len(data)
            m.write(f"{name}\t{stamp}\t{sender}\t{recipient}\t{len(data)}\n")
    os.replace(manifest + ".part", manifest)
    print(f"gen_corpus: {a.count} messages, {total / 1e6:.1f} MB in {out}, "
          f"manifest {manifest}", file=sys.stderr)


if __name__ == "__main__":
    main()
