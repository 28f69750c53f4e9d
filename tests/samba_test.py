#!/usr/bin/python3
"""samba_test.py: tarnwick on a tree that a live Samba server made.

A private smbd listens on 127.0.0.1 port 445 of a network namespace of the test's own (the
ACL tool, smbcacls, knows no other port), with a configuration, a user and state
directories of its own in a temporary directory made here; the share keeps NT ACLs as
Samba's acl_xattr module does. The tree is built through
smbclient (mkdir, put, setmode with every combination of the four attributes, on files and
directories, nested), so that user.DOSATTRIB holds what Samba itself writes. Then, as root
and as the share's owner:

  a. every "Attributes are" line of tarnwick's log equals what smbclient's allinfo shows,
     and the tree is gone;
  b. items that survive (their directory append-only) have their attributes cleared as
     allinfo shows them, their creation time unchanged, and smbd logs no decode error;
  c. values packed by Samba's own NDR code in versions 1, 3, 4 and 5 are cleared by
     tarnwick and unpack to exactly the old fields but attrib;
  d. before each run above, a dry run (-N) on the same tree changes nothing of it and
     prints, exits and logs as the real run then does;
  e. a file whose NT ACL denies its owner write (Samba then takes the owner's write bit
     from the mode, yet shows the file not read-only) is traced as Samba shows it, and,
     kept by an append-only directory, keeps its mode and its NT ACL as smbcacls shows it;
  f. a read-only (0555) directory that stays, emptied by its owner, is 0555 again, with its
     NT ACL as smbcacls shows it, and its attributes cleared.

Usage: samba_test.py TARNWICK. Exits 0 when every check held, 1 when one failed, 77 (skip)
when the machine lacks what the test needs; with TWK_REQUIRE_SAMBA=1 a skip is a failure.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import livetest
from livetest import check, failures

TARNWICK = os.path.abspath(sys.argv[1])
USER = "twk-smb"
PASSWORD = "twk-smb-pass"
ATTR_MASK = 0x37  # read-only, hidden, system, directory, archive
FS_APPEND_FL = 0x20



def skip(why):
    livetest.skip("TWK_REQUIRE_SAMBA", "the live Samba test", why)


def preflight():
    if os.geteuid() != 0:
        skip("it must run as root (a user of its own, smbd, chattr)")
    for tool in ("smbd", "smbclient", "smbcacls", "smbpasswd", "useradd", "chattr"):
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            skip(tool + " is not installed (apt-get install samba smbclient python3-samba)")
    try:
        import samba.ndr  # noqa: F401
        from samba.dcerpc import xattr  # noqa: F401
    except ImportError:
        skip("python3-samba is not installed")


def in_own_network():
    """Run this test again in a network namespace of its own, with only loopback up, so
    that smbd may take port 445 there whatever this machine runs, and in a process
    namespace of its own, so that whatever smbd starts on demand (samba-dcerpcd and its
    rpcd_ helpers, which leave smbd's process group) ends with the test, even when the
    test is killed. Returns when already there; otherwise exits with that run's status."""
    if os.environ.get("TWK_SAMBA_NETNS") == "1":
        return
    if not shutil.which("unshare") or not shutil.which("ip", path="/usr/sbin:/usr/bin:/sbin:/bin"):
        skip("unshare and ip are needed for a network namespace of the test's own")
    env = dict(os.environ, TWK_SAMBA_NETNS="1")

    def die_with_test():
        # unshare ignores SIGTERM while it waits, and the namespace's first process ignores
        # every signal it has no handler for: unshare is killed when this test ends, however
        # it ends, and its --kill-child then ends the namespace.
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL

    r = subprocess.run(["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
                        'ip link set lo up && "$0" "$@"', sys.executable] + sys.argv, env=env,
                       preexec_fn=die_with_test)
    sys.exit(r.returncode)


class Server:
    """smbd on loopback with everything of its own under root."""

    def __init__(self, root, shares=()):
        """shares: more shares, as (name, their options), each over a directory of root."""
        self.root = root
        self.port = 445
        self.share = os.path.join(root, "share")
        self.conf = os.path.join(root, "smb.conf")
        for d in ("lock", "state", "cache", "pid", "private", "ncalrpc", "log"):
            os.makedirs(os.path.join(root, d))
        os.makedirs(self.share)
        os.chown(self.share, self.uid(), self.gid())
        with open(self.conf, "w") as f:
            f.write(f"""[global]
  server role = standalone server
  workgroup = TWKTEST
  smb ports = {self.port}
  interfaces = 127.0.0.1
  bind interfaces only = yes
  lock directory = {root}/lock
  state directory = {root}/state
  cache directory = {root}/cache
  pid directory = {root}/pid
  private dir = {root}/private
  ncalrpc dir = {root}/ncalrpc
  passdb backend = tdbsam:{root}/private/passdb.tdb
  log file = {root}/log/log.%m
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  store dos attributes = yes
  map to guest = never
[share]
  path = {self.share}
  read only = no
  vfs objects = acl_xattr
""")
            for name, options in shares:
                path = os.path.join(root, name)
                os.makedirs(path)
                os.chown(path, self.uid(), self.gid())
                f.write(f"[{name}]\n  path = {path}\n  read only = no\n" +
                        "".join(f"  {o}\n" for o in options))
        subprocess.run(["smbpasswd", "-c", self.conf, "-a", "-s", USER],
                       input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.log = open(os.path.join(root, "log", "smbd.out"), "w")
        self.proc = subprocess.Popen(
            ["smbd", "--foreground", "--no-process-group", "--debug-stdout",
             "--configfile=" + self.conf],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("smbd ended at once; see " + self.log.name)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("smbd did not listen within 30 s")

    @staticmethod
    def uid():
        import pwd
        return pwd.getpwnam(USER).pw_uid

    @staticmethod
    def gid():
        import pwd
        return pwd.getpwnam(USER).pw_gid

    def client(self, commands, share="share"):
        r = subprocess.run(
            ["smbclient", f"//127.0.0.1/{share}", "-p", str(self.port), "-s", self.conf,
             "-U", f"{USER}%{PASSWORD}", "-c", "; ".join(commands)],
            capture_output=True, text=True, timeout=120)
        if r.returncode != 0 or "NT_STATUS_" in r.stdout:
            raise RuntimeError("smbclient failed: " + r.stdout[-2000:] + r.stderr[-2000:])
        return r.stdout

    def allinfo(self, names, share="share"):
        """Each name's attributes and creation time, as the server shows them."""
        out = self.client([f'allinfo "{n}"' for n in names], share)
        blocks = re.findall(r"create_time:\s*(.*?)\n.*?attributes: [A-Z]* \(([0-9a-f]+)\)", out, re.S)
        if len(blocks) != len(names):
            raise RuntimeError("allinfo gave %d answers for %d names:\n%s" % (len(blocks), len(names), out))
        return {n: (int(b[1], 16) & ATTR_MASK, b[0].strip()) for n, b in zip(names, blocks)}

    def cacls(self, name, *args):
        """smbcacls on the share's item name: its security descriptor, or the change args."""
        r = subprocess.run(["smbcacls", "//127.0.0.1/share", name, "-s", self.conf,
                            "-U", f"{USER}%{PASSWORD}"] + list(args),
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("smbcacls failed: " + r.stdout[-2000:] + r.stderr[-2000:])
        return r.stdout

    def decode_errors(self):
        text = ""
        for name in os.listdir(os.path.join(self.root, "log")):
            path = os.path.join(self.root, "log", name)
            if not os.path.isfile(path):
                continue
            with open(path, errors="replace") as f:
                text += f.read()
        return [line for line in text.splitlines() if "bad ndr decode" in line or "Bad Switch" in line]

    def helpers(self):
        """The processes this server's configuration runs: smbd's own and the RPC daemons
        it started on demand, which leave its process group."""
        pids = []
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if ("--configfile=" + self.conf).encode() in args and int(pid) != self.proc.pid:
                pids.append(int(pid))
        return pids

    def stop(self):
        """Stop the server started here, by its pid, with the helpers it started, by
        theirs; each is waited for, and killed when it will not end."""
        try:
            os.killpg(self.proc.pid, 15)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.log.close()
        end_processes(self.helpers)
        left = [p for p in self.helpers() if not is_zombie(p)]
        check(not left, "the server's helpers did not end: " + repr(left))


def end_processes(find):
    """End the processes find() names: SIGTERM, up to 10 s for them to go, then SIGKILL
    for those still there."""
    for sig in (15, 9):
        pids = find()
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.time() + 10
        while pids and time.time() < deadline:
            pids = [p for p in pids if os.path.exists(f"/proc/{p}") and not is_zombie(p)]
            time.sleep(0.1)
        if not pids:
            return


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False


COMBOS = ["", "r", "h", "s", "a", "rh", "rs", "ra", "hs", "ha", "sa", "rhs", "rha", "rsa", "hsa", "rhsa"]


def build_tree(server, src, top, share="share"):
    """Under top: a file of each of the 16 combinations, a directory of each, with a file of
    another combination inside, and a nested chain. Returns the relative names made."""
    cmds = [f'mkdir "{top}"']
    combo = {top: "h"}
    for i, c in enumerate(COMBOS):
        f = f"{top}/f_{c or 'none'}"
        d = f"{top}/d_{c or 'none'}"
        g = COMBOS[(i + 5) % 16]
        inner = f"{d}/g_{g or 'none'}"
        cmds += [f'put "{src}" "{f}"', f'mkdir "{d}"', f'put "{src}" "{inner}"']
        combo.update({f: c, d: c, inner: g})
    deep = f"{top}/d_rhsa/n1/n2"
    cmds += [f'mkdir "{top}/d_rhsa/n1"', f'mkdir "{deep}"', f'put "{src}" "{deep}/leaf"']
    combo.update({f"{top}/d_rhsa/n1": "s", deep: "r", f"{deep}/leaf": "rhsa"})
    # Every new file carries archive; each item is set to exactly its combination.
    for n, c in combo.items():
        cmds.append(f'setmode "{n}" -rhsa')
        if c:
            cmds.append(f'setmode "{n}" +{c}')
    server.client(cmds, share)
    return list(combo)


def run_tarnwick(start, log, uid, *extra):
    def drop():
        if uid:
            os.setgroups([])
            os.setgid(Server.gid())
            os.setuid(uid)
    assert start.startswith("/tmp/twk-test.samba.") and os.path.isdir(start), start
    return subprocess.run([TARNWICK, "-i" + start, "-l" + log] + list(extra), capture_output=True,
                          text=True, preexec_fn=drop, timeout=120)


def picture(top):
    """Every item below top: mode, owner, times but access, and extended attributes."""
    seen = []
    for d, dirs, files in os.walk(top):
        dirs.sort()
        for name in [""] + sorted(dirs + files) if d == top else sorted(dirs + files):
            p = os.path.join(d, name) if name else d
            st = os.lstat(p)
            xattrs = {a: os.getxattr(p, a, follow_symlinks=False) for a in os.listxattr(p, follow_symlinks=False)}
            seen.append((os.path.relpath(p, top), st.st_mode, st.st_uid, st.st_mtime_ns, st.st_ctime_ns, xattrs))
    return seen


log_messages = livetest.log_runs  # the messages of each run in the log, by run


def dry_then_real(start, log, uid, who):
    """-N first: nothing may change; then the real run must print, exit and log the same."""
    before = picture(start)
    dry = run_tarnwick(start, log, uid, "-N")
    check(picture(start) == before, f"{who}: the dry run on {start} changed the tree")
    real = run_tarnwick(start, log, uid)
    check(dry.stdout == real.stdout and dry.returncode == real.returncode,
          f"{who}: dry run {dry.returncode} {dry.stdout!r}, real run {real.returncode} {real.stdout!r}")
    runs = log_messages(log)
    check(len(runs) == 2 and runs[0][1:2] == [livetest.DRY_RUN_LINE] and
          runs[0][:1] + runs[0][2:] == runs[1], f"{who}: the dry run's log differs from the real run's")
    return real


def traced(log, share):
    """Each item's attributes as the run traced them, by name relative to the share."""
    seen = {}
    for message in livetest.log_messages(log):
        m = re.match(r"(?:File|Directory) (.*) Attributes are ([0-9A-F]+)$", message)
        if m:
            seen[os.path.relpath(m.group(1), share)] = int(m.group(2), 16)
    return seen


def round_of(server, src, who, uid, logdir):
    top = f"top_{who}"
    names = build_tree(server, src, top)
    want = server.allinfo(names)
    log = os.path.join(logdir, f"{who}.log")
    r = dry_then_real(os.path.join(server.share, top), log, uid, who)
    check(r.returncode == 0 and r.stdout == "", f"{who}: run on {top}: status {r.returncode}, output {r.stdout!r}")
    seen = traced(log, server.share)
    for n in names:
        check(seen.get(n) == want[n][0],
              f"{who}: {n}: traced {seen.get(n)!r}, Samba shows {want[n][0]:#x}")
    check(not os.path.exists(os.path.join(server.share, top)), f"{who}: {top} was not deleted completely")

    # b. Survivors in an append-only directory keep their names, lose their attributes.
    # The directory refuses a change of its own attributes too, which ends the run.
    keep = f"keep_{who}"
    kept = [f"{keep}/k_{c}" for c in ("r", "hs", "rhsa")]
    server.client([f'mkdir "{keep}"'] + [f'put "{src}" "{k}"' for k in kept] +
                  [f'setmode "{k}" +{k.rsplit("_", 1)[1]}' for k in kept] + [f'setmode "{keep}" +h'])
    before = server.allinfo([keep] + kept)
    path_keep = os.path.join(server.share, keep)
    subprocess.run(["chattr", "+a", path_keep], check=True)
    try:
        r = dry_then_real(path_keep, os.path.join(logdir, f"{who}-keep.log"), uid, who + " keep")
    finally:
        subprocess.run(["chattr", "-a", path_keep], check=True)
    report = "".join(livetest.report(8, os.path.join(server.share, k), 5) for k in sorted(kept))
    report += livetest.report(7, livetest.NO_NAME, 5)
    check(r.returncode == 1 and r.stdout == report,
          f"{who}: run on {keep}: status {r.returncode}, output {r.stdout!r}")
    after = server.allinfo([keep] + kept)
    check(after[keep] == before[keep], f"{who}: {keep} changed: {before[keep]} -> {after[keep]}")
    for n in kept:
        check(after[n][0] == 0, f"{who}: {n} after the run: Samba shows {after[n][0]:#x}, not 0")
        check(after[n][1] == before[n][1], f"{who}: {n}: creation time {before[n][1]} became {after[n][1]}")
    shutil.rmtree(path_keep)


def ndr_round_trip(server, logdir):
    """c. Values of Samba's own NDR code, cleared by tarnwick, unpack to the old fields."""
    from samba.dcerpc import xattr
    from samba.ndr import ndr_pack, ndr_unpack
    nt = 0x01DD8EF754B3D313

    def info(version):
        i = getattr(xattr, {1: "DosInfo1", 3: "DosInfo3", 4: "DosInfo4", 5: "DosInfo5"}[version])()
        i.attrib = 0x827
        i.create_time = nt
        if version != 1:
            i.valid_flags = 0x51 if version == 4 else 0x11
        if version == 4:
            i.itime = nt + 3
        if version in (1, 3):
            i.ea_size, i.size, i.alloc_size, i.change_time = 9, 5, 4096, nt + 7
        return i

    d = os.path.join(server.share, "ndr")
    os.mkdir(d)
    packed = {}
    for v in (1, 3, 4, 5):
        dos = xattr.DOSATTRIB()
        dos.version = v
        dos.info = info(v)
        packed[v] = ndr_pack(dos)
        p = os.path.join(d, f"v{v}")
        with open(p, "w") as f:
            f.write("x")
        os.setxattr(p, "user.DOSATTRIB", packed[v])
    subprocess.run(["chattr", "+a", d], check=True)
    try:
        r = run_tarnwick(d, os.path.join(logdir, "ndr.log"), 0)
    finally:
        subprocess.run(["chattr", "-a", d], check=True)
    report = "".join(livetest.report(8, f"{d}/v{v}", 5) for v in (1, 3, 4, 5))
    report += livetest.report(5, d, 5)
    check(r.returncode == 0 and r.stdout == report, f"ndr: status {r.returncode}, output {r.stdout!r}")
    fields = {1: ("ea_size", "size", "alloc_size", "create_time", "change_time"),
              3: ("valid_flags", "ea_size", "size", "alloc_size", "create_time", "change_time"),
              4: ("valid_flags", "itime", "create_time"), 5: ("valid_flags", "create_time")}
    for v in (1, 3, 4, 5):
        old = ndr_unpack(xattr.DOSATTRIB, packed[v])
        new = ndr_unpack(xattr.DOSATTRIB, os.getxattr(os.path.join(d, f"v{v}"), "user.DOSATTRIB"))
        check(new.version == v and new.info.attrib == 0x800,
              f"ndr v{v}: version {new.version}, attrib {new.info.attrib:#x} after clearing")
        for fld in fields[v]:
            check(getattr(new.info, fld) == getattr(old.info, fld), f"ndr v{v}: {fld} changed")
        if v <= 3:
            check(new.attrib_hex == "0x800", f"ndr v{v}: text {new.attrib_hex!r}")
    # Samba itself reads them back: cleared, and without a decode error.
    got = server.allinfo([f"ndr/v{v}" for v in (1, 3, 4, 5)])
    for n, (attr, _) in got.items():
        check(attr == 0, f"{n}: Samba shows {attr:#x} after clearing")
    shutil.rmtree(d)


def acl_kept(server, src, logdir):
    """e. A deny-write ACE: traced as Samba shows the file, and kept on a survivor."""
    server.client(['mkdir "acl"', f'put "{src}" "acl/f"'])
    owner = re.search(r"^OWNER:(.*)$", server.cacls("acl/f"), re.M).group(1)
    server.cacls("acl/f", "-a", f"ACL:{owner}:DENIED/0x0/W")
    before = server.cacls("acl/f")
    path = os.path.join(server.share, "acl")
    mode = os.stat(os.path.join(path, "f")).st_mode
    check("DENIED" in before and not mode & 0o200,
          f"acl: the deny ACE did not take: mode {mode:o}, {before!r}")
    want = server.allinfo(["acl/f"])["acl/f"][0]
    log = os.path.join(logdir, "acl.log")
    subprocess.run(["chattr", "+a", path], check=True)
    try:
        r = dry_then_real(path, log, 0, "acl")
    finally:
        subprocess.run(["chattr", "-a", path], check=True)
    check(r.returncode == 0 and "Name=" + os.path.join(path, "f") + "\n" in r.stdout,
          f"acl: status {r.returncode}, output {r.stdout!r}")
    seen = traced(log, server.share)
    check(seen.get("acl/f") == want, f"acl/f: traced {seen.get('acl/f')!r}, Samba shows {want:#x}")
    check(os.stat(os.path.join(path, "f")).st_mode == mode, "acl/f: its mode was changed")
    after = server.cacls("acl/f")
    check(after == before, f"acl/f: its NT ACL changed:\n{before}->\n{after}")
    shutil.rmtree(path)


def read_only_dir_kept(server, src, logdir):
    """f. A read-only (0555) directory that stays: the run makes it writable only to remove
    its entries, and gives it back its mode, so that Samba's stored NT ACL and the mode are
    as they were; its attributes are cleared."""
    server.client(['mkdir "ro"'] + [f'put "{src}" "ro/f{i}"' for i in range(4)] + ['setmode "ro" +h'])
    path = os.path.join(server.share, "ro")
    log = os.path.join(path, "run.log")
    open(log, "w").close()
    os.chown(log, Server.uid(), Server.gid())
    os.chmod(path, 0o555)
    before = server.cacls("ro")
    attr_before = server.allinfo(["ro"])["ro"][0]
    check(attr_before & 0x02, f"ro: Samba shows {attr_before:#x}, not hidden")
    # The run's own log, inside: its removal is refused, so the directory stays. The dry run
    # first, as dry_then_real() does, the log itself aside.
    pic = [p for p in picture(path) if p[0] != "run.log"]
    dry = run_tarnwick(path, log, Server.uid(), "-N")
    check([p for p in picture(path) if p[0] != "run.log"] == pic, "ro: the dry run changed the tree")
    r = run_tarnwick(path, log, Server.uid())
    check(dry.stdout == r.stdout and dry.returncode == r.returncode,
          f"ro: dry run {dry.returncode} {dry.stdout!r}, real run {r.returncode} {r.stdout!r}")
    report = livetest.report(8, log, 32) + livetest.report(5, path, 145)
    check(r.returncode == 0 and r.stdout == report, f"ro: status {r.returncode}, output {r.stdout!r}")
    check(sorted(os.listdir(path)) == ["run.log"], f"ro: left {sorted(os.listdir(path))}")
    mode = os.stat(path).st_mode & 0o7777
    check(mode == 0o555, f"ro: left {mode:o}, found 555")
    check(server.cacls("ro") == before, f"ro: its NT ACL changed:\n{before}->\n{server.cacls('ro')}")
    attr = server.allinfo(["ro"])["ro"][0]
    check(attr & 0x27 == 0, f"ro: Samba shows {attr:#x} after the run")
    os.chmod(path, 0o755)
    shutil.rmtree(path)


def main():
    preflight()
    in_own_network()
    if subprocess.run(["id", USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", USER], check=True)
    root = tempfile.mkdtemp(prefix="twk-test.samba.", dir="/tmp")
    os.chmod(root, 0o755)
    server = None
    try:
        probe = os.path.join(root, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, "user.DOSATTRIB", b"0x0")
        except OSError as e:
            skip(f"/tmp holds no user extended attributes ({e})")
        os.unlink(probe)
        src = os.path.join(root, "src.txt")
        with open(src, "w") as f:
            f.write("made through smbclient\n")
        logdir = os.path.join(root, "logs")
        os.mkdir(logdir)
        os.chown(logdir, Server.uid(), Server.gid())
        server = Server(root)
        round_of(server, src, "root", 0, logdir)
        round_of(server, src, "owner", Server.uid(), logdir)
        ndr_round_trip(server, logdir)
        acl_kept(server, src, logdir)
        read_only_dir_kept(server, src, logdir)
        errors = server.decode_errors()
        check(not errors, "smbd logged decode errors: " + "; ".join(errors[:3]))
    finally:
        if server:
            server.stop()
        subprocess.run(["chattr", "-R", "-a", root], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    checks = ("the tree of 54 items traced and deleted as root and as owner; survivors cleared; "
              "NDR v1/3/4/5 round trips; a deny-write NT ACL traced as Samba shows it and kept; "
              "a 0555 directory that stays left 0555 with its NT ACL; "
              "every run foretold exactly by a dry run first")
    if failures:
        print(f"{len(failures)} checks failed")
        sys.exit(1)
    print("all held: " + checks)


if __name__ == "__main__":
    main()
