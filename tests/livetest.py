"""livetest.py: what the tests that meet a real server or file system share. A skip is a
failure where CI requires the test (its TWK_REQUIRE_... variable is 1); a check that does
not hold is counted and shown, and the test goes on to its end; a FUSE server is unmounted
and ended, killed when it will not end."""
import os
import shutil
import subprocess
import sys

failures = []


def skip(required_by, what, why):
    if os.environ.get(required_by) == "1":
        print("FAIL: " + what + " is required here, but " + why)
        sys.exit(1)
    print("SKIP: " + why)
    sys.exit(77)


def preflight(required_by, what, root_why, tools):
    """Skip unless this is root and every tool (a name -> its Debian package) and FUSE are here."""
    if os.geteuid() != 0:
        skip(required_by, what, "it must run as root (" + root_why + ")")
    for tool, package in tools.items():
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            skip(required_by, what, tool + " is not installed (apt-get install " + package + ")")
    if not os.path.exists("/dev/fuse"):
        skip(required_by, what, "/dev/fuse is missing: FUSE cannot mount here")


def require_python_fuse(skip):
    """skip(why) unless this is root, with /dev/fuse and python3-fuse, which the tests' own
    FUSE file systems need."""
    if os.geteuid() != 0:
        skip("it must run as root, to mount")
    if not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse")
    try:
        import fuse  # noqa: F401
    except ImportError:
        skip("python3-fuse is not installed (apt-get install python3-fuse)")


def finish():
    """End the test with what its checks came to: status 1 when one failed, else 0."""
    if failures:
        print("%d checks failed" % len(failures))
        sys.exit(1)
    print("all checks held")


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what)


def unmount(mnt, proc):
    subprocess.run(["umount", "-l", mnt], capture_output=True)
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def tree_fs(fuse, kinds):
    """A FUSE file system class of a tree held in memory: kinds maps each path ("/" and
    below) to "d" or "f". Every directory says it has two links, subdirectories or not, as
    many FUSE file systems say; files go by unlink, empty directories by rmdir; no item has
    an extended attribute. Tests subclass it for the one answer they change."""
    import errno
    import stat
    import time

    class TreeFS(fuse.Fuse):
        def __init__(self, *args, **kw):
            super().__init__(*args, **kw)
            self.kinds = dict(kinds)

        def getattr(self, path):
            kind = self.kinds.get(path)
            if kind is None:
                return -errno.ENOENT
            st = fuse.Stat()
            st.st_mode = (stat.S_IFDIR | 0o755) if kind == "d" else (stat.S_IFREG | 0o644)
            st.st_nlink = 2 if kind == "d" else 1
            st.st_atime = st.st_mtime = st.st_ctime = int(time.time())
            return st

        def children(self, path):
            prefix = path.rstrip("/") + "/"
            return [p[len(prefix):] for p in self.kinds
                    if p.startswith(prefix) and "/" not in p[len(prefix):] and p != path]

        def readdir(self, path, offset):
            for name in [".", ".."] + self.children(path):
                yield fuse.Direntry(name)

        def unlink(self, path):
            if self.kinds.get(path) != "f":
                return -errno.ENOENT
            del self.kinds[path]
            return 0

        def rmdir(self, path):
            if self.kinds.get(path) != "d":
                return -errno.ENOENT
            if self.children(path):
                return -errno.ENOTEMPTY
            del self.kinds[path]
            return 0

        def getxattr(self, path, name, size):
            return -errno.ENODATA

        def listxattr(self, path, size):
            return [] if size else 0

    return TreeFS
