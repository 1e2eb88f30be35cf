#!/usr/bin/env python3
"""postroom on a guest kernel's own FAT, exFAT and NTFS drivers and on NFS
and SMB shares served inside the guest.

Usage: run.py --postroom POSTROOM [--fs NAME,...] [--dir DIR] [--bulk N]
              [--sample N] [--timeout S] [--boot-timeout S] [--probe]
              [--bench [--before BIN] [--baseline BIN] [--count N]
               [--rounds N]]
       run.py --postroom POSTROOM --crash [--fs vfat,exfat] [--budget N]
              [--flush-states N] [--messages N] [--keep DIR] [--recorder REC]
              [--dir DIR]
       run.py --packages

Boots Debian's kernel (PACKAGES names it; downloaded with apt-get, unpacked
with dpkg -x, never installed) in qemu without KVM, on an initramfs of
busybox and the virtio, 9p and overlay modules built in DIR (default: the
folder "guest" beside POSTROOM's build folder). The guest sees the host's
"/" read-only over 9p under a tmpfs overlay, so the host's postroom,
Python, strace, mkfs and servers run in it; one disk image a file system,
made on the host, is a virtio disk with cache=writeback. Inside
(tests/guest/inside.py), on each file system named: the scenarios of
tests/fsmatrix_test.py (--mounted) and a sample of tests/faults_test.py's
sweeps. The guest's serial console is copied here as it comes; its report,
one line a file system, comes out through a second 9p folder. With --probe,
tests/guest/probe.py runs instead: what each flushing call sends the disk,
and on vfat, exfat and ntfs3 whether a batch's cache flushes come after its
writes (exit 1 when not). With --bench, bench/guest_bench.py runs instead:
seconds per 1,000 messages of BIN (--before), POSTROOM and
postroom_baseline --flush=drive=256 on each file system named (ext4 too).
With --crash, tests/crash/sweep.py runs instead, on the guest kernel's own
vfat and exfat (no disk: the sweep's images, loop devices and recorder are
the guest's own; REC defaults to tests/crash_recorder in POSTROOM's build
folder): a sample of about BUDGET states of postroom and of the
contender on each (FLUSH-STATES of them at a flush), of an inbox of
MESSAGES; about 11 minutes with the defaults (docs/durability.md has the
figures).
--packages prints the packages the host needs (.ci/run installs them).

Exit 0 when every file system passed, 1 when one failed or the guest did not
boot or finish in time, 77 (skip) only when a package is missing and CI is
not set. qemu is killed and the run's folder removed however this ends
(tests/support/guard.py).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
from guard import guard  # noqa: E402

KVER = "6.12.107+deb12-amd64"  # the first of bookworm's with ntfs3
KPKG = "linux-image-%s-unsigned" % KVER
# What the host must have installed (.ci/run installs them); the kernel
# package is only downloaded.
PACKAGES = ["qemu-system-x86", "busybox-static", "cpio", "kmod", "xz-utils",
            "strace", "e2fsprogs", "dosfstools", "exfatprogs", "ntfs-3g",
            "nfs-kernel-server", "nfs-common", "rpcbind", "samba",
            "smbclient", "cifs-utils", "iproute2"]
# A program of each package, to tell which are missing.
PROGRAMS = {"qemu-system-x86": "qemu-system-x86_64",
            "busybox-static": "/bin/busybox", "cpio": "cpio",
            "kmod": "depmod", "xz-utils": "xz", "strace": "strace",
            "e2fsprogs": "mkfs.ext4", "dosfstools": "mkfs.vfat",
            "exfatprogs": "mkfs.exfat", "ntfs-3g": "mkntfs",
            "nfs-kernel-server": "rpc.nfsd", "nfs-common": "mount.nfs",
            "rpcbind": "rpcbind", "samba": "smbd", "smbclient": "smbpasswd",
            "cifs-utils": "mount.cifs", "iproute2": "ip"}
# Modules the initramfs loads itself, in order; the rest come from the
# unpacked package over 9p.
BOOT_MODULES = ["netfs", "9pnet", "9pnet_virtio", "9p", "virtio_blk",
                "overlay"]
FS = ["vfat", "exfat", "ntfs3", "nfs3", "nfs4", "smb3"]
# Those the crash sweep runs on.
CRASH_FS = ["vfat", "exfat"]
# The disk each file system needs: serial, size, mkfs (the shares are
# served from ext4).
DISKS = {
    "vfat": ("vfat", "512M", ["mkfs.vfat", "-F", "32"]),
    "exfat": ("exfat", "512M", ["mkfs.exfat"]),
    "ntfs3": ("ntfs3", "512M", ["mkntfs", "-F", "-Q"]),
    "srv": ("srv", "1G", ["mkfs.ext4", "-q", "-F"]),
}
SKIP = 77
IN_CI = os.environ.get("CI") == "true"

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in %(modules)s; do
  insmod /mods/$m.ko || echo "guest: insmod $m failed"
done
mkdir -p /lower /up /new
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 \
  hostroot /lower || echo "guest: no 9p root"
mount -t tmpfs -o size=75%% tmpfs /up
mkdir -p /up/u /up/w
mount -t overlay -o lowerdir=/lower,upperdir=/up/u,workdir=/up/w overlay /new
mkdir -p /new/results
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /new/results
echo up > /new/results/booted
exec switch_root /new /bin/sh /results/stage2.sh
echo "guest: switch_root failed"
echo o > /proc/sysrq-trigger
"""

