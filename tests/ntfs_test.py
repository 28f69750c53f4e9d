#!/usr/bin/python3
"""ntfs_test.py: tarnwick on a real NTFS volume, through ntfs-3g.

An NTFS image made by mkntfs in a temporary directory of the test's own, mounted with
ntfs-3g (FUSE): as root on a plain mount, and as an ordinary user on a mount with the
permissions option, where modes and owners live in each item's NT security descriptor.
The tree: files and directories with every combination of read-only, hidden, system and
archive, set through system.ntfs_attrib_be as a Windows system would have left them, some
with bits NTFS keeps beyond those four (not indexed, temporary), nested; a directory that
survives (it holds the run's own log, which no run deletes), with a user.DOSATTRIB beside
its value, and as the user read-only (0555), so that the run must make it writable to
empty it. Then:

  a. every "Attributes are" line of the log is what getxattr showed before the run, of the
     bits the trace shows (0x37);
  b. every item that can go is gone;
  c. a survivor's value is the one it had with 0x01, 0x02, 0x04 and 0x20 cleared and every
     other bit kept (a file left with none NTFS shows as 0x80, normal), its user.DOSATTRIB
     agrees, and its mode and its system.ntfs_acl are what they were;
  d. before each run, a dry run (-N) changes nothing of the volume and prints, exits and
     logs as the real run then does;
  e. as the user, another owner's directory that cannot be emptied ends the run with
     Emsg13: its attributes are its owner's to clear, and the dry run foretells so;
  f. mounted with hide_hid_files, a hidden file is neither traced nor removed, and its
     directory's removal fails with 145, the report naming the directory;
  g. an empty file with the system bit, which ntfs-3g shows as a FIFO and whose first look
     fails with EIO, is traced with its attributes and removed with its siblings;
  h. as the user, a file that cannot go is left with its four bits cleared, though ntfs-3g
     sets archive again when the DOSATTRIB stream beside it is rewritten;
  i. mounted read-only, the first directory's change that fails with 19 ends the run.

Usage: ntfs_test.py TARNWICK. Exits 0 when every check held, 1 when one failed, 77 (skip)
when the machine lacks what the test needs; with TWK_REQUIRE_NTFS=1 a skip is a failure.
"""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile

import livetest
from livetest import check

TARNWICK = os.path.abspath(sys.argv[1])
NOBODY = 65534
ATTRIB = "system.ntfs_attrib_be"
ACL = "system.ntfs_acl"
SHOWN = 0x37       # read-only, hidden, system, directory, archive
CLEARED = 0x27     # read-only, hidden, system, archive
NORMAL = 0x80
TEXT = "a line of a file on an NTFS volume\n"



def skip(why):
    livetest.skip("TWK_REQUIRE_NTFS", "the NTFS test", why)


def preflight():
    livetest.preflight("TWK_REQUIRE_NTFS", "the NTFS test", "it mounts a volume and runs as a second user",
                       {"mkntfs": "ntfs-3g", "ntfs-3g": "ntfs-3g"})


_libc = ctypes.CDLL(None, use_errno=True)
_libc.lgetxattr.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t]
_libc.lgetxattr.restype = ctypes.c_ssize_t


def get_xattr(path, name):
    """The whole value, its size asked for first: ntfs-3g answers a read into a buffer too
    small for system.ntfs_acl with EIO, not ERANGE, so a guess at the size fails."""
    p, n = os.fsencode(path), name.encode()
    size = _libc.lgetxattr(p, n, None, 0)
    if size < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), path)
    buf = ctypes.create_string_buffer(size)
    got = _libc.lgetxattr(p, n, buf, size)
    if got < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), path)
    return buf.raw[:got]


def get_attrib(path):
    return int.from_bytes(get_xattr(path, ATTRIB), "big")


def set_attrib(path, value):
    os.setxattr(path, ATTRIB, value.to_bytes(4, "big"), follow_symlinks=False)


