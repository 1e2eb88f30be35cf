#!/usr/bin/env python3
"""The guest's half of tests/guest/run.py: mounts each file system named,
with the guest kernel's own drivers or servers of its own on 127.0.0.1, and
runs on it tests/fsmatrix_test.py --mounted and tests/faults_test.py
--sample. One line a file system goes to the report as soon as it is done,
so a run cut short still tells what it reached.

With --crash, tests/crash/sweep.py runs instead, on the kernel's own vfat
and exfat (the sweep's "vfat" and "kexfat"): a bounded sample of crash
states of postroom and of the contender on each, its loop devices and the
recorder's FUSE mount the guest's own.

Usage: inside.py POSTROOM --fs NAME,... --bulk N --sample N --report FILE
       inside.py POSTROOM --crash --recorder REC --fs vfat,exfat
                 --budget N --flush-states N --messages N [--keep DIR]
                 --report FILE
"""

import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)
from faults_test import fstype  # noqa: E402

PASSWORD = "postroom"
# The export, shared by NFSv3 (by its path) and NFSv4 (as the pseudo-root,
# fsid=0); "sync": the server answers a write once it is on its disk.
EXPORT = "/srv/exp"
EXPORTS = ("%s 127.0.0.1(rw,sync,no_root_squash,no_subtree_check,insecure,"
           "fsid=0)\n" % EXPORT)
SMB_DIR = "/srv/smb"
SMB_CONF = """[global]
  interfaces = lo
  bind interfaces only = yes
  disable netbios = yes
  smb ports = 445
  server min protocol = SMB3_11
  passdb backend = tdbsam
  load printers = no
  printcap name = /dev/null
  private dir = /run/smb/private
  lock directory = /run/smb/lock
  state directory = /run/smb/state
  cache directory = /run/smb/cache
  pid directory = /run/smb/pid
  ncalrpc dir = /run/smb/ncalrpc
  log file = /run/smb/log
[mail]
  path = %s
  read only = no
  force user = root
""" % SMB_DIR
# The cases of the matrix each file system calls for, as fsmatrix names
# them; the shares are served from ext4, whose names end at 255 bytes.
EXTRAS = {
    "vfat": ["refused:colon,question", "folded"],
    "exfat": ["refused:colon,question", "folded", "long"],
    "ntfs3": ["long"],
    "nfs3": [], "nfs4": [], "smb3": [],
}


class Failed(Exception):
    pass


def sh(*cmd, timeout=120, input=None):
    p = subprocess.run(cmd, input=input, capture_output=True,
                       timeout=timeout)
    if p.returncode != 0:
        raise Failed("%s: exit %d: %s" % (" ".join(cmd), p.returncode, (
            p.stderr or p.stdout).decode(errors="replace").strip()[-400:]))
    return p.stdout.decode(errors="replace")


def disk(serial):
    """/dev/vdX of the virtio disk given serial."""
    for d in sorted(os.listdir("/sys/block")):
        try:
            if open("/sys/block/%s/serial" % d).read().strip() == serial:
                return "/dev/" + d
        except OSError:
            pass
    raise Failed("no disk of serial %s" % serial)


def mount(kind, src, mnt, opts=None):
    os.makedirs(mnt, exist_ok=True)
    sh(*(["mount", "-t", kind] + (["-o", opts] if opts else []) +
         [src, mnt]), timeout=180)
    return mnt


SERVED = set()


def srv():
    if "srv" not in SERVED:
        sh("modprobe", "ext4")
        mount("ext4", disk("srv"), "/srv")
        os.makedirs(EXPORT, exist_ok=True)
        os.makedirs(SMB_DIR, exist_ok=True)
        SERVED.add("srv")


def nfs_server():
    if "nfs" in SERVED:
        return
    srv()
    for m in ("nfsd", "nfs", "nfsv3", "nfsv4"):
        sh("modprobe", m)
    mount("nfsd", "nfsd", "/proc/fs/nfsd")
    # A fresh server refuses NFSv4 opens for its grace period (90 s by
    # default): nothing is left to recover here.
    for f, v in (("nfsv4leasetime", "10"), ("nfsv4gracetime", "10")):
        with open("/proc/fs/nfsd/" + f, "w") as out:
            out.write(v)
    with open("/etc/exports", "w") as f:
        f.write(EXPORTS)
    for d in ("/run/rpcbind", "/var/lib/nfs/v4recovery", "/var/lib/nfs/sm",
              "/var/lib/nfs/sm.bak"):
        os.makedirs(d, exist_ok=True)
    sh("rpcbind", "-w")
    sh("rpc.statd")
    sh("exportfs", "-ra")
    sh("rpc.mountd")
    sh("rpc.nfsd", "4")
    time.sleep(11)  # the grace period set above
    SERVED.add("nfs")


def smb_server():
    if "smb" in SERVED:
        return
    srv()
    for d in ("private", "lock", "state", "cache", "pid", "ncalrpc"):
        os.makedirs("/run/smb/" + d, exist_ok=True)
    conf = "/run/smb/smb.conf"
    with open(conf, "w") as f:
        f.write(SMB_CONF)
    sh("smbpasswd", "-c", conf, "-s", "-a", "root",
       input=("%s\n%s\n" % (PASSWORD, PASSWORD)).encode())
    subprocess.Popen(["smbd", "-s", conf, "--foreground", "--no-process-group",
                      "--debug-stdout"], stdin=subprocess.DEVNULL,
                     stdout=open("/run/smb/smbd.out", "w"),
                     stderr=subprocess.STDOUT)
    for _ in range(120):
        if subprocess.run(["smbclient", "-s", conf, "-L", "127.0.0.1", "-U",
                           "root%" + PASSWORD], capture_output=True
                          ).returncode == 0:
            break
        time.sleep(1)
    else:
        raise Failed("smbd does not answer: " +
                     open("/run/smb/smbd.out").read()[-400:])
    sh("modprobe", "cifs")
    SERVED.add("smb")


