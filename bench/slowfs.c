/* slowfs.c: a FUSE file system that passes every call through to a directory beneath it,
** after waiting a fixed time, as a network share or a slow disk makes a program wait.
**
**     twk_slowfs BACKING MOUNTPOINT DELAY_US [CACHE_S [FUSE options]]
**
** Runs in the foreground until unmounted (umount MOUNTPOINT). Calls are served on up to 64
** threads at once, so that a program that makes several at a time waits no longer for each;
** the wait is a sleep, which holds no processor. The kernel keeps entries and attributes for
** CACHE_S seconds (a CIFS mount keeps them for 1 by default): with 0, the default, every
** call reaches it, and waits, even the look at a directory that each step through it makes.
** Opening a directory waits too, as on a network share; letting it go does not hold up the
** caller. When unmounted it writes to
** standard error how many calls of each kind it served. Built by the benchmark (libfuse3);
** root mounts it.
*/
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static char achBacking[PATH_MAX];
static long usDelay;
static double sCache;

enum { K_GETATTR, K_READDIR, K_OPENDIR, K_RELEASEDIR, K_UNLINK, K_RMDIR, K_GETXATTR, K_SETXATTR,
       K_CHMOD, K_OTHER, K_KINDS };
static const char *const apszKinds[K_KINDS] = {"getattr", "readdir", "opendir", "releasedir", "unlink",
                                               "rmdir", "getxattr", "setxattr", "chmod", "other"};
static unsigned long acCalls[K_KINDS];
#define COUNT(k) __atomic_add_fetch(&acCalls[k], 1, __ATOMIC_RELAXED)

static void Wait(void) {
    struct timespec ts = {usDelay / 1000000, (usDelay % 1000000) * 1000};
    nanosleep(&ts, NULL);
}

/* Wait, then give the backing file system's path of the call's path. */
static const char *Real(const char *pszPath, char (*pach)[PATH_MAX]) {
    Wait();
    snprintf(*pach, sizeof *pach, "%s%s", achBacking, pszPath);
    return *pach;
}

#define REAL_COUNTED(k, p) COUNT(k); char achReal[PATH_MAX]; const char *pszReal = Real(p, &achReal)
#define REAL(p) REAL_COUNTED(K_OTHER, p)
#define RESULT(r) return (r) < 0 ? -errno : 0

static void *Init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->entry_timeout = sCache;
    cfg->attr_timeout = sCache;
    cfg->negative_timeout = sCache;
    cfg->use_ino = 1;
    return NULL;
}

static int GetAttr(const char *p, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    REAL_COUNTED(K_GETATTR, p);
    RESULT(lstat(pszReal, st));
}

static int ReadDir(const char *p, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                   enum fuse_readdir_flags flags) {
    (void)off, (void)fi, (void)flags;
    REAL_COUNTED(K_READDIR, p);
    DIR *pdir = opendir(pszReal);
    if (!pdir) return -errno;
    struct dirent *pde;
    while ((pde = readdir(pdir))) {
        struct stat st = {0};
        st.st_ino = pde->d_ino;
        st.st_mode = (mode_t)DTTOIF(pde->d_type);
        if (fill(buf, pde->d_name, &st, 0, 0)) break;
    }
    closedir(pdir);
    return 0;
}

static int ReadLink(const char *p, char *buf, size_t cb) {
    REAL(p);
    ssize_t r = readlink(pszReal, buf, cb - 1);
    if (r < 0) return -errno;
    buf[r] = '\0';
    return 0;
}

static int MkDir(const char *p, mode_t mode) { REAL(p); RESULT(mkdir(pszReal, mode)); }
static int Unlink(const char *p) { REAL_COUNTED(K_UNLINK, p); RESULT(unlink(pszReal)); }
static int RmDir(const char *p) { REAL_COUNTED(K_RMDIR, p); RESULT(rmdir(pszReal)); }
static int SymLink(const char *target, const char *p) { REAL(p); RESULT(symlink(target, pszReal)); }

static int ChMod(const char *p, mode_t mode, struct fuse_file_info *fi) {
    (void)fi;
    REAL_COUNTED(K_CHMOD, p);
    RESULT(fchmodat(AT_FDCWD, pszReal, mode, 0));
}

static int ChOwn(const char *p, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    (void)fi;
    REAL(p);
    RESULT(lchown(pszReal, uid, gid));
}

static int UTimens(const char *p, const struct timespec ts[2], struct fuse_file_info *fi) {
    (void)fi;
    REAL(p);
    RESULT(utimensat(AT_FDCWD, pszReal, ts, AT_SYMLINK_NOFOLLOW));
}