# The root of the guest: its own proc, sys and dev over the host's (its
# /tmp is the host's under the overlay, so a build folder there is seen),
# the unpacked modules where modprobe looks, then the command; the guest
# powers off when it ends.
STAGE2 = r"""mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm && mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mkdir -p /lib/modules
mount --bind %(modules)s /lib/modules
ip link set lo up
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LC_ALL=C.UTF-8
%(command)s > /dev/console 2>&1
echo $? > /results/rc
sync
echo o > /proc/sysrq-trigger
sleep 60  # power-off is not at once; init must not exit before
"""


def say(what):
    print("guest: " + what, flush=True)


def sh(*cmd, cwd=None):
    p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True)
    if p.returncode != 0:
        sys.exit("guest: %s: exit %d: %s" % (
            " ".join(cmd), p.returncode,
            p.stderr.decode(errors="replace").strip()[-600:]))
    return p.stdout.decode(errors="replace")


def missing_packages():
    return [p for p, prog in PROGRAMS.items()
            if not (os.path.exists(prog) if prog.startswith("/")
                    else shutil.which(prog))]


def kernel(cache):
    """The unpacked kernel package in cache, downloaded once; its vmlinuz
    and its modules folder (with modules.dep)."""
    top = os.path.join(cache, "kernel-" + KVER)
    vmlinuz = os.path.join(top, "boot", "vmlinuz-" + KVER)
    mods = os.path.join(top, "lib", "modules")
    if os.path.exists(os.path.join(mods, KVER, "modules.dep")):
        return vmlinuz, mods
    dl = tempfile.mkdtemp(prefix="download-", dir=cache)
    try:
        say("downloading " + KPKG)
        sh("apt-get", "download", KPKG, cwd=dl)
        deb = [n for n in os.listdir(dl) if n.endswith(".deb")][0]
        part = top + ".part"
        shutil.rmtree(part, ignore_errors=True)
        sh("dpkg-deb", "-x", os.path.join(dl, deb), part)
        sh("depmod", "-b", part, KVER)
        os.rename(part, top)
    finally:
        shutil.rmtree(dl, ignore_errors=True)
    return vmlinuz, mods


def initramfs(cache, mods):
    """A gzip'ed cpio of busybox, the boot modules (unpacked) and /init."""
    out = os.path.join(cache, "initramfs-%s.gz" % KVER)
    root = tempfile.mkdtemp(prefix="initramfs-", dir=cache)
    try:
        for d in ("bin", "dev", "proc", "sys", "mods"):
            os.makedirs(os.path.join(root, d))
        shutil.copy("/bin/busybox", os.path.join(root, "bin", "busybox"))
        dep = {}
        for line in open(os.path.join(mods, KVER, "modules.dep")):
            path = line.split(":")[0]
            dep[os.path.basename(path).split(".ko")[0]] = path
        for m in BOOT_MODULES:
            src = os.path.join(mods, KVER, dep[m])
            dst = os.path.join(root, "mods", m + ".ko")
            with open(dst, "wb") as f:
                subprocess.run(["xz", "-dc", src], stdout=f, check=True)
        with open(os.path.join(root, "init"), "w") as f:
            f.write(INIT % {"modules": " ".join(BOOT_MODULES)})
        os.chmod(os.path.join(root, "init"), 0o755)
        names = subprocess.run(["find", "."], cwd=root, capture_output=True,
                               check=True).stdout
        with open(out, "wb") as f:
            cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet"],
                                    cwd=root, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE)
            gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout,
                                  stdout=f)
            cpio.stdout.close()
            cpio.communicate(names)
            gz.wait()
            if cpio.returncode or gz.returncode:
                sys.exit("guest: cannot pack the initramfs")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return out


def disks_for(names):
    want = [n for n in ("vfat", "exfat", "ntfs3") if n in names]
    if any(n in names for n in ("nfs3", "nfs4", "smb3", "ext4")):
        want.append("srv")
    return want


