#!/usr/bin/python3
"""slowfs.py: a FUSE file system that passes every call through to a directory beneath it,
after waiting a fixed time, as a network share or a slow disk makes a program wait.

    slowfs.py BACKING MOUNTPOINT DELAY_MS

Runs in the foreground until unmounted (umount MOUNTPOINT). Calls are served on many
threads at once, so that a program that makes several at a time waits no longer for each;
the wait is a sleep, which holds no processor. Needs python3-fuse and root (to mount).
"""
import errno
import os
import sys
import time

import fuse

fuse.fuse_python_api = (0, 2)


def slowed(fn):
    def call(self, *args):
        time.sleep(self.delay)
        try:
            return fn(self, *args)
        except OSError as e:
            return -e.errno
    return call


class SlowFS(fuse.Fuse):
    def __init__(self, backing, delay, *args, **kw):
        super().__init__(*args, **kw)
        self.backing = backing
        self.delay = delay

    def real(self, path):
        return self.backing + path

    @slowed
    def getattr(self, path):
        return os.lstat(self.real(path))

    @slowed
    def readdir(self, path, offset):
        names = [".", ".."] + os.listdir(self.real(path))
        return [fuse.Direntry(n) for n in names]

    @slowed
    def readlink(self, path):
        return os.readlink(self.real(path))

    @slowed
    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    @slowed
    def rmdir(self, path):
        os.rmdir(self.real(path))

    @slowed
    def unlink(self, path):
        os.unlink(self.real(path))

    @slowed
    def symlink(self, target, path):
        os.symlink(target, self.real(path))

    @slowed
    def chmod(self, path, mode):
        os.chmod(self.real(path), mode, follow_symlinks=False)

    @slowed
    def chown(self, path, uid, gid):
        os.lchown(self.real(path), uid, gid)

    @slowed
    def utimens(self, path, ts_acc, ts_mod):
        os.utime(self.real(path), ns=(ts_acc.tv_sec * 10**9 + ts_acc.tv_nsec,
                                      ts_mod.tv_sec * 10**9 + ts_mod.tv_nsec), follow_symlinks=False)

    @slowed
    def truncate(self, path, size):
        os.truncate(self.real(path), size)

    @slowed
    def open(self, path, flags):
        os.close(os.open(self.real(path), flags & ~(os.O_CREAT | os.O_EXCL | os.O_TRUNC)))
        return 0

    @slowed
    def create(self, path, flags, mode):
        os.close(os.open(self.real(path), flags | os.O_CREAT, mode))
        return 0

    @slowed
    def read(self, path, size, offset):
        with open(self.real(path), "rb") as f:
            f.seek(offset)
            return f.read(size)

    @slowed
    def write(self, path, buf, offset):
        fd = os.open(self.real(path), os.O_WRONLY)
        try:
            return os.pwrite(fd, buf, offset)
        finally:
            os.close(fd)

    @slowed
    def getxattr(self, path, name, size):
        try:
            value = os.getxattr(self.real(path), name, follow_symlinks=False)
        except OSError as e:
            return -(errno.ENODATA if e.errno == errno.ENODATA else e.errno)
        return len(value) if size == 0 else value

    @slowed
    def listxattr(self, path, size):
        names = os.listxattr(self.real(path), follow_symlinks=False)
        return sum(len(n) + 1 for n in names) if size == 0 else names

    @slowed
    def setxattr(self, path, name, value, flags):
        os.setxattr(self.real(path), name, value, flags, follow_symlinks=False)

    @slowed
    def removexattr(self, path, name):
        os.removexattr(self.real(path), name, follow_symlinks=False)

    @slowed
    def statfs(self):
        return os.statvfs(self.backing)


def main():
    backing, mountpoint, delay_ms = os.path.abspath(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    server = SlowFS(backing, delay_ms / 1000.0, usage="", dash_s_do="undef")
    server.multithreaded = True
    server.parse(["slowfs", mountpoint, "-f", "-o", "allow_other,default_permissions"], errex=1)
    server.main()


if __name__ == "__main__":
    main()
