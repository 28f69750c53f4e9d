#!/usr/bin/python3
"""fat_test.py: tarnwick on real FAT and exFAT volumes through their FUSE drivers.

An exFAT image (mkfs.exfat) mounted through exfat-fuse and a FAT image (mkfs.vfat) through
fusefat, each on a loop device of the test's own, in a temporary directory of its own.
Neither driver keeps an extended attribute or a mode of the volume's own, so the run keeps
no store: it asks the start directory twice whether the volume has attributes and no item
afterwards (counted by strace), traces a dot name hidden, and removes the whole tree; a
dry run first changes nothing and prints and logs as the run then does.

Usage: fat_test.py TARNWICK. Exits 0 when every check held, 1 when one failed, 77 (skip)
when the machine lacks what the test needs; with TWK_REQUIRE_FAT=1 a skip is a failure.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import livetest
from livetest import check

TARNWICK = os.path.abspath(sys.argv[1])
TOOLS = {"mkfs.exfat": "exfatprogs", "mount.exfat-fuse": "exfat-fuse", "mkfs.vfat": "dosfstools",
         "fusefat": "fusefat", "losetup": "mount", "strace": "strace"}


def skip(why):
    livetest.skip("TWK_REQUIRE_FAT", "the FAT test", why)


def preflight():
    livetest.preflight("TWK_REQUIRE_FAT", "the FAT test", "it sets up loop devices and mounts", TOOLS)


def volume(root, name, mkfs, mount):
    """A new image root/NAME.img on a loop device, mounted on root/NAME: (loop, mnt)."""
    image = os.path.join(root, name + ".img")
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(mkfs + [image], check=True, capture_output=True)
    p = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if p.returncode != 0:
        skip("no loop device: " + p.stderr.strip())
    loop = p.stdout.strip()
    mnt = os.path.join(root, name)
    os.mkdir(mnt)
    if subprocess.run(mount + [loop, mnt], capture_output=True).returncode != 0:
        subprocess.run(["losetup", "-d", loop])
        skip(mount[0] + " cannot mount here (FUSE)")
    return loop, mnt


def make_tree(top):
    for d in ("", "sub", "sub/deeper", ".hidden"):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    for f in ("a.txt", ".profile", "sub/b", "sub/deeper/c", ".hidden/d"):
        with open(os.path.join(top, f), "w") as fp:
            fp.write(f + "\n")


def one_volume(root, name, mkfs, mount):
    loop, mnt = volume(root, name, mkfs, mount)
    try:
        top = os.path.join(mnt, "T")
        make_tree(top)
        logs = {}
        outs = {}
        for mode in ("-n", None):
            log = os.path.join(root, name + (".dry" if mode else ".real") + ".log")
            trace = os.path.join(root, name + ".strace")
            args = [TARNWICK, "-l" + log, "-i" + top] + ([mode] if mode else [])
            # LeakSanitizer cannot work under a tracer: a sanitized build's leak check is off
            # for the traced runs only.
            env = dict(os.environ)
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
            p = subprocess.run(["strace", "-f", "-qq",
                                "-o", trace] + args, capture_output=True, timeout=120, env=env)
            outs[mode] = (p.returncode, p.stdout)
            logs[mode] = livetest.log_messages(log)
            with open(trace) as f:
                looks = [line for line in f if re.search(r"getxattr|syscall_0x1d0\(", line)]
            check(len(looks) == 2, name + ": the start directory asked twice, no item (%d looks)" % len(looks))
        check(outs["-n"] == outs[None], name + ": the dry run prints and exits as the run")
        dry = [line for line in logs["-n"] if line != livetest.DRY_RUN_LINE]
        check(dry == logs[None], name + ": the dry run logs as the run, its first line aside")
        check(outs[None] == (0, b""), name + ": the run reports nothing and exits 0")
        lines = logs[None]
        check("File %s/.profile Attributes are 2" % top in lines, name + ": a dot name is hidden")
        check("File %s/a.txt Attributes are 0" % top in lines, name + ": a file is plain")
        check("Directory %s/sub Attributes are 10" % top in lines, name + ": a directory is a directory")
        check(not os.path.exists(top), name + ": the tree is gone")
        check(not [l for l in lines if re.match(r"Emsg", l)], name + ": no failure in the log")
    finally:
        subprocess.run(["umount", mnt], capture_output=True)
        subprocess.run(["losetup", "-d", loop], capture_output=True)


def main():
    preflight()
    root = tempfile.mkdtemp(prefix="twk-test.fat.")
    try:
        one_volume(root, "exfat", ["mkfs.exfat"], ["mount.exfat-fuse"])
        one_volume(root, "fat", ["mkfs.vfat"], ["fusefat", "-o", "rw+"])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    livetest.finish()


main()