def boot(a, run_dir, vmlinuz, mods, initrd, disks, command, limit):
    """Boots the guest with command as its work; copies its console here.
    The guest's exit status, or None when it did not boot, did not finish
    within limit s, or died first."""
    results = os.path.join(run_dir, "results")
    os.makedirs(results)
    with open(os.path.join(results, "stage2.sh"), "w") as f:
        f.write(STAGE2 % {"modules": mods,
                          "command": command})
    drives = []
    for d in disks:
        serial, size, mkfs = DISKS[d]
        img = os.path.join(run_dir, d + ".img")
        sh("truncate", "-s", size, img)
        sh(*(mkfs + [img]))
        drives += ["-drive", "file=%s,format=raw,if=none,id=%s,"
                   "cache=writeback" % (img, d),
                   "-device", "virtio-blk-pci,drive=%s,serial=%s" % (d,
                                                                     serial)]
    console = os.path.join(run_dir, "console")
    cmd = ["qemu-system-x86_64", "-accel", "tcg,thread=multi", "-smp", "2",
           "-m", "3072", "-nographic", "-no-reboot", "-nodefaults",
           "-serial", "file:" + console,
           "-kernel", vmlinuz, "-initrd", initrd,
           "-append", "console=ttyS0 panic=1 quiet loglevel=4",
           "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,"
           "readonly=on,multidevs=remap",
           "-virtfs", "local,path=%s,mount_tag=results,security_model=none"
           % results] + drives
    t0 = time.time()
    q = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(run_dir, "qemu.log"), "w"))
    token = guard().add("proc", q.pid)
    shown, booted = 0, False
    try:
        while q.poll() is None:
            time.sleep(1)
            shown = show(console, shown)
            if not booted and os.path.exists(os.path.join(results,
                                                          "booted")):
                booted = True
                say("booted in %.0f s" % (time.time() - t0))
            if not booted and time.time() - t0 > a.boot_timeout:
                say("did not boot within %d s" % a.boot_timeout)
                break
            if time.time() - t0 > limit:
                say("did not finish within %d s" % limit)
                break
    finally:
        if q.poll() is None:
            q.kill()
        q.wait()
        guard().done(token)
    show(console, shown)
    if not booted:
        err = open(os.path.join(run_dir, "qemu.log")).read().strip()
        if err:
            say("qemu: " + err[-800:])
        return None, results
    try:
        return int(open(os.path.join(results, "rc")).read()), results
    except (OSError, ValueError):
        say("the guest ended without an exit status")
        return None, results


