#!/usr/bin/python3
"""record_test.py: what the procedures that run the program read of it, through the built
program on real trees with failures in them: an immutable file with a name that is no
UTF-8, another owner's files, a mount point.

  a. -r<file>: every line of the record is whole and parses (jq, and Python's json); each
     report's numbers and item are the console's and the log's, in their order; the
     item's bytes come back from its escape; the summary's counts are the log's and the
     tree's; -J8 writes the serial run's record; -B's last report ended the run; serially,
     with -J8, -N and -B, as root and as an ordinary user;
  b. -s: 2 when something tried is left, 0 when all went, 1 when a failure ended the run;
     without -s the status is what it always was;
  c. SIGKILL at random moments leaves only whole lines in the record;
  d. -m<count>: a copy of /usr/share/doc, counted by a dry run's summary, is refused with
     nothing touched above the count, removed at and below it, serially, with -J8, -N;
  e. the refusals: -sn, -m without a number, -r without a name or where none can be made;
  f. runs that share one record: four at once, every object of each present once, every
     line whole; a file that did not end its last line keeps it;
  g. a record that cannot be written (/dev/full, a full file system) makes the status 1;
  h. the log and the record that another user's link or mount points elsewhere: refused,
     nothing outside the tree changed, serially, with -j8 and -n.

Usage: record_test.py TARNWICK. Exits 0 when every check held, 1 when one failed, 77
(skip) when not root or jq is missing; with TWK_REQUIRE_RECORD=1 a skip is a failure.
"""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import livetest
from livetest import check

REQUIRED = "TWK_REQUIRE_RECORD"
WHAT = "the record test"
USER = 65534  # the ordinary user the runs are also made as
TIMEOUT = 120

TWK = sys.argv[1]
# ThreadSanitizer sleeps a second at exit while any thread lives (the read-ahead's helper,
# asleep, lives as long as the process): no part of a run, and the runs killed at random
# below would have ended long before it.
if "TSAN_OPTIONS" in os.environ:
    os.environ["TSAN_OPTIONS"] += ":atexit_sleep_ms=0"
if os.geteuid() != 0:
    livetest.skip(REQUIRED, WHAT, "it must run as root (to make another owner's items, immutable ones and a mount point)")
JQ = shutil.which("jq")
if not JQ:
    livetest.skip(REQUIRED, WHAT, "jq is not installed (apt-get install jq)")

BASE = tempfile.mkdtemp(prefix="twk-record-")
os.chmod(BASE, 0o755)
assert BASE.startswith(tempfile.gettempdir() + "/twk-record-") and os.path.isdir(BASE)
BAD_NAME = b'stuck\xff\x01"\\\xc3\xa9'


def inside(path):
    """Only paths this test made are given to the program."""
    assert os.path.realpath(path).startswith(BASE + "/"), path
    return path


def run(args, uid=0, timeout=TIMEOUT):
    for a in args:
        if a[:2].lower() == "-i":
            inside(a[2:])
    return subprocess.run([TWK] + args, capture_output=True, timeout=timeout, user=uid or None)


def chattr(flag, path):
    subprocess.run(["chattr", flag, path], check=True)


def make_tree(top, uid):
    """A tree owned by uid: plain files and directories, an immutable file with a name that
    is no UTF-8 in a directory of its own, root's files in a directory of root's, and a
    mount point."""
    os.makedirs(top)
    for d in ("a", "a/b", "a/b/c", "imm", "other", "mnt"):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    for i in range(12):
        open(os.path.join(top, "a" if i % 2 else "a/b/c", "f%d" % i), "w").close()
    os.symlink("/etc/passwd", os.path.join(top, "a/link"))
    stuck = os.path.join(top.encode(), b"imm", BAD_NAME)
    open(stuck, "w").close()
    for i in range(3):
        open(os.path.join(top, "other", "r%d" % i), "w").close()
    for dirpath, dirnames, filenames in os.walk(top):
        for n in dirnames + filenames:
            os.lchown(os.path.join(dirpath, n), uid, uid)
    os.chown(top, uid, uid)
    # root's directory and files: another owner's, for a run as the user
    for p in [os.path.join(top, "other")] + [os.path.join(top, "other", "r%d" % i) for i in range(3)]:
        os.lchown(p, 0, 0)
    chattr("+i", stuck)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "none", os.path.join(top, "mnt")], check=True)
    return stuck


def undo_tree(top, stuck):
    subprocess.run(["umount", "-l", os.path.join(top, "mnt")], capture_output=True)
    if os.path.lexists(stuck):
        chattr("-i", stuck)
    shutil.rmtree(top, ignore_errors=True)


