/* run.cpp: a run's beginning and end, and each thread's part of it: the start directory
** opened and decided on, the threads the descriptor limit allows. Uses every file below the
** calls.
**
** A run begins by opening its start directory, never following a last component that is
** a link; what it decides from that directory (its file system's ways, where attributes
** live) is decided on the very handle the run then works from. */
#include "layer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

/* Whether the start directory's file system serves each call from another process or
** machine, where a call waits far longer than it computes. */
bool WaitsEachCall(long fType) {
    switch (static_cast<unsigned long>(fType) & 0xFFFFFFFFu) {
    case FUSE_SUPER_MAGIC: case NFS_SUPER_MAGIC: case SMB_SUPER_MAGIC: case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC: case V9FS_MAGIC: case CEPH_SUPER_MAGIC: case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC: case CODA_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

/* Handles of the shallowest levels below the start directory stay open, so that the walk
** back up costs nothing; deeper levels keep only their identity and are reopened through
** "..". Package trees nest a dozen levels and more, so a run keeps 32 levels, unless its
** descriptor limit is small: then 4. With the anchor, the cursor and the search this
** bounds the layer's handles at cKeepLevels + 3. */
constexpr size_t KEEP_LEVELS_FEW = 4, KEEP_LEVELS_MANY = 32;
constexpr rlim_t FILES_FOR_MANY = 64;

/* What this thread's state holds on the heap; the state itself stays valid, and empty. */
void FreeThreadState() {
    FreeCursorState();
    FreeSearchState();
    FreeHeldState();
    FreeCallState();
}

/* The last component of pszStart (cch bytes, trailing separators removed): "." or ".."
** names the directory given or the one above it by a name that is no item of its own, so
** the run would empty a directory it could not then remove. */
bool EndsInDots(const char *pszStart, size_t cch) {
    size_t i = cch;
    while (i > 0 && pszStart[i - 1] != PLAT_SEP) i--;
    return cch > i && IsBadPart(pszStart + i, cch - i);
}

} // namespace

void PlatEndRun() {
    /* This thread's part first: it holds the run's anchor as its cursor's first level. */
    PlatThreadEnd();
    if (start.fd >= 0) sysCur.pfnClose(start.fd);
    start.fd = -1;
    start.err = ENOENT;
    start.fHave = false;
    start.cch = 0;
    start.fSubdirsAreLinks = false;
    start.fWaits = false;
    start.fsType = 0;
    start.fLookWhenNeeded = false;
    start.fRemoveAhead = false;
    ForgetHeld();
    ForgetGranted();
    ForgetNames();
    DecideStore(-1, 0);
    EndDryRun();
}

APIRET PlatBeginRun(PCSZ pszStartDir) {
    PlatEndRun();
    start.uid = geteuid();
    struct rlimit rl;
    start.cKeepLevels = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= FILES_FOR_MANY ? KEEP_LEVELS_MANY
                                                                                    : KEEP_LEVELS_FEW;
    start.cch = strlen(pszStartDir);
    if (start.cch > PATH_MAX) {
        /* Too long to open; every call on it says so. */
        memcpy(start.ach, pszStartDir, PATH_MAX);
        start.cch = PATH_MAX;
        start.ach[start.cch] = '\0';
        start.err = ENAMETOOLONG;
        start.fHave = true;
        start.pszBase = "";
        return NO_ERROR;
    }
    /* Trailing separators go first: "link/" would have the kernel follow the link. */
    memcpy(start.ach, pszStartDir, start.cch + 1);
    while (start.cch > 1 && start.ach[start.cch - 1] == PLAT_SEP) start.ach[--start.cch] = '\0';
    if (EndsInDots(start.ach, start.cch)) {
        start.cch = 0;
        return ERROR_INVALID_PARAMETER;
    }
    /* The last component is never followed: a link as the start directory would have the
    ** run empty what it leads to and leave both. */
    start.fd = sysCur.pfnOpen(start.ach, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (start.fd < 0 && errno == EACCES) {
        /* A start directory of this user's that it may not read is granted what emptying
        ** it needs, as any of the tree is. */
        int fdPath = sysCur.pfnOpen(start.ach, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        bool fGranted = fdPath >= 0 && GrantToEmpty(fdPath, WHERE_START);
        if (fdPath >= 0) sysCur.pfnClose(fdPath);
        start.fd = fGranted ? sysCur.pfnOpen(start.ach, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (!fGranted) errno = EACCES;
    }
    if (start.fd < 0) {
        start.err = errno;
        struct statx stxStart;
        if ((start.err == ENOTDIR || start.err == ELOOP) &&
            sysCur.pfnStatx(AT_FDCWD, start.ach, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stxStart) == 0 &&
            S_ISLNK(stxStart.stx_mode)) {
            start.cch = 0;
            return ERROR_ACCESS_DENIED;
        }
    } else if (!IdentityOf(start.fd, &start.dev, &start.ino)) {
        start.err = errno;
        sysCur.pfnClose(start.fd);
        start.fd = -1;
    } else {
        /* Decided on the handle the run will use, so that nothing can be swapped to the
        ** root (a bind mount of it, say) between the look and the use. */
        struct statx stxRoot;
        if (sysCur.pfnStatx(AT_FDCWD, "/", 0, STATX_INO, &stxRoot) == 0 &&
            stxRoot.stx_ino == start.ino &&
            makedev(stxRoot.stx_dev_major, stxRoot.stx_dev_minor) == start.dev) {
            sysCur.pfnClose(start.fd);
            start.fd = -1;
            start.cch = 0;
            return ERROR_ACCESS_DENIED;
        }
        /* The tree lies on the start directory's file system: no search crosses into
        ** another. tmpfs and ext2/3/4 count each subdirectory as a link of its parent. */
        struct statfs sfs;
        bool fStatfs = sysCur.pfnFstatfs(start.fd, &sfs) == 0;
        start.fSubdirsAreLinks = fStatfs && (sfs.f_type == TMPFS_MAGIC || sfs.f_type == EXT4_SUPER_MAGIC);
        start.fWaits = fStatfs && WaitsEachCall(static_cast<long>(sfs.f_type));
        start.fsType = fStatfs ? static_cast<long>(sfs.f_type) : 0;
        DecideStore(start.fd, fStatfs ? static_cast<long>(sfs.f_type) : 0);
        if (!CursorBegin()) {
            sysCur.pfnClose(start.fd);
            start.fd = -1;
            start.err = ENOMEM;
        }
    }
    if (start.cch == 1 && start.ach[0] == PLAT_SEP) start.ach[start.cch = 0] = '\0';
    const char *pchSep = static_cast<const char *>(memrchr(start.ach, PLAT_SEP, start.cch));
    start.pszBase = pchSep ? pchSep + 1 : start.ach;
    start.fHave = true;
    return NO_ERROR;
}

void PlatThreadBegin() { CursorBegin(); }

void PlatThreadEnd() {
    /* A search expected where the call never reached the layer expects nothing after it. */
    part.inoExpected = 0;
    SettleHeldBack();
    InvalidateCache();
    CloseSearch();
    ForgetSeen();
    CursorEnd();
    FreeThreadState();
}

bool PlatStartWaits() { return start.fWaits; }

unsigned PlatStartAtOnce() {
    /* XFS frees an inode under its allocation group's lock, and a directory's files lie in
    ** its group: measured on 4, 8 and 16 groups, half as many threads as groups were the
    ** fastest or within a few hundredths of it, and twice as many slower than one. */
    if (!start.fHave || start.fd < 0 || (static_cast<unsigned long>(start.fsType) & 0xFFFFFFFFu) != XFS_SUPER_MAGIC)
        return 0;
    int cGroups = sysCur.pfnAllocationGroups(start.fd);
    return cGroups < 0 ? 0 : cGroups < 2 ? 1u : static_cast<unsigned>(cGroups / 2);
}

void PlatLookWhenNeeded(bool fOn) { start.fLookWhenNeeded = fOn; }

void PlatRemoveAhead(bool fOn) { start.fRemoveAhead = fOn; }

unsigned PlatThreadsFor(unsigned cWanted) {
    /* Each thread keeps its own cursor and search: the levels kept, its cursor, its search
    ** and a reopened "..". Room is left for the log, the standard files and the anchor. A
    ** thread needs the fewest levels kept at least; what the limit leaves beyond that keeps
    ** more levels open for every thread, up to the most a serial run keeps. So the threads
    ** grow with the limit, and their levels after them. */
    constexpr rlim_t C_OWN = 4, C_SPARE = 16;
    if (cWanted <= 1) return 1;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return cWanted;
    rlim_t cRoom = rl.rlim_cur > C_SPARE ? rl.rlim_cur - C_SPARE : 0;
    rlim_t c = std::max<rlim_t>(1, std::min<rlim_t>(cWanted, cRoom / (KEEP_LEVELS_FEW + C_OWN)));
    if (c > 1) start.cKeepLevels = std::min<size_t>(start.cKeepLevels, static_cast<size_t>(cRoom / c - C_OWN));
    return static_cast<unsigned>(c);
}

/* ---------------------------------------------------------------- lines before a change */

size_t PlatWriteAll(int fd, const char *pch, size_t cb) {
    size_t cbWritten = 0;
    while (cbWritten < cb) {
        ssize_t cbDone = write(fd, pch + cbWritten, cb - cbWritten);
        if (cbDone < 0 && errno == EINTR) continue;
        if (cbDone <= 0) break;
        cbWritten += static_cast<size_t>(cbDone);
    }
    return cbWritten;
}

size_t PlatAppendLines(int fd, bool &fLineOpen, char *pch, size_t cb) {
    if (fLineOpen) {
        *--pch = '\n';
        cb++;
    }
    size_t cbWritten = PlatWriteAll(fd, pch, cb);
    if (cbWritten) fLineOpen = pch[cbWritten - 1] != '\n';
    return cbWritten;
}

void PlatFlushLines(PLATLINES &pl) {
    if (pl.cb == 0 || pl.fd < 0) return;
    PlatAppendLines(pl.fd, pl.fLineOpen, pl.p, pl.cb);
    pl.cb = 0;
}

void PlatLinesBeforeChange(PLATLINES *pl) {
    part.plinesMine = pl;
}

void BeforeChange() {
    if (part.plinesMine) PlatFlushLines(*part.plinesMine);
}
