#!/usr/bin/env python3
"""Times postroom against postroom_baseline and checks every run's result.

Each timed run starts on a fresh copy of a cached corpus (made by
gen_corpus.py, copied with `cp -a`, then `sync`, none of it timed), so a
durable run flushes only its own writes. Variants run interleaved, in a
rotating order, --reps times each; after every run the tree is checked
(all messages in today's backup folder, every copy of the manifest present
with the right size, a sample compared byte for byte, nothing extra), and a
run that fails the check is reported as failed instead of timed.

See bench/README.md for what each section of the report means.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
BACKUP_LEAD = "~MovedEmails "
GNU_TIME = "/usr/bin/time"

# What the report is held to.
T_BATCH_RATIO = 1.3      # postroom / baseline batch=256, durable both
T_COPY_SPEEDUP = 3.0     # baseline --flush=copy / postroom, at 10,000
T_INSTR_RATIO = 2.0      # callgrind Ir per message, postroom / baseline none
T_STEADY_CALLS = 22      # syscalls per message with every folder present
T_FLAT = 1.2             # slowest / fastest time per message over --sizes
T_CHAIN = 2.0            # one stamp for all / distinct stamps, 10,000 messages
T_BIG_MIB = 32           # peak memory with one 1 GB message
T_MILLION_TIME = 1.3     # ms/msg at 1,000,000 / ms/msg at 10,000
T_MILLION_MIB = 96       # peak memory at 1,000,000


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


class Bench:
    def __init__(self, a):
        self.a = a
        self.work = Path(a.work).resolve()
        self.work.mkdir(parents=True, exist_ok=True)
        self.postroom = str(Path(a.postroom).resolve())
        self.baseline = str(Path(a.baseline).resolve())
        self.times = {}     # (count, variant) -> list of run dicts
        self.lines = []
        self.verdicts = []  # (target, measured, met or None)

    # ---- corpus and run folders ------------------------------------------

    def corpus(self, n, seed=None, shape="mixed", people=None, at=None):
        seed = self.a.seed if seed is None else seed
        tag = "" if shape == "mixed" else f"-{shape}"
        tag += "" if people is None else f"-p{people}"
        d = Path(at) if at else self.work / f"corpus-s{seed}-n{n}{tag}"
        man = Path(str(d) + ".manifest")
        if not man.exists():
            shutil.rmtree(d, ignore_errors=True)
            log(f"generating {n} messages into {d}")
            extra = ["--shape", shape]
            if people is not None:
                extra += ["--people", str(people)]
            sh([sys.executable, str(HERE / "gen_corpus.py"), "--count", str(n),
                "--seed", str(seed), "--out", str(d), "--manifest", str(man)]
               + extra)
        return d, man, self.rows(man)

    @staticmethod
    def rows(man):
        rows = []
        for line in man.read_text().splitlines():
            if line.startswith("#"):
                continue
            name, stamp, sender, recipient, size = line.split("\t")
            rows.append((name, stamp, sender, recipient, int(size)))
        return rows

    def prepare(self, src, dest, rows=None, folders=False):
        """A fresh copy of src at dest; with folders, every correspondent
        folder is made too (the steady state of a mailbox filed before)."""
        dest = Path(dest)
        if dest.exists():
            sh(["rm", "-rf", str(dest)])
        sh(["cp", "-a", str(src), str(dest)])
        if folders:
            for r in rows:
                (dest / r[2]).mkdir(exist_ok=True)
                (dest / r[3]).mkdir(exist_ok=True)
        os.sync()
        return dest

    def command(self, variant, manifest):
        if variant == "postroom":
            return [self.postroom]
        return [self.baseline, f"--flush={variant.split('=', 1)[1]}", str(manifest)]

    # ---- one run -----------------------------------------------------------

    def run(self, cmd, cwd, wrap=()):
        err = Path(str(cwd) + ".stderr")
        rss = Path(str(cwd) + ".rss")
        # A child forked from this script keeps the script's own high-water
        # mark through exec, so its ru_maxrss is never below ~25 MB; GNU time
        # is small and reports its child's wait4 figure.
        if not wrap and os.access(GNU_TIME, os.X_OK):
            wrap = [GNU_TIME, "-f", "%M", "-o", str(rss)]
        day0 = datetime.date.today()
        with open(err, "wb") as ef:
            t0 = time.perf_counter()
            p = subprocess.Popen(list(wrap) + cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                                 stdout=ef, stderr=ef)
            _, status, ru = os.wait4(p.pid, 0)
            wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        peak = ru.ru_maxrss
        if wrap and wrap[0] == GNU_TIME:
            lines = rss.read_text().split()
            peak = int(lines[-1]) if lines and lines[-1].isdigit() else peak
        return {"wall": wall, "rc": p.returncode, "rss_kb": peak,
                "user": ru.ru_utime, "sys": ru.ru_stime,
                "stderr": err.read_bytes(), "days": {day0, datetime.date.today()}}

    def verify(self, r, cwd, corpus, rows, tool_notes=True):
        """Problems with the tree a run left, empty when all is filed."""
        cwd = Path(cwd)
        bad = []
        n = len(rows)
        if r["rc"] != 0:
            bad.append(f"exit status {r['rc']}")
        tail = f"\nAll Emails Moved: {n}\n".encode()
        if not r["stderr"].endswith(tail):
            bad.append("stderr does not end with " + repr(tail) + ": " +
                       repr(r["stderr"][-200:]))
        backups = [cwd / (BACKUP_LEAD + d.isoformat()) for d in r["days"]]
        backups = [b for b in backups if b.is_dir()]
        if not backups:
            return bad + ["no backup folder"]
        moved = set()
        for b in backups:
            moved |= set(os.listdir(b))
        names = {row[0] for row in rows}
        if moved != names:
            bad.append(f"backup folder holds {len(moved & names)} of {n} "
                       f"messages and {len(moved - names)} others")
        left = [e for e in os.listdir(cwd) if e.endswith(".eml")]
        if left:
            bad.append(f"{len(left)} messages left in place")
        every = max(1, n // 200)
        # Messages that share a stamp and a folder take the numbered names
        # -2, -3, ... in the order of their file names.
        taken = {}

        def copy_name(folder, base):
            k = taken[(folder, base)] = taken.get((folder, base), 0) + 1
            return cwd / folder / (f"{base}.eml" if k == 1 else f"{base}-{k}.eml")

        for i, (name, stamp, sender, recipient, size) in enumerate(rows):
            sample = i % every == 0 or size > 100_000
            for p in (copy_name(recipient, f"{stamp}-R"),
                      copy_name(sender, f"{stamp}-S")):
                try:
                    st = p.stat()
                except OSError as e:
                    bad.append(f"missing {p.relative_to(cwd)}: {e.strerror}")
                    continue
                if st.st_size != size:
                    bad.append(f"{p.relative_to(cwd)}: {st.st_size} bytes, "
                               f"want {size}")
                elif sample and p.read_bytes() != (corpus / name).read_bytes():
                    bad.append(f"{p.relative_to(cwd)}: bytes differ")
            if len(bad) > 10:
                return bad + ["..."]
        copies = 0
        for e in os.scandir(cwd):
            if e.is_dir() and not e.name.startswith(BACKUP_LEAD):
                copies += sum(1 for _ in os.scandir(e.path))
        if copies != 2 * n:
            bad.append(f"{copies} files in correspondent folders, want {2 * n}")
        return bad

    def timed(self, n, label, cwd, corpus, rows, manifest, variant=None):
        variant = variant or label
        r = self.run(self.command(variant, manifest), cwd)
        r["bad"] = self.verify(r, cwd, corpus, rows)
        if r["bad"]:
            log(f"  {label} at {n}: FAILED CHECK: " + "; ".join(r["bad"][:4]))
        else:
            log(f"  {label} at {n}: {r['wall']:.3f} s")
        return r

    # ---- sections ------------------------------------------------------------

    def variants(self):
        b = self.a.batch
        return ["postroom", f"baseline --flush=batch={b}",
                "baseline --flush=copy", "baseline --flush=none"]

    def measure(self, n, variants, reps):
        corpus, manifest, rows = self.corpus(n)
        cwd = self.work / f"run-n{n}"
        # The first run after a corpus is made came out up to twice as slow
        # as the rest, whichever variant it was, so one untimed run leads.
        self.prepare(corpus, cwd)
        self.timed(n, variants[0] + " (warm-up, not counted)", cwd, corpus,
                   rows, manifest, variant=variants[0])
        for rep in range(reps):
            for k in range(len(variants)):
                v = variants[(k + rep) % len(variants)]
                self.prepare(corpus, cwd)
                r = self.timed(n, v, cwd, corpus, rows, manifest)
                self.times.setdefault((n, v), []).append(r)
        sh(["rm", "-rf", str(cwd)])
        return corpus, manifest, rows

    def stats(self, n, v):
        runs = self.times.get((n, v), [])
        ok = [r for r in runs if not r["bad"]]
        if not ok or len(ok) < len(runs):
            return None
        walls = [r["wall"] for r in ok]
        return {"median": statistics.median(walls), "min": min(walls),
                "max": max(walls), "rss": max(r["rss_kb"] for r in ok),
                "user": statistics.median(r["user"] for r in ok),
                "sys": statistics.median(r["sys"] for r in ok), "runs": len(ok)}

    def strace(self, n, variant, corpus, rows, manifest, folders=False, tag=""):
        cwd = self.prepare(corpus, self.work / f"strace-n{n}", rows, folders)
        out = self.work / f"strace-n{n}.txt"
        r = self.run(self.command(variant, manifest), cwd,
                     ["strace", "-f", "-c", "-o", str(out)])
        bad = self.verify(r, cwd, corpus, rows)
        sh(["rm", "-rf", str(cwd)])
        if bad:
            log(f"  strace {variant}{tag}: FAILED CHECK: " + "; ".join(bad[:4]))
            return None
        calls = {}
        pat = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$")
        for line in out.read_text().splitlines():
            m = pat.match(line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
        return calls

    def compare(self, n):
        vs = self.variants()
        log(f"timing {n} messages, {self.a.reps} reps of {len(vs)} variants")
        corpus, manifest, rows = self.measure(n, vs, self.a.reps)
        mb = sum(r[4] for r in rows) / 1e6
        L = self.lines
        L.append(f"\n## {n:,} messages ({mb:.1f} MB), {self.a.reps} runs each\n")
        L.append("| variant | median s | min–max s | msg/s | MB/s | ms/msg | "
                 "peak RSS MB | user s | sys s | postroom ÷ this |")
        L.append("|---|---|---|---|---|---|---|---|---|---|")
        pr = self.stats(n, "postroom")
        for v in vs:
            s = self.stats(n, v)
            if not s:
                L.append(f"| {v} | FAILED CHECK: " +
                         "; ".join(self.first_bad(n, v)) + " |||||||||")
                continue
            ratio = f"{pr['median'] / s['median']:.2f}" if pr else "–"
            L.append(f"| {v} | {s['median']:.3f} | {s['min']:.3f}–{s['max']:.3f} "
                     f"| {n / s['median']:,.0f} | {mb / s['median']:.1f} "
                     f"| {1000 * s['median'] / n:.3f} | {s['rss'] / 1024:.1f} "
                     f"| {s['user']:.2f} | {s['sys']:.2f} | {ratio} |")

        log(f"counting system calls at {n}")
        L.append(f"\nSystem calls (one run under `strace -f -c`, {n:,} messages):\n")
        L.append("| variant | calls/msg | fsync | fdatasync | syncfs | calls |")
        L.append("|---|---|---|---|---|---|")
        traced = {}
        for v in vs:
            c = self.strace(n, v, corpus, rows, manifest)
            traced[v] = c
            if c is None:
                L.append(f"| {v} | FAILED CHECK |||||")
                continue
            tot = sum(c.values())
            L.append(f"| {v} | {tot / n:.2f} | {c.get('fsync', 0)} | "
                     f"{c.get('fdatasync', 0)} | {c.get('syncfs', 0)} | {tot} |")
        self.breakdown(traced, n, f"{n:,} messages, first run (folders made)")

        batch = f"baseline --flush=batch={self.a.batch}"
        sb, sc = self.stats(n, batch), self.stats(n, "baseline --flush=copy")
        if pr and sb:
            x = pr["median"] / sb["median"]
            self.verdicts.append((f"{n:,}: postroom ≤ {T_BATCH_RATIO}× baseline "
                                  f"batch={self.a.batch}", f"{x:.2f}×",
                                  x <= T_BATCH_RATIO))
        if pr and sc and n >= 10000:
            x = sc["median"] / pr["median"]
            self.verdicts.append((f"{n:,}: postroom ≥ {T_COPY_SPEEDUP}× faster than "
                                  "baseline --flush=copy", f"{x:.2f}× faster",
                                  x >= T_COPY_SPEEDUP))
        if not pr:
            self.verdicts.append((f"{n:,}: postroom files every message",
                                  "; ".join(self.first_bad(n, "postroom")), False))

    def first_bad(self, n, v):
        for r in self.times.get((n, v), []):
            if r["bad"]:
                return r["bad"][:3]
        return ["no run"]

    def breakdown(self, traced, n, title):
        names = [v for v in ("postroom", f"baseline --flush=batch={self.a.batch}")
                 if traced.get(v)]
        if not names:
            return
        L = self.lines
        keys = sorted({k for v in names for k in traced[v]},
                      key=lambda k: -max(traced[v].get(k, 0) for v in names))
        L.append(f"\nCalls per message by name ({title}):\n")
        L.append("| call | " + " | ".join(names) + " |")
        L.append("|---|" + "---|" * len(names))
        for k in keys:
            per = [traced[v].get(k, 0) / n for v in names]
            if max(per) >= 0.01:
                L.append(f"| {k} | " + " | ".join(f"{p:.3f}" for p in per) + " |")

    def steady(self):
        n = self.a.steady_count
        corpus, manifest, rows = self.corpus(n)
        log(f"steady state: {n} messages, folders present")
        batch = f"baseline --flush=batch={self.a.batch}"
        traced = {v: self.strace(n, v, corpus, rows, manifest, folders=True,
                                 tag=" (steady)")
                  for v in ("postroom", batch)}
        L = self.lines
        L.append(f"\n## Steady state: {n:,} messages, every correspondent "
                 "folder already present\n")
        L.append("| variant | calls/msg | syncfs | fsync+fdatasync |")
        L.append("|---|---|---|---|")
        for v, c in traced.items():
            if c is None:
                L.append(f"| {v} | FAILED CHECK | | |")
                continue
            L.append(f"| {v} | {sum(c.values()) / n:.2f} | {c.get('syncfs', 0)} "
                     f"| {c.get('fsync', 0) + c.get('fdatasync', 0)} |")
        self.breakdown(traced, n, "steady state")
        c = traced["postroom"]
        if c is None:
            self.verdicts.append((f"steady state ≤ {T_STEADY_CALLS} calls/msg",
                                  "run failed its check", False))
        else:
            x = sum(c.values()) / n
            self.verdicts.append((f"steady state ≤ {T_STEADY_CALLS} calls/msg",
                                  f"{x:.2f}", x <= T_STEADY_CALLS))

    def callgrind(self):
        big = self.a.callgrind_count
        small = max(1, big // 4)
        log(f"callgrind at {small} and {big} messages")
        ir = {}
        for n in (small, big):
            corpus, manifest, rows = self.corpus(n)
            for v in ("postroom", "baseline --flush=none"):
                cwd = self.prepare(corpus, self.work / f"cg-n{n}")
                out = self.work / f"callgrind-n{n}-{v.split()[0]}.out"
                r = self.run(self.command(v, manifest), cwd,
                             ["valgrind", "--tool=callgrind", "--quiet",
                              f"--callgrind-out-file={out}"])
                # valgrind's own lines come before the program's closing note
                bad = self.verify(r, cwd, corpus, rows)
                sh(["rm", "-rf", str(cwd)])
                if bad:
                    log(f"  callgrind {v} at {n}: FAILED CHECK: " + "; ".join(bad[:3]))
                    ir[(n, v)] = None
                    continue
                m = re.search(r"^(?:summary|totals):\s+(\d+)", out.read_text(), re.M)
                ir[(n, v)] = int(m.group(1)) if m else None
        L = self.lines
        L.append(f"\n## User-space instructions (callgrind Ir)\n")
        L.append(f"Per message = (Ir at {big} − Ir at {small}) ÷ {big - small}, "
                 "which leaves out start-up and exit.\n")
        L.append(f"| variant | Ir at {small} | Ir at {big} | Ir per message |")
        L.append("|---|---|---|---|")
        per = {}
        for v in ("postroom", "baseline --flush=none"):
            a, b = ir.get((small, v)), ir.get((big, v))
            if a is None or b is None:
                L.append(f"| {v} | FAILED | | |")
                continue
            per[v] = (b - a) / (big - small)
            L.append(f"| {v} | {a:,} | {b:,} | {per[v]:,.0f} |")
        if len(per) == 2:
            x = per["postroom"] / per["baseline --flush=none"]
            L.append(f"\npostroom ÷ baseline: {x:.2f}")
            self.verdicts.append((f"instructions/msg ≤ {T_INSTR_RATIO}× baseline",
                                  f"{x:.2f}×", x <= T_INSTR_RATIO))
            L.append(f"\nHottest functions in postroom at {big} messages "
                     "(inclusive Ir share, `callgrind_annotate`):\n")
            L.append("```")
            L.extend(self.annotate(self.work / f"callgrind-n{big}-postroom.out"))
            L.append("```")
        else:
            self.verdicts.append((f"instructions/msg ≤ {T_INSTR_RATIO}× baseline",
                                  "not measured", None))

    def annotate(self, out):
        try:
            p = subprocess.run(["callgrind_annotate", "--inclusive=yes", str(out)],
                               capture_output=True, text=True, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as e:
            return [f"callgrind_annotate: {e}"]
        rows = [l for l in p.stdout.splitlines() if re.match(r"^\s*[\d,]+ \(", l)]
        return rows[:16] or p.stdout.splitlines()[-20:]

    def flatness(self, sizes):
        batch = f"baseline --flush=batch={self.a.batch}"
        vs = ["postroom", batch]
        reps = self.a.flat_reps or self.a.reps
        for n in sizes:
            if all(self.stats(n, v) for v in vs):
                continue
            log(f"flatness: {n} messages, {reps} reps")
            self.measure(n, vs, reps)
        L = self.lines
        L.append("\n## Time per message by corpus size\n")
        L.append("| messages | postroom ms/msg | user+sys ms/msg | " + batch +
                 " ms/msg | user+sys ms/msg | postroom ÷ baseline | runs |")
        L.append("|---|---|---|---|---|---|---|")
        per = []
        for n in sizes:
            s, b = self.stats(n, "postroom"), self.stats(n, batch)
            cols = []
            for x in (s, b):
                cols += ([f"{1000 * x['median'] / n:.3f}",
                          f"{1000 * (x['user'] + x['sys']) / n:.3f}"]
                         if x else ["FAILED", ""])
            ratio = f"{s['median'] / b['median']:.2f}" if s and b else "–"
            L.append(f"| {n:,} | " + " | ".join(cols) +
                     f" | {ratio} | {s['runs'] if s else 0} |")
            if s:
                per.append(s["median"] / n)
        if len(per) == len(sizes) and len(per) > 1:
            x = max(per) / min(per)
            self.verdicts.append((f"ms/msg flat within {round((T_FLAT - 1) * 100)}% "
                                  f"over {', '.join(f'{n:,}' for n in sizes)}",
                                  f"slowest ÷ fastest = {x:.2f}", x <= T_FLAT))
        else:
            self.verdicts.append(("ms/msg flat over sizes", "a run failed", False))

    def space(self, root, rows):
        blocks = 0
        for r in rows:
            for p in (root / r[3] / f"{r[1]}-R.eml", root / r[2] / f"{r[1]}-S.eml"):
                blocks += p.stat().st_blocks
        return blocks * 512

    def used(self, path):
        s = os.statvfs(path)
        return (s.f_blocks - s.f_bfree) * s.f_frsize

    def xfs(self):
        n = self.a.xfs_count
        corpus, manifest, rows = self.corpus(n)
        mb = sum(r[4] for r in rows)
        L = self.lines
        L.append(f"\n## Disk space and time on XFS with reflink ({n:,} messages, "
                 f"{mb / 1e6:.1f} MB)\n")
        # ext4 (the working folder): statvfs sees every writer on the disk,
        # so the copies' own st_blocks are given beside it.
        cwd = self.prepare(corpus, self.work / "space-ext4")
        before = self.used(cwd)
        r = self.run([self.postroom], cwd)
        os.sync()
        after = self.used(cwd)
        bad = self.verify(r, cwd, corpus, rows)
        ext = (after - before, self.space(cwd, rows)) if not bad else None
        sh(["rm", "-rf", str(cwd)])

        img, mnt = self.work / "xfs.img", self.work / "xfs-mnt"
        mounted = False
        try:
            step = "truncate"
            sh(["truncate", "-s", "4G", str(img)], capture_output=True)
            step = "mkfs.xfs"
            sh(["mkfs.xfs", "-q", "-f", "-m", "reflink=1", str(img)],
               capture_output=True)
            mnt.mkdir(exist_ok=True)
            step = "mount -o loop"
            sh(["mount", "-o", "loop", str(img), str(mnt)], capture_output=True)
            mounted = True
        except (OSError, subprocess.CalledProcessError) as e:
            why = getattr(e, "stderr", b"") or str(e).encode()
            why = why.decode(errors="replace").strip() if isinstance(why, bytes) else why
            L.append(f"XFS not measured: `{step}` failed here ({why}). "
                     "Loop mounting needs root and a loop device.")
            self.cleanup_xfs(img, mnt, mounted)
            return
        try:
            x_corpus = mnt / "corpus"
            sh(["cp", "-a", str(corpus), str(x_corpus)])
            cwd = self.prepare(x_corpus, mnt / "run")
            before = self.used(mnt)
            r = self.run([self.postroom], cwd)
            os.sync()
            after = self.used(mnt)
            bad_x = self.verify(r, cwd, x_corpus, rows)
            xs = (after - before, self.space(cwd, rows)) if not bad_x else None
            sh(["rm", "-rf", str(cwd)])

            L.append("| file system | copies' bytes | disk used by the run "
                     "(statvfs) | copies' st_blocks |")
            L.append("|---|---|---|---|")
            for fs, v, b in (("ext4 (working folder)", ext, bad),
                             ("XFS, reflink=1 (loop image)", xs, bad_x)):
                if v is None:
                    L.append(f"| {fs} | FAILED CHECK: {'; '.join(b[:2])} | | |")
                else:
                    L.append(f"| {fs} | {2 * mb / 1e6:.1f} MB | {v[0] / 1e6:.1f} MB "
                             f"| {v[1] / 1e6:.1f} MB |")
            L.append("\nOn ext4 statvfs counts every writer on the disk; "
                     "st_blocks counts shared extents in full, so only statvfs "
                     "shows what reflinked copies save.")

            batch = f"baseline --flush=batch={self.a.batch}"
            vs = ["postroom", batch]
            res = {v: [] for v in vs}
            reps = min(self.a.reps, 3)
            for rep in range(reps):
                for k in range(len(vs)):
                    v = vs[(k + rep) % 2]
                    cwd = self.prepare(x_corpus, mnt / "run")
                    r = self.run(self.command(v, manifest), cwd)
                    r["bad"] = self.verify(r, cwd, x_corpus, rows)
                    res[v].append(r)
            sh(["rm", "-rf", str(mnt / "run")])
            L.append(f"\nTime on the XFS image ({reps} runs, median; the image "
                     "is a file on the host disk, so flushes go through two "
                     "file systems):\n")
            L.append("| variant | median s | ms/msg |")
            L.append("|---|---|---|")
            for v in vs:
                if any(r["bad"] for r in res[v]):
                    b = next(r["bad"] for r in res[v] if r["bad"])
                    L.append(f"| {v} | FAILED CHECK: {'; '.join(b[:2])} | |")
                    continue
                med = statistics.median(r["wall"] for r in res[v])
                L.append(f"| {v} | {med:.3f} | {1000 * med / n:.3f} |")
        finally:
            self.cleanup_xfs(img, mnt, mounted)

    def cleanup_xfs(self, img, mnt, mounted):
        if mounted and subprocess.run(["umount", str(mnt)]).returncode != 0:
            subprocess.run(["umount", "-l", str(mnt)])
        if mnt.exists():
            try:
                mnt.rmdir()
            except OSError:
                pass
        img.unlink(missing_ok=True)

    # ---- many messages with one stamp ---------------------------------------

    def alternate(self, label_of, setup, check, reps):
        """Runs each variant reps times, interleaved in rotating order; setup(v)
        makes a fresh run folder and returns it, check(v, r, cwd) lists what
        is wrong. The results by variant."""
        res = {v: [] for v in label_of}
        vs = list(label_of)
        for rep in range(reps):
            for k in range(len(vs)):
                v = vs[(k + rep) % len(vs)]
                cwd = setup(v)
                r = self.run([self.postroom], cwd)
                r["bad"] = check(v, r, cwd)
                log(f"  {label_of[v]}: " + ("FAILED CHECK: " + "; ".join(r["bad"][:3])
                                            if r["bad"] else f"{r['wall']:.3f} s"))
                res[v].append(r)
                sh(["rm", "-rf", str(cwd)])
        return res

    @staticmethod
    def median_of(runs):
        if not runs or any(r["bad"] for r in runs):
            return None
        return statistics.median(r["wall"] for r in runs)

    def chains(self):
        n, extra = self.a.chain_count, 100
        reps = self.a.chain_reps
        shapes = {"chain": "no Date: one stamp, NotFound",
                  "chain-dated": "a Date each: distinct stamps"}
        corp = {sh_: self.corpus(n, shape=sh_) for sh_ in shapes}
        more = {sh_: self.corpus(n + extra, shape=sh_) for sh_ in shapes}
        log(f"one sender, one recipient: {n} messages, {reps} reps")
        L = self.lines
        L.append(f"\n## One sender, one recipient: {n:,} messages "
                 f"(about 2 KB each), {reps} runs each\n")

        def setup_first(v):
            return self.prepare(corp[v][0], self.work / f"chain-run-{v}")

        def check_first(v, r, cwd):
            return self.verify(r, cwd, corp[v][0], corp[v][2])

        first = self.alternate({v: f"first run, {d}" for v, d in shapes.items()},
                               setup_first, check_first, reps)

        # The rerun: the tree a first run left, and 100 new messages.
        filed = {}
        for v in shapes:
            cwd = self.prepare(corp[v][0], self.work / f"chain-filed-{v}")
            r = self.run([self.postroom], cwd)
            bad = self.verify(r, cwd, corp[v][0], corp[v][2])
            if bad:
                log(f"  filing {v} for the rerun: FAILED CHECK: " + "; ".join(bad[:3]))
            filed[v] = cwd

        def setup_rerun(v):
            cwd = self.work / f"chain-rerun-{v}"
            if cwd.exists():
                sh(["rm", "-rf", str(cwd)])
            sh(["cp", "-a", str(filed[v]), str(cwd)])
            for row in more[v][2][n:]:
                shutil.copy2(more[v][0] / row[0], cwd / row[0])
            os.sync()
            return cwd

        def check_rerun(v, r, cwd):
            # Every message of both runs filed; the closing note counts the new.
            bad = self.verify(r, cwd, more[v][0], more[v][2])
            return [b for b in bad if "All Emails Moved" not in b] + (
                [] if r["stderr"].endswith(f"\nAll Emails Moved: {extra}\n".encode())
                else [f"closing note does not count {extra}"])

        rerun = self.alternate({v: f"rerun with {extra} new, {d}" for v, d in shapes.items()},
                               setup_rerun, check_rerun, reps)
        for v in shapes:
            sh(["rm", "-rf", str(filed[v])])

        L.append("| run | stamps | median s | min–max s | ms/msg | peak RSS MB |")
        L.append("|---|---|---|---|---|---|")
        med = {}
        for what, res, count in (("first run", first, n), (f"rerun: {n:,} filed + {extra} new", rerun, extra)):
            for v, d in shapes.items():
                m = self.median_of(res[v])
                med[(what, v)] = m
                if m is None:
                    bad = next((r["bad"] for r in res[v] if r["bad"]), ["no run"])
                    L.append(f"| {what} | {d} | FAILED CHECK: {'; '.join(bad[:2])} ||||")
                    continue
                walls = [r["wall"] for r in res[v]]
                L.append(f"| {what} | {d} | {m:.3f} | {min(walls):.3f}–{max(walls):.3f} "
                         f"| {1000 * m / count:.3f} | "
                         f"{max(r['rss_kb'] for r in res[v]) / 1024:.1f} |")
        for what, label in (("first run", f"{n:,} messages without a Date"),
                            (f"rerun: {n:,} filed + {extra} new",
                             f"rerun over {n:,} numbered copies, {extra} new")):
            a, b = med[(what, "chain")], med[(what, "chain-dated")]
            if a is None or b is None:
                self.verdicts.append((f"{label}: ≤ {T_CHAIN}× distinct stamps",
                                      "a run failed its check", False))
            else:
                self.verdicts.append((f"{label}: ≤ {T_CHAIN}× distinct stamps",
                                      f"{a / b:.2f}×", a / b <= T_CHAIN))

    # ---- messages bigger than the memory a run may have ---------------------

    def write_big(self, path, size):
        head = (b"Received: x\r\nFrom: Ann Kay <ann.kay@example.org>\r\n"
                b"To: bo.lund@example.com\r\nDate: Thu, 8 Jan 2015 18:10:28 +0100\r\n"
                b"Subject: big\r\n\r\n")
        line = bytes(range(32, 127)) * 10 + b"\r\n"
        chunk = line * ((1 << 20) // len(line))
        with open(path, "wb") as f:
            f.write(head)
            left = size - len(head)
            while left > 0:
                part = chunk[:left]
                f.write(part)
                left -= len(part)

    def check_big(self, r, cwd, names, want):
        bad = []
        if r["rc"] != 0:
            bad.append(f"exit status {r['rc']}: {r['stderr'][-300:]!r}")
        if not r["stderr"].endswith(f"\nAll Emails Moved: {want}\n".encode()):
            bad.append("closing note: " + repr(r["stderr"][-200:]))
        backups = [b for b in (cwd / (BACKUP_LEAD + d.isoformat()) for d in r["days"])
                   if b.is_dir()]
        if not backups:
            return bad + ["no backup folder"]
        for name, stamp in names:
            moved = backups[0] / name
            if not moved.exists():
                bad.append(f"{name} not moved")
                continue
            for c in (cwd / "bo.lund@example.com" / f"{stamp}-R.eml",
                      cwd / "ann.kay@example.org" / f"{stamp}-S.eml"):
                if subprocess.run(["cmp", "-s", str(moved), str(c)]).returncode != 0:
                    bad.append(f"{c.relative_to(cwd)} differs from {name}")
        return bad

    def big(self):
        L = self.lines
        L.append("\n## Messages bigger than the memory a run may have\n")
        L.append("| case | exit | copies | peak RSS MiB | s |")
        L.append("|---|---|---|---|---|")
        cwd = self.work / "big"
        small = (b"From: ann.kay@example.org\r\nTo: bo.lund@example.com\r\n"
                 b"Date: Fri, 9 Jan 2015 07:00:00 +0000\r\n\r\nafter the big one\r\n")
        limit = 'ulimit -v 200000 && exec "$@"'
        cases = [
            ("300 MB message, then a small one, under `ulimit -v 200000`",
             300_000_000, ["bash", "-c", limit, "-"], 2),
            ("the same with copy_file_range refused (strace injects EXDEV): "
             "copies written in pieces",
             300_000_000, ["bash", "-c", limit, "-", "strace", "-f", "-qq", "-o",
                           "/dev/null", "-e", "inject=copy_file_range:error=EXDEV"], 2),
            ("1 GB message alone", 1_000_000_000, [], 1),
        ]
        for label, size, wrap, count in cases:
            log(f"big: {label}")
            if cwd.exists():
                sh(["rm", "-rf", str(cwd)])
            cwd.mkdir(parents=True)
            self.write_big(cwd / "a big.eml", size)
            names = [("a big.eml", "2015-01-08-181028")]
            if count == 2:
                (cwd / "b small.eml").write_bytes(small)
                names.append(("b small.eml", "2015-01-09-070000"))
            os.sync()
            r = self.run(wrap + [self.postroom], cwd)
            # strace's own peak is what GNU time sees there; only the
            # unwrapped runs give postroom's.
            peak = r["rss_kb"] / 1024
            bad = self.check_big(r, cwd, names, count)
            sh(["rm", "-rf", str(cwd)])
            ok = "all byte-identical, moved" if not bad else "FAILED: " + "; ".join(bad[:3])
            L.append(f"| {label} | {r['rc']} | {ok} | {peak:.1f} | {r['wall']:.1f} |")
            if size == 1_000_000_000:
                self.verdicts.append((f"peak memory with one 1 GB message ≤ {T_BIG_MIB} MiB",
                                      f"{peak:.1f} MiB", not bad and peak <= T_BIG_MIB))
            elif "strace" not in wrap:
                self.verdicts.append(("300 MB message under ulimit -v 200000 filed whole, "
                                      "the next one filed, exit 0",
                                      "yes" if not bad else "; ".join(bad[:2]), not bad))
            else:
                self.verdicts.append(("the same where copy_file_range is refused",
                                      "yes" if not bad else "; ".join(bad[:2]), not bad))

    # ---- a million messages -------------------------------------------------

    def million(self):
        n, small_n = self.a.million, 10000
        people = 1000
        L = self.lines
        reps = self.a.reps
        # The baseline does the same file work: where its time per message
        # grows as much, the growth is the file system's, not postroom's.
        tools = ["postroom"] + ([f"baseline --flush=batch={self.a.batch}"]
                                if self.a.million_baseline else [])
        corpus, man, rows = self.corpus(small_n, shape="small", people=people)
        log(f"million: {small_n} small messages, {reps} reps")
        small = {v: [] for v in tools}
        for rep in range(reps):
            for k in range(len(tools)):
                v = tools[(k + rep) % len(tools)]
                cwd = self.prepare(corpus, self.work / "small-run")
                r = self.run(self.command(v, man), cwd)
                r["bad"] = self.verify(r, cwd, corpus, rows)
                log(f"  {v} at {small_n}: " + ("FAILED CHECK: " + "; ".join(r["bad"][:3])
                                               if r["bad"] else f"{r['wall']:.3f} s"))
                small[v].append(r)
                sh(["rm", "-rf", str(cwd)])

        big = {}
        for v in tools:
            cwd = self.work / "million-run"
            log(f"million: generating {n} messages in {cwd}")
            big_c, big_man, big_rows = self.corpus(n, shape="small", people=people, at=cwd)
            mb = sum(r[4] for r in big_rows) / 1e6
            os.sync()
            log(f"million: {v}, one run over {n} messages")
            r = self.run(self.command(v, big_man), cwd)
            log(f"million: {r['wall']:.1f} s; checking the tree")
            # every message moved and its copies' sizes checked; the sample is
            # read from the backup folder, where the corpus itself now is
            r["bad"] = self.verify_moved(r, cwd, big_rows)
            log("million: removing the run folder")
            sh(["rm", "-rf", str(cwd)])
            Path(str(cwd) + ".manifest").unlink(missing_ok=True)
            big[v] = r

        L.append(f"\n## A million messages ({n:,}, {mb:,.0f} MB, about 1 KB each, "
                 f"{people:,} correspondents, one run) against {small_n:,} "
                 f"({reps} runs)\n")
        L.append("| program | messages | s | ms/msg | user+sys ms/msg | peak RSS MiB | check | ms/msg ÷ at 10,000 |")
        L.append("|---|---|---|---|---|---|---|---|")
        ratio = {}
        for v in tools:
            m10 = self.median_of(small[v])
            cpu10 = statistics.median(x["user"] + x["sys"] for x in small[v])
            rss10 = max(x["rss_kb"] for x in small[v]) / 1024
            L.append(f"| {v} | {small_n:,} | {'–' if m10 is None else f'{m10:.3f}'} | "
                     f"{'–' if m10 is None else f'{1000 * m10 / small_n:.4f}'} | "
                     f"{1000 * cpu10 / small_n:.4f} | {rss10:.1f} | "
                     f"{'ok' if m10 is not None else 'FAILED'} | |")
            r = big[v]
            per = r["wall"] / n
            ratio[v] = None if m10 is None or r["bad"] else per / (m10 / small_n)
            L.append(f"| {v} | {n:,} | {r['wall']:.1f} | {1000 * per:.4f} | "
                     f"{1000 * (r['user'] + r['sys']) / n:.4f} | {r['rss_kb'] / 1024:.1f} | "
                     f"{'ok' if not r['bad'] else 'FAILED: ' + '; '.join(r['bad'][:3])} | "
                     f"{'–' if ratio[v] is None else f'{ratio[v]:.2f}'} |")
        x = ratio["postroom"]
        self.verdicts.append((f"{n:,} messages: ≤ {T_MILLION_TIME}× ms/msg of {small_n:,}",
                              "a run failed its check" if x is None else f"{x:.2f}×",
                              x is not None and x <= T_MILLION_TIME))
        peak = big["postroom"]["rss_kb"] / 1024
        self.verdicts.append((f"{n:,} messages: peak memory ≤ {T_MILLION_MIB} MiB",
                              f"{peak:.1f} MiB",
                              not big["postroom"]["bad"] and peak <= T_MILLION_MIB))

    def verify_moved(self, r, cwd, rows):
        """verify() where the run folder was the corpus itself: the messages
        to compare with are those in the backup folder."""
        backups = [b for b in (cwd / (BACKUP_LEAD + d.isoformat()) for d in r["days"])
                   if b.is_dir()]
        if not backups:
            return ["no backup folder"]
        return self.verify(r, cwd, backups[0], rows)

    # ---- the report ------------------------------------------------------------

    def header(self, argv):
        fs = "?"
        best = ""
        for line in Path("/proc/mounts").read_text().splitlines():
            dev, mp, typ = line.split()[:3]
            if str(self.work).startswith(mp) and len(mp) > len(best):
                best, fs = mp, f"{typ} on {dev}"
        cpu = next((l.split(":", 1)[1].strip() for l in
                    Path("/proc/cpuinfo").read_text().splitlines()
                    if l.startswith("model name")), platform.processor())
        rev = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip() or "?"
        return ["# postroom benchmark\n",
                f"- when: {datetime.datetime.now():%Y-%m-%d %H:%M}, commit {rev}",
                f"- machine: {os.cpu_count()} × {cpu}, Linux {platform.release()}",
                f"- working folder: {self.work} ({fs})",
                f"- command: `{' '.join(argv)}`",
                f"- corpus: gen_corpus.py --seed {self.a.seed}; medians of "
                f"interleaved runs, each on a fresh `cp -a` copy after `sync`",
                "- every run checked: all messages in the backup folder, every "
                "copy present with the right size, a sample compared byte for byte"]

    def targets(self):
        L = ["\n## Targets\n", "| target | measured | |", "|---|---|---|"]
        for t, m, ok in self.verdicts:
            L.append(f"| {t} | {m} | "
                     f"{'met' if ok else 'not measured' if ok is None else 'NOT met'} |")
        return L


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--postroom", default=str(REPO / "build-bench/sweep/postroom"))
    ap.add_argument("--baseline",
                    default=str(REPO / "build-bench/bench/postroom_baseline"))
    ap.add_argument("--work", default=str(REPO / "build-bench/bench-data"),
                    help="scratch folder; corpora are cached here")
    ap.add_argument("--count", default="2000",
                    help="messages per timed comparison; a comma list runs each")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--batch", type=int, default=256,
                    help="the baseline's batch size, postroom's own")
    ap.add_argument("--sizes", help="e.g. 1000,10000,100000: time per message "
                    "at each size")
    ap.add_argument("--flat-reps", type=int, help="reps for --sizes (default --reps)")
    ap.add_argument("--steady-count", type=int, default=2000)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--callgrind-count", type=int, default=400)
    ap.add_argument("--xfs", action="store_true")
    ap.add_argument("--xfs-count", type=int, default=2000)
    ap.add_argument("--chain", action="store_true", help="one sender, one "
                    "recipient, without a Date against distinct stamps")
    ap.add_argument("--chain-count", type=int, default=10000)
    ap.add_argument("--chain-reps", type=int, default=3)
    ap.add_argument("--big", action="store_true", help="a 300 MB message under "
                    "ulimit -v 200000, and one of 1 GB")
    ap.add_argument("--million", type=int, nargs="?", const=1_000_000, default=0,
                    help="one run over this many small messages (default "
                    "1,000,000) against 10,000; generated in place, removed after")
    ap.add_argument("--million-baseline", action="store_true",
                    help="also time the baseline at 10,000 and at --million")
    ap.add_argument("--out", help="also write the report here")
    a = ap.parse_args()
    for exe in (a.postroom, a.baseline):
        if not os.access(exe, os.X_OK):
            sys.exit(f"run.py: {exe}: not built (see bench/README.md)")
    b = Bench(a)
    argv = ["bench/run.py"] + sys.argv[1:]
    for n in (int(x) for x in a.count.split(",") if x):
        b.compare(n)
    if a.count:
        b.steady()
    if a.callgrind:
        b.callgrind()
    if a.sizes:
        b.flatness([int(x) for x in a.sizes.split(",")])
    if a.xfs:
        b.xfs()
    if a.chain:
        b.chains()
    if a.big:
        b.big()
    if a.million:
        b.million()
    text = "\n".join(b.header(argv) + b.lines + b.targets()) + "\n"
    print(text)
    if a.out:
        Path(a.out).write_text(text)


if __name__ == "__main__":
    main()
