/* holder.cpp: removing a name, where the directory that holds it may have to be made
** writable first: a read-only directory protects nothing from its owner. Uses the
** system-call table and the attributes.
**
** Where the directory's read-only comes from its mode, making it writable clears what the
** run clears anyway, and it stays so. Where it comes from a stored value (NTFS's own, or
** Samba's binary form), the mode is only what Linux asks for, and the directory may hold
** what the run cannot remove: its permissions are put back at once after the removal, so
** that a directory that stays is as it was found, its NT security descriptor with it (on
** ntfs-3g with permissions, a change of mode rewrites it; Samba keeps its stored NT ACL
** only while the mode it was stored with is the item's). */
#include "layer.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <sys/vfs.h>

namespace {

struct LOCKED {
    LOCKED() { pthread_mutex_lock(&start.granted.mtx); }
    ~LOCKED() { pthread_mutex_unlock(&start.granted.mtx); }
};

constexpr mode_t READ_SEARCH = S_IRUSR | S_IXUSR;

bool IsGrantedLocked(const INODE &in) {
    if (start.granted.setWritable.Has(in)) return true;
    for (size_t i = 0; i < start.granted.v.c; i++)
        if (start.granted.v.p[i].in == in) return true;
    return false;
}

/* Under the lock: give the directory open on fd, of status stx (this user's, lacking its
** read or search permission), all three. A dry run grants them too, for real: what it
** foretells of the directory's items needs them read, and the mode is given back as the
** real run's is. False when it cannot be done. */
bool GrantLocked(int fd, const struct statx &stx) {
    const SYSCALLS &sys = LookingCalls();
    if (!start.granted.v.Reserve(start.granted.v.c + 1)) return false;
    int fdKept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fdKept < 0) return false;
    mode_t modeFound = stx.stx_mode & 07777;
    if (sys.pfnFchmodat(fd, "", modeFound | S_IRWXU, AT_EMPTY_PATH) != 0) {
        sys.pfnClose(fdKept);
        return false;
    }
    /* Shown read-only still, where it was. */
    if (!(modeFound & S_IWUSR)) start.granted.setWritable.Put(InodeOf(stx));
    start.granted.v.Push(GRANT{InodeOf(stx), modeFound, fdKept});
    start.granted.fAny.store(true);
    return true;
}

/* Under the lock: give grant i its mode back where its directory is still there, and
** forget it. */
void GiveBackLocked(size_t i, bool fThere) {
    GRANT g = start.granted.v.p[i];
    if (fThere) LookingCalls().pfnFchmodat(g.fd, "", g.modeFound, AT_EMPTY_PATH);
    start.granted.setWritable.Remove(g.in);
    LookingCalls().pfnClose(g.fd);
    start.granted.v.p[i] = start.granted.v.Back();
    start.granted.v.Pop();
    if (!start.granted.v.c) start.granted.fAny.store(false);
}

/* The whole value of pszXattr of the directory fd into str; false when it has none. */
bool ReadXattr(int fd, const char *pszXattr, STR &str) {
    ssize_t cb = sysCur.pfnGetxattrat(fd, "", AT_EMPTY_PATH, pszXattr, nullptr, 0);
    if (cb <= 0 || !str.Reserve(static_cast<size_t>(cb) + 1)) return false;
    cb = sysCur.pfnGetxattrat(fd, "", AT_EMPTY_PATH, pszXattr, str.p, static_cast<size_t>(cb));
    if (cb < 0) return false;
    str.Cut(static_cast<size_t>(cb));
    return true;
}

/* Does the directory fd say whether it is read-only by a stored value, not by its mode? */
bool KeepsStoredAttributes(int fd) {
    if (!start.pStore->fModeReadOnly) return true;
    OWNED<STR> str;
    return start.pStore->pszName && ReadXattr(fd, start.pStore->pszName, str) &&
           start.pStore->pfnDecode(str.p, str.c).fAlone;
}

/* Does the directory open on fdDir certainly hold no name of the files the run holds? Each
** must have one name only, whose directory (as the kernel names the handle's file now) is
** another; anything that cannot be told says no. */
bool HoldsNoneIn(int fdDir) {
    struct statx stxDir;
    if (sysCur.pfnStatx(fdDir, "", AT_EMPTY_PATH, STATX_INO, &stxDir) != 0) return false;
    for (size_t i = 0; i < start.held.c; i++) {
        struct statx stx;
        int fdHeld = start.held.afd[i];
        if (sysCur.pfnStatx(fdHeld, "", AT_EMPTY_PATH, STATX_NLINK | STATX_INO, &stx) != 0 || stx.stx_nlink != 1)
            return false;
        char achLink[32], achPath[PATH_MAX + 1];
        snprintf(achLink, sizeof achLink, "/proc/self/fd/%d", fdHeld);
        ssize_t cch = readlink(achLink, achPath, PATH_MAX);
        if (cch <= 0 || achPath[0] != PLAT_SEP) return false;
        achPath[cch] = '\0';
        char *pchSep = strrchr(achPath, PLAT_SEP);
        if (pchSep == achPath) pchSep[1] = '\0';
        else *pchSep = '\0';
        struct statx stxHolder;
        if (sysCur.pfnStatx(AT_FDCWD, achPath, 0, STATX_INO, &stxHolder) != 0 || InodeOf(stxHolder) == InodeOf(stxDir))
            return false;
    }
    return true;
}

} // namespace

