#!/usr/bin/python3
"""fuse_test.py: tarnwick on live FUSE file systems of this test's own (python3-fuse), each
mounted in a temporary directory made here.

  a. One lists names longer than 255 bytes: it holds top/ with two ordinary files, a
     subdirectory with a file, a file whose name is 300 bytes and a directory whose name is
     1,000 bytes (FUSE allows names of up to 1,024). tarnwick -i<mount>/top must delete
     every ordinary item, pass over the two long names without crashing, and report that
     top itself could not be removed (145), exit 0.
  b. One answers a listing read again on the same handle (rewound) with "." and ".." alone,
     as smbnetfs does: a tree of files in the start directory and in nested directories
     must go completely, serially and with -j8, and a dry run (-n) must foretell, print and
     log exactly what the real run then does.

Usage: fuse_test.py TARNWICK [serve KIND MOUNTPOINT]. Exits 0 when it held, 1 when not, 77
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


# The tree of the rewinding file system: files beside directories at every level.
REWIND_TREE = ["a", "b", "c", "s/", "s/d", "s/e", "s/t/", "s/t/f", "u/", "u/g"]
REWIND_TOPS = ["serial", "j8", "dry"]


def serve(kind, mountpoint):
    import fuse
    fuse.fuse_python_api = (0, 2)

    # Two links for every directory, subdirectories or not: the search must still read
    # /top to find sub.
    TreeFS = livetest.tree_fs(fuse, {"/": "d", "/top": "d", "/top/ok1": "f", "/top/ok2": "f",
                                     "/top/sub": "d", "/top/sub/ok3": "f",
                                     "/top/" + LONG_FILE: "f", "/top/" + LONG_DIR: "d"})

    class Listing:
        """One open directory handle: whether its listing was given once."""
        def __init__(self):
            self.given = False

    class RewindFS(TreeFS):
        """A tree for each of REWIND_TOPS; a listing read again on the same handle (from its
        start, as after a rewind) shows "." and ".." alone."""
        def __init__(self, *args, **kw):
            super().__init__(*args, **kw)
            self.kinds = {"/": "d"}
            for top in REWIND_TOPS:
                self.kinds["/" + top] = "d"
                for item in REWIND_TREE:
                    self.kinds["/" + top + "/" + item.rstrip("/")] = "d" if item.endswith("/") else "f"

        def opendir(self, path):
            return Listing() if self.kinds.get(path) == "d" else -errno.ENOENT

        def readdir(self, path, offset, listing):
            names = [".", ".."] if listing.given else [".", ".."] + self.children(path)
            listing.given = True
            for name in names:
                yield fuse.Direntry(name)

        def releasedir(self, path, listing):
            return 0

    server = (RewindFS if kind == "rewind" else TreeFS)(usage="", dash_s_do="setsingle")
    server.parse(["fuse_test", mountpoint, "-f", "-s", "-o", "allow_other"], errex=1)
    server.main()


def skip(why):
    livetest.skip("TWK_REQUIRE_FUSE", "the live FUSE test", why)


def mount(tarnwick, root, kind, ready):
    """Serve kind's file system at root/kind; returns the mount point and the server."""
    mnt = os.path.join(root, kind)
    os.mkdir(mnt)
    err = os.path.join(root, kind + ".err")
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), tarnwick, "serve", kind, mnt],
                            stdout=subprocess.DEVNULL, stderr=open(err, "w"))
    deadline = time.time() + 20
    while not os.path.isdir(os.path.join(mnt, ready)):
        if proc.poll() is not None or time.time() > deadline:
            livetest.unmount(mnt, proc)
            with open(err) as f:
                skip("the FUSE file system could not be mounted: " + f.read()[-300:])
        time.sleep(0.1)
    return mnt, proc


def long_names(tarnwick, root, failures):
    mnt, proc = mount(tarnwick, root, "long", "top")
    try:
        names = os.listdir(os.path.join(mnt, "top"))
        if LONG_FILE not in names or LONG_DIR not in names:
            skip("this kernel does not list names longer than 255 bytes from FUSE")
        top = os.path.join(mnt, "top")
        assert top.startswith("/tmp/twk-test.fuse."), top
        r = subprocess.run([tarnwick, "-i" + top, "-l" + os.path.join(root, "run.log")],
                           capture_output=True, text=True, timeout=60)
        want = livetest.report(5, top, 145)
        if r.returncode != 0 or r.stdout != want:
            failures.append(f"long names: status {r.returncode}, output {r.stdout!r}, errors {r.stderr[-300:]!r}")
        left = sorted(os.listdir(top)) if os.path.isdir(top) else None
        if left != sorted([LONG_FILE, LONG_DIR]):
            failures.append(f"left in top: {[n[:20] + '...' if len(n) > 20 else n for n in (left or [])]}")
    finally:
        livetest.unmount(mnt, proc)


def rewound(tarnwick, root, failures):
    mnt, proc = mount(tarnwick, root, "rewind", REWIND_TOPS[-1])
    try:
        for top, extra in (("serial", []), ("j8", ["-j8"]), ("dry", ["-n"]), ("dry", [])):
            start = os.path.join(mnt, top)
            assert start.startswith("/tmp/twk-test.fuse."), start
            log = os.path.join(root, f"{top}{''.join(extra)}.log")
            r = subprocess.run([tarnwick, "-i" + start, "-l" + log] + extra,
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0 or r.stdout != "":
                failures.append(f"rewound {top} {extra}: status {r.returncode}, output {r.stdout!r}, "
                                f"errors {r.stderr[-300:]!r}")
            gone = top not in os.listdir(mnt)
            if gone == (extra == ["-n"]):
                left = os.listdir(start) if not gone else []
                failures.append(f"rewound {top} {extra}: {'removed' if gone else 'left ' + repr(sorted(left))}")
        dry, real, serial = (livetest.log_messages(os.path.join(root, n)) for n in ("dry-n.log", "dry.log", "serial.log"))
        if dry[:1] + dry[2:] != real or dry[1:2] != [livetest.DRY_RUN_LINE]:
            failures.append("rewound: the dry run's log differs from the real run's")
        if [m.replace("/serial", "/dry") for m in serial] != real:
            failures.append("rewound: the serial run's log differs from the same tree's after a dry run")
        if not any(m.endswith("/dry/a") for m in real):
            failures.append(f"rewound: the start directory's files are not in the log: {real[:8]!r}")
    finally:
        livetest.unmount(mnt, proc)


def main():
    tarnwick = os.path.abspath(sys.argv[1])
    livetest.require_python_fuse(skip)
    root = tempfile.mkdtemp(prefix="twk-test.fuse.", dir="/tmp")
    failures = []
    try:
        long_names(tarnwick, root, failures)
        rewound(tarnwick, root, failures)
    finally:
        subprocess.run(["rm", "-rf", root])
    for f in failures:
        print("FAILED: " + f)
    if failures or livetest.failures:
        sys.exit(1)
    print("held: the ordinary items deleted, the 300- and 1,000-byte names passed over, top reported (145); "
          "where a rewound listing shows only dots, every tree gone serially and with -j8, a dry run foretelling it")


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[2] == "serve":
        serve(sys.argv[3], sys.argv[4])
    else:
        main()