def shown(path):
    """A path as the console shows it: controls as \\xHH, a backslash doubled."""
    out = b""
    for b in path:
        if b < 0x20 or b == 0x7F:
            out += b"\\x%02X" % b
        elif b == 0x5C:
            out += b"\\\\"
        else:
            out += bytes([b])
    return out


def console_reports(out):
    """The console's reports, which must be all it shows."""
    found, rest = livetest.parse_reports(out)
    check(rest == b"", "the console shows more than reports: %r" % rest[:200])
    return [tuple(r) for r in found]


def log_reports(log):
    """The log's reports, each first message followed by its second."""
    found, lone = livetest.log_reports(livetest.log_messages(log, binary=True))
    check(not lone, "a report's first message alone in the log: %r" % lone[:2])
    return [tuple(r) for r in found]


def read_record(path, what, bad=0):
    """The record's objects, each line whole and parsed by jq and by Python's json; blanks
    after the last line are the next line's beginning. With bad, that many lines may be
    bad ones (a line a kill cut short), which a reader reading line by line skips."""
    with open(path, "rb") as f:
        data = f.read()
    jq = [JQ, "-c", "."] if not bad else [JQ, "-cR", "fromjson?"]
    r = subprocess.run(jq, input=data, capture_output=True, timeout=60)
    check(r.returncode == 0, what + ": jq parses every line: " + r.stderr.decode(errors="replace"))
    objs = livetest.record_objects(path, bad)
    check(len(r.stdout.split(b"\n")) - 1 == len(objs), what + ": jq reads as many objects as Python (%d)" % len(objs))
    check(all(isinstance(o.get("run"), str) and re.fullmatch(r"[0-9]+@[0-9-]{10}T[0-9:]{8}\.[0-9]{6}Z", o["run"])
              for o in objs), what + ": every object names its run")
    return objs


def without_run(objs):
    """Objects as two runs alike would write them: the run's name, its moment, its
    process, its switches and its time taken set aside."""
    out = []
    for o in objs:
        o = {k: v for k, v in o.items() if k not in ("run", "seconds", "time", "pid", "args")}
        out.append(o)
    return out


def path_bytes(o):
    return None if o["path"] is None else o["path"].encode("utf-8", "surrogateescape")


def count_items(top):
    files = dirs = 0
    for dirpath, dirnames, filenames in os.walk(top):
        if os.path.ismount(dirpath) and dirpath != top:
            dirnames[:] = []
            continue
        dirs += 1
        files += len(filenames) + sum(1 for d in dirnames if os.path.islink(os.path.join(dirpath, d)))
    return files, dirs


