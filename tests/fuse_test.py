#!/usr/bin/python3
"""fuse_test.py: tarnwick on a live FUSE file system that lists names longer than 255 bytes.

A FUSE file system of this test's own (python3-fuse), mounted in a temporary directory made
here, holds top/ with two ordinary files, a subdirectory with a file, a file whose name is
300 bytes and a directory whose name is 1,000 bytes (FUSE allows names of up to 1,024).
tarnwick -i<mount>/top must delete every ordinary item, pass over the two long names
without crashing, and report that top itself could not be removed (145), exit 0.

Usage: fuse_test.py TARNWICK [serve MOUNTPOINT]. Exits 0 when it held, 1 when not, 77
(skip) when the machine cannot mount FUSE; with TWK_REQUIRE_FUSE=1 a skip is a failure.
"""
import os
import subprocess
import sys
import tempfile
import time

import livetest

LONG_FILE = "f" * 300
LONG_DIR = "d" * 1000


def serve(mountpoint):
    import fuse
    fuse.fuse_python_api = (0, 2)

    # Two links for every directory, subdirectories or not: the search must still read
    # /top to find sub.
    TreeFS = livetest.tree_fs(fuse, {"/": "d", "/top": "d", "/top/ok1": "f", "/top/ok2": "f",
                                     "/top/sub": "d", "/top/sub/ok3": "f",
                                     "/top/" + LONG_FILE: "f", "/top/" + LONG_DIR: "d"})

    server = TreeFS(usage="", dash_s_do="setsingle")
    server.parse(["fuse_test", mountpoint, "-f", "-s", "-o", "allow_other"], errex=1)
    server.main()


def skip(why):
    livetest.skip("TWK_REQUIRE_FUSE", "the live FUSE test", why)


def main():
    tarnwick = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("it must run as root, to mount")
    if not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse")
    try:
        import fuse  # noqa: F401
    except ImportError:
        skip("python3-fuse is not installed (apt-get install python3-fuse)")
    root = tempfile.mkdtemp(prefix="twk-test.fuse.", dir="/tmp")
    mnt = os.path.join(root, "mnt")
    os.mkdir(mnt)
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), tarnwick, "serve", mnt],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "fuse.err"), "w"))
    failures = []
    try:
        deadline = time.time() + 20
        while not os.path.isdir(os.path.join(mnt, "top")):
            if proc.poll() is not None or time.time() > deadline:
                with open(os.path.join(root, "fuse.err")) as f:
                    skip("the FUSE file system could not be mounted: " + f.read()[-300:])
            time.sleep(0.1)
        names = os.listdir(os.path.join(mnt, "top"))
        if LONG_FILE not in names or LONG_DIR not in names:
            skip("this kernel does not list names longer than 255 bytes from FUSE")
        top = os.path.join(mnt, "top")
        assert top.startswith("/tmp/twk-test.fuse."), top
        r = subprocess.run([tarnwick, "-i" + top, "-l" + os.path.join(root, "run.log")],
                           capture_output=True, text=True, timeout=60)
        want = f"Emsg2 - Logic Error=5 Name={top}\nEmsg11 - Directory Delete Failed, Error = 145"
        if r.returncode != 0 or r.stdout != want:
            failures.append(f"status {r.returncode}, output {r.stdout!r}, errors {r.stderr[-300:]!r}")
        left = sorted(os.listdir(top)) if os.path.isdir(top) else None
        if left != sorted([LONG_FILE, LONG_DIR]):
            failures.append(f"left in top: {[n[:20] + '...' if len(n) > 20 else n for n in (left or [])]}")
    finally:
        livetest.unmount(mnt, proc)
        subprocess.run(["rm", "-rf", root])
    for f in failures:
        print("FAILED: " + f)
    if failures:
        sys.exit(1)
    print("held: the ordinary items deleted, the 300- and 1,000-byte names passed over, top reported (145)")


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "serve":
        serve(sys.argv[3])
    else:
        main()