def picture(top):
    """Every item below top: its value, security descriptor, mode, owner and DOSATTRIB."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in [""] + dirnames + filenames:
            path = os.path.join(dirpath, name) if name else dirpath
            if name == "" and dirpath != top:
                continue
            st = os.lstat(path)
            try:
                dos = get_xattr(path, "user.DOSATTRIB")
            except OSError:
                dos = None
            out[path] = (get_attrib(path), get_xattr(path, ACL), st.st_mode, st.st_uid, dos)
    return out


log_runs = livetest.log_runs


def make_tree(top, uid):
    """The tree under top, each value set as NTFS keeps it; returns the path of the survivor
    holding the log and the value of each item as it stands."""
    os.mkdir(top)
    n = 0
    for combo in range(16):
        value = (combo & 1) | (combo & 2) | (combo & 4) | (0x20 if combo & 8 else 0)
        extra = (0x2000, 0x100, 0)[combo % 3]
        f = os.path.join(top, "f%02x" % value)
        # A file of fewer than eight bytes with the system attribute is an Interix special
        # file to ntfs-3g (no bytes: a FIFO), which it may fail to read.
        with open(f, "w") as fh:
            fh.write(TEXT)
        set_attrib(f, value | extra)
        d = os.path.join(top, "d%02x" % value)
        os.mkdir(d)
        inner = os.path.join(d, "in")
        with open(inner, "w") as fh:
            fh.write(TEXT)
        set_attrib(inner, (0x27 - value) | 0x20)
        set_attrib(d, 0x10 | value | extra)
        n += 2
    nested = os.path.join(top, "d17", "deep", "deeper")
    os.makedirs(nested)
    with open(os.path.join(nested, "leaf"), "w") as fh:
        fh.write(TEXT)
    set_attrib(os.path.join(nested, "leaf"), 0x2027)
    set_attrib(os.path.dirname(nested), 0x12)
    keep = os.path.join(top, "keep")
    os.mkdir(keep)
    for i in range(5):
        with open(os.path.join(keep, "g%d" % i), "w") as fh:
            fh.write(TEXT)
        set_attrib(os.path.join(keep, "g%d" % i), 0x21)
    set_attrib(keep, 0x2000 | 0x10 | 0x27)
    set_attrib(top, 0x10 | 0x02)
    # An empty file with the system bit is an Interix FIFO to ntfs-3g, once it has been
    # looked at (the first look fails with EIO): its value is NTFS's as any other item's.
    fifo = os.path.join(top, "e24")
    with open(fifo, "w"):
        pass
    set_attrib(fifo, 0x24)
    try:
        os.lstat(fifo)
    except OSError:
        pass
    # The log: a file that survives, hidden and system (not read-only, which would keep the
    # run from writing it), with a DOSATTRIB stream beside its value, as Samba leaves one.
    log = os.path.join(keep, "run.log")
    with open(log, "w"):
        pass
    set_attrib(log, 0x2026)
    os.setxattr(log, "user.DOSATTRIB", b"0x26\0", follow_symlinks=False)
    if uid:
        subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), top], check=True)
        os.chmod(keep, 0o555)
    return keep


def run(args, uid):
    def drop():
        if uid:
            os.setgid(uid)
            os.setuid(uid)
    p = subprocess.run([TARNWICK] + args, capture_output=True, preexec_fn=drop, timeout=300)
    return p.returncode, p.stdout


def make_image(root, name):
    image = os.path.join(root, name)
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    p = subprocess.run(["mkntfs", "-q", "-F", "-f", image], capture_output=True)
    if p.returncode != 0:
        skip("mkntfs failed: " + p.stderr.decode(errors="replace")[-200:])
    return image


def new_volume(root, name, options=()):
    """A new NTFS image root/NAME.img, mounted through ntfs-3g on root/mnt-NAME."""
    image = make_image(root, name + ".img")
    mnt = os.path.join(root, "mnt-" + name)
    os.mkdir(mnt)
    subprocess.run(["ntfs-3g"] + list(options) + [image, mnt], check=True)
    return image, mnt


def theirs(mnt, uid):
    """e. As the user: another owner's directory that cannot be emptied. Its attributes (the
    archive bit NTFS sets on nearly everything) are its owner's to clear, so the change fails,
    and a directory's failed change ends the run; the dry run foretells it all."""
    top = os.path.join(mnt, "U")
    os.makedirs(os.path.join(top, "theirs"))
    with open(os.path.join(top, "mine"), "w") as fh:
        fh.write(TEXT)
    with open(os.path.join(top, "theirs", "x"), "w") as fh:
        fh.write(TEXT)
    for p in (top, os.path.join(top, "mine")):
        os.chown(p, uid, uid)
    before = picture(top)
    status_dry, out_dry = run(["-i" + top, "-N"], uid)
    check(picture(top) == before, "theirs: the dry run changed the tree")
    status, out = run(["-i" + top], uid)
    want = livetest.report(7, os.path.join(top, "theirs", "x"), 5) + livetest.report(7, livetest.NO_NAME, 5)
    check(status == 1 and out.decode() == want, "theirs: status %d, output %r" % (status, out))
    check((status_dry, out_dry) == (status, out), "theirs: the dry run foretold %d %r" % (status_dry, out_dry))
    check(os.path.exists(os.path.join(top, "mine")), "theirs: the run went on after its end")
    print("as the user: another owner's directory ends the run with Emsg13, foretold by the dry run")