def record_runs():
    """a and b, every mode, as root and as an ordinary user."""
    serial = {}
    for uid in (0, USER):
        for mode in ([], ["-j8"], ["-n"], ["-b"]):
            what = "%s as %s" % (" ".join(mode) or "serial", "root" if uid == 0 else "a user")
            top = os.path.join(BASE, "tree")
            stuck = make_tree(top, uid)
            rec, log = os.path.join(BASE, "rec.json"), os.path.join(BASE, "run.log")
            for p in (rec, log):
                if os.path.exists(p):
                    os.unlink(p)
            open(rec, "w").close()
            open(log, "w").close()
            os.chown(rec, uid, uid)
            os.chown(log, uid, uid)
            files0, dirs0 = count_items(top)
            r = run(["-s", "-i" + top, "-l" + log, "-r" + rec] + mode, uid)
            files1, dirs1 = count_items(top)
            objs = read_record(rec, what)
            with open(log, "rb") as f:
                logged = f.read()
            logged_reports = log_reports(log)
            undo_tree(top, stuck)
            if not objs:
                continue
            reports = [o for o in objs if o["kind"] == "report"]
            summary = objs[-1]
            check(objs[0]["kind"] == "start" and sum(o["kind"] == "start" for o in objs) == 1
                  and objs[0]["dir"] == top and objs[0]["args"] == ["-s", "-i" + top, "-l" + log, "-r" + rec] + mode
                  and objs[0]["pid"] == int(objs[0]["run"].split("@")[0]) and objs[0]["run"].endswith("@" + objs[0]["time"])
                  and len({o["run"] for o in objs}) == 1,
                  what + ": the run's first object says where and how it began: %r" % objs[0])
            check(summary["kind"] == "summary" and sum(o["kind"] == "summary" for o in objs) == 1,
                  what + ": one summary, the last line")
            check(all(o["v"] == 1 for o in objs), what + ": every object has version 1")
            got = [(o["failure"], shown(path_bytes(o)), o["emsg"][1], o["code"]) for o in reports]
            check(got == console_reports(r.stdout), what + ": the record's reports are the console's: %r / %r" % (got, r.stdout))
            check(got == logged_reports, what + ": the record's reports are the log's")
            check(len(reports) >= 2 or mode == ["-b"], what + ": the failures were reported (%d)" % len(reports))
            check(mode == ["-b"] or any(path_bytes(o) == os.path.join(top.encode(), b"imm", BAD_NAME) for o in reports),
                  what + ": the item that is no UTF-8 comes back byte for byte from its escape")
            check(all(o["code"] is None or o["code_name"].startswith("ERROR_") for o in reports),
                  what + ": each code has its name")
            check(mode == ["-b"] or any(o["errno_name"] == "EPERM" and o["code_name"] == "ERROR_ACCESS_DENIED" for o in reports),
                  what + ": the immutable file's errno is EPERM")
            if uid and mode != ["-b"]:
                check(sum(o["errno_name"] == "EACCES" and b"/other/r" in path_bytes(o) for o in reports) == 3,
                      what + ": another owner's files: EACCES")
            classes = [o["class"] for o in reports]
            if mode == ["-b"]:
                check(classes == ["ended_run"] and r.returncode == 1, what + ": -b's one report ended the run, status 1")
            else:
                check(set(classes) == {"skipped"} and r.returncode == 2, what + ": skipped reports, status 2 (%d)" % r.returncode)
            check(summary["status"] == r.returncode, what + ": the summary's status is the exit status")
            check(summary["dry_run"] == (mode == ["-n"]) and summary["stopped"] is False and summary["signal"] is None,
                  what + ": dry run and stop as they were")
            check(summary["reports"] == len(reports), what + ": the summary counts the reports")
            check(summary["items_left"] == sum(5 <= o["failure"] <= 8 for o in reports), what + ": items left are the reports of items left")
            traced = lambda word: set(re.findall(rb"Deleting " + word + rb" (.*)\n", logged))
            failed = {shown(path_bytes(o)) for o in reports if o["path"]}
            check(summary["files_removed"] == len(traced(b"File") - failed), what + ": files removed are the log's")
            check(summary["dirs_removed"] == len(traced(b"Directory") - failed), what + ": directories removed are the log's")
            if mode != ["-n"]:
                check((summary["files_removed"], summary["dirs_removed"]) == (files0 - files1, dirs0 - dirs1),
                      what + ": the summary's counts are what left the tree")
            if mode == ["-j8"]:
                check(without_run(objs) == without_run(serial[uid]), what + ": -j8 writes the serial run's record")
            if not mode:
                serial[uid] = objs


def status_without_failures():
    top = os.path.join(BASE, "plain")
    for mode, want in (([], 0), (["-s"], 0), (["-s", "-j8"], 0), (["-s", "-n"], 0)):
        os.makedirs(os.path.join(top, "d/e"))
        open(os.path.join(top, "d/e/f"), "w").close()
        r = run(mode + ["-i" + top])
        check(r.returncode == want and r.stdout == b"", "%s with nothing left: status %d (%d)" % (mode, want, r.returncode))
        shutil.rmtree(top, ignore_errors=True)
    r = run(["-s", "-i" + os.path.join(BASE, "none")])
    check(r.returncode == 0 and r.stdout == b"", "-s on a start that is not there: 0")
    open(os.path.join(BASE, "afile"), "w").close()
    r = run(["-s", "-i" + os.path.join(BASE, "afile")])
    check(r.returncode == 0 and r.stdout == b"" and os.path.isfile(os.path.join(BASE, "afile")),
          "-s on a start that is a file: 0, nothing removed")
    # without -s, a run with reports ends 0, as it always did
    stuck = make_tree(top, 0)
    r = run(["-i" + top])
    check(r.returncode == 0 and livetest.parse_reports(r.stdout)[0], "without -s a run with reports ends 0 (%d)" % r.returncode)
    undo_tree(top, stuck)