int UnlinkTarget(const TARGET &t, int flags, int errFirst) {
    int r = errFirst < 0 ? sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags) : errFirst ? -1 : 0;
    if (errFirst > 0) errno = errFirst;
    if (r == 0 || (errno != EACCES && errno != EPERM)) return r;
    int err = errno;
    /* The start's holder lies outside the tree, and is never changed. */
    struct statx stx;
    if (t.where != WHERE_BELOW) {
        errno = err;
        return -1;
    }
    LOCKED locked;
    if (sysCur.pfnStatx(t.fdDir, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID | STATX_INO, &stx) != 0 ||
        stx.stx_uid != start.uid) {
        errno = err;
        return -1;
    }
    /* One it may not search: the owner's read and search permission too. */
    if ((stx.stx_mode & READ_SEARCH) != READ_SEARCH && !IsGrantedLocked(InodeOf(stx))) {
        if (GrantLocked(t.fdDir, stx)) return sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags);
        errno = err;
        return -1;
    }
    if (stx.stx_mode & S_IWUSR) {
        /* Made writable by another thread since this one tried: once more. */
        if (IsGrantedLocked(InodeOf(stx))) return sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags);
        errno = err;
        return -1;
    }
    mode_t modeWas = stx.stx_mode & 07777;
    if (KeepsStoredAttributes(t.fdDir)) {
        /* Writable for this one removal, under the lock: a thread removing in a sibling
        ** directory meets it as it was. */
        OWNED<STR> strAcl;
        bool fAcl = start.pStore->pszAcl && ReadXattr(t.fdDir, start.pStore->pszAcl, strAcl);
        if (sysCur.pfnFchmodat(t.fdDir, "", modeWas | S_IWUSR, AT_EMPTY_PATH) != 0) {
            errno = err;
            return -1;
        }
        int r = sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags);
        int errRemove = errno;
        if (!fAcl || sysCur.pfnSetxattrat(t.fdDir, "", AT_EMPTY_PATH, start.pStore->pszAcl,
                                          strAcl.p, strAcl.c) != 0)
            sysCur.pfnFchmodat(t.fdDir, "", modeWas, AT_EMPTY_PATH);
        errno = errRemove;
        return r;
    }
    /* The directory's own mode is remembered first: it is shown read-only still. */
    if (!start.granted.setWritable.Put(InodeOf(stx))) {
        errno = ENOMEM;
        return -1;
    }
    if (sysCur.pfnFchmodat(t.fdDir, "", modeWas | S_IWUSR, AT_EMPTY_PATH) != 0) {
        start.granted.setWritable.Remove(InodeOf(stx));
        errno = err;
        return -1;
    }
    return sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags);
}

bool GrantToEmpty(int fdDir, WHERE where) {
    if (where == WHERE_OUTSIDE || start.uid == 0) return false;
    struct statx stx;
    LOCKED locked;
    if (LookingCalls().pfnStatx(fdDir, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO, &stx) != 0 ||
        !S_ISDIR(stx.stx_mode) || stx.stx_uid != start.uid)
        return false;
    /* Another thread granted it since this one tried: once more. */
    if (IsGrantedLocked(InodeOf(stx))) return (stx.stx_mode & READ_SEARCH) == READ_SEARCH;
    if ((stx.stx_mode & READ_SEARCH) == READ_SEARCH) return false;
    return GrantLocked(fdDir, stx);
}

void GiveBackAfter(const TARGET &t) {
    if (!start.granted.fAny.load() || t.where == WHERE_OUTSIDE) return;
    struct statx stx;
    bool fThere = LookingCalls().pfnStatx(t.fdDir, t.pszName, *t.pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH,
                                          STATX_INO, &stx) == 0;
    LOCKED locked;
    ARRAY<GRANT> &vGrants = start.granted.v;
    for (size_t i = vGrants.c; i-- > 0;) {
        struct statx stxNow;
        bool fLives = LookingCalls().pfnStatx(vGrants.p[i].fd, "", AT_EMPTY_PATH, STATX_NLINK | STATX_INO, &stxNow) == 0 &&
                      stxNow.stx_nlink > 0;
        /* A directory removed needs nothing given back; the one just tried, there still,
        ** gets its mode as found. */
        if (!fLives) GiveBackLocked(i, false);
        else if (fThere && InodeOf(stx) == vGrants.p[i].in) GiveBackLocked(i, true);
    }
}

void GiveBackAll() {
    LOCKED locked;
    while (start.granted.v.c) GiveBackLocked(start.granted.v.c - 1, true);
}