def cleared_survivor(mnt, uid):
    """h. As the user: a file of the user's in another owner's directory cannot go, so its
    change is made (the user's to make) and it stays cleared. It has a DOSATTRIB stream beside
    its value, as Samba leaves one: ntfs-3g marks an item archive whenever a stream of it is
    written, which must not put the bit back."""
    top = os.path.join(mnt, "V")
    theirs = os.path.join(top, "theirs")
    os.makedirs(theirs)
    mine = os.path.join(theirs, "mine")
    with open(mine, "w") as fh:
        fh.write(TEXT)
    os.setxattr(mine, "user.DOSATTRIB", b"0x21\0", follow_symlinks=False)
    set_attrib(mine, 0x21)
    for p in (top, mine):
        os.chown(p, uid, uid)
    status, out = run(["-i" + top], uid)
    want = livetest.report(8, mine, 5) + livetest.report(7, livetest.NO_NAME, 5)
    check(status == 1 and out.decode() == want, "survivor: status %d, output %r" % (status, out))
    value = get_attrib(mine)
    check(value == NORMAL, "survivor: its value is now %X, wanted %X" % (value, NORMAL))
    dos = get_xattr(mine, "user.DOSATTRIB")
    check(dos == b"0x0\0", "survivor: the DOSATTRIB beside its value says %r" % dos)
    print("as the user: a file that stays is left cleared, its stream beside it agreeing")


def read_only(root):
    """i. A read-only mount refuses every change with 19: the first file's change is
    reported, then its directory's ends the run (on NTFS nearly everything has archive set);
    the dry run foretells the same."""
    image, mnt = new_volume(root, "ro")
    top = os.path.join(mnt, "R")
    os.makedirs(os.path.join(top, "S"))
    for path in (os.path.join(top, "a"), os.path.join(top, "S", "b")):
        with open(path, "w") as fh:
            fh.write(TEXT)
    subprocess.run(["umount", mnt], check=True)
    subprocess.run(["ntfs-3g", "-o", "ro", image, mnt], check=True)
    try:
        want = livetest.report(7, os.path.join(top, "S", "b"), 19) + livetest.report(7, livetest.NO_NAME, 19)
        for args in ([], ["-N"]):
            status, out = run(["-i" + top] + args, 0)
            check(status == 1 and out.decode() == want, "read-only %r: status %d, output %r" % (args, status, out))
    finally:
        subprocess.run(["umount", mnt], check=False)
    print("a read-only mount: the first directory's change ends the run, foretold by the dry run")


def looked_at_once(mnt):
    """g. An empty file with the system bit, made just before the run: ntfs-3g fails the first
    look at it with EIO and answers the next. The search goes on past it, the query looks
    again, and it goes with its siblings."""
    top = os.path.join(mnt, "Z")
    os.mkdir(top)
    for name in ("a", "z"):
        with open(os.path.join(top, name), "w") as fh:
            fh.write(TEXT)
    with open(os.path.join(top, "e"), "w"):
        pass
    set_attrib(os.path.join(top, "e"), 0x24)
    log = os.path.join(mnt, "z.log")
    status, out = run(["-i" + top, "-l" + log], 0)
    check(status == 0 and out == b"", "looked at once: status %d, output %r" % (status, out))
    check(not os.path.exists(top), "looked at once: left %r" % (os.listdir(top) if os.path.exists(top) else None))
    traced = [m for m in log_runs(log)[-1] if m.startswith("File ")]
    check(traced == ["File %s/%s Attributes are %s" % (top, n, v) for n, v in (("a", "20"), ("e", "24"), ("z", "20"))],
          "looked at once: traced %r" % traced)
    print("a file whose first look fails: traced as stored and removed with its siblings")


def hidden_by_mount(root):
    """f. Mounted with hide_hid_files, hidden entries are not listed: the program neither
    traces nor removes them, and their directory's removal fails with 145."""
    image, mnt = new_volume(root, "hide")
    top = os.path.join(mnt, "H")
    os.makedirs(os.path.join(top, "D"))
    for name, value in (("shown", 0x20), ("secret", 0x22)):
        with open(os.path.join(top, "D", name), "w") as fh:
            fh.write(TEXT)
        set_attrib(os.path.join(top, "D", name), value)
    subprocess.run(["umount", mnt], check=True)
    subprocess.run(["ntfs-3g", "-o", "hide_hid_files", image, mnt], check=True)
    try:
        status, out = run(["-i" + top], 0)
        d = os.path.join(top, "D")
        want = livetest.report(5, d, 145) + livetest.report(5, top, 145)
        check(status == 0 and out.decode() == want, "hide_hid_files: status %d, output %r" % (status, out))
    finally:
        subprocess.run(["umount", mnt], check=False)
    subprocess.run(["ntfs-3g", image, mnt], check=True)
    try:
        check(sorted(os.listdir(os.path.join(top, "D"))) == ["secret"],
              "hide_hid_files: left %r" % sorted(os.listdir(os.path.join(top, "D"))))
    finally:
        subprocess.run(["umount", mnt], check=False)
    print("hide_hid_files: the hidden file stays unseen, and its directory fails with 145")