def kills():
    """c: a tree of 3,000 files that stay (their directory immutable), killed at random."""
    top = os.path.join(BASE, "kill")
    os.makedirs(os.path.join(top, "imm"))
    for i in range(3000):
        open(os.path.join(top, "imm", "file-%04d" % i), "w").close()
    chattr("+i", os.path.join(top, "imm"))
    rec = os.path.join(BASE, "kill.json")
    t0 = time.monotonic()
    run(["-i" + top, "-r" + rec])
    span = max(time.monotonic() - t0, 0.02)
    torn = 0
    for k in range(40):
        mode = [["-j8"], ["-n"], []][k % 3]
        p = subprocess.Popen([TWK, "-i" + inside(top), "-r" + rec] + mode, stdout=subprocess.DEVNULL)
        time.sleep(random.uniform(0, span))
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=TIMEOUT)
        with open(rec, "rb") as f:
            data = f.read()
        # blanks after the last line, where a write was cut at a page's end, begin the next
        torn += not data.rstrip(b" ").endswith(b"\n")
        read_record(rec, "killed run %d" % k)
    check(torn == 0, "no kill left a line cut short (%d did)" % torn)
    ends = sum(o["kind"] == "summary" for o in read_record(rec, "the killed runs"))
    check(ends < 30, "the kills came before the runs' end (%d of 41 ended)" % ends)
    # A signal that asks the run to stop: the summary says so. SIGINT is set to its default
    # in the child, as a launcher that ignores it would otherwise hand it down ignored.
    caught = None
    for k in range(30):
        p = subprocess.Popen([TWK, "-s", "-i" + inside(top), "-r" + rec, "-j8"], stdout=subprocess.DEVNULL,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        time.sleep(span * random.uniform(0.1, 0.6))
        p.send_signal(signal.SIGINT)
        p.wait(timeout=TIMEOUT)
        last = read_record(rec, "a run asked to stop")[-1]
        if last.get("stopped"):
            caught = (last["status"], last["signal"], p.returncode)
            break
    check(caught == (130, 2, -signal.SIGINT), "a run stopped by SIGINT: its summary says so (%r)" % (caught,))
    # Inherited as ignored (a background job of a shell without job control), SIGINT stays
    # ignored: the run goes on to its end.
    p = subprocess.Popen([TWK, "-s", "-i" + inside(top), "-r" + rec, "-j8"], stdout=subprocess.DEVNULL,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    time.sleep(span * 0.3)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=TIMEOUT)
    last = read_record(rec, "a run that ignores SIGINT")[-1]
    check((last.get("stopped"), p.returncode) == (False, 2), "SIGINT inherited as ignored stopped the run (%r, %d)"
          % (last.get("stopped"), p.returncode))
    # A line cut short (by a kill in mid-write, or a full disk) stays, one bad line that the
    # next run ends with a line break before its own.
    with open(rec, "ab") as f:
        f.write(b'{"v":1,"kind":"rep')
    with open(rec, "rb") as f:
        before = f.read()
    run(["-n", "-i" + top, "-r" + rec])
    objs = read_record(rec, "after a line cut short", bad=1)
    with open(rec, "rb") as f:
        check(f.read().startswith(before + b"\n"), "the line cut short stays as it was, ended")
    check(objs and objs[-1]["kind"] == "summary"
          and any(o["kind"] == "start" and o["run"] == objs[-1]["run"] for o in objs),
          "the run after a line cut short writes whole lines after it")
    chattr("-i", os.path.join(top, "imm"))
    shutil.rmtree(top)


def guard():
    """d: a copy of /usr/share/doc, its count taken from a dry run's summary."""
    if not os.path.isdir("/usr/share/doc"):
        check(False, "/usr/share/doc is here to copy")
        return
    top = os.path.join(BASE, "doc")
    subprocess.run(["cp", "-a", "/usr/share/doc", top], check=True)
    rec = os.path.join(BASE, "guard.json")
    # A file that stays, in a directory of its own: its directories stay too, and the
    # count to choose -m by is of those found, not of those removed.
    survivor = os.path.join(top, "survivor", "stays")
    os.makedirs(os.path.dirname(survivor))
    open(survivor, "w").close()
    chattr("+i", survivor)
    run(["-n", "-i" + top, "-r" + rec])
    summary = read_record(rec, "the guard's dry run")[-1]
    dirs = summary["dirs_found"]
    check(dirs == count_items(top)[1] and summary["dirs_removed"] < dirs,
          "the dry run's summary counts every directory found (%d), more than it removes (%d)"
          % (dirs, summary["dirs_removed"]))

    def snapshot():
        return sorted((d, tuple(sorted(n)), tuple(sorted(f))) for d, n, f in os.walk(top))

    before = snapshot()
    for mode in ([], ["-j8"], ["-n"]):
        log = os.path.join(BASE, "guard.log")
        r = run(mode + ["-m%d" % (dirs - 1), "-i" + top, "-l" + log, "-r" + rec])
        line = livetest.emsg16(dirs, dirs - 1).encode()
        check(r.returncode == 1 and r.stdout == line, "%s above the count: refused, status 1: %r" % (mode, r.stdout))
        check(snapshot() == before, "%s above the count: nothing touched" % mode)
        with open(log, "rb") as f:
            check(f.read().endswith(line), "%s: the refusal is the log's last line" % mode)
        objs = read_record(rec, "the guard")
        check(without_run(objs[-2:-1]) == [{"v": 1, "kind": "refusal", "emsg": [16], "dirs_found": dirs, "dirs_most": dirs - 1}]
              and objs[-1]["status"] == 1, "%s: the record has the refusal" % mode)
    r = run(["-n", "-m%d" % dirs, "-i" + top])
    check(r.returncode == 0 and snapshot() == before, "a dry run at the count goes on")
    for mode, most in (([], dirs), (["-j8"], dirs + 1)):
        r = run(mode + ["-m%d" % most, "-i" + top])
        left = sorted(os.path.relpath(os.path.join(d, n), top) for d, _, f in os.walk(top) for n in f)
        check(r.returncode == 0 and left == ["survivor/stays"], "%s at %+d of the count: removed but the survivor (%r)"
              % (mode, most - dirs, left[:3]))
        chattr("-i", survivor)
        shutil.rmtree(top)
        subprocess.run(["cp", "-a", "/usr/share/doc", top], check=True)
        os.makedirs(os.path.dirname(survivor))
        open(survivor, "w").close()
        chattr("+i", survivor)
    chattr("-i", survivor)
    shutil.rmtree(top)


def leaves_unlisted():
    """Why the guard counts no files: on tmpfs and ext4 the first pass never lists a
    directory with no subdirectory. A refused run is the first pass alone."""
    if not shutil.which("strace"):
        check(False, "strace is here (apt-get install strace)")
        return
    for fs in ("tmpfs", "ext4"):
        top = os.path.join(BASE, "leaves")
        os.makedirs(top)
        image = None
        if fs == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "none", top], check=True)
        else:
            image = os.path.join(BASE, "ext4.img")
            with open(image, "wb") as f:
                f.truncate(64 << 20)
            subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["mount", "-o", "loop", image, top], check=True)
        tree = os.path.join(top, "t")
        for d in ("a/b", "a/c", "d"):
            os.makedirs(os.path.join(tree, d))
        for f in ("f", "a/f", "a/b/f", "d/f"):
            open(os.path.join(tree, f), "w").close()
        trace = os.path.join(BASE, "getdents.trace")
        subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=getdents64", TWK, "-m1", "-i" + inside(tree)],
                       capture_output=True, timeout=TIMEOUT)
        with open(trace) as f:
            calls = sum(1 for l in f if "getdents64(" in l)
        # t and t/a are listed, each to its end: two calls each; b, c and d never.
        check(calls == 4, "%s: the first pass lists only directories with subdirectories (%d calls)" % (fs, calls))
        subprocess.run(["umount", top], check=True)
        shutil.rmtree(top)
        if image:
            os.unlink(image)


