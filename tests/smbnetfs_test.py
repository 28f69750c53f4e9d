#!/usr/bin/python3
"""smbnetfs_test.py: tarnwick on the client's side of a share, through smbnetfs.

A private smbd listens on 127.0.0.1 in network and process namespaces of the test's own
(as samba_test.py's does), with four shares: DOS attributes stored with "map readonly"
no, yes and permissions, and none stored with every "map" option on. On each, trees are
built through smbclient (mkdir, put, setmode with every combination of the four
attributes, on files and directories, nested), and the client mounts the server through
smbnetfs (FUSE over libsmbclient) with the share's user's name and password. Then, on
every share:

  a. runs serial, -j8, -n (then the real run), -l -r and serial as the share's user (the
     mount's other users reach it through allow_other) remove the whole tree: nothing
     printed, exit 0, the server's directory gone, the record's summary with nothing left;
  b. every "Attributes are" line of the log shows what smbnetfs can carry of what the
     server holds (smbclient's allinfo): all four on a file, read-only on a directory;
  c. the dry run changes nothing on the server, and prints, exits and logs as the real
     run then does;
  d. files that stay (their directory append-only on the server) are reported, lose their
     attributes on the server and keep their creation times where the server stores them;
     their directory keeps its attributes;
  e. a file another client holds open (smbclient's open) is refused by the server: its
     removal is reported with 32 and it stays; the file beside it goes.

Usage: smbnetfs_test.py TARNWICK. Exits 0 when every check held, 1 when one failed, 77
(skip) when the machine lacks what the test needs or smbnetfs cannot mount; with
TWK_REQUIRE_SMBNETFS=1 a skip is a failure.
"""
import contextlib
import os
import subprocess
import tempfile
import time

import livetest
from livetest import check
import samba_test as smb

SHARES = [
    ("dos", ["store dos attributes = yes", "map readonly = no"]),
    ("dosro", ["store dos attributes = yes", "map readonly = yes"]),
    ("dosperm", ["store dos attributes = yes", "map readonly = permissions"]),
    ("mapped", ["store dos attributes = no", "map archive = yes", "map system = yes", "map hidden = yes",
                "map readonly = yes", "create mask = 0777", "directory mask = 0777"]),
]
MODES = [("serial", []), ("j8", ["-j8"]), ("dry", ["-n"]), ("rec", ["-r"]), ("user", [])]


def skip(why):
    livetest.skip("TWK_REQUIRE_SMBNETFS", "the live smbnetfs test", why)


def run(start, log, *extra, uid=0):
    """The program on start, logged; with uid, as that user (the share's), in its group."""
    def drop():
        if uid:
            os.setgroups([])
            os.setgid(smb.Server.gid())
            os.setuid(uid)
    assert start.startswith("/tmp/twk-test.samba.") and len(start) <= 64, start
    return subprocess.run([smb.TARNWICK, "-i" + start, "-l" + log] + list(extra), capture_output=True,
                          text=True, timeout=180, preexec_fn=drop)


def carried(name, attr):
    """What smbnetfs shows of the server's attributes attr: a directory is always searchable,
    so only its read-only shows; a file shows all four."""
    return (attr & 0x11) if attr & 0x10 else (attr & 0x27)


