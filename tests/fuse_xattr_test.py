#!/usr/bin/python3
"""fuse_xattr_test.py: one run whatever watches it, on a live FUSE file system whose
getxattr answers EIO for chosen names.

A FUSE file system of this test's own (python3-fuse), mounted afresh in a temporary
directory made here for each run, holds top/ with ordinary files, a file and a directory
whose stored attributes cannot be read (EIO), a file of those inside that directory, a
subdirectory of ordinary files and a file that cannot be deleted (EACCES), so that the run
has a failure to report. Every other call works. The bare run, -j8, -l, -r, -l -r, -j8 -l
-r and -b must print the same bytes, end with the same status, put the same report and
summary objects on record (less "seconds" and "run", and "start" objects) and leave the
same tree; the dry run must foretell the bare run's output and status (on the tree without
the file that cannot go, a refusal no look foresees) and leave the tree whole. A log adds lines, never failures: the EIO items are traced by what their mode tells.

Usage: fuse_xattr_test.py TARNWICK [serve MOUNTPOINT]. Exits 0 when it held, 1 when not,
77 (skip) when the machine cannot mount FUSE; with TWK_REQUIRE_FUSE=1 a skip is a failure.
"""
import errno
import os
import subprocess
import sys
import tempfile
import time

import livetest

# The tree, and the names whose getxattr fails with EIO.
TREE = {"/": "d", "/top": "d", "/top/a": "f", "/top/b": "f", "/top/eio-file": "f",
        "/top/eio-dir": "d", "/top/eio-dir/c": "f", "/top/eio-dir/eio-inner": "f",
        "/top/sub": "d", "/top/sub/d": "f", "/top/sub/e": "f", "/top/stuck": "f"}
EIO = {"/top/eio-file", "/top/eio-dir", "/top/eio-dir/eio-inner"}
STUCK = {"/top/stuck"}


def serve(mountpoint, stuck):
    import fuse
    fuse.fuse_python_api = (0, 2)

    class FailingXattrFS(livetest.tree_fs(fuse, {p: k for p, k in TREE.items() if stuck or p not in STUCK})):
        def unlink(self, path):
            if path in STUCK and path in self.kinds:
                return -errno.EACCES
            return super().unlink(path)

        def getxattr(self, path, name, size):
            if path not in self.kinds:
                return -errno.ENOENT
            return -errno.EIO if path in EIO else -errno.ENODATA

        def chmod(self, path, mode):
            return 0 if path in self.kinds else -errno.ENOENT

        def utime(self, path, times):
            return 0 if path in self.kinds else -errno.ENOENT

    server = FailingXattrFS(usage="", dash_s_do="setsingle")
    server.parse(["fuse_xattr_test", mountpoint, "-f", "-s", "-o", "allow_other"], errex=1)
    server.main()


def skip(why):
    livetest.skip("TWK_REQUIRE_FUSE", "the live FUSE test of a failing getxattr", why)


def record_objects(path):
    """The record's report and summary objects, less what differs between runs."""
    objects = []
    if not os.path.exists(path):
        return objects
    for o in livetest.record_objects(path):
        if o.get("kind") == "start":
            continue
        for k in ("seconds", "run"):
            o.pop(k, None)
        objects.append(o)
    return objects


def tree_of(top):
    if not os.path.isdir(top):
        return None
    found = []
    for d, dirs, files in os.walk(top):
        rel = os.path.relpath(d, top)
        found += [os.path.join(rel, n) + "/" for n in dirs] + [os.path.join(rel, n) for n in files]
    return sorted(found)