def held():
    """The record inside the tree is never deleted, nor the directories holding it."""
    top = os.path.join(BASE, "held")
    os.makedirs(os.path.join(top, "d"))
    open(os.path.join(top, "f"), "w").close()
    rec = os.path.join(top, "d", "rec.json")
    r = run(["-s", "-i" + top, "-r" + rec])
    objs = read_record(rec, "the record in the tree")
    check(r.returncode == 2 and not os.path.exists(os.path.join(top, "f")), "the tree around the record went: %r" % r.stdout)
    check([o["path"] for o in objs if o["kind"] == "report"] == [rec, os.path.join(top, "d"), top],
          "the record, and each directory holding it, stay and are reported")
    check([o["code"] for o in objs if o["kind"] == "report"][0] == 32, "the record's removal is refused with 32")
    # the manual page's example
    r = subprocess.run([JQ, "-c", 'select(.kind == "report") | .path', rec], capture_output=True, timeout=60)
    check(r.stdout.decode().split("\n")[:-1] == [json.dumps(p) for p in (rec, os.path.join(top, "d"), top)],
          "jq selects the reports' paths: %r" % r.stdout)
    shutil.rmtree(top)


def refusals():
    top = os.path.join(BASE, "kept")
    os.makedirs(os.path.join(top, "d"))
    cases = [
        (["-sn"], livetest.emsg1(b"-sn")),
        (["-bsn"], livetest.emsg1(b"-bsn")),
        (["-m"], livetest.emsg1(b"-m")),
        (["-m0"], livetest.emsg1(b"-m0")),
        (["-m12x"], livetest.emsg1(b"-m12x")),
        (["-m99999999999999999999"], livetest.emsg1(b"-m99999999999999999999")),
        (["-r"], livetest.emsg30(b"")),
        (["-r" + "x" * 260], livetest.emsg30(b"x" * 260)),
        (["-r/proc/none/rec"], livetest.emsg30(b"/proc/none/rec")),
        (["-l" + BASE + "/same", "-r" + BASE + "/same"],
         livetest.emsg30(BASE.encode() + b"/same")),
    ]
    for args, want in cases:
        r = run(args + ["-i" + top])
        check(r.returncode == 1 and r.stdout == want, "%s refused: %r" % (args, r.stdout))
        check(os.path.isdir(os.path.join(top, "d")), "%s: nothing deleted" % args)
    shutil.rmtree(top)