class Client:
    """smbnetfs mounted at root/m, as the share's user, with a configuration of its own."""

    def __init__(self, root):
        self.mnt = os.path.join(root, "m")
        os.mkdir(self.mnt)
        home = os.path.join(root, "client")
        os.makedirs(os.path.join(home, ".smb"))
        conf = os.path.join(home, ".smb", "smbnetfs.conf")
        with open(conf, "w") as f:
            f.write(f'auth "{smb.USER}" "{smb.PASSWORD}"\nsmb_query_browsers "false"\n'
                    f'log_file "{root}/log/smbnetfs.log"\n')
        os.chmod(conf, 0o600)  # smbnetfs ignores a password file others may read
        with open(os.path.join(home, ".smb", "smb.conf"), "w") as f:
            f.write("[global]\n  client min protocol = SMB2\n")
        self.err = open(os.path.join(root, "log", "smbnetfs.out"), "w")
        self.proc = subprocess.Popen(["smbnetfs", self.mnt, "-f", "-o", "config=" + conf + ",allow_other"],
                                     env=dict(os.environ, HOME=home), stdout=self.err, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while True:
            try:
                if os.path.isdir(self.share(SHARES[0][0])):
                    break
            except OSError:
                pass
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                with open(self.err.name) as f:
                    skip("smbnetfs could not mount the share: " + f.read()[-300:])
            time.sleep(0.2)

    def share(self, name):
        return os.path.join(self.mnt, "127.0.0.1", name)

    def stop(self):
        livetest.unmount(self.mnt, self.proc)
        self.err.close()


def whole_trees(server, client, src, share, logdir):
    """a, b, c: each mode on a tree of its own."""
    runs = {}
    for mode, extra in MODES:
        top = f"t_{mode}"
        names = smb.build_tree(server, src, top, share)
        want = server.allinfo(names, share)
        start = os.path.join(client.share(share), top)
        on_server = os.path.join(server.root, share, top)
        log = os.path.join(logdir, f"{share}-{mode}.log")
        args = list(extra)
        if mode == "rec":
            args = ["-r" + os.path.join(logdir, f"{share}.rec")]
        if mode == "dry":
            before = smb.picture(on_server)
            runs["dry"] = run(start, log, *args)
            check(smb.picture(on_server) == before, f"{share}: the dry run changed the tree on the server")
            args = []
        r = run(start, log, *args, uid=smb.Server.uid() if mode == "user" else 0)
        who = f"{share} {mode}"
        check(r.returncode == 0 and r.stdout == "", f"{who}: status {r.returncode}, output {r.stdout!r}, "
                                                     f"errors {r.stderr[-300:]!r}")
        check(not os.path.exists(on_server), f"{who}: left on the server: {sorted(os.listdir(on_server)) if os.path.isdir(on_server) else on_server}")
        seen = smb.traced(log, client.share(share))
        for n in names:
            check(seen.get(n) == carried(n, want[n][0]),
                  f"{who}: {n}: traced {seen.get(n)!r}, the server holds {want[n][0]:#x}")
        if mode == "dry":
            dry = runs["dry"]
            check(dry.stdout == r.stdout and dry.returncode == r.returncode,
                  f"{who}: dry run {dry.returncode} {dry.stdout!r}, real run {r.returncode} {r.stdout!r}")
            logs = smb.log_messages(log)
            check(len(logs) == 2 and logs[0][1:2] == [livetest.DRY_RUN_LINE] and
                  logs[0][:1] + logs[0][2:] == logs[1], f"{who}: the dry run's log differs from the real run's")
        if mode == "rec":
            lines = livetest.record_objects(os.path.join(logdir, f"{share}.rec"))
            summary = lines[-1] if lines else {}
            check(summary.get("kind") == "summary" and summary.get("items_left") == 0 and
                  summary.get("dirs_removed") == sum(1 for n in names if want[n][0] & 0x10) and
                  summary.get("files_removed") == sum(1 for n in names if not want[n][0] & 0x10),
                  f"{who}: the record says {lines!r}")


def survivors(server, client, src, share, logdir):
    """d: files kept by a directory the server makes append-only."""
    keep = "keep"
    kept = [f"{keep}/k_{c}" for c in ("r", "hs", "rhsa", "a")]
    server.client([f'mkdir "{keep}"'] + [f'put "{src}" "{k}"' for k in kept] +
                  [f'setmode "{k}" -a' for k in kept] +
                  [f'setmode "{k}" +{k.rsplit("_", 1)[1]}' for k in kept] + [f'setmode "{keep}" +h'], share)
    before = server.allinfo([keep] + kept, share)
    on_server = os.path.join(server.root, share, keep)
    subprocess.run(["chattr", "+a", on_server], check=True)
    try:
        start = os.path.join(client.share(share), keep)
        r = run(start, os.path.join(logdir, f"{share}-keep.log"))
    finally:
        subprocess.run(["chattr", "-a", on_server], check=True)
    report = "".join(livetest.report(8, os.path.join(start, os.path.basename(k)), 5) for k in sorted(kept))
    report += livetest.report(5, start, 145)
    check(r.returncode == 0 and r.stdout == report, f"{share} keep: status {r.returncode}, output {r.stdout!r}")
    after = server.allinfo([keep] + kept, share)
    # A creation time is kept where the server stores one (in its DOS attributes); a share
    # that stores none derives it from the file's other times, which are not the run's to keep.
    stored = "store dos attributes = yes" in dict(SHARES)[share]
    check(after[keep][0] == before[keep][0], f"{share}: {keep} changed: {before[keep]} -> {after[keep]}")
    for n in [keep] + kept:
        check(n == keep or after[n][0] == 0, f"{share}: {n} after the run: the server holds {after[n][0]:#x}, not 0")
        check(not stored or after[n][1] == before[n][1],
              f"{share}: {n}: creation time {before[n][1]} became {after[n][1]}")
    server.client([f'setmode "{k}" -rhsa' for k in kept] + [f'del "{k}"' for k in kept] + [f'rmdir "{keep}"'], share)


def held_open(server, client, src, share, logdir):
    """e: a file another client holds open is refused by the server, reported with 32, and
    stays; the file beside it goes."""
    server.client(['mkdir "busy"', f'put "{src}" "busy/held"', f'put "{src}" "busy/free"'], share)
    holder = subprocess.Popen(["smbclient", f"//127.0.0.1/{share}", "-s", server.conf,
                               "-U", f"{smb.USER}%{smb.PASSWORD}"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    try:
        holder.stdin.write('open "busy/held"\n')
        holder.stdin.flush()
        # Open once the server says so.
        deadline = time.time() + 30
        while time.time() < deadline and holder.poll() is None:
            locks = subprocess.run(["smbstatus", "-L", "-s", server.conf], capture_output=True, text=True,
                                   timeout=30).stdout
            if "busy/held" in locks:
                break
            time.sleep(0.2)
        check("busy/held" in locks, f"{share}: smbclient could not hold busy/held open: {locks[-300:]!r}")
        start = os.path.join(client.share(share), "busy")
        r = run(start, os.path.join(logdir, f"{share}-busy.log"))
    finally:
        try:
            holder.communicate("quit\n", timeout=15)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
    want = livetest.report(8, f"{start}/held", 32) + livetest.report(5, start, 145)
    check(r.returncode == 0 and r.stdout == want, f"{share} busy: status {r.returncode}, output {r.stdout!r}")
    left = sorted(os.listdir(os.path.join(server.root, share, "busy")))
    check(left == ["held"], f"{share} busy: left on the server: {left}")
    server.client(['del "busy/held"', 'rmdir "busy"'], share)


def others():
    """The processes of this namespace that are neither the test nor its first process."""
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit() and int(pid) not in (1, os.getpid()) and not smb.is_zombie(pid):
            pids.append(int(pid))
    return pids


@contextlib.contextmanager
def share_mounted(prefix, shares):
    """smbd on loopback with shares, and smbnetfs mounting them, in a directory of /tmp made
    here with prefix: yields (server, client); then both are stopped and the directory
    removed. Call it in the test's own namespaces (samba_test.in_own_network())."""
    if subprocess.run(["id", smb.USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", smb.USER], check=True)
    root = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    os.chmod(root, 0o755)
    server = client = None
    try:
        server = smb.Server(root, shares)
        client = Client(root)
        yield server, client
    finally:
        if client:
            client.stop()
        if server:
            server.stop()
        subprocess.run(["chattr", "-R", "-a", root], capture_output=True)
        subprocess.run(["rm", "-rf", root])


def main():
    livetest.preflight("TWK_REQUIRE_SMBNETFS", "the live smbnetfs test", "a user of its own, smbd, chattr, mounts",
                       {"smbd": "samba", "smbclient": "smbclient", "smbpasswd": "samba", "smbstatus": "samba",
                        "useradd": "passwd", "chattr": "e2fsprogs", "smbnetfs": "smbnetfs", "unshare": "util-linux",
                        "ip": "iproute2"})
    smb.in_own_network()
    try:
        with share_mounted("twk-test.samba.", SHARES) as (server, client):
            src = os.path.join(server.root, "src.txt")
            with open(src, "w") as f:
                f.write("made through smbclient\n")
            logdir = os.path.join(server.root, "logs")
            os.mkdir(logdir)
            os.chown(logdir, smb.Server.uid(), smb.Server.gid())
            for share, _ in SHARES:
                whole_trees(server, client, src, share, logdir)
                survivors(server, client, src, share, logdir)
                held_open(server, client, src, share, logdir)
    finally:
        left = others()
        check(not left, "processes left running: " + repr(left))
    livetest.finish("all held: on four shares through smbnetfs, trees of 54 items removed serially, with -j8, -n first, "
                    "-r and as the share's user, traced as the server holds them; survivors cleared on the server, their directory as found; "
                    "a file held open by another client reported with 32")


if __name__ == "__main__":
    main()
