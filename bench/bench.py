#!/usr/bin/env python3
"""Benchmark tarnwick against its peers on fresh copies of the same trees.

Each case builds a tree once, then for every round makes fresh copies and times tarnwick
and each peer on one, interleaved A B C A B C, so that a drift of the machine's speed hits
all. It reports each command's median wall time, the median of the per-round ratios,
peak resident memory, and, with strace, system calls per entry and per directory. The
peers are rm -rf and the floor (bench/floor.cpp: a minimal program that makes exactly the
calls the job must make, and with a log writes the same lines, those due before a change
in one write just before it), in two
forms: in one pass, and in the job's own order (floor -2: every directory found before
anything is removed, listings in byte order, removal bottom-up). -J8 has a peer of its
own: bench/premove.cpp, a plain parallel remover (workers over a queue of directories,
no order, no attributes, no record), with 8 and 16 threads. Every tree lives in a
directory this script made itself, on a tmpfs it mounts there when it can (root), and on
the disk: in an ext4 file system of a loop image this script makes (root, no --disk), or
in the --disk directory. The slow case mounts bench/slowfs.c (built here, with libfuse3's
headers; root) over a directory of the tmpfs: every call waits 1 ms, and the kernel keeps
entries and attributes for a second, as on a CIFS share. The smbnetfs case (root, samba,
smbclient and smbnetfs installed) starts smbd on loopback in namespaces of its own, as
tests/samba_test.py does, mounts its share through smbnetfs, and times the serial run,
-j8 and the dry run beside rm -rf through it. The processor cases run the
flat tree under taskset on 1 and 2 processors (and 8, where there are so many).

More peers where they are: find -delete, and the Rust standard library's remove_dir_all
(bench/rmdirall.rs, built here with rustc -O when rustc is on the PATH; its rows say so
when it is not). The CPU rows give user and system time and the context switches of each
run (voluntary and not, from wait4), and the chain rows chains of 1,000 and 10,000 levels
(-j and -j8 against the serial run); the record rows -r beside the bare run; the log
rows the processor time of a logged run beside the floor's with the same lines and rm
-rfv's (--old BUILD adds another build's tarnwick to those rounds).

The package tree is what users delete most: a node_modules made by npm install of a dozen
common packages where npm is present (and --no-npm is not given), otherwise a generated
tree of the same shape (about 12 entries per directory, 8 % directories, depth up to 12,
a few symbolic links).

    python3 bench/bench.py --build build            # the standard cases
    python3 bench/bench.py --build build --large    # also the 10,000 x 100 and 2.5 MB-path cases

The standard cases include "wide": one directory of 1,000,000 files on tmpfs and on ext4
(--only wide runs it alone).

Only Python's standard library, cp, rm, chmod, find, taskset, npm (optional), strace
(optional), rustc (optional: the remove_dir_all peer) and libfuse3-dev (optional: the
slow case). The cases peers, chain and record (--only) are among the standard ones, and so
is slow100: -j16 against the plain remover with 16 threads on slowfs at 100 us a call, with a
cache of 1 s and of none, on the slow case's tree and on the flat tree.
"""
import argparse
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

NOBODY = 65534