def setup(name):
    """The folder to test name in, mounted."""
    if name in ("vfat", "exfat", "ntfs3"):
        sh("modprobe", name)
        return mount(name, disk(name), "/mnt/" + name)
    if name in ("nfs3", "nfs4"):
        nfs_server()
        if name == "nfs3":
            mnt = mount("nfs", "127.0.0.1:" + EXPORT, "/mnt/nfs3", "vers=3")
        else:
            mnt = mount("nfs", "127.0.0.1:/", "/mnt/nfs4", "vers=4.2")
        d = os.path.join(mnt, name)
        os.makedirs(d, exist_ok=True)
        return d
    smb_server()
    # closetimeo=0: the client closes a file on the server when it is
    # closed, not a second later. Samba sets a written file's mtime when its
    # handle closes, so a message the test has just written would otherwise
    # change its mtime under the run, which then leaves it for the next.
    return mount("cifs", "//127.0.0.1/mail", "/mnt/smb3",
                 "vers=3.1.1,closetimeo=0,username=root,password=" + PASSWORD)


def step(what, cmd, limit):
    """Runs cmd (its output on the console); "" when it passed, else why."""
    t0 = time.time()
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=limit)
    except subprocess.TimeoutExpired:
        return "%s timed out after %d s" % (what, limit)
    print("inside: %s: exit %d in %.0f s" % (what, p.returncode,
                                            time.time() - t0), flush=True)
    return "" if p.returncode == 0 else "%s failed" % what


def one(name, a):
    t0 = time.time()
    try:
        root = setup(name)
    except (Failed, OSError, subprocess.TimeoutExpired) as e:
        return "%s: FAILED: cannot mount: %s" % (name, e)
    kind = fstype(os.path.realpath(root))
    times, bad = [], []
    matrix = os.path.join(TESTS, "fsmatrix_test.py")
    for what, cmd, limit in (
            ("matrix", [sys.executable, matrix, a.postroom, "--mounted",
                        root, "--label", name, "--bulk", str(a.bulk),
                        "--limit", "1500"] +
             ["--extra=" + x for x in EXTRAS[name]], 3000),
            ("faults", [sys.executable, os.path.join(TESTS, "faults_test.py"),
                        a.postroom, "--dir", root, "--sample",
                        str(a.sample)], 3000)):
        t1 = time.time()
        why = step("%s %s" % (name, what), cmd, limit)
        times.append("%s %.0f s" % (what, time.time() - t1))
        if why:
            bad.append(why)
    return "%s (%s): %s in %.0f s (%s)%s" % (
        name, kind, "FAILED" if bad else "ok", time.time() - t0,
        ", ".join(times), ": " + "; ".join(bad) if bad else "")


# The sweep's name of each file system with the kernel's own driver.
SWEPT = {"vfat": "vfat", "exfat": "kexfat"}
# The sweep's lines worth a place in the report: its verdict on each
# program, what it tore, what the contender's retries were.
SUMMARY = re.compile(r"^(\d+ crash states on |  torn by |  beyond the "
                     r"drive's order|  the contender was not caught|ERROR )")


def crash(name, a):
    """One report line (and the sweep's summary below it) of the crash
    sweep on the kernel's own driver of name."""
    t0 = time.time()
    try:
        sh("modprobe", "loop")
    except Failed as e:
        return "%s: FAILED: %s" % (name, e)
    if not os.path.exists("/dev/fuse"):
        return "%s: FAILED: no /dev/fuse in the guest" % name
    cmd = [sys.executable, os.path.join(TESTS, "crash", "sweep.py"),
           "--postroom", a.postroom, "--recorder", a.recorder,
           "--contender", os.path.join(TESTS, "crash", "contender.sh"),
           "--fs", SWEPT[name], "--sample", "--budget", str(a.budget),
           "--contender-budget", str(a.budget), "--flush-states",
           str(a.flush_states), "--messages", str(a.messages), "--progress"
           ] + (["--keep", a.keep] if a.keep else [])
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, errors="replace")
    summary = []
    for line in p.stdout:
        print(line, end="", flush=True)
        if SUMMARY.match(line):
            summary.append("    " + line.strip())
    rc = p.wait()
    return "%s (%s, crash sweep): %s in %.0f s%s\n%s" % (
        name, SWEPT[name], "ok" if rc == 0 else "FAILED (exit %d)" % rc,
        time.time() - t0, "" if rc == 0 else ": see the sweep's lines",
        "\n".join(summary))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("postroom")
    ap.add_argument("--fs", required=True)
    ap.add_argument("--bulk", type=int, default=100)
    ap.add_argument("--sample", type=int, default=2)
    ap.add_argument("--report", required=True)
    ap.add_argument("--crash", action="store_true")
    ap.add_argument("--recorder")
    ap.add_argument("--budget", type=int, default=20)
    ap.add_argument("--messages", type=int, default=8)
    ap.add_argument("--flush-states", type=int, default=8)
    ap.add_argument("--keep")
    a = ap.parse_args()
    open(a.report, "w").close()
    status = 0
    for name in a.fs.split(","):
        line = crash(name, a) if a.crash else one(name, a)
        print("inside: " + line, flush=True)
        with open(a.report, "a") as f:
            f.write("  " + line + "\n")
        if "FAILED" in line:
            status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
