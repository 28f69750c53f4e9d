/* syscalls.cpp: the table through which every Linux call of the layer goes.
**
** The program never changes the table; tests replace one entry to make that call fail.
** Where this kernel, or a tool such as valgrind standing in for it, lacks a call, the entry
** takes the same single step with older calls. Uses nothing else of the layer. */
#include "layer.h"

#include <cerrno>
#include <linux/openat2.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

namespace {

/* The argument block of getxattrat()/setxattrat(), which this C library does not declare. */
struct XATTR_ARGS {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

int RealOpen(const char *pszPath, int flags) { return open(pszPath, flags); }

/* openat2(). Where the kernel (or a tool such as valgrind standing in for it) lacks it, a
** single step is taken with openat(): O_NOFOLLOW refuses a link in the only component there
** is, and a mount crossing is told by the root flag of what was opened. A guarded path of
** several components it could not guard so, and refuses with ENOSYS. */
int RealOpenat2(int fdDir, const char *pszName, int flags, uint64_t resolve) {
    static bool fNoOpenat2 = false;
    if (!fNoOpenat2) {
        struct open_how how = {};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = resolve;
        /* The layer creates only the run's own files, which get what open() gives a file. */
        if (flags & O_CREAT) how.mode = 0666;
        int fd = static_cast<int>(syscall(SYS_openat2, fdDir, pszName, &how, sizeof how));
        if (fd >= 0 || errno != ENOSYS) return fd;
        fNoOpenat2 = true;
    }
    if (resolve && strchr(pszName, '/')) {
        errno = ENOSYS;
        return -1;
    }
    int fd = openat(fdDir, pszName, flags | (resolve & RESOLVE_NO_SYMLINKS ? O_NOFOLLOW : 0), 0666);
    if (fd < 0 || !(resolve & RESOLVE_NO_XDEV)) return fd;
    struct statx stx;
    int r = statx(fd, "", AT_EMPTY_PATH, 0, &stx);
    if (r == 0 && !(stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return fd;
    int err = r == 0 ? EXDEV : errno;
    close(fd);
    errno = err;
    return -1;
}

int RealClose(int fd) { return close(fd); }

ssize_t RealGetdents(int fd, void *pBuf, size_t cb) {
    return syscall(SYS_getdents64, fd, pBuf, cb);
}

int RealStatx(int fdDir, const char *pszName, int flags, unsigned mask, struct statx *p) {
    return statx(fdDir, pszName, flags, mask, p);
}

/* The path through /proc that the older calls need when the *at form is missing: the
** descriptor's directory joined with the name, which those calls resolve without
** following the name itself when asked. With no name, the item the descriptor holds: the
** attribute calls need that for a handle opened with O_PATH, which they refuse, and the
** magic link leads to the very inode the handle holds, however its names have changed.
** Into ach; false when it does not fit. */
bool ProcPath(int fdDir, const char *pszName, char (&ach)[PATH_MAX + 32]) {
    int cch = fdDir == AT_FDCWD ? snprintf(ach, sizeof ach, "%s", pszName)
              : *pszName        ? snprintf(ach, sizeof ach, "/proc/self/fd/%d/%s", fdDir, pszName)
                                : snprintf(ach, sizeof ach, "/proc/self/fd/%d", fdDir);
    if (cch >= 0 && static_cast<size_t>(cch) < sizeof ach) return true;
    errno = ENAMETOOLONG;
    return false;
}

ssize_t RealGetxattrat(int fdDir, const char *pszName, int atFlags, const char *pszAttr,
                       void *pValue, size_t cb) {
    XATTR_ARGS args = {reinterpret_cast<uintptr_t>(pValue), static_cast<uint32_t>(cb), 0};
    long rc = syscall(SYS_getxattrat, fdDir, pszName, atFlags, pszAttr, &args, sizeof args);
    char ach[PATH_MAX + 32];
    if (!*pszName) {
        if (rc >= 0 || (errno != ENOSYS && errno != EBADF)) return rc;
        return ProcPath(fdDir, "", ach) ? getxattr(ach, pszAttr, pValue, cb) : -1;
    }
    if (rc >= 0 || errno != ENOSYS) return rc;
    return ProcPath(fdDir, pszName, ach) ? lgetxattr(ach, pszAttr, pValue, cb) : -1;
}

/* A change of the item a handle holds goes straight through /proc: the handles the layer
** changes items through are O_PATH ones. */
int RealSetxattrat(int fdDir, const char *pszName, int atFlags, const char *pszAttr,
                   const void *pValue, size_t cb) {
    BeforeChange();
    char ach[PATH_MAX + 32];
    if (!*pszName) return ProcPath(fdDir, "", ach) ? setxattr(ach, pszAttr, pValue, cb, 0) : -1;
    XATTR_ARGS args = {reinterpret_cast<uintptr_t>(pValue), static_cast<uint32_t>(cb), 0};
    long rc = syscall(SYS_setxattrat, fdDir, pszName, atFlags, pszAttr, &args, sizeof args);
    if (rc >= 0 || errno != ENOSYS) return static_cast<int>(rc);
    return ProcPath(fdDir, pszName, ach) ? lsetxattr(ach, pszAttr, pValue, cb, 0) : -1;
}

int RealRemovexattrat(int fd, const char *pszAttr) {
    BeforeChange();
    char ach[PATH_MAX + 32];
    return ProcPath(fd, "", ach) ? removexattr(ach, pszAttr) : -1;
}

/* A mode change that never follows a link: fchmodat2() refuses one with EOPNOTSUPP. Without
** it, the item is held by an O_PATH handle (opened without following, unless it is the
** handle given) and changed through /proc, after a look at that handle says it is no link. */
int RealFchmodat(int fdDir, const char *pszName, mode_t mode, int atFlags) {
    BeforeChange();
    long rc = syscall(SYS_fchmodat2, fdDir, pszName, mode, atFlags);
    if (rc >= 0 || errno != ENOSYS) return static_cast<int>(rc);
    int fd = *pszName ? openat(fdDir, pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC) : fdDir;
    if (fd < 0) return -1;
    struct stat st;
    int r = fstat(fd, &st);
    if (r == 0 && S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP;
        r = -1;
    }
    char ach[PATH_MAX + 32];
    if (r == 0) r = ProcPath(fd, "", ach) ? chmod(ach, mode) : -1;
    int err = errno;
    if (fd != fdDir) close(fd);
    errno = err;
    return r;
}

/* utimensat() takes an O_PATH handle with AT_EMPTY_PATH; a kernel that does not, through
** /proc. */
int RealUtimensat(int fdDir, const char *pszName, const struct timespec ts[2], int flags) {
    BeforeChange();
    int r = utimensat(fdDir, pszName, ts, flags);
    if (r == 0 || *pszName || errno != EINVAL) return r;
    char ach[PATH_MAX + 32];
    return ProcPath(fdDir, "", ach) ? utimensat(AT_FDCWD, ach, ts, 0) : -1;
}

int RealUnlinkat(int fdDir, const char *pszName, int flags) {
    BeforeChange();
    return unlinkat(fdDir, pszName, flags);
}

int RealFstatfs(int fd, struct statfs *p) { return fstatfs(fd, p); }

/* The line of /proc/self/mountinfo of the mount that holds fd: read whole into v (ended by
** a terminator), *ppLine at its start and *ppEnd at its line break or end. 0, or -1 with
** errno set. */
int MountInfoLine(int fd, ARRAY<char> &v, const char **ppLine, const char **ppEnd) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) return -1;
    if (!(stx.stx_mask & STATX_MNT_ID)) return errno = ENOSYS, -1;
    int fdInfo = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fdInfo < 0) return -1;
    bool fOk = true;
    for (;;) {
        if (!v.Reserve(v.c + 65536)) {
            fOk = false;
            break;
        }
        ssize_t n = read(fdInfo, v.p + v.c, 65536);
        if (n <= 0) {
            fOk = n == 0;
            break;
        }
        v.c += static_cast<size_t>(n);
    }
    close(fdInfo);
    if (!fOk || !v.Push('\0')) return errno = ENOMEM, -1;
    char achId[24];
    int cchId = snprintf(achId, sizeof achId, "%llu ", static_cast<unsigned long long>(stx.stx_mnt_id));
    for (const char *pLine = v.p; *pLine;) {
        const char *pEnd = strchr(pLine, '\n');
        if (!pEnd) pEnd = pLine + strlen(pLine);
        if (strncmp(pLine, achId, static_cast<size_t>(cchId)) == 0) {
            *ppLine = pLine;
            *ppEnd = pEnd;
            return 0;
        }
        pLine = *pEnd ? pEnd + 1 : pEnd;
    }
    return errno = ENOENT, -1;
}

/* The field that begins at pch (up to a blank or pEnd) into psz; -1 with ERANGE when it
** does not fit cb bytes. */
int PutField(const char *pch, const char *pEnd, char *psz, size_t cb) {
    size_t cch = strcspn(pch, " \n");
    if (pch + cch > pEnd) cch = static_cast<size_t>(pEnd - pch);
    if (cch >= cb) return errno = ERANGE, -1;
    memcpy(psz, pch, cch);
    psz[cch] = '\0';
    return 0;
}

int RealMountType(int fd, char *pszType, size_t cb) {
    OWNED<ARRAY<char>> v;
    const char *pLine, *pEnd;
    if (MountInfoLine(fd, v, &pLine, &pEnd) != 0) return -1;
    /* Each line: the mount's ID, then its fields; after " - ", its type. */
    const char *pDash = strstr(pLine, " - ");
    if (!pDash || pDash > pEnd) return errno = ENOENT, -1;
    return PutField(pDash + 3, pEnd, pszType, cb);
}

int RealMountRoot(int fd, char *pszRoot, size_t cb) {
    OWNED<ARRAY<char>> v;
    const char *pLine, *pEnd;
    if (MountInfoLine(fd, v, &pLine, &pEnd) != 0) return -1;
    /* Each line: the mount's ID, its parent's, major:minor, then its root. */
    const char *pch = pLine;
    for (int i = 0; i < 3 && pch; i++) {
        pch = static_cast<const char *>(memchr(pch, ' ', static_cast<size_t>(pEnd - pch)));
        if (pch) pch++;
    }
    if (!pch) return errno = ENOENT, -1;
    return PutField(pch, pEnd, pszRoot, cb);
}

/* The head of XFS's geometry, the first form of XFS_IOC_FSGEOMETRY, which every XFS
** kernel answers; the fields after agcount are only there to give the ioctl its size. */
struct XFS_GEOMETRY_V1 {
    uint32_t blocksize, rtextsize, agblocks, agcount, logblocks, sectsize, inodesize, imaxpct;
    uint64_t datablocks, rtblocks, rtextents, logstart;
    unsigned char uuid[16];
    uint32_t sunit, swidth;
    int32_t version;
    uint32_t flags, logsectsize, rtsectsize, dirblocksize;
};
static_assert(sizeof(XFS_GEOMETRY_V1) == 112);

int RealAllocationGroups(int fd) {
    XFS_GEOMETRY_V1 geo;
    if (ioctl(fd, _IOR('X', 100, XFS_GEOMETRY_V1), &geo) != 0) return -1;
    return geo.agcount > 0 && geo.agcount <= 1u << 20 ? static_cast<int>(geo.agcount) : -1;
}

constexpr SYSCALLS sysDefault = {
    RealOpen,       RealOpenat2,    RealClose,      RealGetdents,      RealStatx,
    RealGetxattrat, RealSetxattrat, RealFchmodat,   RealRemovexattrat, RealUtimensat,
    RealUnlinkat,   RealFstatfs,    RealMountType,  RealMountRoot,     RealAllocationGroups,
};

} // namespace

SYSCALLS sysCur = sysDefault;

bool AreOwnLooks(const SYSCALLS &sys) { return sys.pfnStatx == RealStatx && sys.pfnGetxattrat == RealGetxattrat; }

bool AreOwnRemovals(const SYSCALLS &sys) { return sys.pfnUnlinkat == RealUnlinkat; }

void PlatResetSysCalls() {
    EndDryRun();
    sysCur = sysDefault;
}