static int Truncate(const char *p, off_t size, struct fuse_file_info *fi) {
    (void)fi;
    REAL(p);
    RESULT(truncate(pszReal, size));
}

static int Open(const char *p, struct fuse_file_info *fi) {
    REAL(p);
    int fd = open(pszReal, fi->flags & ~(O_CREAT | O_EXCL | O_TRUNC));
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int Create(const char *p, mode_t mode, struct fuse_file_info *fi) {
    REAL(p);
    int fd = open(pszReal, fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int Read(const char *p, char *buf, size_t cb, off_t off, struct fuse_file_info *fi) {
    char achReal[PATH_MAX];
    COUNT(K_OTHER);
    Real(p, &achReal);
    ssize_t r = pread((int)fi->fh, buf, cb, off);
    return r < 0 ? -errno : (int)r;
}

static int Write(const char *p, const char *buf, size_t cb, off_t off, struct fuse_file_info *fi) {
    char achReal[PATH_MAX];
    COUNT(K_OTHER);
    Real(p, &achReal);
    ssize_t r = pwrite((int)fi->fh, buf, cb, off);
    return r < 0 ? -errno : (int)r;
}

static int Release(const char *p, struct fuse_file_info *fi) {
    (void)p;
    close((int)fi->fh);
    return 0;
}

static int OpenDir(const char *p, struct fuse_file_info *fi) {
    (void)fi;
    REAL_COUNTED(K_OPENDIR, p);
    struct stat st;
    if (lstat(pszReal, &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

static int ReleaseDir(const char *p, struct fuse_file_info *fi) {
    (void)p, (void)fi;
    COUNT(K_RELEASEDIR);
    return 0;
}

static int StatFs(const char *p, struct statvfs *sv) {
    (void)p;
    RESULT(statvfs(achBacking, sv));
}

static int SetXattr(const char *p, const char *name, const char *value, size_t cb, int flags) {
    REAL_COUNTED(K_SETXATTR, p);
    RESULT(lsetxattr(pszReal, name, value, cb, flags));
}

static int GetXattr(const char *p, const char *name, char *value, size_t cb) {
    REAL_COUNTED(K_GETXATTR, p);
    ssize_t r = lgetxattr(pszReal, name, value, cb);
    return r < 0 ? -errno : (int)r;
}

static int ListXattr(const char *p, char *list, size_t cb) {
    REAL(p);
    ssize_t r = llistxattr(pszReal, list, cb);
    return r < 0 ? -errno : (int)r;
}

static int RemoveXattr(const char *p, const char *name) {
    REAL(p);
    RESULT(lremovexattr(pszReal, name));
}

static const struct fuse_operations ops = {
    .getattr = GetAttr,
    .readlink = ReadLink,
    .mkdir = MkDir,
    .unlink = Unlink,
    .rmdir = RmDir,
    .symlink = SymLink,
    .chmod = ChMod,
    .chown = ChOwn,
    .truncate = Truncate,
    .open = Open,
    .read = Read,
    .write = Write,
    .statfs = StatFs,
    .release = Release,
    .setxattr = SetXattr,
    .getxattr = GetXattr,
    .listxattr = ListXattr,
    .removexattr = RemoveXattr,
    .readdir = ReadDir,
    .opendir = OpenDir,
    .releasedir = ReleaseDir,
    .init = Init,
    .create = Create,
    .utimens = UTimens,
};

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT DELAY_US [CACHE_S [FUSE options]]\n", argv[0]);
        return 2;
    }
    if (!realpath(argv[1], achBacking)) {
        perror(argv[1]);
        return 2;
    }
    usDelay = atol(argv[3]);
    sCache = argc > 4 ? atof(argv[4]) : 0;
    char *aArgs[64];
    int c = 0;
    aArgs[c++] = argv[0];
    aArgs[c++] = argv[2];
    aArgs[c++] = (char *)"-f";
    aArgs[c++] = (char *)"-o";
    aArgs[c++] = (char *)"allow_other,default_permissions,max_threads=64,max_idle_threads=64";
    for (int i = 5; i < argc && c < 62; i++) aArgs[c++] = argv[i];
    aArgs[c] = NULL;
    int rc = fuse_main(c, aArgs, &ops, NULL);
    unsigned long cAll = 0;
    for (int k = 0; k < K_KINDS; k++) cAll += acCalls[k];
    fprintf(stderr, "calls %lu:", cAll);
    for (int k = 0; k < K_KINDS; k++) fprintf(stderr, " %s %lu", apszKinds[k], acCalls[k]);
    fprintf(stderr, "\n");
    return rc;
}