def counts():
    """The summary's counts are taken as units go on record: under -j8 a failure that ends
    the run leaves the serial run's reports and counts; two runs on one tree each count
    what they removed, together the tree."""
    top = os.path.join(BASE, "counts")
    os.makedirs(os.path.join(top, "zz"))
    stuck = []
    for i in range(60):
        d = os.path.join(top, "a%02d" % i)
        os.makedirs(d)
        for k in range(3):
            open(os.path.join(d, "f%d" % k), "w").close()
        stuck.append(os.path.join(d, "f0"))
    subprocess.run(["chattr", "+i"] + stuck, check=True)
    # zz is emptied first; its attributes cannot be cleared (immutable): that ends the run.
    os.setxattr(os.path.join(top, "zz"), "user.DOSATTRIB", b"0x21")
    chattr("+i", os.path.join(top, "zz"))
    rec = os.path.join(BASE, "counts.json")
    serial = None
    for mode in ([], ["-j8"], ["-j8"], ["-j8"]):
        if os.path.exists(rec):
            os.unlink(rec)
        r = run(mode + ["-i" + top, "-r" + rec])
        objs = read_record(rec, "counts %s" % mode)
        reports = [o for o in objs if o["kind"] == "report"]
        summary = objs[-1]
        check(r.returncode == 1 and reports and reports[-1]["class"] == "ended_run",
              "counts %s: a failure ended the run (%d)" % (mode, r.returncode))
        check(summary["reports"] == len(reports) and summary["items_left"] == sum(5 <= o["failure"] <= 8 for o in reports),
              "counts %s: the summary counts the reports on record (%d of %d)" % (mode, summary["reports"], len(reports)))
        if serial is None:
            serial = without_run(objs)
        check(without_run(objs) == serial, "counts %s: the serial run's record" % mode)
    subprocess.run(["chattr", "-R", "-i", top], check=True)
    shutil.rmtree(top)
    # Two runs at once on one tree of 20,000 files: each name is one run's removal.
    for d in range(20):
        os.makedirs(os.path.join(top, "d%02d" % d))
        for k in range(1000):
            open(os.path.join(top, "d%02d" % d, "f%04d" % k), "w").close()
    recs = [os.path.join(BASE, "twice%d.json" % i) for i in range(2)]
    procs = [subprocess.Popen([TWK, "-i" + inside(top), "-r" + rec] + mode, stdout=subprocess.DEVNULL)
             for rec, mode in zip(recs, ([], ["-j8"]))]
    for p in procs:
        p.wait(timeout=TIMEOUT)
    sums = [read_record(rec, "two runs on one tree")[-1] for rec in recs]
    check(sum(s["files_removed"] for s in sums) == 20000 and sum(s["dirs_removed"] for s in sums) == 21
          and not os.path.exists(top),
          "two runs on one tree count what each removed: %r" % [(s["files_removed"], s["dirs_removed"]) for s in sums])
    for rec in recs:
        os.unlink(rec)