def one_run(tarnwick, root, switches, stuck=True):
    """Mount a fresh tree (with the file that cannot go, or not), run tarnwick on it with
    switches, unmount. Returns what it did."""
    mnt = os.path.join(root, "mnt")
    os.makedirs(mnt, exist_ok=True)
    err = open(os.path.join(root, "fuse.err"), "w")
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), tarnwick, "serve", mnt] +
                            ([] if stuck else ["nostuck"]),
                            stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.time() + 20
        while not os.path.isdir(os.path.join(mnt, "top")):
            if proc.poll() is not None or time.time() > deadline:
                with open(os.path.join(root, "fuse.err")) as f:
                    skip("the FUSE file system could not be mounted: " + f.read()[-300:])
            time.sleep(0.1)
        top = os.path.join(mnt, "top")
        assert top.startswith("/tmp/twk-test.fusexattr."), top
        log, rec = os.path.join(root, "run.log"), os.path.join(root, "run.json")
        for p in (log, rec):
            if os.path.exists(p):
                os.unlink(p)
        args = [tarnwick, "-i" + top]
        for s in switches:
            args.append({"-l": "-l" + log, "-r": "-r" + rec}.get(s, s))
        r = subprocess.run(args, capture_output=True, text=True, timeout=60)
        logged = open(log).read() if os.path.exists(log) else ""
        return {"out": r.stdout, "status": r.returncode, "record": record_objects(rec),
                "tree": tree_of(top), "log": logged}
    finally:
        livetest.unmount(mnt, proc)


def main():
    tarnwick = os.path.abspath(sys.argv[1])
    livetest.require_python_fuse(skip)
    root = tempfile.mkdtemp(prefix="twk-test.fusexattr.", dir="/tmp")
    try:
        bare = one_run(tarnwick, root, [])
        top = os.path.join(root, "mnt", "top")
        want = livetest.report(8, f"{top}/stuck", 5) + livetest.report(5, top, 145)
        livetest.check(bare["out"] == want and bare["status"] == 0,
                       f"bare run: status {bare['status']}, output {bare['out']!r}")
        livetest.check(bare["tree"] == ["./stuck"], f"bare run left {bare['tree']}")
        recorded = one_run(tarnwick, root, ["-r"])
        for switches in (["-j8"], ["-l"], ["-l", "-r"], ["-j8", "-l", "-r"], ["-b"]):
            got = one_run(tarnwick, root, switches)
            name = " ".join(switches)
            if "-b" in switches:
                # The first failure ends the run: the same first report, exit 1.
                first = livetest.first_report(want)
                livetest.check(got["out"] == first and got["status"] == 1,
                               f"{name}: status {got['status']}, output {got['out']!r}")
                continue
            livetest.check(got["out"] == bare["out"], f"{name}: output {got['out']!r}")
            livetest.check(got["status"] == bare["status"], f"{name}: status {got['status']}")
            livetest.check(got["tree"] == bare["tree"], f"{name}: left {got['tree']}")
            if "-r" in switches:
                livetest.check(got["record"] == recorded["record"], f"{name}: record {got['record']}")
            if "-l" in switches:
                # The unreadable values are traced as the mode tells them: a plain file 0, a
                # directory 10.
                livetest.check(f"File {top}/eio-file Attributes are 0" in got["log"] and
                               f"Directory {top}/eio-dir Attributes are 10" in got["log"],
                               f"{name}: the log does not trace the EIO items by their mode")
        livetest.check(len(recorded["record"]) >= 2, f"-r: record {recorded['record']}")
        # A dry run cannot foresee a refusal of the file system's own (the file that cannot
        # go): it is held to the bare run on the tree without it, where both remove all.
        whole = one_run(tarnwick, root, [], stuck=False)
        dry = one_run(tarnwick, root, ["-n", "-l"], stuck=False)
        livetest.check(whole["out"] == "" and whole["status"] == 0 and whole["tree"] is None,
                       f"bare run without the stuck file: status {whole['status']}, output {whole['out']!r}")
        livetest.check(dry["out"] == whole["out"] and dry["status"] == whole["status"],
                       f"-n: status {dry['status']}, output {dry['out']!r}")
        livetest.check(dry["tree"] == sorted(
            ["./" + p[len("/top/"):] + ("/" if k == "d" else "") if p.count("/") == 2 else p[len("/top/"):]
             for p, k in TREE.items() if p.startswith("/top/") and p not in STUCK]),
            f"-n changed the tree: {dry['tree']}")
    finally:
        subprocess.run(["rm", "-rf", root])
    if livetest.failures:
        sys.exit(1)
    print("held: with getxattr failing (EIO), every mode removed, reported and recorded as the bare run")


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "serve":
        serve(sys.argv[3], sys.argv[4:] != ["nostuck"])
    else:
        main()