def make_flat(path, dirs, files):
    os.mkdir(path)
    for d in range(dirs):
        sub = os.path.join(path, f"d{d:05d}")
        os.mkdir(sub)
        fd = os.open(sub, os.O_RDONLY)
        for f in range(files):
            os.close(os.open(f"f{f:03d}", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
        os.close(fd)


def make_deep(path, depth, name_len=40):
    """A chain of directories, one file in each; built by descriptor, past PATH_MAX."""
    os.mkdir(path)
    fd = os.open(path, os.O_RDONLY)
    name = "d" * name_len
    for _ in range(depth):
        os.close(os.open("file", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
        os.mkdir(name, dir_fd=fd)
        nfd = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    os.close(fd)


def make_package_like(path, target_entries=30000, seed=20261218):
    """A tree of the shape of a package tree: about 12 entries per directory, 8 % of them
    directories, depth up to 12, a few symbolic links."""
    import random
    rng = random.Random(seed)
    os.mkdir(path)
    todo = [(path, 0)]
    made = 0
    while todo and made < target_entries:
        d, depth = todo.pop(rng.randrange(len(todo)))
        for i in range(max(1, int(rng.gauss(12, 5)))):
            if made >= target_entries:
                break
            # Numbered by the whole tree, not the directory: a directory may be visited twice.
            p = os.path.join(d, f"e{made:05d}{'.js' if i % 3 else '.json'}")
            if depth < 12 and rng.random() < 0.08:
                p = os.path.join(d, f"dir{made:05d}")
                os.mkdir(p)
                todo.append((p, depth + 1))
            elif rng.random() < 0.002:
                os.symlink("../index.js", p)
            else:
                with open(p, "w") as f:
                    f.write("x" * rng.randrange(0, 2000))
            made += 1
        if not todo and made < target_entries:
            todo.append((path, 0))


NPM_PACKAGES = ["express", "lodash", "react", "react-dom", "webpack", "typescript", "eslint",
                "jest", "axios", "moment", "chalk", "commander"]


def make_package_tree(ws, path, use_npm):
    """node_modules by npm where it works, else a generated tree; says which."""
    if use_npm and shutil.which("npm"):
        work = ws.path("npm")
        os.mkdir(work)
        with open(os.path.join(work, "package.json"), "w") as f:
            f.write('{"name": "twk-bench", "version": "1.0.0", "private": true}')
        r = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--ignore-scripts", "--silent"]
                           + NPM_PACKAGES, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=600)
        nm = os.path.join(work, "node_modules")
        if r.returncode == 0 and os.path.isdir(nm):
            os.rename(nm, path)
            shutil.rmtree(work, ignore_errors=True)
            return "node_modules of npm install " + " ".join(NPM_PACKAGES)
        shutil.rmtree(work, ignore_errors=True)
    make_package_like(path)
    return "a generated tree of the package shape"


def count_tree(path):
    files = dirs = 0
    for root, ds, fs in os.walk(path):
        dirs += 1
        files += len(fs) + sum(1 for d in ds if os.path.islink(os.path.join(root, d)))
    return files, dirs


def make_wide(path, files):
    os.mkdir(path)
    fd = os.open(path, os.O_RDONLY)
    for f in range(files):
        os.close(os.open(f"f{f:07d}", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    os.close(fd)


def make_readonly(path):
    """Directories 0555, files 0444, owned by the unprivileged user that runs the case."""
    for root, dirs, files in os.walk(path, topdown=False):
        for f in files:
            p = os.path.join(root, f)
            os.chown(p, NOBODY, NOBODY)
            os.chmod(p, 0o444)
        os.chown(root, NOBODY, NOBODY)
        os.chmod(root, 0o555)


class Workspace:
    """A directory of our own; every tree of the run lies below it."""

    def __init__(self, parent, tmpfs, ext4_image=False, image_fs="ext4", inodes=None):
        self.top = tempfile.mkdtemp(prefix="twk-bench.", dir=parent)
        self.mounted = False
        self.image = None
        if tmpfs:
            rc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8g,mode=0755", "none", self.top],
                                stderr=subprocess.DEVNULL).returncode
            self.mounted = rc == 0
        elif ext4_image and shutil.which("mkfs." + image_fs):
            # A file system of its own on the disk, made for this run, in a loop image: ext4,
            # or xfs as mkfs.xfs makes it (4 allocation groups at this size).
            fd, self.image = tempfile.mkstemp(prefix=f"twk-bench-{image_fs}.", suffix=".img", dir=parent)
            os.close(fd)
            os.truncate(self.image, 8 << 30)
            force = "-f" if image_fs == "xfs" else "-F"
            more = ["-N", str(inodes)] if inodes else []
            ok = subprocess.run(["mkfs." + image_fs, "-q", force] + more + [self.image], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode == 0
            self.mounted = ok and subprocess.run(["mount", "-o", "loop", self.image, self.top],
                                                 stderr=subprocess.DEVNULL).returncode == 0
        os.chmod(self.top, 0o755)

    def path(self, name):
        p = os.path.join(self.top, name)
        assert os.path.realpath(p).startswith(os.path.realpath(self.top) + "/")
        return p

    def close(self):
        subprocess.run(["rm", "-rf", "--one-file-system", self.top + "/"], stderr=subprocess.DEVNULL)
        if self.mounted:
            subprocess.run(["umount", self.top])
        shutil.rmtree(self.top, ignore_errors=True)
        if self.image:
            os.unlink(self.image)


GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


class Terminal:
    """A pseudo-terminal, 120 columns wide, whose screen a thread of this process reads, as a
    terminal emulator would: a run given its other end as standard error shows its line there."""

    def __init__(self):
        import fcntl
        import pty
        import struct
        import termios
        import threading
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.shown = 0
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            try:
                b = os.read(self.master, 65536)
            except OSError:
                return
            if not b:
                return
            self.shown += len(b)

    def close(self):
        os.close(self.slave)
        self.reader.join(timeout=5)
        os.close(self.master)


class SlowFs:
    """bench/slowfs.c mounted over ws's "slow", whose trees lie in "slow-back": make one with
    back(name), run on mnt(name). count(argv) runs argv on a mount of its own, with every
    call counted, and gives the counts by kind."""

    def __init__(self, ws, binary, delay_us=1000, cache_s=1, name="slow"):
        self.ws, self.binary, self.args = ws, binary, [str(delay_us), str(cache_s)]
        self.backing, self.mount = ws.path(name + "-back"), ws.path(name)
        os.mkdir(self.backing)
        os.mkdir(self.mount)
        self.proc = None

    def start(self, err=subprocess.DEVNULL):
        self.proc = subprocess.Popen([self.binary, self.backing, self.mount] + self.args,
                                     stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + 20
        while not os.path.ismount(self.mount):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                return False
            time.sleep(0.05)
        return True

    def stop(self):
        if self.proc:
            subprocess.run(["umount", self.mount], stderr=subprocess.DEVNULL)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                subprocess.run(["umount", "-l", self.mount], stderr=subprocess.DEVNULL)
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def back(self, name):
        return os.path.join(self.backing, name)

    def mnt(self, name):
        return os.path.join(self.mount, name)

    def count(self, template, argv_of):
        """Counts by kind of the calls argv_of(tree) makes, on a fresh copy of template."""
        self.stop()
        subprocess.run(["cp", "-a", template, self.back("c")], check=True)
        err = tempfile.TemporaryFile()
        if not self.start(err):
            return {}
        subprocess.run(argv_of(self.mnt("c")), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.stop()
        err.seek(0)
        words = err.read().decode(errors="replace").split()
        counts = {}
        if words[:1] == ["calls"]:
            counts["all"] = int(words[1].rstrip(":"))
            for k in range(2, len(words) - 1, 2):
                counts[words[k]] = int(words[k + 1])
        subprocess.run(["rm", "-rf", self.back("c")])
        self.start()
        return counts


def timed(argv, uid=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
    """Wall seconds, peak resident kilobytes (0 when unknown) and exit status of one run.
    A child forked from Python is charged Python's own memory, so the peak is taken by GNU
    time, a small process, around the command."""
    def demote():
        if uid is not None:
            os.setgid(uid)
            os.setuid(uid)
    out = tempfile.mktemp(prefix="twk-time.")
    full = [GNU_TIME, "-f", "%M", "-o", out] + argv if GNU_TIME else argv
    t0 = time.perf_counter()
    env = dict(os.environ, TERM="xterm") if stderr is not subprocess.DEVNULL else None
    rc = subprocess.run(full, stdout=stdout, stderr=stderr, preexec_fn=demote, env=env).returncode
    wall = time.perf_counter() - t0
    peak = 0
    if GNU_TIME and os.path.exists(out):
        with open(out) as f:
            lines = [l for l in f.read().split() if l.isdigit()]
            peak = int(lines[-1]) if lines else 0
        os.unlink(out)
    return wall, peak, rc


def timed_cpu(argv):
    """Wall seconds, CPU seconds (user and system, its threads' too), context switches
    (voluntary and not) and user seconds of one run."""
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0), (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, _, ru = os.wait4(pid, 0)
    return time.perf_counter() - t0, ru.ru_utime + ru.ru_stime, ru.ru_nvcsw + ru.ru_nivcsw, ru.ru_utime


def cpu_rows(ws, template, n, cmds, make=None):
    """Interleaved runs on fresh copies (or trees make() builds): n rounds of
    (wall, CPU, context switches) per command; NaN where a tree was left."""
    rows = []
    for i in range(n):
        row = []
        for k, cmd in enumerate(cmds):
            t = fresh(ws, template, f"c{k}", make)
            row.append(timed_cpu(cmd(t)))
            if os.path.exists(t):
                row[-1] = (float("nan"), float("nan"), 0, float("nan"))
        rows.append(row)
    return rows


def cpu_rounds(ws, template, n, cmds, make=None):
    """Interleaved runs on fresh copies: each command's median wall and CPU seconds, and
    ratio(i, j), the median per-round ratio of command i's wall time to command j's."""
    rows = cpu_rows(ws, template, n, cmds, make)
    k = len(cmds)
    walls = [statistics.median(r[i][0] for r in rows) for i in range(k)]
    cpus = [statistics.median(r[i][1] for r in rows) for i in range(k)]
    wall_ratios = [statistics.median(r[i][0] / r[0][0] for r in rows) for i in range(k)]
    cpu_ratios = [statistics.median(r[i][1] / max(r[0][1], 1e-6) for r in rows) for i in range(k)]
    ratio = lambda i, j: statistics.median(r[i][0] / r[j][0] for r in rows)
    return walls, cpus, wall_ratios, cpu_ratios, ratio


def spread(values):
    """The median of values and their range: "1.02 (0.97-1.10)"."""
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def versus(rows, names, subject=0):
    """Command subject's median wall, CPU (and of it user time) and context switches, then its
    wall and CPU ratios to each other command's, round by round: the median and the range."""
    parts = []
    for i, name in enumerate(names):
        wall = statistics.median(r[i][0] for r in rows)
        cpu = statistics.median(r[i][1] for r in rows)
        user = statistics.median(r[i][3] for r in rows)
        csw = statistics.median(r[i][2] for r in rows)
        parts.append(f"{name} {wall:.3f} s (CPU {cpu:.3f} s, user {user:.3f} s, {csw:,.0f} switches)")
    for i, name in enumerate(names):
        if i != subject:
            parts.append(f"{names[subject]} / {name}: wall {spread([r[subject][0] / r[i][0] for r in rows])}, "
                         f"CPU {spread([r[subject][1] / max(r[i][1], 1e-6) for r in rows])}")
    return "; ".join(parts)


def against(rows, names, base):
    """Each command's median wall, CPU and context switches, and its wall and CPU ratios
    to command base's, round by round: the median and the range."""
    parts = []
    for i, name in enumerate(names):
        wall = statistics.median(r[i][0] for r in rows)
        cpu = statistics.median(r[i][1] for r in rows)
        csw = statistics.median(r[i][2] for r in rows)
        text = f"{name} {wall:.3f} s (CPU {cpu:.3f} s, {csw:,.0f} switches)"
        if i != base:
            text += (f": wall {spread([r[i][0] / r[base][0] for r in rows])}, "
                     f"CPU {spread([r[i][1] / max(r[base][1], 1e-6) for r in rows])} x {names[base]}")
        parts.append(text)
    return "; ".join(parts)


def fresh(ws, template, name, make=None):
    dst = ws.path(name)
    if os.path.exists(dst):
        subprocess.run(["rm", "-rf", dst], check=True)
    if make:
        make(dst)
    else:
        subprocess.run(["cp", "-a", template, dst], check=True)
    return dst


def pairs(ws, template, n, cmd_a, cmd_b, make=None, uid=None):
    """Interleaved runs on fresh copies; cmd_* take the tree's path. With uid, the trees are
    made read-only for that user, in ws's folder "ro", and the commands run as that user."""
    rows = []
    sub = "ro/" if uid is not None else ""
    for i in range(n):
        ta = fresh(ws, template, sub + "a", make)
        if uid is not None:
            make_readonly(ta)
        wa, ma, ra = timed(cmd_a(ta), uid)
        tb = fresh(ws, template, sub + "b", make)
        if uid is not None:
            make_readonly(tb)
        wb, mb, rb = timed(cmd_b(tb), uid)
        left = [p for p in (ta, tb) if os.path.exists(p)]
        rows.append((wa, wb, ma, mb, ra, rb, left))
    for p in (sub + "a", sub + "b"):
        if os.path.exists(ws.path(p)):
            subprocess.run(["chmod", "-R", "u+w", ws.path(p)])
            subprocess.run(["rm", "-rf", ws.path(p)])
    return rows


def rounds(ws, template, n, cmds, make=None, stderrs=None):
    """Interleaved runs on fresh copies, one per command per round: A B C A B C; stderrs,
    where given, is each command's standard error."""
    rows = []
    for i in range(n):
        row = []
        for k, cmd in enumerate(cmds):
            t = fresh(ws, template, f"r{k}", make)
            wall, peak, rc = timed(cmd(t), stderr=stderrs[k] if stderrs else subprocess.DEVNULL)
            row.append((wall, peak, rc, os.path.exists(t)))
        rows.append(row)
    for k in range(len(cmds)):
        if os.path.exists(ws.path(f"r{k}")):
            subprocess.run(["rm", "-rf", ws.path(f"r{k}")])
    return rows


def slow_rounds(sfs, tmpl, cmds, n):
    """n rounds on the slow file system: each command on a fresh copy of tmpl, made and
    removed on its backing side; a row a round of (wall, peak, status, left) a command."""
    rows = []
    for _ in range(n):
        row = []
        for k, cmd in enumerate(cmds):
            subprocess.run(["cp", "-a", tmpl, sfs.back(f"r{k}")], check=True)
            wall, peak, rc = timed(cmd(sfs.mnt(f"r{k}")))
            row.append((wall, peak, rc, os.path.exists(sfs.back(f"r{k}"))))
            subprocess.run(["rm", "-rf", sfs.back(f"r{k}")])
        rows.append(row)
    return rows


def round_summary(rows):
    """Median wall time of each command, and the median ratio of the first to each other."""
    k = len(rows[0])
    walls = [statistics.median(r[i][0] for r in rows) for i in range(k)]
    ratios = [statistics.median(r[0][0] / r[i][0] for r in rows) for i in range(1, k)]
    peak = max(r[0][1] for r in rows)
    left = any(r[i][3] for r in rows for i in range(k))
    return walls, ratios, peak, left


def summary(rows):
    wa = statistics.median(r[0] for r in rows)
    wb = statistics.median(r[1] for r in rows)
    ratio = statistics.median(r[0] / r[1] for r in rows)
    ma = max(r[2] for r in rows)
    mb = max(r[3] for r in rows)
    left = sorted({p for r in rows for p in r[6]})
    return wa, wb, ratio, ma, mb, left


def count_syscalls(argv, uid=None):
    out = tempfile.mktemp(prefix="twk-strace.")
    subprocess.run(["strace", "-f", "-qq", "-o", out] + argv, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    n = 0
    with open(out, errors="replace") as f:
        for line in f:
            if " resumed>" in line or line.startswith("+++") or line.startswith("---"):
                continue
            n += 1
    os.unlink(out)
    return n


def syscalls_per_dir(argv, files, dirs, per_file):
    """All system calls of a run less the per_file calls a file costs, per directory; strace
    lists calls it cannot name (getxattrat) as syscall_0x..., and they are counted too."""
    n = count_syscalls(argv)
    return n, (n - per_file * files) / dirs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="the CMake build directory holding tarnwick")
    ap.add_argument("--pairs", type=int, default=5, help="pairs of runs per case (at least 5)")
    ap.add_argument("--disk", default=None, help="a directory on the disk for the disk case (default: the system temp dir)")
    ap.add_argument("--large", action="store_true", help="also the million-entry cases")
    ap.add_argument("--only", default=None, help="comma-separated case names")
    ap.add_argument("--no-npm", action="store_true", help="generate the package tree, even where npm is present")
    ap.add_argument("--old", default=None, help="another build directory whose tarnwick runs in the same "
                    "rounds in the CPU-with-a-log rows (a change measured beside what it changes)")
    args = ap.parse_args()
    twk = os.path.abspath(os.path.join(args.build, "tarnwick"))
    if not os.access(twk, os.X_OK):
        sys.exit(f"{twk}: not built; run cmake --build {args.build} first")
    twk_old = os.path.abspath(os.path.join(args.old, "tarnwick")) if args.old else None
    if twk_old and not os.access(twk_old, os.X_OK):
        sys.exit(f"{twk_old}: not built")
    subprocess.run(["cmake", "--build", args.build, "--target", "twk_syscost", "twk_floor", "twk_premove"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Only where libfuse3's headers were found when the build was configured.
    subprocess.run(["cmake", "--build", args.build, "--target", "twk_slowfs"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    slowfs = os.path.join(args.build, "twk_slowfs")
    syscost = os.path.join(args.build, "twk_syscost")
    floor = os.path.join(args.build, "twk_floor")
    premove = os.path.join(args.build, "twk_premove")
    if not os.access(floor, os.X_OK):
        sys.exit(f"{floor}: not built")
    # The Rust standard library's remove_dir_all, where rustc is; else its rows say why not.
    rust = os.path.join(args.build, "twk_rmdirall")
    rust_why = None
    if not shutil.which("rustc"):
        rust, rust_why = None, "no rustc on the PATH (apt-get install rustc)"
    elif subprocess.run(["rustc", "-O", "-o", rust, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                  "rmdirall.rs")],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        rust, rust_why = None, "rustc could not build bench/rmdirall.rs"
    # A stop by a signal cleans up as an interruption does: mounts and images go.
    def stopped(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)
    n = max(args.pairs, 5)
    only = set(args.only.split(",")) if args.only else None
    want = lambda name: only is None or name in only
    results = []

    def report(case, goal, text):
        results.append((case, text, goal))
        print(f"{case}: {text}   (goal: {goal})", flush=True)

    ws = Workspace(None, tmpfs=True)
    wants_disk = want("disk") or want("parallel")
    disk = Workspace(args.disk, tmpfs=False, ext4_image=args.disk is None and os.geteuid() == 0) \
        if wants_disk else None
    disk_where = ("ext4 in a loop image" if disk.image and disk.mounted else disk.top) if disk else None
    where = "tmpfs" if ws.mounted else "temp dir (no tmpfs)"
    print(f"trees in {ws.top} on {where}; {n} pairs per case", flush=True)
    try:
        flat = ws.path("flat")
        make_flat(flat, 1000, 100)
        entries = 1000 * 100 + 1000 + 1
        rm = lambda p: ["rm", "-rf", p]
        twk_cmd = lambda p: [twk, "-i" + p]
        flat_time = None

        if os.access(syscost, os.X_OK):
            scratch = ws.path("syscost")
            os.mkdir(scratch)
            out = subprocess.run([syscost, scratch, "50000"], capture_output=True, text=True).stdout.strip()
            report("cost of one system call of each kind, per file", "-", out)
            shutil.rmtree(scratch)

        logs = ws.path("logs")
        os.mkdir(logs)
        lg = lambda name: os.path.join(logs, name)
        floor_cmd = lambda p: [floor, p]
        rmv_cmd = lambda p: ["sh", "-c", 'exec rm -rfv "$0" >> "$1"', p, lg("rm.log")]

        def three_way(label, template, goal_floor, goal_rm, log=False, make=None, rounds_n=None):
            if log:
                cmds = [lambda p: [twk, "-i" + p, "-l" + lg("twk.log")],
                        lambda p: [floor, "-l", lg("floor.log"), p],
                        lambda p: [floor, "-2", "-l", lg("floor2.log"), p], rmv_cmd]
            else:
                cmds = [twk_cmd, floor_cmd, lambda p: [floor, "-2", p], rm]
            walls, ratios, peak, left = round_summary(rounds(ws, template, rounds_n or n, cmds, make))
            peer = "rm -rfv" if log else "rm -rf"
            report(label, f"floor {goal_floor}; {peer} {goal_rm}",
                   f"tarnwick {walls[0]:.3f} s, floor {walls[1]:.3f} s, floor -2 {walls[2]:.3f} s, "
                   f"{peer} {walls[3]:.3f} s; tarnwick / floor {ratios[0]:.2f}, "
                   f"tarnwick / floor -2 {ratios[1]:.2f}, tarnwick / {peer} {ratios[2]:.2f}; "
                   f"peak memory {peak / 1024:.1f} MB" + ("; LEFT" if left else ""))
            for name in os.listdir(logs):
                os.unlink(lg(name))
            return walls[0]

        if want("flat"):
            flat_time = three_way(f"1,000 dirs x 100 files ({entries:,} entries), {where}, no log",
                                  flat, "<= 1.05", "<= 1.0")
        if want("log"):
            three_way("the same with a log (peers write the same lines / rm -rfv into a file)",
                      flat, "<= 1.08", "<= 1.5", log=True)

        if want("dryrun"):
            # A dry run reads what the real run reads and foretells each removal from looks
            # at the item and its directory, in place of the removal itself.
            for log in (False, True):
                lgarg = lambda name: ["-l" + lg(name)] if log else []
                walls, ratios, peak, left = round_summary(rounds(
                    ws, flat, n, [lambda p: [twk, "-i" + p, "-N"] + lgarg("dry.log"),
                                  lambda p: [twk, "-i" + p] + lgarg("real.log")]))
                report("a dry run (-N) of the flat tree" + (", with a log" if log else "") +
                       ", against the real run", "<= 1.0",
                       f"-N {walls[0]:.3f} s, real {walls[1]:.3f} s, ratio {ratios[0]:.2f}; "
                       f"peak memory {peak / 1024:.1f} MB")
                for name in os.listdir(logs):
                    os.unlink(lg(name))

        pkg = None
        if want("package") or want("syscalls"):
            pkg = ws.path("package")
            how = make_package_tree(ws, pkg, not args.no_npm)
            pfiles, pdirs = count_tree(pkg)
            print(f"package tree: {how}; {pfiles + pdirs:,} entries, {pdirs:,} directories", flush=True)
        if want("package"):
            # A run of a fifth of a second is at the mercy of the machine: three times the rounds.
            three_way(f"package tree ({pfiles + pdirs:,} entries, {pdirs:,} dirs), {where}, no log, "
                      f"{3 * n} rounds", pkg, "<= 1.08", "-", rounds_n=3 * n)
            three_way(f"package tree with a log, {3 * n} rounds", pkg, "<= 1.08", "-", log=True,
                      rounds_n=3 * n)

        if want("log"):
            # CPU with a log: tarnwick, the floor writing the same lines (the least calls the
            # trace needs: each file's status and stored value, the lines due before each
            # change in one write), in one pass and in the job's order, and rm -rfv, flat and
            # package, with context switches; the goal against rm -rfv may lie below the
            # floor's own ratio to it. With --old, that build's tarnwick in the same rounds.
            if pkg is None:
                pkg = ws.path("package")
                make_package_tree(ws, pkg, not args.no_npm)
                pfiles, pdirs = count_tree(pkg)
            # And 100 directories of 1,000 files, where the read-ahead's helper fills its
            # window and sleeps until half of it is free, again and again in each.
            large = ws.path("flat-100x1000")
            make_flat(large, 100, 1000)
            for name, tree, rn in (("flat", flat, n), ("package", pkg, 3 * n),
                                   ("100 dirs x 1,000 files", large, n)):
                cmds = [lambda p: [twk, "-i" + p, "-l" + lg("twk.log")],
                        lambda p: [floor, "-l", lg("floor.log"), p],
                        lambda p: [floor, "-2", "-l", lg("floor2.log"), p], rmv_cmd]
                names = ["tarnwick -l", "floor -l", "floor -2 -l", "rm -rfv"]
                if twk_old:
                    cmds.append(lambda p: [twk_old, "-i" + p, "-l" + lg("old.log")])
                    names.append("old -l")
                rows = cpu_rows(ws, tree, rn, cmds)
                for f in os.listdir(logs):
                    os.unlink(lg(f))
                text = versus(rows, names)
                for i, j in ((1, 3), (2, 3)) + (((4, 3), (4, 2)) if twk_old else ()):
                    text += (f"; {names[i]} / {names[j]}: wall {spread([r[i][0] / r[j][0] for r in rows])}, "
                             f"CPU {spread([r[i][1] / max(r[j][1], 1e-6) for r in rows])}")
                report(f"CPU with a log, {name} tree, {where}, {rn} rounds",
                       "CPU <= 1.3 x rm -rfv; wall as before", text)
            shutil.rmtree(large)

        if want("terminal"):
            # The status line costs what its thread and one relaxed count a file cost: the
            # same runs with standard error on a pseudo-terminal, and with none.
            term = Terminal()
            try:
                if pkg is None:
                    pkg = ws.path("package")
                    how = make_package_tree(ws, pkg, not args.no_npm)
                    pfiles, pdirs = count_tree(pkg)
                for name, tree, rn in (("flat", flat, n), ("package", pkg, 3 * n)):
                    walls, ratios, peak, left = round_summary(rounds(
                        ws, tree, rn, [twk_cmd, twk_cmd], stderrs=[term.slave, subprocess.DEVNULL]))
                    report(f"{name} tree, standard error a pseudo-terminal (the status line shown), "
                           f"against none, {rn} rounds", "<= 1.03",
                           f"terminal {walls[0]:.3f} s, none {walls[1]:.3f} s, ratio {ratios[0]:.3f}"
                           + ("; LEFT" if left else ""))
                if term.shown == 0:
                    report("the status line", "shown", "NOT SHOWN on the pseudo-terminal")
            finally:
                term.close()

        if want("syscalls") and shutil.which("strace"):
            t = fresh(ws, flat, "a")
            na = count_syscalls(twk_cmd(t))
            t = fresh(ws, flat, "b")
            nb = count_syscalls(rm(t))
            report("system calls per entry, flat tree, no log", "<= 3.2",
                   f"tarnwick {na / entries:.2f}, rm -rf {nb / entries:.2f}")
            t = fresh(ws, pkg, "a")
            # Without a log a file costs tarnwick its unlink alone; the floor reads it first.
            na, da = syscalls_per_dir(twk_cmd(t), pfiles, pdirs, 1)
            t = fresh(ws, pkg, "b")
            nf, df = syscalls_per_dir(floor_cmd(t), pfiles, pdirs, 3)
            report("system calls per directory, package tree (all calls less a file's own: 1 for tarnwick "
                   "without a log, 3 for the floor)", "<= 10",
                   f"tarnwick {da:.1f} ({na / (pfiles + pdirs):.2f} per entry), floor {df:.1f} "
                   f"({nf / (pfiles + pdirs):.2f} per entry)")

        if want("readonly") and os.geteuid() == 0:
            # The trees' parent belongs to the user too, who must be able to remove them.
            os.mkdir(ws.path("ro"))
            os.chown(ws.path("ro"), NOBODY, NOBODY)
            wa, wb, ratio, ma, mb, left = summary(pairs(
                ws, flat, n, twk_cmd,
                lambda p: ["sh", "-c", 'chmod -R u+w "$0" && rm -rf "$0"', p], uid=NOBODY))
            report("the same tree read-only (0555/0444), as its unprivileged owner; "
                   "peer: chmod -R u+w T && rm -rf T", "<= 1.0",
                   f"tarnwick {wa:.3f} s, chmod+rm {wb:.3f} s, ratio {ratio:.2f}"
                   + (f"; LEFT {left}" if left else "; both deleted completely"))

        if want("dryrun-growth") and os.geteuid() == 0:
            # Read-only directories as their unprivileged owner, as a Go module cache is: the
            # dry run keeps each mode it foretells. N and 4N directories of two files each,
            # the dry run on one tree (it changes nothing), the real run on fresh copies.
            ro = ws.path("ro")
            if not os.path.exists(ro):
                os.mkdir(ro)
                os.chown(ro, NOBODY, NOBODY)
            med = {}
            for dirs in (6000, 24000):
                template = ws.path(f"growth{dirs}")
                make_flat(template, dirs, 2)
                dry_tree = fresh(ws, template, "ro/dry")
                make_readonly(dry_tree)
                dry, real = [], []
                for _ in range(n):
                    dry.append(timed(twk_cmd(dry_tree) + ["-n"], NOBODY)[0])
                    t = fresh(ws, template, "ro/real")
                    make_readonly(t)
                    real.append(timed(twk_cmd(t), NOBODY)[0])
                med[dirs] = (statistics.median(dry), statistics.median(real))
                for p in (dry_tree, template):
                    subprocess.run(["chmod", "-R", "u+w", p])
                    subprocess.run(["rm", "-rf", p])
            (d1, r1), (d4, r4) = med[6000], med[24000]
            report("a dry run of read-only directories as their owner, 6,000 and 24,000 (N, 4N)",
                   "<= 4.5 x from N to 4N",
                   f"dry run {d1:.3f} s -> {d4:.3f} s ({d4 / d1:.2f} x), real run {r1:.3f} s -> "
                   f"{r4:.3f} s ({r4 / r1:.2f} x); at 4N the dry run / the real run {d4 / r4:.2f}")

        if want("ntfs") and os.geteuid() == 0 and shutil.which("ntfs-3g") and shutil.which("mkntfs"):
            # A copy of /usr/share/doc on an NTFS volume through ntfs-3g (FUSE): the dry run on
            # one copy (it changes nothing), the real run on fresh copies, in turn.
            image, mnt = ws.path("ntfs.img"), ws.path("ntfs-mnt")
            with open(image, "wb") as f:
                f.truncate(1 << 30)
            subprocess.run(["mkntfs", "-q", "-F", "-f", image], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.mkdir(mnt)
            if subprocess.run(["ntfs-3g", image, mnt]).returncode == 0:
                try:
                    tpl = os.path.join(mnt, "doc")
                    subprocess.run(["cp", "-a", "/usr/share/doc", tpl], check=True)
                    items = count_tree(tpl)
                    dry, real = [], []
                    for i in range(3):
                        dry.append(timed(twk_cmd(tpl) + ["-n"])[0])
                        t = os.path.join(mnt, "r")
                        subprocess.run(["cp", "-a", tpl, t], check=True)
                        real.append(timed(twk_cmd(t))[0])
                    ratios = sorted(d / r for d, r in zip(dry, real))
                    report(f"a dry run on ntfs-3g: a copy of /usr/share/doc ({items[0] + items[1]:,} items), 3 rounds",
                           "<= 1.0",
                           f"dry run {statistics.median(dry):.2f} s, real run {statistics.median(real):.2f} s; "
                           f"ratio {ratios[0]:.2f} to {ratios[-1]:.2f}, median {statistics.median(ratios):.2f}")
                finally:
                    subprocess.run(["umount", mnt])
            os.unlink(image)

        if want("deep"):
            depth = 3000
            wa, wb, ratio, ma, mb, left = summary(pairs(
                ws, None, n, twk_cmd, rm, make=lambda p: make_deep(p, depth)))
            if flat_time is None:
                flat_time = summary(pairs(ws, flat, n, twk_cmd, rm))[0]
            per_deep = wa / (2 * depth)
            per_flat = flat_time / entries
            report(f"a chain {depth:,} deep, 40-character names, one file each",
                   "<= 2 x the flat tree per entry",
                   f"tarnwick {wa:.3f} s ({per_deep * 1e6:.1f} us/entry, {per_deep / per_flat:.1f} x flat), "
                   f"rm -rf {wb:.3f} s; peak memory {ma / 1024:.1f} MB")
            wa, wb, ratio, ma, mb, left = summary(pairs(
                ws, None, n, twk_cmd, rm, make=lambda p: make_deep(p, 4000, 200)))
            report("a chain 4,000 deep, 200-character names, one file each", "<= 3 x rm -rf; <= 16 MB",
                   f"tarnwick {wa:.3f} s, rm -rf {wb:.3f} s, ratio {ratio:.1f}; peak memory "
                   f"{ma / 1024:.1f} MB (rm {mb / 1024:.1f} MB)" + (f"; LEFT {left}" if left else ""))

        dflat = None
        if disk is not None:
            dflat = disk.path("flat")
            make_flat(dflat, 1000, 100)
        if disk is not None and want("disk"):
            wa, wb, ratio, ma, mb, left = summary(pairs(disk, dflat, n, twk_cmd, rm))
            report(f"1,000 x 100 on the disk ({disk_where}), no log", "<= 0.9",
                   f"tarnwick {wa:.3f} s, rm -rf {wb:.3f} s, ratio {ratio:.2f}")
            dlog = lambda name: os.path.join(disk.top, name)
            wa, wb, ratio, ma, mb, left = summary(pairs(
                disk, dflat, n, lambda p: [twk, "-i" + p, "-l" + dlog("twk.log")],
                lambda p: ["sh", "-c", 'exec rm -rfv "$0" >> "$1"', p, dlog("rm.log")]))
            report("the same on the disk with a log (rm -rfv into a file)", "<= 1.2",
                   f"tarnwick {wa:.3f} s, rm -rfv {wb:.3f} s, ratio {ratio:.2f}")

        if want("cpu"):
            # Serial, no log: wall and CPU time against rm -rf's, tmpfs, on the flat and the
            # package tree.
            cpkg = pkg
            if cpkg is None:
                cpkg = ws.path("package")
                make_package_tree(ws, cpkg, not args.no_npm)
            for name, tree in (("flat", flat), ("package", cpkg)):
                walls, cpus, wr, cr, _ = cpu_rounds(ws, tree, n, [rm, twk_cmd])
                report(f"CPU, serial, no log, {name} tree, {where}", "CPU <= 1.2 x rm -rf",
                       f"tarnwick {walls[1]:.3f} s wall, {cpus[1]:.3f} s CPU; rm -rf {walls[0]:.3f} s, "
                       f"{cpus[0]:.3f} s CPU; wall {wr[1]:.2f}, CPU {cr[1]:.2f} x rm -rf")
            if pkg is None:
                pkg = cpkg

        if want("peers"):
            # Serial, no log, against every remover at hand: rm -rf, find -delete, the Rust
            # standard library's remove_dir_all; wall, CPU and context switches, tmpfs.
            if pkg is None:
                pkg = ws.path("package")
                make_package_tree(ws, pkg, not args.no_npm)
                pfiles, pdirs = count_tree(pkg)
            names = ["tarnwick", "rm -rf", "find -delete"] + (["remove_dir_all"] if rust else [])
            cmds = [twk_cmd, rm, lambda p: ["find", p, "-delete"]] + ([lambda p: [rust, p]] if rust else [])
            for name, tree, rn in (("flat", flat, n), ("package", pkg, 3 * n)):
                rows = cpu_rows(ws, tree, rn, cmds)
                report(f"peers, serial, no log, {name} tree, {where}, {rn} rounds",
                       "<= 1.0 x rm -rf; <= 1.03 x remove_dir_all",
                       versus(rows, names) + ("" if rust else f"; remove_dir_all skipped: {rust_why}"))

        if want("chain"):
            # Chains of 1,000 and 10,000 levels (40-character names, a file in each), made
            # afresh for each run: -j and -j8 against the serial run, and rm -rf.
            for depth in (1000, 10000):
                rows = cpu_rows(ws, None, n, [twk_cmd, lambda p: [twk, "-i" + p, "-j"],
                                              lambda p: [twk, "-i" + p, "-j8"], rm],
                                make=lambda p, depth=depth: make_deep(p, depth))
                report(f"a chain of {depth:,} levels, {where}, {n} rounds",
                       "-j, -j8 <= 1.05 x serial; CPU <= 1.5 x serial",
                       against(rows, ["serial", "-j", "-j8", "rm -rf"], 0))

        if want("record"):
            # -r (the record beside the tree) against the bare run, and with a log against
            # rm -rfv: wall, CPU, context switches; and the calls -r makes.
            if pkg is None:
                pkg = ws.path("package")
                make_package_tree(ws, pkg, not args.no_npm)
                pfiles, pdirs = count_tree(pkg)
            rec = lg("record.json")
            for name, tree, rn in (("flat", flat, n), ("package", pkg, 3 * n)):
                rows = cpu_rows(ws, tree, rn, [twk_cmd, lambda p: [twk, "-i" + p, "-r" + rec]])
                if os.path.exists(rec):
                    os.unlink(rec)
                report(f"-r, {name} tree, {where}, {rn} rounds", "-r <= 1.05 x the bare run",
                       against(rows, ["bare", "-r"], 0))
            if shutil.which("strace"):
                pfiles, pdirs = count_tree(pkg)
                for name, tree, files, dirs in (("flat", flat, 100000, 1001), ("package", pkg, pfiles, pdirs)):
                    t = fresh(ws, tree, "a")
                    nb = count_syscalls(twk_cmd(t))
                    t = fresh(ws, tree, "b")
                    nr = count_syscalls([twk, "-i" + t, "-r" + rec])
                    os.unlink(rec)
                    report(f"system calls per entry, {name} tree, -r and the bare run", "-r: as the bare run",
                           f"-r {nr / (files + dirs):.3f}, bare {nb / (files + dirs):.3f} ({nr - nb:+d} calls a run)")

        if want("xfs") and os.geteuid() == 0 and shutil.which("mkfs.xfs"):
            # An xfs loop image: serial, -j alone and -J8 against rm -rf, flat and package.
            xfs = Workspace(None, tmpfs=False, ext4_image=True, image_fs="xfs")
            try:
                if xfs.mounted:
                    agcount = subprocess.run(["xfs_info", xfs.top], capture_output=True, text=True).stdout
                    agcount = agcount.split("agcount=")[1].split(",")[0] if "agcount=" in agcount else "?"
                    xpkg_src = pkg
                    if xpkg_src is None:
                        xpkg_src = ws.path("package")
                        make_package_tree(ws, xpkg_src, not args.no_npm)
                        pkg = xpkg_src
                    xflat, xpkg = xfs.path("flat"), xfs.path("package")
                    make_flat(xflat, 1000, 100)
                    subprocess.run(["cp", "-a", xpkg_src, xpkg], check=True)
                    for name, tree in (("flat", xflat), ("package", xpkg)):
                        walls, cpus, wr, cr, ratio = cpu_rounds(xfs, tree, n, [
                            rm, twk_cmd, lambda p: [twk, "-i" + p, "-j"], lambda p: [twk, "-i" + p, "-J8"],
                            lambda p: [premove, "-t", "1", p], lambda p: [premove, "-t", "2", p],
                            lambda p: [premove, "-t", "8", p]])
                        report(f"xfs ({agcount} allocation groups), {name} tree, no log",
                               "serial <= 1.0 x rm -rf; -j, -J8 <= 1.0 x serial",
                               f"rm -rf {walls[0]:.3f} s, serial {walls[1]:.3f} s, -j {walls[2]:.3f} s, "
                               f"-J8 {walls[3]:.3f} s; serial / rm -rf {wr[1]:.2f} (CPU {cr[1]:.2f}), "
                               f"-j / serial {ratio(2, 1):.2f}, -J8 / serial {ratio(3, 1):.2f}; parallel "
                               f"remover 2 threads / 1 thread {ratio(5, 4):.2f}, 8 / 1 {ratio(6, 4):.2f}")
            finally:
                xfs.close()

        if want("parallel") and os.access(premove, os.X_OK):
            # -J8 against rm -rf and the plain parallel remover with 8 and 16 threads; with a
            # log, against rm -rf and rm -rfv. The package tree lives on the tmpfs; on the
            # disk it is copied once.
            trees = [("flat", ws, flat, where)]
            if pkg is None:
                pkg = ws.path("package")
                how = make_package_tree(ws, pkg, not args.no_npm)
                pfiles, pdirs = count_tree(pkg)
                print(f"package tree: {how}; {pfiles + pdirs:,} entries, {pdirs:,} directories", flush=True)
            trees.append(("package", ws, pkg, where))
            if disk is not None:
                trees.append(("flat", disk, dflat, disk_where))
                dpkg = disk.path("package")
                subprocess.run(["cp", "-a", pkg, dpkg], check=True)
                trees.append(("package", disk, dpkg, disk_where))
            for name, space, tree, on in trees:
                rn = 3 * n if name == "package" else n
                dl = lambda f: os.path.join(space.top, f)
                walls, ratios, peak, left = round_summary(rounds(space, tree, rn, [
                    lambda p: [twk, "-i" + p, "-J8"], rm,
                    lambda p: [premove, "-t", "8", p], lambda p: [premove, "-t", "16", p],
                    twk_cmd]))
                report(f"-J8, {name} tree, {on}, no log, {rn} rounds", "rm -rf <= 0.4",
                       f"-J8 {walls[0]:.3f} s, rm -rf {walls[1]:.3f} s, parallel remover 8 / 16 "
                       f"{walls[2]:.3f} / {walls[3]:.3f} s, serial {walls[4]:.3f} s; -J8 / rm -rf "
                       f"{ratios[0]:.2f}, / remover 8 {ratios[1]:.2f}, / remover 16 {ratios[2]:.2f}, "
                       f"/ serial {ratios[3]:.2f}; peak memory {peak / 1024:.1f} MB"
                       + ("; LEFT" if left else ""))
                if name == "package":
                    # The first pass alone: -m1 refuses the tree after it, with nothing deleted;
                    # a start that is not there is the process's own cost, taken off both.
                    walls, _, _, _ = round_summary(rounds(space, tree, rn, [
                        lambda p: [twk, "-i" + p, "-J8", "-m1"], lambda p: [twk, "-i" + p, "-m1"],
                        lambda p: [twk, "-i" + p + "-none"]]))
                    report(f"the first pass alone (-m1), {name} tree, {on}, {rn} rounds", "serial / -J8 >= 2",
                           f"-J8 {walls[0] * 1000:.2f} ms, serial {walls[1] * 1000:.2f} ms, a start not there "
                           f"{walls[2] * 1000:.2f} ms; the first pass's gain on 8 threads, that taken off "
                           f"both: {(walls[1] - walls[2]) / (walls[0] - walls[2]):.2f}")
                walls, ratios, peak, left = round_summary(rounds(space, tree, rn, [
                    lambda p: [twk, "-i" + p, "-J8", "-l" + dl("j8.log")], rm,
                    lambda p: ["sh", "-c", 'exec rm -rfv "$0" >> "$1"', p, dl("rmv.log")],
                    lambda p: [twk, "-i" + p, "-l" + dl("serial.log")]]))
                report(f"-J8 with a log, {name} tree, {on}, {rn} rounds", "rm -rf <= 0.5",
                       f"-J8 {walls[0]:.3f} s, rm -rf {walls[1]:.3f} s, rm -rfv {walls[2]:.3f} s, serial "
                       f"{walls[3]:.3f} s; -J8 / rm -rf {ratios[0]:.2f}, / rm -rfv {ratios[1]:.2f}, "
                       f"/ serial {ratios[2]:.2f}; peak memory {peak / 1024:.1f} MB"
                       + ("; LEFT" if left else ""))
                for f in ("j8.log", "rmv.log", "serial.log"):
                    if os.path.exists(dl(f)):
                        os.unlink(dl(f))

        if want("processors") and shutil.which("taskset"):
            # -j alone against each -jN, with the run given 1, 2 and 8 of the processors this
            # process may use: what -j picks should be about the best of them.
            mine = sorted(os.sched_getaffinity(0))
            counts = [1, 2, 4, 8, 16, 32, 64]
            for k in [c for c in (1, 2, 8) if c <= len(mine)]:
                cpus = ",".join(str(c) for c in mine[:k])
                on = lambda argv, cpus=cpus: ["taskset", "-c", cpus] + argv
                cmds = [lambda p, on=on: on([twk, "-i" + p, "-j"])]
                cmds += [lambda p, on=on, j=j: on([twk, "-i" + p, f"-j{j}"]) for j in counts]
                walls, ratios, peak, left = round_summary(rounds(ws, flat, n, cmds))
                best = min(range(len(counts)), key=lambda i: walls[1 + i])
                report(f"-j alone on {k} processor{'s' if k > 1 else ''} (taskset), flat tree, {where}, "
                       f"against -j1 ... -j64", "-j / best -jN <= 1.10",
                       f"-j {walls[0]:.3f} s; " +
                       ", ".join(f"-j{j} {walls[1 + i]:.3f}" for i, j in enumerate(counts)) +
                       f" s; best -j{counts[best]}; -j / best {ratios[best]:.2f}" + ("; LEFT" if left else ""))

        if want("slow") and os.geteuid() == 0 and os.access(slowfs, os.X_OK) and os.path.exists("/dev/fuse"):
            # A file system that makes every call wait 1 ms: 5,000 files in 211 directories.
            sfs = SlowFs(ws, slowfs)
            tmpl = ws.path("slow-tree")
            os.mkdir(tmpl)
            for a in range(10):
                make_flat(os.path.join(tmpl, f"a{a:02d}"), 20, 25)
            sdirs, sfiles = 1 + 10 + 200, 5000
            if sfs.start():
                try:
                    names = ["-j16", "remover 16", "-j", "-j8", "-j32", "-j64", "remover 8"]
                    cmds = [lambda p: [twk, "-i" + p, "-j16"], lambda p: [premove, "-t", "16", p],
                            lambda p: [twk, "-i" + p, "-j"], lambda p: [twk, "-i" + p, "-j8"],
                            lambda p: [twk, "-i" + p, "-j32"], lambda p: [twk, "-i" + p, "-j64"],
                            lambda p: [premove, "-t", "8", p]]
                    rows = slow_rounds(sfs, tmpl, cmds, n)
                    walls, ratios, peak, left = round_summary(rows)
                    best = min((0, 3, 4, 5), key=lambda i: walls[i])
                    auto_best = statistics.median(r[2][0] / r[best][0] for r in rows)
                    report(f"a slow file system (FUSE, 1 ms a call, a 1 s cache), {sfiles:,} files in "
                           f"{sdirs} directories, {n} rounds", "-j16 / remover 16 <= 1.3; -j / best -jN <= 1.10",
                           ", ".join(f"{nm} {w:.2f}" for nm, w in zip(names, walls)) +
                           f" s; -j16 / remover 16 {ratios[0]:.2f}; -j / best ({names[best]}) {auto_best:.2f}"
                           + ("; LEFT" if left else ""))
                    for label, argv_of in (("-j16", lambda p: [twk, "-i" + p, "-j16"]),
                                           ("serial", lambda p: [twk, "-i" + p]),
                                           ("remover 16", lambda p: [premove, "-t", "16", p])):
                        c = sfs.count(tmpl, argv_of)
                        if c:
                            report(f"calls the slow file system served, {label}", "directories opened <= 2 each",
                                   f"{c['all'] / (sfiles + sdirs):.2f} per entry; directories opened "
                                   f"{c.get('opendir', 0) / sdirs:.2f} times each; " +
                                   ", ".join(f"{k} {v}" for k, v in c.items() if k != "all" and v))
                finally:
                    sfs.stop()
            else:
                report("a slow file system", "-", "NOT MOUNTED")

        if want("slow100") and os.geteuid() == 0 and os.access(slowfs, os.X_OK) and os.path.exists("/dev/fuse"):
            # Every call waits 100 us: -j16 against the plain remover with 16 threads, on the
            # slow case's tree (5,000 files in 211 directories) and on the flat tree, with the
            # kernel keeping entries and attributes for a second (as the slow case) and for
            # none (every call, each step's look included, reaches the file system).
            tmpl = ws.path("slow-tree")
            if not os.path.exists(tmpl):
                os.mkdir(tmpl)
                for a in range(10):
                    make_flat(os.path.join(tmpl, f"a{a:02d}"), 20, 25)
            for cache in (1, 0):
                sfs = SlowFs(ws, slowfs, delay_us=100, cache_s=cache, name=f"slow100-{cache}")
                if not sfs.start():
                    report("a file system that waits 100 us a call", "-", "NOT MOUNTED")
                    break
                try:
                    for label, tree, rn in (("5,000 files in 211 directories", tmpl, n),
                                            ("the flat tree (1,000 x 100)", flat, 3)):
                        rows = slow_rounds(sfs, tree, (lambda p: [twk, "-i" + p, "-j16"],
                                                       lambda p: [premove, "-t", "16", p]), rn)
                        walls, ratios, peak, left = round_summary(rows)
                        report(f"FUSE, 100 us a call, a cache of {cache} s, {label}, {rn} rounds",
                               "-j16 / remover 16 <= 1.15",
                               f"-j16 {walls[0]:.3f} s, remover 16 {walls[1]:.3f} s; -j16 / remover 16 "
                               f"{spread([r[0][0] / r[1][0] for r in rows])}" + ("; LEFT" if left else ""))
                finally:
                    sfs.stop()

        if want("smbnetfs") and os.geteuid() == 0 and shutil.which("smbnetfs") and shutil.which("smbd"):
            # The client's side of a share: smbd on loopback in namespaces of its own, the
            # share mounted through smbnetfs; run in a child, which those namespaces hold.
            r = subprocess.run([sys.executable, os.path.abspath(__file__), twk, "--smbnetfs-child", str(n)],
                               capture_output=True, text=True, timeout=1800)
            lines = r.stdout.strip().splitlines()
            if r.returncode == 0 and lines and lines[-1].startswith("{"):
                import json
                res = json.loads(lines[-1])
                report(f"a share through smbnetfs (smbd on loopback), {res['items'][0]} files in {res['items'][1]} "
                       f"directories, {n} rounds",
                       "serial / rm -rf <= 1.3; -n / serial <= 1.0",
                       "; ".join(f"{c['name']} {c['wall']:.3f} s, CPU {c['cpu']:.3f} s" for c in res["cmds"]) +
                       "; / rm -rf: " + ", ".join(f"{c['name']} {c['ratio']:.2f}" for c in res["cmds"][:-1]) +
                       f"; -n / serial {res['dry_serial']:.2f}; CPU / rm -rf's: " +
                       ", ".join(f"{c['name']} {c['cpu_ratio']:.2f}" for c in res["cmds"][:-1]) +
                       ("; LEFT" if res["left"] else ""))
            else:
                report("a share through smbnetfs", "-", "NOT RUN: " + (r.stdout + r.stderr)[-300:].replace("\n", " "))

        if want("wide"):
            # One directory of a million files, on tmpfs and on ext4 (an image of its own, with
            # inodes for two such directories): -j8, rm -rf and the serial run, on fresh copies;
            # without a log the run and its helper remove from both ends.
            wdisk = Workspace(args.disk, tmpfs=False, ext4_image=args.disk is None and os.geteuid() == 0,
                              inodes=3000000)
            wdisk_where = "ext4 in a loop image" if wdisk.image and wdisk.mounted else wdisk.top
            try:
                for wws, wname in ((ws, where), (wdisk, wdisk_where)):
                    wide = wws.path("wide")
                    make_wide(wide, 1000000)
                    rows = rounds(wws, wide, 3, [lambda p: [twk, "-i" + p, "-j8"], rm, twk_cmd])
                    walls, ratios, peak, left = round_summary(rows)
                    peak_serial = max(r[2][1] for r in rows)
                    serial_rm = statistics.median(r[2][0] / r[1][0] for r in rows)
                    report(f"one directory of 1,000,000 files on {wname}, 3 rounds",
                           "-j8 / rm -rf <= 0.8 (tmpfs), <= 0.9 (ext4); peak memory <= 160 MB",
                           f"-j8 {walls[0]:.2f} s, rm -rf {walls[1]:.2f} s, serial {walls[2]:.2f} s; -j8 / rm -rf "
                           f"{ratios[0]:.2f}, serial / rm -rf {serial_rm:.2f}; "
                           f"peak memory -j8 {peak / 1024:.1f} MB, serial {peak_serial / 1024:.1f} MB"
                           + ("; LEFT" if left else ""))
                    subprocess.run(["rm", "-rf", wide])
            finally:
                wdisk.close()

        if args.large:
            big = ws.path("big")
            make_flat(big, 10000, 100)
            big_entries = 10000 * 100 + 10000 + 1
            m = 3
            wa, wb, ratio, ma, mb, left = summary(pairs(ws, big, m, twk_cmd, rm))
            if flat_time is None:
                flat_time = summary(pairs(ws, flat, n, twk_cmd, rm))[0]
            report(f"{big_entries:,} entries (10,000 x 100), {m} pairs", "<= 11 x the 101,001-entry tree",
                   f"tarnwick {wa:.3f} s = {wa / flat_time:.1f} x the 101,001-entry tree; rm -rf {wb:.3f} s, "
                   f"ratio {ratio:.2f}; peak memory {ma / 1024:.1f} MB")
            subprocess.run(["rm", "-rf", big])
            for log in (False, True):
                t = ws.path("deep255")
                make_deep(t, 10000, 255)
                argv = twk_cmd(t) + (["-l" + lg("deep.log")] if log else [])
                wall, maxrss, rc = timed(argv)
                report("a chain 10,000 deep, 255-character names (paths of 2.5 MB)" + (", with a log" if log else ""),
                       "deleted completely; <= 32 MB",
                       f"exit {rc}, {'deleted' if not os.path.exists(t) else 'LEFT'}, {wall:.1f} s, "
                       f"peak memory {maxrss / 1024:.1f} MB")
                subprocess.run(["rm", "-rf", t, lg("deep.log")])
            # Two such halves side by side, -J8 with a log: the second half's lines wait for
            # the first's, and what waits is bounded.
            os.mkdir(wide)
            make_wide(os.path.join(wide, "a"), 500000)
            make_wide(os.path.join(wide, "b"), 500000)
            wall, maxrss, rc = timed(twk_cmd(wide) + ["-J8", "-l" + lg("wide.log")])
            report("two directories of 500,000 files, -J8 with a log", "deleted; peak memory <= 160 MB",
                   f"exit {rc}, {'deleted' if not os.path.exists(wide) else 'LEFT'}, {wall:.2f} s, "
                   f"peak memory {maxrss / 1024:.1f} MB")
            subprocess.run(["rm", "-rf", wide, lg("wide.log")])
    finally:
        ws.close()
        if disk is not None:
            disk.close()

    print("\n| case | figure | goal |\n|---|---|---|")
    for case, text, goal in results:
        print(f"| {case} | {text} | {goal} |")


def smbnetfs_child():
    """The smbnetfs case, in network and process namespaces of its own: a tree of 313 items
    (12 directories of 25 files) copied on the server's side for each run, removed through
    the mount by the serial run, -j8, a dry run and rm -rf, interleaved; prints the figures
    as one JSON line."""
    import json
    twk, n = sys.argv[1], int(sys.argv[3])
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import samba_test as smb
    import smbnetfs_test as smbc
    smb.in_own_network()
    with smbc.share_mounted("twk-bench.smb.", smbc.SHARES[:1]) as (server, client):
        back = os.path.join(server.root, smbc.SHARES[0][0])
        tmpl = os.path.join(back, "tpl")
        make_flat(tmpl, 12, 25)
        subprocess.run(["chown", "-R", f"{smb.Server.uid()}:{smb.Server.gid()}", tmpl], check=True)
        items = count_tree(tmpl)
        names = ["serial", "-j8", "-n", "rm -rf"]
        argvs = [lambda p: [twk, "-i" + p], lambda p: [twk, "-i" + p, "-j8"], lambda p: [twk, "-i" + p, "-n"],
                 lambda p: ["rm", "-rf", p]]
        rows, left = [], False
        for i in range(n):
            row = []
            for k, argv_of in enumerate(argvs):
                name = f"r{i}_{k}"  # a name of its own: the client may remember one removed
                subprocess.run(["cp", "-a", tmpl, os.path.join(back, name)], check=True)
                wall, cpu = timed_cpu(argv_of(os.path.join(client.share(smbc.SHARES[0][0]), name)))[:2]
                left |= os.path.exists(os.path.join(back, name)) != (names[k] == "-n")
                subprocess.run(["rm", "-rf", os.path.join(back, name)], check=True)
                row.append((wall, cpu))
            rows.append(row)
    cmds = [{"name": nm, "wall": statistics.median(r[k][0] for r in rows),
             "cpu": statistics.median(r[k][1] for r in rows),
             "ratio": statistics.median(r[k][0] / r[-1][0] for r in rows),
             "cpu_ratio": statistics.median(r[k][1] / max(r[-1][1], 1e-6) for r in rows)}
            for k, nm in enumerate(names)]
    dry_serial = statistics.median(r[2][0] / r[0][0] for r in rows)
    print(json.dumps({"items": items, "cmds": cmds, "dry_serial": dry_serial, "left": left}))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "--smbnetfs-child":
        smbnetfs_child()
    else:
        main()