def shared():
    """f: four runs at once append to one record, each a tree of 400 immutable files."""
    rec = os.path.join(BASE, "shared.json")
    tops = [os.path.join(BASE, "shared%d" % i) for i in range(4)]
    for top in tops:
        os.makedirs(top)
        names = [os.path.join(top, "f%03d" % k) for k in range(400)]
        for n in names:
            open(n, "w").close()
        subprocess.run(["chattr", "+i"] + names, check=True)
    modes = [[], ["-j8"], [], ["-j8"]]
    for rnd in range(10):
        if os.path.exists(rec):
            os.unlink(rec)
        procs = [subprocess.Popen([TWK, "-i" + inside(top), "-r" + rec] + mode, stdout=subprocess.DEVNULL)
                 for top, mode in zip(tops, modes)]
        for p in procs:
            p.wait(timeout=TIMEOUT)
        objs = read_record(rec, "shared, round %d" % rnd)
        # The runs take turns at the record, so each line lies within a page of it, whoever
        # wrote before it: a kill leaves no object of any run cut short.
        with open(rec, "rb") as f:
            data = f.read()
        crossing, off = 0, 0
        for line in data.split(b"\n")[:-1]:
            begin = off + len(line) - len(line.lstrip(b" "))
            end = off + len(line)  # its line break
            crossing += begin // 4096 != end // 4096
            off = end + 1
        check(crossing == 0, "shared, round %d: every object within a page (%d cross)" % (rnd, crossing))
        runs = {}
        for o in objs:
            runs.setdefault(o["run"], []).append(o)
        check(len(runs) == 4, "shared, round %d: four runs in the record (%d)" % (rnd, len(runs)))
        one = sorted(runs)[0]
        r = subprocess.run([JQ, "-c", 'select(.run == "%s")' % one, rec], capture_output=True, timeout=60)
        check(len(r.stdout.split(b"\n")) - 1 == len(runs[one]), "shared, round %d: jq selects one run's objects" % rnd)
        for name, mine in runs.items():
            reports = {o["path"] for o in mine if o["kind"] == "report"}
            top = mine[0].get("dir")
            want = {os.path.join(top or "", "f%03d" % k) for k in range(400)} | {top}
            check(mine[0]["kind"] == "start" and mine[-1]["kind"] == "summary" and len(mine) == 403
                  and reports == want and mine[-1]["reports"] == 401,
                  "shared, round %d: run %s has its start, its 401 reports once each and its summary (%d objects)"
                  % (rnd, name, len(mine)))
    for top in tops:
        subprocess.run(["chattr", "-R", "-i", top], check=True)
        shutil.rmtree(top)
    # A file that does not end its last line keeps it: the record begins on a line of its own.
    notes = os.path.join(BASE, "notes.txt")
    with open(notes, "wb") as f:
        f.write(b"first line\nlast line, no line break")
    top = os.path.join(BASE, "notes")
    os.makedirs(top)
    run(["-i" + top, "-r" + notes])
    with open(notes, "rb") as f:
        data = f.read()
    check(data.startswith(b"first line\nlast line, no line break\n{") and data.endswith(b"}\n"),
          "a file whose last line has no line break keeps it: %r" % data[:80])
    os.unlink(notes)


def lost():
    """g: a record that cannot be written makes the status 1, whatever -s says; the run
    itself goes to its end."""
    top = os.path.join(BASE, "lost")
    full = os.path.join(BASE, "full")
    os.makedirs(full)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "none", full], check=True)
    try:
        with open(os.path.join(full, "filler"), "wb") as f:
            try:
                f.write(b"x" * 65536)
            except OSError:
                pass
        for rec in ("/dev/full", os.path.join(full, "rec.json")):
            for mode in ([], ["-s"], ["-j8", "-s"]):
                os.makedirs(os.path.join(top, "d"))
                open(os.path.join(top, "d", "f"), "w").close()
                r = run(mode + ["-i" + top, "-r" + rec])
                check(r.returncode == 1 and r.stdout == b"" and not os.path.exists(top),
                      "%s %s: the tree went, the record could not be written: status 1 (%d)" % (rec, mode, r.returncode))
                shutil.rmtree(top, ignore_errors=True)
    finally:
        subprocess.run(["umount", full], check=True)
        os.rmdir(full)


