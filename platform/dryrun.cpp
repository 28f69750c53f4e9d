/* dryrun.cpp: a run that changes nothing and tells what a real one would do. Uses the
** system-call table only.
**
** The layer's four calls that change anything (unlinkat, fchmodat, setxattrat, utimensat)
** are replaced in the table by calls that foretell, from what can be looked at, what the
** real call would return, and change nothing. Everything above them (which item, the
** write permission granted to the owner of a read-only directory, the change held back
** for a removal, the retry after it) runs as in a real run, so a dry run makes the same
** calls in the same order and reports what the real run would report.
**
** What the foretelling knows, in the kernel's order of checks:
**   - a read-only file system (EROFS);
**   - an immutable directory, or one this user may not write and search (ACLs included,
**     through faccessat2), or a sticky one whose item is neither this user's nor its own;
**     an append-only directory; an immutable or append-only item (EACCES, EPERM);
**   - a directory that is a mount root (EBUSY), or that would still hold something: its
**     entries now, less those the dry run has removed from it (ENOTEMPTY);
**   - a mode or a time only its owner (or root) may change, a user attribute only a
**     writer may set, and not on a link or special file, nor on another's sticky directory;
**   - through a client that carries no change (gvfs), an item that shows read-only, which
**     the server refuses to remove (EINVAL).
** What it cannot know is what no look tells ahead: an I/O error, a full disk, another
** process changing the tree meanwhile.
**
** The changes the dry run would have made and that later looks must see are kept: a mode
** made owner-writable (so that the retry of a removal finds the directory writable), and,
** per directory, how many of its entries were removed. */
#include "layer.h"

#include <atomic>
#include <cerrno>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifndef SYS_faccessat2
#define SYS_faccessat2 439
#endif
#ifndef STATX_ATTR_IMMUTABLE
#define STATX_ATTR_IMMUTABLE 0x00000010
#define STATX_ATTR_APPEND 0x00000020
#endif