bool WasMadeWritable(const struct statx &stx) {
    LOCKED locked;
    return start.granted.setWritable.Has(InodeOf(stx));
}

void ForgetGranted() {
    GiveBackAll();
    LOCKED locked;
    start.granted.v.Free();
    start.granted.setWritable.Free();
}

/* ---------------------------------------------------------------- what no removal takes */

namespace {

/* Does the file system of fd give each file, in its listings, the inode number its status
** gives? Where every file the run holds lies on such a one, a held file can be among a
** directory's entries only as an entry of its number. A directory on another file system
** cannot hold it at all, whatever numbers that one lists. Elsewhere (FUSE without its own numbers, network file systems)
** the listing is not trusted, and each removal looks first, as it does on overlayfs, whose
** numbers depend on how it is mounted. */
bool ListsOwnNumbers(int fd) {
    struct statfs sfs;
    if (sysCur.pfnFstatfs(fd, &sfs) != 0) return false;
    switch (static_cast<unsigned long>(sfs.f_type) & 0xFFFFFFFFu) {
    case TMPFS_MAGIC: case EXT4_SUPER_MAGIC: case XFS_SUPER_MAGIC: case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

void PlatHoldLog(int fd) {
    struct statx stx;
    if (fd >= 0 && start.held.c < C_HELD_MAX && sysCur.pfnStatx(fd, "", AT_EMPTY_PATH, STATX_INO, &stx) == 0) {
        if (!ListsOwnNumbers(fd)) start.held.fListed = false;
        start.held.afd[start.held.c] = fd;
        start.held.a[start.held.c++] = InodeOf(stx);
    }
}

void ForgetHeld() {
    start.held.c = 0;
    start.held.fListed = true;
}

bool HoldsNone() { return start.held.c == 0; }

bool MayBeHeld(uint64_t ino) {
    if (start.held.c == 0) return false;
    if (!start.held.fListed) return true;
    for (size_t i = 0; i < start.held.c; i++)
        if (start.held.a[i].ino == ino) return true;
    return false;
}

APIRET CheckNotHeld(const TARGET &t, const struct statx *pstx, const uint64_t *pinoListed) {
    if (start.held.c == 0) return NO_ERROR;
    /* The listing's number rules most entries out without a look. */
    if (!pstx && pinoListed && !MayBeHeld(*pinoListed)) return NO_ERROR;
    struct statx stx;
    if (!pstx) {
        auto look = [&] { return sysCur.pfnStatx(t.fdDir, t.pszName, AT_SYMLINK_NOFOLLOW, STATX_INO, &stx) == 0 ? 0 : errno; };
        int err = look();
        if (err == EACCES && GrantToEmpty(t.fdDir, t.where)) err = look();
        /* A look the run makes only because it holds a file is no reason to keep an item
        ** that can go: where the item cannot be looked at, its directory is, and a
        ** directory that holds no name of the files the run holds lets the removal be
        ** tried, as a run that holds none tries it. */
        if (err) return HoldsNoneIn(t.fdDir) ? NO_ERROR : ApiretForTarget(t, err);
        pstx = &stx;
    }
    INODE in = InodeOf(*pstx);
    for (size_t i = 0; i < start.held.c; i++)
        if (start.held.a[i] == in) return ERROR_SHARING_VIOLATION;
    return NO_ERROR;
}

/* ---------------------------------------------------------------- the start directory */

APIRET RemoveStart() {
    CursorToAnchor();
    char achParent[PATH_MAX + 1];
    size_t cchParent = static_cast<size_t>(start.pszBase - start.ach);
    if (cchParent == 0) strcpy(achParent, ".");
    else if (cchParent == 1) strcpy(achParent, "/");
    else {
        memcpy(achParent, start.ach, cchParent - 1);
        achParent[cchParent - 1] = '\0';
    }
    /* A path handle: the removal needs the parent's write and search permission, not its
    ** read permission (a parent of mode 0300 serves). */
    int fdParent = sysCur.pfnOpen(achParent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fdParent < 0) return ApiretFromErrno(errno, false);
    /* Only the directory the run began with is removed: an item that has taken its name
    ** (another directory, a link, a file) is a failure to report, not a removal done. */
    struct statx stx;
    int r = sysCur.pfnStatx(fdParent, start.pszBase, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx);
    if (r == 0 && (!S_ISDIR(stx.stx_mode) || stx.stx_ino != start.ino ||
                   makedev(stx.stx_dev_major, stx.stx_dev_minor) != start.dev)) {
        sysCur.pfnClose(fdParent);
        return ApiretFromErrno(ENOTDIR, true);
    }
    if (r == 0) r = sysCur.pfnUnlinkat(fdParent, start.pszBase, AT_REMOVEDIR);
    int err = errno;
    sysCur.pfnClose(fdParent);
    return r == 0 ? NO_ERROR : ApiretFromErrno(RemovalErrno(err), true);
}