def one_case(root, as_user):
    uid = NOBODY if as_user else 0
    image, mnt = new_volume(root, "user" if as_user else "root", ["-o", "permissions"] if as_user else [])
    try:
        if as_user:
            os.chown(mnt, uid, uid)
        top = os.path.join(mnt, "T")
        keep = make_tree(top, uid)
        log = os.path.join(keep, "run.log")
        before = picture(top)
        what = "as the user, permissions" if as_user else "as root"

        # d. The dry run first: nothing changes, and the real run is what it foretold.
        status_dry, out_dry = run(["-i" + top, "-l" + log, "-N"], uid)
        after_dry = picture(top)
        changed = [p for p in before if p != log and before[p] != after_dry.get(p)]
        check(not changed, what + ": the dry run changed " + ", ".join(changed[:3]))
        status, out = run(["-i" + top, "-l" + log], uid)
        check(status == status_dry and out == out_dry,
              what + ": the dry run foretold %d %r, the run gave %d %r" % (status_dry, out_dry[:200], status, out[:200]))
        runs = log_runs(log)
        check(len(runs) == 2, what + ": two runs in the log")
        dry = [m for m in runs[0] if m != livetest.DRY_RUN_LINE]
        check(dry == runs[-1], what + ": the dry run logged what the run then did")

        # a. Each trace is what NTFS kept, of the bits the trace shows.
        traced = 0
        for m in runs[-1]:
            hit = re.match(r"(?:File|Directory) (.*) Attributes are ([0-9A-F]+)$", m)
            if not hit:
                continue
            path, shown = hit.group(1), int(hit.group(2), 16)
            traced += 1
            check(path in before, what + ": traced an item not in the tree: " + path)
            if path in before:
                check(shown == before[path][0] & SHOWN,
                      what + ": %s traced %X, stored %X" % (path, shown, before[path][0]))
        check(traced == len(before), what + ": %d items traced of %d" % (traced, len(before)))

        # b. Everything but the survivors is gone.
        left = set()
        for dirpath, dirnames, filenames in os.walk(top):
            left.add(dirpath)
            left.update(os.path.join(dirpath, n) for n in dirnames + filenames)
        check(left == {top, keep, log}, what + ": left " + ", ".join(sorted(left - {top, keep, log})[:4]))

        # c. A survivor: its four bits cleared, the rest kept; its DOSATTRIB agrees; its mode
        # and its security descriptor as they were.
        for path in (top, keep):
            if not os.path.exists(path):
                continue
            value = get_attrib(path)
            expected = before[path][0] & ~CLEARED
            check(value == (expected or NORMAL), what + ": %s now %X, wanted %X" % (path, value, expected))
            st = os.lstat(path)
            check(st.st_mode == before[path][2], what + ": %s mode %o, was %o" % (path, st.st_mode, before[path][2]))
            check(get_xattr(path, ACL) == before[path][1],
                  what + ": %s's NT security descriptor changed" % path)
        # The log: ntfs-3g marks a file archive again whenever its data changes, and the run
        # writes its log after its attributes were cleared; the rest stays cleared, and the
        # stream beside its value agrees with what the run left.
        value = get_attrib(log)
        check(value & 0x07 == 0 and value & 0x2000, what + ": the log now %X" % value)
        dos = get_xattr(log, "user.DOSATTRIB")
        check(dos == b"0x0\0", what + ": the DOSATTRIB beside the log's value says %r" % dos)
        print("%s: %d items traced as stored, all gone but the log's directory and the start, "
              "those cleared; the dry run foretold it" % (what, traced))
        if as_user:
            theirs(mnt, uid)
            cleared_survivor(mnt, uid)
        else:
            looked_at_once(mnt)
    finally:
        subprocess.run(["umount", mnt], check=False)


def main():
    preflight()
    root = tempfile.mkdtemp(prefix="twk-test.ntfs.")
    os.chmod(root, 0o755)
    try:
        image = make_image(root, "probe.img")
        probe = os.path.join(root, "probe")
        os.mkdir(probe)
        if subprocess.run(["ntfs-3g", image, probe], capture_output=True).returncode != 0:
            skip("ntfs-3g cannot mount here (FUSE)")
        subprocess.run(["umount", probe], check=True)
        os.unlink(image)
        for as_user in (False, True):
            one_case(root, as_user)
        hidden_by_mount(root)
        read_only(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    livetest.finish()


main()