namespace {

size_t RemovedFrom(const INODE &key, bool fForget) {
    size_t *pc = start.dry.tblRemoved.Find(key);
    if (!pc) return 0;
    size_t c = *pc;
    if (fForget) start.dry.tblRemoved.Remove(key);
    return c;
}

int Fail(int err) {
    errno = err;
    return -1;
}

constexpr unsigned STATX_LOOK = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_MNT_ID;

/* The item (fdDir, pszName; "" is fdDir itself) as the table's statx() shows it, the
** dry run's modes applied. */
int Look(int fdDir, const char *pszName, struct statx *pstx) {
    int flags = (*pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) | AT_NO_AUTOMOUNT;
    return sysCur.pfnStatx(fdDir, pszName, flags, STATX_LOOK, pstx);
}

/* Whether the mount of the item open on fd (whose status is stx) is read-only, asked once
** a mount on each thread, not once a change: a change's look that waits for a server
** costs the run its time, and the tree never leaves the start directory's mount (the
** start directory's own removal is made in its parent, which may lie on another). Each
** dry run asks again. */
bool IsReadOnlyFs(int fd, const struct statx &stx) {
    unsigned iRun = start.dry.cRuns.load(std::memory_order_relaxed);
    bool fId = stx.stx_mask & STATX_MNT_ID;
    if (fId && part.roLast.iRun == iRun && part.roLast.idMount == stx.stx_mnt_id)
        return part.roLast.fReadOnly;
    struct statfs sfs;
    bool fReadOnly = sysCur.pfnFstatfs(fd, &sfs) == 0 && (sfs.f_flags & ST_RDONLY);
    if (fId) {
        part.roLast.iRun = iRun;
        part.roLast.idMount = stx.stx_mnt_id;
        part.roLast.fReadOnly = fReadOnly;
    }
    return fReadOnly;
}

bool IsFrozen(const struct statx &stx) {
    return stx.stx_attributes & stx.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
}

bool IsAppendOnly(const struct statx &stx) {
    return stx.stx_attributes & stx.stx_attributes_mask & STATX_ATTR_APPEND;
}

bool IsOwner(const struct statx &stx) { return start.uid == 0 || stx.stx_uid == start.uid; }

/* May this user write (and, for a directory, search) the item (fd, pszName), whose status
** is stx? A mode the dry run changed is the owner's to use; otherwise the kernel answers,
** ACLs and root's override included. */
bool MayWrite(int fd, const char *pszName, const struct statx &stx, bool fSearch) {
    if (start.uid == 0) return true;
    if (const uint16_t *pm = start.dry.tblModes.Find(InodeOf(stx))) {
        mode_t need = S_IWUSR | (fSearch ? S_IXUSR : 0);
        return stx.stx_uid == start.uid && (*pm & need) == need;
    }
    int flags = AT_EACCESS | (*pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH);
    if (syscall(SYS_faccessat2, fd, pszName, W_OK | (fSearch ? X_OK : 0), flags) == 0) return true;
    if (errno != ENOSYS) return false;
    /* A kernel without faccessat2: the mode bits alone. */
    mode_t m = stx.stx_mode;
    mode_t w = stx.stx_uid == start.uid ? S_IWUSR : stx.stx_gid == getegid() ? S_IWGRP : S_IWOTH;
    mode_t x = stx.stx_uid == start.uid ? S_IXUSR : stx.stx_gid == getegid() ? S_IXGRP : S_IXOTH;
    return (m & w) && (!fSearch || (m & x));
}

/* How many entries, "." and ".." aside, the directory (fdDir, pszName) holds now. Returns
** false where it cannot be read: then nothing is known. */
bool CountEntries(int fdDir, const char *pszName, size_t *pc) {
    int fd = sysCur.pfnOpenat2(fdDir, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                               0);
    if (fd < 0) return false;
    char ab[32768];
    size_t c = 0;
    bool fOk = true;
    for (;;) {
        ssize_t cb = sysCur.pfnGetdents(fd, ab, sizeof ab);
        if (cb < 0) fOk = false;
        if (cb <= 0) break;
        for (ssize_t off = 0; off < cb;) {
            unsigned short cbRec;
            memcpy(&cbRec, ab + off + 16, sizeof cbRec);
            if (!PlatIsDotEntry(ab + off + 19)) c++;
            off += cbRec;
        }
    }
    sysCur.pfnClose(fd);
    *pc = c;
    return fOk;
}

/* ---------------------------------------------------------------- the four calls, foretold */

int ForetellUnlinkat(int fdDir, const char *pszName, int flags) {
    BeforeChange();
    struct statx stx, stxDir;
    /* An item whose status cannot be read is foretold from its directory alone, as its
    ** removal would be tried: the look is the dry run's, not the real run's. (One that is
    ** not there is not listed either, and its removal would say it is gone.) */
    bool fItem = Look(fdDir, pszName, &stx) == 0;
    if (Look(fdDir, "", &stxDir) != 0) return -1;
    bool fDir = fItem ? S_ISDIR(stx.stx_mode) : (flags & AT_REMOVEDIR) != 0;
    if ((flags & AT_REMOVEDIR) && !fDir) return Fail(ENOTDIR);
    if (!(flags & AT_REMOVEDIR) && fDir) return Fail(EISDIR);
    if (IsReadOnlyFs(fdDir, stxDir)) return Fail(EROFS);
    if (stxDir.stx_attributes & stxDir.stx_attributes_mask & STATX_ATTR_IMMUTABLE) return Fail(EPERM);
    if (!MayWrite(fdDir, "", stxDir, true)) return Fail(EACCES);
    if (fItem && (stxDir.stx_mode & S_ISVTX) && start.uid != 0 && stx.stx_uid != start.uid && stxDir.stx_uid != start.uid)
        return Fail(EPERM);
    if (IsAppendOnly(stxDir) || (fItem && IsFrozen(stx))) return Fail(EPERM);
    /* A client that carries no change shows read-only in the mode, where it shows it, and
    ** the server refuses to remove what it holds so. */
    if (fItem && start.pStore->fNoChange && !(stx.stx_mode & S_IWUSR)) return Fail(EINVAL);
    if (fDir && fItem) {
        if (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) return Fail(EBUSY);
        /* One that cannot be listed keeps what it holds, as far as a look can tell. */
        size_t cNow;
        if (!CountEntries(fdDir, pszName, &cNow) || cNow > RemovedFrom(InodeOf(stx), false))
            return Fail(ENOTEMPTY);
        RemovedFrom(InodeOf(stx), true);
    }
    size_t *pc = start.dry.tblRemoved.Put(InodeOf(stxDir), 0);
    if (!pc) return Fail(ENOMEM);
    ++*pc;
    return 0;
}

/* What a change of the item's inode needs: a writable file system, an item neither
** immutable nor append-only. */
int CheckChangeable(int fd, const char *pszName, const struct statx &stx) {
    struct statx stxFd;
    if (*pszName && Look(fd, "", &stxFd) != 0) return -1;
    if (IsReadOnlyFs(fd, *pszName ? stxFd : stx)) return Fail(EROFS);
    if (IsFrozen(stx)) return Fail(EPERM);
    return 0;
}

int ForetellFchmodat(int fd, const char *pszName, mode_t mode, int atFlags) {
    BeforeChange();
    (void)atFlags;
    struct statx stx;
    if (Look(fd, pszName, &stx) != 0 || CheckChangeable(fd, pszName, stx) != 0) return -1;
    if (!IsOwner(stx)) return Fail(EPERM);
    uint16_t *pm = start.dry.tblModes.Put(InodeOf(stx));
    if (!pm) return Fail(ENOMEM);
    *pm = static_cast<uint16_t>(mode & 07777);
    return 0;
}

int ForetellSetxattrat(int fd, const char *pszName, int atFlags, const char *pszAttr, const void *pValue,
                       size_t cb) {
    BeforeChange();
    (void)atFlags;
    (void)pValue;
    (void)cb;
    struct statx stx;
    if (Look(fd, pszName, &stx) != 0 || CheckChangeable(fd, pszName, stx) != 0) return -1;
    /* A store's own values (NTFS's attributes and security descriptor, which every item
    ** has) are their owner's to set. */
    if (OwnerSets(pszAttr)) return IsOwner(stx) ? 0 : Fail(EPERM);
    /* User attributes live on files and directories only, and another's sticky directory
    ** keeps its own. */
    if (!S_ISREG(stx.stx_mode) && !S_ISDIR(stx.stx_mode)) return Fail(EPERM);
    if (S_ISDIR(stx.stx_mode) && (stx.stx_mode & S_ISVTX) && !IsOwner(stx)) return Fail(EPERM);
    if (!MayWrite(fd, pszName, stx, false)) return Fail(EACCES);
    /* A file system that keeps no user attributes says so to a read as to a write. */
    int flags = *pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    if (sysCur.pfnGetxattrat(fd, pszName, flags, pszAttr, nullptr, 0) < 0 && errno == EOPNOTSUPP)
        return -1;
    return 0;
}

/* Only a value the run wrote is ever removed, to put back what was: it would be there. */
int ForetellRemovexattrat(int fd, const char *pszAttr) {
    BeforeChange();
    (void)fd;
    (void)pszAttr;
    return 0;
}

int ForetellUtimensat(int fd, const char *pszName, const struct timespec ts[2], int flags) {
    BeforeChange();
    (void)ts;
    (void)flags;
    struct statx stx;
    if (Look(fd, pszName, &stx) != 0 || CheckChangeable(fd, pszName, stx) != 0) return -1;
    return IsOwner(stx) ? 0 : Fail(EPERM);
}

/* statx() with the modes the dry run changed. */
int StatxAsChanged(int fdDir, const char *pszName, int flags, unsigned mask, struct statx *p) {
    int r = start.dry.sysLive.pfnStatx(fdDir, pszName, flags, mask, p);
    if (r == 0) AsChanged(p);
    return r;
}

} // namespace

const SYSCALLS &LookingCalls() {
    return start.dry.fOn ? start.dry.sysLive : sysCur;
}

void AsChanged(struct statx *p) {
    if (const uint16_t *pm = start.dry.tblModes.Find(InodeOf(*p)))
        p->stx_mode = static_cast<uint16_t>((p->stx_mode & S_IFMT) | *pm);
}

void PlatDryRun() {
    if (start.dry.fOn) return;
    start.dry.fOn = true;
    start.dry.cRuns.fetch_add(1, std::memory_order_relaxed);
    start.dry.sysLive = sysCur;
    sysCur.pfnUnlinkat = ForetellUnlinkat;
    sysCur.pfnFchmodat = ForetellFchmodat;
    sysCur.pfnSetxattrat = ForetellSetxattrat;
    sysCur.pfnRemovexattrat = ForetellRemovexattrat;
    sysCur.pfnUtimensat = ForetellUtimensat;
    sysCur.pfnStatx = StatxAsChanged;
}

void EndDryRun() {
    if (!start.dry.fOn) return;
    start.dry.fOn = false;
    sysCur = start.dry.sysLive;
    start.dry.tblModes.Free();
    start.dry.tblRemoved.Free();
}