def own_files():
    """h: the log and the record named in a subdirectory another user owns, which that user
    made a link (to root's file, dangling, to a directory) or a mount: refused, and nothing
    outside the tree changes, serially, with -j8 and -n. A plain file there is written."""
    secret = os.path.join(BASE, "secret")
    secret_dir = os.path.join(BASE, "secret.d")
    made = os.path.join(BASE, "made-by-dangling")
    top = os.path.join(BASE, "own")

    def state():
        st = os.stat(secret)
        with open(secret, "rb") as f:
            return (f.read(), st.st_mode, st.st_uid, sorted(os.listdir(secret_dir)), os.path.lexists(made))

    with open(secret, "wb") as f:
        f.write(b"root's own\n")
    os.chmod(secret, 0o600)
    os.makedirs(secret_dir, mode=0o700)
    before = state()
    attacks = {
        "a link to root's file": lambda sub: os.symlink(secret, os.path.join(sub, "x.out")) or "x.out",
        "a dangling link": lambda sub: os.symlink(made, os.path.join(sub, "x.out")) or "x.out",
        # where the kernel lets a user link another's file (fs.protected_hardlinks off)
        "a hard link of root's file": lambda sub: os.link(secret, os.path.join(sub, "x.out")) or "x.out",
        "a link to a directory": lambda sub: os.symlink(secret_dir, os.path.join(sub, "d")) or "d/x.out",
        "a mount": lambda sub: (os.mkdir(os.path.join(sub, "m")),
                                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "none", os.path.join(sub, "m")],
                                               check=True)) and "m/x.out",
        "a plain file": lambda sub: "x.out",
    }
    for mode in ([], ["-j8"], ["-n"]):
        for which in ("-l", "-r"):
            for attack, plant in attacks.items():
                what = "%s %s %s" % (" ".join(mode) or "serial", which, attack)
                sub = os.path.join(top, "sub")
                os.makedirs(sub)
                open(os.path.join(top, "f"), "w").close()
                os.chown(sub, USER, USER)
                name = os.path.join(sub, plant(sub))
                for dirpath, dirnames, filenames in os.walk(sub):
                    for n in dirnames + filenames:
                        p = os.path.join(dirpath, n)
                        if not os.path.ismount(p) and os.lstat(p).st_nlink == 1:  # root's file stays root's
                            os.lchown(p, USER, USER)
                # the same name through a link of the caller's own, outside the tree
                alias = os.path.join(BASE, "alias")
                if os.path.lexists(alias):
                    os.unlink(alias)
                os.symlink(sub, alias)
                # ... and through a bind mount of the user's directory, shown outside the tree
                bind = os.path.join(BASE, "bind")
                os.makedirs(bind, exist_ok=True)
                subprocess.run(["mount", "--bind", sub, bind], check=True)
                givens = [name, os.path.join(alias, os.path.relpath(name, sub))]
                if attack != "a mount":
                    givens.append(os.path.join(bind, os.path.relpath(name, sub)))
                # A log refused leaves a run without one, which removes the tree: each mode
                # begins with another of the spellings.
                k = [[], ["-j8"], ["-n"]].index(mode) % len(givens)
                givens = givens[k:] + givens[:k]
                for given in givens:
                    r = run(mode + ["-i" + top, which + given])
                    check(state() == before, what + " (%s): nothing outside the tree changed" % given)
                    if attack == "a plain file":
                        check(r.returncode == 0 and os.path.isfile(name) and os.path.getsize(name) > 0,
                              what + ": written (%d)" % r.returncode)
                    elif which == "-r":
                        check(r.returncode == 1 and r.stdout == livetest.emsg30(given.encode()) and os.path.isdir(sub),
                              what + ": refused with nothing touched: %r" % r.stdout)
                    else:
                        check(r.returncode == 0 and os.path.exists(os.path.join(top, "f")) == (mode == ["-n"]),
                              what + ": a run without a log (%d): %r" % (r.returncode, r.stdout))
                    if attack == "a plain file" or which == "-r":
                        continue
                    break  # the tree is gone
                subprocess.run(["umount", "-l", bind], capture_output=True)
                subprocess.run(["umount", "-l", os.path.join(sub, "m")], capture_output=True)
                shutil.rmtree(top, ignore_errors=True)
    for p in (secret, alias):
        os.unlink(p)
    shutil.rmtree(secret_dir)
    # /dev/stderr is a link (to /proc/self/fd/2): a log named so is no log.
    os.makedirs(os.path.join(top, "d"))
    r = run(["-i" + top, "-l/dev/stderr"])
    check(r.returncode == 0 and r.stderr == b"" and r.stdout == b"" and not os.path.exists(top),
          "-l/dev/stderr: a run without a log: %d %r" % (r.returncode, r.stderr[:80]))


try:
    record_runs()
    status_without_failures()
    kills()
    guard()
    leaves_unlisted()
    held()
    refusals()
    counts()
    shared()
    lost()
    own_files()
finally:
    subprocess.run(["umount", "-l", os.path.join(BASE, "tree", "mnt")], capture_output=True)
    subprocess.run(["chattr", "-R", "-i", BASE], capture_output=True)
    shutil.rmtree(BASE, ignore_errors=True)
livetest.finish()
