#!/usr/bin/python3
"""gvfs_test.py: tarnwick on the client's side of a share, through gvfs's FUSE path.

gvfs is run from a Debian chroot of its own (its packages pull in a desktop's worth of
others, which the machine the tests run on need not have): TWK_GVFS_CHROOT names it, made
once with

    debootstrap --variant=minbase \
        --include=gvfs-backends,gvfs-fuse,libglib2.0-bin,dbus,dbus-user-session,fuse3 bookworm DIR

(apt-get install debootstrap; about a minute and 500 MB)

A private smbd listens on 127.0.0.1 in network, process and mount namespaces of the test's
own (as smbnetfs_test.py's does), with the same four shares. In the chroot, under a session
bus of its own (dbus-run-session), gvfsd-fuse mounts gvfs's FUSE path and `gio mount`
mounts each share as its user; each share's directory there is bound to a short path of
the test's own (a start directory has at most 64 characters), which keeps its mount type,
fuse.gvfsd-fuse. gvfs shows no attribute of the server's but read-only, and that on a file
only (0500, where others show 0700), has no extended attributes and refuses every change
of mode (EOPNOTSUPP); the server refuses to remove what it holds read-only, which gvfs
answers with EINVAL. On every share, a tree made through smbclient (a plain, a read-only
and a hidden-system-archive file; a read-only directory holding a plain file; a directory
holding a read-only file):

  a. the dry run (-n) changes nothing on the server and foretells each read-only file's
     report, "Emsg13 ... 50" (the change it needs is unsupported), and the directories that
     then stay (145); the read-only directory, which shows nothing, it cannot foretell;
  b. on the three shares that keep DOS attributes, the real run then removes everything
     else and reports each item that stays once, by that cause: a read-only file
     "Emsg13 ... 50", the read-only directory "Emsg11 ... 50", the directories left
     holding them 145; exit 0; the server's view holds exactly those, their attributes as
     found. On the share that maps read-only to the server's permissions, the server
     removes read-only items too: the whole tree goes, nothing is printed, and the dry
     run's foretelling (a) does not come true;
  c. -j8 on a fresh tree prints the same bytes;
  d. the trace shows what gvfs shows of the server's attributes: a file's read-only alone
     (a read-only directory shows 10, a hidden, system and archive file 0).

Usage: gvfs_test.py TARNWICK. Exits 0 when every check held, 1 when one failed, 77 (skip)
when the machine lacks what the test needs or there is no such chroot; with
TWK_REQUIRE_GVFS=1 a skip is a failure.
"""
import os
import subprocess
import tempfile
import time

import livetest
from livetest import check
import samba_test as smb
import smbnetfs_test as snf

CHROOT = os.path.realpath(os.environ["TWK_GVFS_CHROOT"]) if os.environ.get("TWK_GVFS_CHROOT") else ""
NEEDS = ("/usr/libexec/gvfsd-fuse", "/usr/libexec/gvfsd-smb", "/usr/bin/gio", "/usr/bin/dbus-run-session")
MAKE_CHROOT = ("debootstrap --variant=minbase "
               "--include=gvfs-backends,gvfs-fuse,libglib2.0-bin,dbus,dbus-user-session,fuse3 bookworm DIR, "
               "and TWK_GVFS_CHROOT=DIR")


def skip(why):
    livetest.skip("TWK_REQUIRE_GVFS", "the live gvfs test", why)


def in_chroot():
    """The processes whose root is the chroot: gvfs's, started there by this test."""
    pids = []
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink(f"/proc/{pid}/root") == CHROOT:
                pids.append(int(pid))
        except OSError:
            pass
    return pids