def show(console, shown):
    try:
        with open(console, "rb") as f:
            f.seek(shown)
            data = f.read()
    except OSError:
        return shown
    if data:
        sys.stdout.write(data.decode("utf-8", "replace"))
        sys.stdout.flush()
    return shown + len(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--postroom", required=True)
    ap.add_argument("--fs", default=",".join(FS),
                    help="comma list of: " + ", ".join(FS))
    ap.add_argument("--dir", help="where the kernel and the initramfs are "
                    "kept (default: guest/ beside POSTROOM's folder)")
    ap.add_argument("--bulk", type=int, default=100,
                    help="generated messages of the bulk case")
    ap.add_argument("--sample", type=int, default=2,
                    help="points of faults_test.py's sweep (its --sample)")
    ap.add_argument("--timeout", type=int, default=3000,
                    help="the whole guest run, s")
    ap.add_argument("--boot-timeout", type=int, default=300)
    ap.add_argument("--probe", action="store_true",
                    help="measure the flushes of each call instead")
    ap.add_argument("--crash", action="store_true",
                    help="run the power-cut sweep instead (vfat, exfat)")
    ap.add_argument("--budget", type=int, default=20,
                    help="crash states a program and file system (--crash)")
    ap.add_argument("--messages", type=int, default=8,
                    help="messages of the crash sweep's inbox (--crash)")
    ap.add_argument("--flush-states", type=int, default=8,
                    help="of the budget, the states at a flush (--crash)")
    ap.add_argument("--keep", help="a host folder to copy the crash "
                    "sweep's failing states to, as images before any repair "
                    "(--crash)")
    ap.add_argument("--recorder", help="the crash sweep's recorder (default: "
                    "tests/crash_recorder in POSTROOM's build folder)")
    ap.add_argument("--bench", action="store_true",
                    help="time BIN, POSTROOM and the baseline instead")
    ap.add_argument("--before", help="the program to compare (--bench; "
                    "default: POSTROOM)")
    ap.add_argument("--baseline", help="postroom_baseline (--bench; default: "
                    "bench/postroom_baseline of POSTROOM's build)")
    ap.add_argument("--count", type=int, default=500,
                    help="messages of the corpus (--bench)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="runs of each program (--bench)")
    ap.add_argument("--packages", action="store_true",
                    help="print the packages the host needs, and exit")
    if "--packages" in sys.argv[1:]:
        print(" ".join(PACKAGES))
        return
    a = ap.parse_args()
    if a.crash and a.fs == ",".join(FS):
        a.fs = ",".join(CRASH_FS)
    names = a.fs.split(",")
    have = CRASH_FS if a.crash else FS + (["ext4"] if a.bench else [])
    for n in names:
        if n not in have:
            sys.exit("guest: no file system %r (have %s)" % (n,
                                                            ", ".join(have)))
    post = os.path.abspath(a.postroom)
    if not os.access(post, os.X_OK):
        sys.exit("guest: no program %s" % post)
    build = os.path.dirname(os.path.dirname(post))  # POSTROOM's build folder
    rec = os.path.abspath(a.recorder or os.path.join(build, "tests",
                                                     "crash_recorder"))
    if a.crash and not os.access(rec, os.X_OK):
        sys.exit("guest: no recorder %s (built where libfuse3 is found)"
                 % rec)
    missing = missing_packages()
    if missing:
        print("guest: %s: install %s" % ("FAILED" if IN_CI else "SKIPPED",
                                         " ".join(missing)))
        sys.exit(1 if IN_CI else SKIP)
    if os.geteuid() != 0:
        print("guest: %s: the guest's 9p root needs root" % (
            "FAILED" if IN_CI else "SKIPPED"))
        sys.exit(1 if IN_CI else SKIP)
    cache = os.path.abspath(a.dir or os.path.join(build, "guest"))
    os.makedirs(cache, exist_ok=True)
    guard()  # before anything is started
    t0 = time.time()
    vmlinuz, mods = kernel(cache)
    initrd = initramfs(cache, mods)
    run_dir = tempfile.mkdtemp(prefix="run-", dir=cache)
    token = guard().add("dir", run_dir)
    try:
        if a.crash:
            command = " ".join([
                "python3", os.path.join(HERE, "inside.py"), post, "--crash",
                "--recorder", rec, "--fs", ",".join(names), "--budget",
                str(a.budget), "--flush-states", str(a.flush_states),
                "--messages", str(a.messages), "--report",
                "/results/report"] + (["--keep", "/results/keep"]
                                      if a.keep else []))
        elif a.bench:
            base = os.path.abspath(a.baseline or os.path.join(
                build, "bench", "postroom_baseline"))
            command = " ".join([
                "python3", os.path.join(os.path.dirname(TESTS), "bench",
                                        "guest_bench.py"),
                "--before", os.path.abspath(a.before or post), "--after",
                post, "--baseline", base, "--fs", ",".join(names), "--count",
                str(a.count), "--rounds", str(a.rounds), "--report",
                "/results/report"])
        elif a.probe:
            command = " ".join([
                "python3", os.path.join(HERE, "probe.py"), "--fs",
                ",".join(names), "--report", "/results/report"])
        else:
            command = " ".join([
                "python3", os.path.join(HERE, "inside.py"), post,
                "--fs", ",".join(names), "--bulk", str(a.bulk),
                "--sample", str(a.sample), "--report", "/results/report"])
        disks = [] if a.crash else disks_for(names)
        rc, results = boot(a, run_dir, vmlinuz, mods, initrd, disks, command,
                           a.timeout)
        if rc is None and not os.path.exists(os.path.join(results, "booted")):
            # TCG has been seen to end a boot with a kernel oops now and
            # then; a second boot that fails too is the failure told.
            say("the guest did not boot; booting it once more")
            shutil.rmtree(run_dir)
            os.makedirs(run_dir)
            rc, results = boot(a, run_dir, vmlinuz, mods, initrd, disks,
                               command, a.timeout)
        report = ""
        try:
            report = open(os.path.join(results, "report")).read()
        except OSError:
            pass
        if a.keep and os.path.isdir(os.path.join(results, "keep")):
            # sparse, as made: each image is mostly the file system's holes
            os.makedirs(a.keep, exist_ok=True)
            sh("cp", "-r", "--sparse=always",
               os.path.join(results, "keep", "."), a.keep)
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
        guard().done(token)
    print("\nguest (%s, %.0f s in all):" % (KVER, time.time() - t0))
    print(report.rstrip() or "  no report")
    if rc is None:
        print("guest: FAILED: the guest did not boot or did not finish")
        sys.exit(1)
    failed = [l.split()[0].rstrip(":") for l in report.splitlines()
              if "FAILED" in l]
    if rc != 0 or failed:
        print("guest: FAILED on %s" % (", ".join(failed) or
                                       "(exit %d)" % rc))
        sys.exit(1)
    print("guest: passed on " + ", ".join(names))


if __name__ == "__main__":
    main()