class Client:
    """gvfs in the chroot: a session bus, gvfsd-fuse, each share mounted by gio as the
    share's user and bound to root/g_SHARE."""

    def __init__(self, root, shares):
        self.root = root
        self.binds = []
        for sub, how in (("dev", ["--rbind", "/dev"]), ("proc", ["-t", "proc", "proc"])):
            subprocess.run(["mount"] + how + [os.path.join(CHROOT, sub)], check=True)
        self.run = tempfile.mkdtemp(prefix="twk-gvfs.", dir=os.path.join(CHROOT, "tmp"))
        inner = self.run[len(CHROOT):]
        mounts = "".join(f"printf '%s\\n' '{smb.USER}' TWKTEST '{smb.PASSWORD}' | gio mount smb://127.0.0.1/{s}/ >&2 "
                         "|| exit 1\n" for s in shares)
        script = (f"export XDG_RUNTIME_DIR={inner}\nmkdir {inner}/gvfs\n"
                  f"/usr/libexec/gvfsd-fuse {inner}/gvfs -f &\n"
                  # gio waits for no daemon: each of its mounts once the FUSE path is there
                  f"i=0; until mountpoint -q {inner}/gvfs; do i=$((i+1)); [ $i -lt 100 ] || exit 1; sleep 0.1; done\n"
                  f"{mounts}: > {inner}/mounted\nread _\n")
        self.err = open(os.path.join(root, "log", "gvfs.out"), "w")
        # What the session's daemons print goes to the log, with gio's prompts.
        self.proc = subprocess.Popen(["chroot", CHROOT, "dbus-run-session", "--", "sh", "-c", script],
                                     stdin=subprocess.PIPE, stdout=self.err, stderr=subprocess.STDOUT, text=True)
        fuse = os.path.join(self.run, "gvfs")
        deadline = time.time() + 60
        while (not os.path.exists(os.path.join(self.run, "mounted")) or len(self.listed(fuse)) < len(shares)) and \
                self.proc.poll() is None and time.time() < deadline:
            time.sleep(0.2)
        if len(self.listed(fuse)) < len(shares):
            self.stop()
            with open(self.err.name) as f:
                skip(f"gvfs could not mount the shares (it shows {self.listed(fuse)}): " + f.read()[-400:])
        for s in shares:
            bound = os.path.join(root, "g_" + s)
            os.mkdir(bound)
            subprocess.run(["mount", "--bind", os.path.join(fuse, f"smb-share:server=127.0.0.1,share={s}"), bound],
                           check=True)
            self.binds.append(bound)

    @staticmethod
    def listed(d):
        try:
            return os.listdir(d)
        except OSError:
            return []

    def share(self, name):
        return os.path.join(self.root, "g_" + name)

    def stop(self):
        """Unmount, end the session, then every process of gvfs's by its pid."""
        for b in self.binds:
            subprocess.run(["umount", "-l", b], capture_output=True)
        subprocess.run(["umount", "-l", os.path.join(self.run, "gvfs")], capture_output=True)
        try:
            self.proc.communicate("\n", timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        smb.end_processes(in_chroot)
        self.err.close()
        subprocess.run(["umount", "-l", os.path.join(CHROOT, "proc")], capture_output=True)
        subprocess.run(["umount", "-R", "-l", os.path.join(CHROOT, "dev")], capture_output=True)
        subprocess.run(["rm", "-rf", self.run])


def build_tree(server, src, top, share):
    """Under top, in the order the run meets them: d_r (read-only) holding a plain file, d_n
    holding a read-only file, then the files f_hsa, f_n, f_r; and a plain file .dot. Returns the
    names that stay."""
    cmds = [f'mkdir "{top}"', f'mkdir "{top}/d_r"', f'put "{src}" "{top}/d_r/g"', f'mkdir "{top}/d_n"',
            f'put "{src}" "{top}/d_n/k_r"'] + [f'put "{src}" "{top}/{f}"' for f in ("f_hsa", "f_n", "f_r", ".dot")]
    modes = {f"{top}/d_r": "r", f"{top}/d_n/k_r": "r", f"{top}/f_hsa": "hsa", f"{top}/f_r": "r"}
    cmds += [f'setmode "{n}" -a' for n in [f"{top}/d_r/g", f"{top}/f_n", f"{top}/.dot"] + list(modes)]
    cmds += [f'setmode "{n}" +{m}' for n, m in modes.items()]
    server.client(cmds, share)
    return [top, f"{top}/d_r", f"{top}/d_n", f"{top}/d_n/k_r", f"{top}/f_r"]


def reports(start, foretold):
    """The console of a run on the tree at start: each item that stays reported once, by its
    cause; the dry run (foretold) cannot tell the read-only directory."""
    out = "" if foretold else livetest.report(5, f"{start}/d_r", 50)
    out += (livetest.report(7, f"{start}/d_n/k_r", 50) + livetest.report(5, f"{start}/d_n", 145)
            + livetest.report(7, f"{start}/f_r", 50) + livetest.report(5, start, 145))
    return out


def on_share(server, client, src, share, logdir):
    # A server that keeps DOS attributes refuses to remove what it holds read-only; one
    # that maps read-only to its own permissions instead (the share "mapped") does not,
    # and there the dry run, which tells from what gvfs shows, foretells what does not come.
    refuses = share != "mapped"
    for mode, extra in (("serial", []), ("j8", ["-j8"])):
        top = f"t_{mode}"
        stays = build_tree(server, src, top, share)
        before = server.allinfo(stays, share)
        start = os.path.join(client.share(share), top)
        on_server = os.path.join(server.root, share, top)
        who = f"{share} {mode}"
        if mode == "serial":
            modes = {n: os.lstat(os.path.join(client.share(share), n)).st_mode & 0o7777 for n in stays + [f"{top}/f_n"]}
            check(modes == {top: 0o700, f"{top}/d_r": 0o700, f"{top}/d_n": 0o700, f"{top}/d_n/k_r": 0o500,
                            f"{top}/f_r": 0o500, f"{top}/f_n": 0o700}, f"{who}: gvfs shows the modes {modes}")
            picture = smb.picture(on_server)
            dry = snf.run(start, os.path.join(logdir, f"{share}-dry.log"), "-n")
            check(smb.picture(on_server) == picture, f"{who}: the dry run changed the tree on the server")
            check(dry.returncode == 0 and dry.stdout == reports(start, True),
                  f"{who}: dry run: status {dry.returncode}, output {dry.stdout!r}")
        log = os.path.join(logdir, f"{share}-{mode}.log")
        r = snf.run(start, log, *extra)
        # Of the server's attributes gvfs shows a file's read-only alone, in its mode; a
        # leading dot is hidden, as elsewhere.
        shown = {top: 0x10, f"{top}/d_r": 0x10, f"{top}/d_r/g": 0, f"{top}/d_n": 0x10, f"{top}/d_n/k_r": 0x01,
                 f"{top}/f_hsa": 0, f"{top}/f_n": 0, f"{top}/f_r": 0x01, f"{top}/.dot": 0x02}
        check(smb.traced(log, client.share(share)) == shown,
              f"{who}: traced {smb.traced(log, client.share(share))}")
        want = reports(start, False) if refuses else ""
        check(r.returncode == 0 and r.stdout == want,
              f"{who}: status {r.returncode}, output {r.stdout!r}, errors {r.stderr[-300:]!r}")
        left = sorted(os.path.relpath(os.path.join(d, n), os.path.join(server.root, share))
                      for d, dirs, files in os.walk(on_server) for n in dirs + files)
        check(left == (sorted(stays[1:]) if refuses else []), f"{who}: left on the server: {left}")
        if refuses:
            check(server.allinfo(stays, share) == before, f"{who}: the attributes of what stays changed")
        elif os.path.exists(on_server):
            check(False, f"{who}: {top} stays on the server")


def main():
    livetest.preflight("TWK_REQUIRE_GVFS", "the live gvfs test", "namespaces, a chroot, mounts",
                       {"smbd": "samba", "smbclient": "smbclient", "smbpasswd": "samba", "useradd": "passwd",
                        "unshare": "util-linux", "ip": "iproute2", "chroot": "coreutils"})
    if not CHROOT:
        skip("no chroot with gvfs: make one with " + MAKE_CHROOT)
    missing = [n for n in NEEDS if not os.path.exists(CHROOT + n)]
    if missing:
        skip(f"the chroot {CHROOT} lacks {', '.join(missing)}: make it with " + MAKE_CHROOT)
    smb.in_own_network()
    if subprocess.run(["id", smb.USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", smb.USER], check=True)
    root = tempfile.mkdtemp(prefix="twk-test.samba.", dir="/tmp")
    os.chmod(root, 0o755)
    server = client = None
    try:
        server = smb.Server(root, snf.SHARES)
        shares = [s for s, _ in snf.SHARES]
        client = Client(root, shares)
        src = os.path.join(root, "src.txt")
        with open(src, "w") as f:
            f.write("made through smbclient\n")
        logdir = os.path.join(root, "logs")
        os.mkdir(logdir)
        for share in shares:
            on_share(server, client, src, share, logdir)
    finally:
        if client:
            client.stop()
        if server:
            server.stop()
        subprocess.run(["rm", "-rf", root])
        left = snf.others()
        check(not left, "processes left running: " + repr(left))
    livetest.finish("all held: on four shares through gvfs, each item that stays reported once by its cause (50), "
                    "foretold by the dry run where the mode shows it; the same bytes with -j8; the rest removed; "
                    "on the share that maps read-only to permissions, the whole tree removed")


if __name__ == "__main__":
    main()
