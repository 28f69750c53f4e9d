/* doscalls.cpp: the seven file-system calls over Linux.
**
** Layout, in this order; new code goes into the division it belongs to:
**   1. The system-call table: every Linux call of this file goes through sysCur.
**   2. Error codes: errno to APIRET, one table.
**   3. Dates: seconds to FDATE/FTIME and back, in local time.
**   4. Attributes: the DOS attributes over mode, name and user.DOSATTRIB.
**   5. Where a path leads: the start directory, the cursor, and resolution.
**   6. The search.
**   7. The calls.
**
** Safety rests on one rule, kept in division 5: below the start directory a path is never
** handed to a lookup that could follow a link. The layer keeps an open handle of the start
** directory (the anchor) and a cursor, the directory reached last, with the chain of
** directories down to it. Each step down opens one component with openat2() refusing links,
** magic links and mount crossings; each step up either reuses a handle still open or opens
** ".." and proves it is the directory the cursor came down through. Every item is then
** reached as (handle of its directory, its bare name) with calls that do not follow a link
** in the last component. Only a small, fixed number of handles stays open at any depth. */
#include "doscalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <new>
#include <linux/openat2.h>
#include <string>
#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

/* ==================================================================== 1. system-call table */

namespace {

/* The argument block of getxattrat()/setxattrat(), which this C library does not declare. */
struct XATTR_ARGS {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

int RealOpen(const char *pszPath, int flags) { return open(pszPath, flags); }

/* openat2() for one component. Where the kernel (or a tool such as valgrind standing in
** for it) lacks openat2(), the same single step is taken with openat(): O_NOFOLLOW refuses a
** link in the only component there is, and a mount crossing is told by the root flag of
** what was opened. */
int RealOpenat2(int fdDir, const char *pszName, int flags, uint64_t resolve) {
    static bool fNoOpenat2 = false;
    if (!fNoOpenat2) {
        struct open_how how = {};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = resolve;
        int fd = static_cast<int>(syscall(SYS_openat2, fdDir, pszName, &how, sizeof how));
        if (fd >= 0 || errno != ENOSYS) return fd;
        fNoOpenat2 = true;
    }
    int fd = openat(fdDir, pszName, flags | (resolve & RESOLVE_NO_SYMLINKS ? O_NOFOLLOW : 0));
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
int RealDup(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }
off_t RealLseek(int fd, off_t off, int whence) { return lseek(fd, off, whence); }

ssize_t RealGetdents(int fd, void *pBuf, size_t cb) {
    return syscall(SYS_getdents64, fd, pBuf, cb);
}

int RealStatx(int fdDir, const char *pszName, int flags, unsigned mask, struct statx *p) {
    return statx(fdDir, pszName, flags, mask, p);
}

/* The path through /proc that the older calls need when the *at form is missing: the
** descriptor's directory joined with the name, which those calls resolve without
** following the name itself when asked. */
std::string ProcPath(int fdDir, const char *pszName) {
    if (fdDir == AT_FDCWD) return pszName;
    std::string str = "/proc/self/fd/" + std::to_string(fdDir);
    if (*pszName) str.append("/").append(pszName);
    return str;
}

ssize_t RealGetxattrat(int fdDir, const char *pszName, int atFlags, const char *pszAttr,
                       void *pValue, size_t cb) {
    XATTR_ARGS args = {reinterpret_cast<uintptr_t>(pValue), static_cast<uint32_t>(cb), 0};
    long rc = syscall(SYS_getxattrat, fdDir, pszName, atFlags, pszAttr, &args, sizeof args);
    if (rc >= 0 || errno != ENOSYS) return rc;
    if (!*pszName) return fgetxattr(fdDir, pszAttr, pValue, cb);
    return lgetxattr(ProcPath(fdDir, pszName).c_str(), pszAttr, pValue, cb);
}

int RealSetxattrat(int fdDir, const char *pszName, int atFlags, const char *pszAttr,
                   const void *pValue, size_t cb) {
    XATTR_ARGS args = {reinterpret_cast<uintptr_t>(pValue), static_cast<uint32_t>(cb), 0};
    long rc = syscall(SYS_setxattrat, fdDir, pszName, atFlags, pszAttr, &args, sizeof args);
    if (rc >= 0 || errno != ENOSYS) return static_cast<int>(rc);
    if (!*pszName) return fsetxattr(fdDir, pszAttr, pValue, cb, 0);
    return lsetxattr(ProcPath(fdDir, pszName).c_str(), pszAttr, pValue, cb, 0);
}

/* A mode change that never follows a link: fchmodat2() refuses one with EOPNOTSUPP. */
int RealFchmodat(int fdDir, const char *pszName, mode_t mode, int atFlags) {
    long rc = syscall(SYS_fchmodat2, fdDir, pszName, mode, atFlags);
    if (rc >= 0 || errno != ENOSYS) return static_cast<int>(rc);
    if (!*pszName) return fchmod(fdDir, mode);
    int fd = openat(fdDir, pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int r = fstat(fd, &st);
    if (r == 0 && S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP;
        r = -1;
    }
    if (r == 0) r = chmod(ProcPath(fd, "").c_str(), mode);
    int err = errno;
    close(fd);
    errno = err;
    return r;
}

int RealUtimensat(int fdDir, const char *pszName, const struct timespec ts[2], int flags) {
    if (!*pszName) return futimens(fdDir, ts);
    return utimensat(fdDir, pszName, ts, flags);
}

int RealUnlinkat(int fdDir, const char *pszName, int flags) {
    return unlinkat(fdDir, pszName, flags);
}

int RealFstatvfs(int fd, struct statvfs *p) { return fstatvfs(fd, p); }

constexpr SYSCALLS sysDefault = {
    RealOpen,      RealOpenat2,    RealClose,      RealDup,      RealLseek,
    RealGetdents,  RealStatx,      RealGetxattrat, RealSetxattrat, RealFchmodat,
    RealUtimensat, RealUnlinkat,   RealFstatvfs,
};

} // namespace

SYSCALLS sysCur = sysDefault;
PFNPLATFAULT pfnPlatFault = nullptr;

void PlatResetSysCalls() { sysCur = sysDefault; }

/* ==================================================================== 2. error codes */

APIRET ApiretFromErrno(int err, bool fLastPart) {
    switch (err) {
    case 0: return NO_ERROR;
    case ENOENT: return fLastPart ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    /* A link where a directory should be is, for a walk that never follows links, a
    ** directory that is not there. */
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    /* DosDelete on a directory is refused as access denied, as the original refused it. */
    case EISDIR:
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    /* openat2() reports a mount point on the way, which the walk never crosses. */
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOTEMPTY:
    case EEXIST: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
    }
}

/* ==================================================================== 3. dates */

namespace {

/* localtime_r() is the costliest step of filling an entry, so the offset of one local day
** is kept: within [secDayStart, secDayEnd) the local time is the day's midnight plus the
** seconds since it. A day is cached only when its offset is the same at both ends. */
int64_t secDayStart = 1, secDayEnd = 0;
struct tm tmDay;

void LocalTm(int64_t sec, struct tm *ptm) {
    if (sec >= secDayStart && sec < secDayEnd) {
        int64_t off = sec - secDayStart;
        *ptm = tmDay;
        ptm->tm_hour = static_cast<int>(off / 3600);
        ptm->tm_min = static_cast<int>(off / 60 % 60);
        ptm->tm_sec = static_cast<int>(off % 60);
        return;
    }
    time_t t = static_cast<time_t>(sec);
    if (!localtime_r(&t, ptm)) {
        memset(ptm, 0, sizeof *ptm);
        ptm->tm_year = 70;
        ptm->tm_mday = 1;
        return;
    }
    int64_t start = sec - (ptm->tm_hour * 3600 + ptm->tm_min * 60 + ptm->tm_sec);
    struct tm tmEnd;
    time_t tEnd = static_cast<time_t>(start + 86399);
    if (localtime_r(&tEnd, &tmEnd) && tmEnd.tm_gmtoff == ptm->tm_gmtoff &&
        tmEnd.tm_mday == ptm->tm_mday && tmEnd.tm_hour == 23 && tmEnd.tm_min == 59 &&
        tmEnd.tm_sec == 59) {
        secDayStart = start;
        secDayEnd = start + 86400;
        tmDay = *ptm;
    }
}

/* Seconds to the local FDATE/FTIME, clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58. */
void DateFromSeconds(int64_t sec, FDATE *pd, FTIME *pt) {
    struct tm tm;
    LocalTm(sec, &tm);
    int year = tm.tm_year + 1900;
    if (year < 1980) {
        *pd = FDATE{1, 1, 0};
        *pt = FTIME{0, 0, 0};
        return;
    }
    if (year > 2107) {
        *pd = FDATE{31, 12, 127};
        *pt = FTIME{29, 59, 23};
        return;
    }
    *pd = FDATE{static_cast<USHORT>(tm.tm_mday), static_cast<USHORT>(tm.tm_mon + 1),
                static_cast<USHORT>(year - 1980)};
    *pt = FTIME{static_cast<USHORT>(tm.tm_sec / 2), static_cast<USHORT>(tm.tm_min),
                static_cast<USHORT>(tm.tm_hour)};
}

uint32_t PackDate(FDATE d, FTIME t) {
    return static_cast<uint32_t>(d.year << 9 | d.month << 5 | d.day) << 16 |
           static_cast<uint32_t>(t.hours << 11 | t.minutes << 5 | t.twosecs);
}

time_t SecondsFromDate(FDATE d, FTIME t) {
    struct tm tm = {};
    tm.tm_year = d.year + 80;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = t.hours;
    tm.tm_min = t.minutes;
    tm.tm_sec = t.twosecs * 2;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

} // namespace

/* ==================================================================== 4. attributes */

namespace {

/* How the DOS attributes live on a POSIX item, as Samba keeps them:
**   FILE_DIRECTORY  the item is a directory (a link never is, whatever it points to);
**   FILE_READONLY   the owner's write permission is missing (a link has no mode: never);
**   FILE_HIDDEN     the name begins with ".", or user.DOSATTRIB has 0x02;
**   FILE_SYSTEM, FILE_ARCHIVED   from user.DOSATTRIB.
** user.DOSATTRIB holds "0x" and hex digits at its start; newer Samba appends binary data
** after a NUL, which is kept untouched when the number is rewritten. Only regular files and
** directories can carry user attributes, so no other item is asked for one. */
constexpr const char *DOSATTRIB = "user.DOSATTRIB";
constexpr ULONG ATTR_IN_XATTR = FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;
constexpr unsigned STATX_WANTED = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID |
                                  STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_ATIME |
                                  STATX_MTIME | STATX_BTIME;

/* The three dates of an item, in the layout both structures share. */
struct DATES {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
};

/* The item the last call looked at, with what it found. */
struct ITEM {
    struct statx stx;
    ULONG attr;
    bool fHasXattr;
    std::string strXattr; /* the raw value, when fHasXattr */
    bool fDates = false;  /* dates holds stx's dates in local time */
    DATES dates;
};

bool IsDotName(const char *psz) {
    return psz[0] == '.' && (psz[1] == '\0' || (psz[1] == '.' && psz[2] == '\0'));
}

/* The number at the start of a user.DOSATTRIB value, or 0 when it does not start "0x". */
ULONG ParseDosAttrib(const std::string &str) {
    if (str.size() < 3 || str[0] != '0' || (str[1] != 'x' && str[1] != 'X')) return 0;
    ULONG v = 0;
    for (size_t i = 2; i < str.size() && i < 10; i++) {
        char c = str[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;
        v = v << 4 | static_cast<ULONG>(d);
    }
    return v;
}

/* Read user.DOSATTRIB of (fdDir, pszName) into pit. Returns 0, or the code of a failure
** other than "there is none" (no attribute, no support, no right to read it). */
APIRET ReadDosAttrib(int fdDir, const char *pszName, ITEM *pit) {
    pit->fHasXattr = false;
    pit->strXattr.clear();
    if (!S_ISREG(pit->stx.stx_mode) && !S_ISDIR(pit->stx.stx_mode)) return NO_ERROR;
    int atFlags = *pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    char ach[256];
    ssize_t cb = sysCur.pfnGetxattrat(fdDir, pszName, atFlags, DOSATTRIB, ach, sizeof ach);
    if (cb < 0 && errno == ERANGE) {
        ssize_t cbNeed = sysCur.pfnGetxattrat(fdDir, pszName, atFlags, DOSATTRIB, nullptr, 0);
        if (cbNeed > 0) {
            pit->strXattr.resize(static_cast<size_t>(cbNeed));
            cb = sysCur.pfnGetxattrat(fdDir, pszName, atFlags, DOSATTRIB,
                                      pit->strXattr.data(), pit->strXattr.size());
            if (cb >= 0) {
                pit->strXattr.resize(static_cast<size_t>(cb));
                pit->fHasXattr = true;
                return NO_ERROR;
            }
        }
    }
    if (cb < 0) {
        switch (errno) {
        case ENODATA:
        case EOPNOTSUPP:
        case EPERM:
        case EACCES: return NO_ERROR;
        default: return ApiretFromErrno(errno, true);
        }
    }
    pit->strXattr.assign(ach, static_cast<size_t>(cb));
    pit->fHasXattr = true;
    return NO_ERROR;
}

/* The DOS attributes of an item already looked at; pszShownName is the name that decides
** hidden-by-name. */
ULONG AttrOf(const ITEM &it, const char *pszShownName) {
    ULONG attr = 0;
    mode_t mode = it.stx.stx_mode;
    if (S_ISDIR(mode)) attr |= FILE_DIRECTORY;
    if (!S_ISLNK(mode) && !(mode & S_IWUSR)) attr |= FILE_READONLY;
    if (pszShownName[0] == '.' && !IsDotName(pszShownName)) attr |= FILE_HIDDEN;
    if (it.fHasXattr) attr |= ParseDosAttrib(it.strXattr) & ATTR_IN_XATTR;
    return attr;
}

/* Look at (fdDir, pszName) afresh: status, then user.DOSATTRIB. pszName "" means fdDir
** itself. Returns 0 or the code of the failure. */
APIRET LookAt(int fdDir, const char *pszName, const char *pszShownName, ITEM *pit) {
    int flags = (*pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) | AT_NO_AUTOMOUNT;
    if (sysCur.pfnStatx(fdDir, pszName, flags, STATX_WANTED, &pit->stx) != 0)
        return ApiretFromErrno(errno, true);
    pit->fDates = false;
    APIRET rc = ReadDosAttrib(fdDir, pszName, pit);
    if (rc) return rc;
    pit->attr = AttrOf(*pit, pszShownName);
    return NO_ERROR;
}

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

void ComputeDates(const struct statx &stx, DATES *pd) {
    const struct statx_timestamp &tsBorn = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime
                                                                        : stx.stx_mtime;
    DateFromSeconds(tsBorn.tv_sec, &pd->fdateCreation, &pd->ftimeCreation);
    DateFromSeconds(stx.stx_atime.tv_sec, &pd->fdateLastAccess, &pd->ftimeLastAccess);
    DateFromSeconds(stx.stx_mtime.tv_sec, &pd->fdateLastWrite, &pd->ftimeLastWrite);
}

/* The item's dates, converted once however many calls ask: the search, the query and the
** change that follow it all need them. */
const DATES &DatesOf(ITEM &it) {
    if (!it.fDates) {
        ComputeDates(it.stx, &it.dates);
        it.fDates = true;
    }
    return it.dates;
}

/* The dates, sizes and attributes of an item into either structure: FILESTATUS3 and the
** head of FILEFINDBUF3 carry the same fields. */
template <typename T> void FillStatusFields(ITEM &it, T *p) {
    const DATES &d = DatesOf(it);
    p->fdateCreation = d.fdateCreation;
    p->ftimeCreation = d.ftimeCreation;
    p->fdateLastAccess = d.fdateLastAccess;
    p->ftimeLastAccess = d.ftimeLastAccess;
    p->fdateLastWrite = d.fdateLastWrite;
    p->ftimeLastWrite = d.ftimeLastWrite;
    p->cbFile = Clamp32(it.stx.stx_size);
    p->cbFileAlloc = Clamp32(it.stx.stx_blocks * 512);
    p->attrFile = it.attr;
}

void FillStatus(ITEM &it, FILESTATUS3 *pfs) { FillStatusFields(it, pfs); }

} // namespace

/* ==================================================================== 5. where a path leads */

namespace {

/* Handles of the shallowest levels below the start directory stay open, so that the walk
** back up a tree of ordinary depth costs nothing; deeper levels keep only their identity
** and are reopened through "..". With the anchor, the cursor and the search this bounds
** the layer's handles at KEEP_LEVELS + 3. */
constexpr size_t KEEP_LEVELS = 4;

constexpr int OPEN_DIR = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr uint64_t RESOLVE_STEP =
    RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;

struct LEVEL {
    int fd;        /* -1 once let go; level 0 is the anchor */
    dev_t dev;     /* recorded when fd is let go, to prove a reopened ".." */
    ino_t ino;
    size_t cchEnd; /* where this level's component ends in strCurRel */
    bool fRead;    /* a search has read fd: rewind before reading again */
};

std::string strStart;      /* the start directory as given, trailing separators removed */
std::string strStartBase;  /* its last component, for hidden-by-name */
int fdAnchor = -1;
int errAnchor = ENOENT;    /* why the anchor could not be opened */
bool fHaveStart = false;
dev_t devAnchor;
ino_t inoAnchor;
std::vector<LEVEL> vLevels;   /* [0] the anchor, back() the cursor */
std::string strCurRel;        /* the cursor's path below the start, single separators */

dev_t devHeld;
ino_t inoHeld;
bool fHeld = false;

/* The effective user, read once per run: geteuid() is a system call, and the question is
** asked for every file. */
uid_t uidSelf = geteuid();

/* The search, described once: one search, on HDIR_SYSTEM. Its names are read and sorted
** when it opens; its directory handle is the cursor's when that is where it was opened
** (fOwnsFd false), and passes to the search when the cursor moves on. */
struct SEARCH {
    bool fOpen = false;
    int fd = -1;
    bool fOwnsFd = false;
    ULONG flAttr = 0;
    int iDot = 0;            /* "." and ".." given so far, for searches admitting directories */
    bool fDots = false;
    std::string strPattern;  /* as the caller gave it, for the fault hook (only when one is set) */
    std::string strDir;      /* the pattern up to its last separator, as the caller spelled it */
    std::vector<char> vNames;
    std::vector<uint32_t> vOffsets; /* into vNames; each name is followed by its d_type */
    size_t iNext = 0;
} srch;

/* The entry the search returned last, whose status serves the query that follows it. */
bool fCacheValid = false;
std::string strCacheName;
ITEM itCache;

/* An attribute change to the cached entry held back until its removal (see DosSetPathInfo). */
bool fPending = false;
FILESTATUS3 fsPending;
int fSearchFsReadOnly = -1; /* the searched file system: 1 read-only, 0 not, -1 not asked yet */

void InvalidateCache() { fCacheValid = false; }

/* Let a level's handle go, unless the open search reads from it, which then owns it. */
void ReleaseFd(int fd) {
    if (fd < 0) return;
    if (srch.fOpen && srch.fd == fd && !srch.fOwnsFd) {
        srch.fOwnsFd = true;
        return;
    }
    sysCur.pfnClose(fd);
}

void DropLevelsTo(size_t k) {
    while (vLevels.size() > k + 1) {
        ReleaseFd(vLevels.back().fd);
        vLevels.pop_back();
    }
    strCurRel.resize(vLevels.back().cchEnd);
}

void CloseSearch() {
    fSearchFsReadOnly = -1;
    if (srch.fOpen && srch.fOwnsFd) sysCur.pfnClose(srch.fd);
    srch.fOpen = false;
    srch.fd = -1;
    srch.fOwnsFd = false;
    srch.vNames.clear();
    srch.vOffsets.clear();
    if (srch.vNames.capacity() > (1u << 20)) {
        std::vector<char>().swap(srch.vNames);
        std::vector<uint32_t>().swap(srch.vOffsets);
    }
}

bool IdentityOf(int fd, dev_t *pdev, ino_t *pino) {
    struct statx stx;
    if (sysCur.pfnStatx(fd, "", AT_EMPTY_PATH, STATX_INO, &stx) != 0) return false;
    *pdev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    *pino = stx.stx_ino;
    return true;
}

/* Step the cursor down into the directory pszComp. The room for the new level is made
** first: should that fail, the cursor is left as it was, never naming a directory whose
** handle it does not hold. */
APIRET Descend(const char *pszComp, size_t cchComp) {
    if (vLevels.size() == vLevels.capacity()) vLevels.reserve(2 * vLevels.size() + 8);
    size_t cchNeed = strCurRel.size() + 1 + cchComp;
    if (cchNeed > strCurRel.capacity()) strCurRel.reserve(std::max(cchNeed, 2 * strCurRel.capacity()));
    int fd = sysCur.pfnOpenat2(vLevels.back().fd, pszComp, OPEN_DIR, RESOLVE_STEP);
    if (fd < 0) return ApiretFromErrno(errno, false);
    size_t n = vLevels.size() - 1;
    LEVEL &lvParent = vLevels.back();
    if (n > KEEP_LEVELS) {
        if (!IdentityOf(lvParent.fd, &lvParent.dev, &lvParent.ino)) {
            int err = errno;
            sysCur.pfnClose(fd);
            return ApiretFromErrno(err, false);
        }
        ReleaseFd(lvParent.fd);
        lvParent.fd = -1;
    }
    if (!strCurRel.empty()) strCurRel += PLAT_SEP;
    strCurRel.append(pszComp, cchComp);
    vLevels.push_back(LEVEL{fd, 0, 0, strCurRel.size(), false});
    return NO_ERROR;
}

/* Step the cursor up to level k. A level whose handle was let go is reopened through "..",
** which must lead to the very directory recorded on the way down; anything else means the
** tree moved, and the caller walks down again from the anchor. */
bool AscendTo(size_t k) {
    while (vLevels.size() - 1 > k) {
        LEVEL &lvCur = vLevels.back();
        LEVEL &lvParent = vLevels[vLevels.size() - 2];
        if (lvParent.fd < 0) {
            int fd = sysCur.pfnOpenat2(lvCur.fd, "..", OPEN_DIR, 0);
            if (fd < 0) return false;
            dev_t dev;
            ino_t ino;
            if (!IdentityOf(fd, &dev, &ino) || dev != lvParent.dev || ino != lvParent.ino) {
                sysCur.pfnClose(fd);
                return false;
            }
            lvParent.fd = fd;
            lvParent.fRead = false;
        }
        ReleaseFd(lvCur.fd);
        vLevels.pop_back();
    }
    strCurRel.resize(vLevels.back().cchEnd);
    return true;
}

/* The first position where a and b (cch bytes each) differ, or cch. Compared in blocks, as
** paths deep in a tree are long and mostly equal. */
size_t MismatchAt(const char *a, const char *b, size_t cch) {
    size_t i = 0;
    while (i + 64 <= cch && memcmp(a + i, b + i, 64) == 0) i += 64;
    while (i < cch && a[i] == b[i]) i++;
    return i;
}

/* A part that is empty, "." or ".." could lead anywhere; below the start there is none. */
bool IsBadPart(const char *pch, size_t cch) {
    return cch == 0 || (cch == 1 && pch[0] == '.') || (cch == 2 && pch[0] == '.' && pch[1] == '.');
}

/* Bring the cursor to the directory pchRel (cchRel bytes, below the start; empty is the
** start itself) and give its handle. An empty, "." or ".." part is refused with 3. */
APIRET ResolveDir(const char *pchRel, size_t cchRel, int *pfd) {
    if (fdAnchor < 0) return ApiretFromErrno(errAnchor, false);
    if (cchRel == strCurRel.size() && memcmp(pchRel, strCurRel.data(), cchRel) == 0) {
        *pfd = vLevels.back().fd;
        return NO_ERROR;
    }
    /* The deepest level the cursor shares with the target. */
    size_t cchMin = std::min(cchRel, strCurRel.size());
    size_t m = MismatchAt(pchRel, strCurRel.data(), cchMin);
    size_t cchCommon;
    if (m == cchMin && (cchRel == cchMin ? (m == strCurRel.size() || strCurRel[m] == PLAT_SEP)
                                         : (pchRel[m] == PLAT_SEP)))
        cchCommon = m;
    else {
        while (m > 0 && pchRel[m - 1] != PLAT_SEP) m--;
        cchCommon = m > 0 ? m - 1 : 0;
    }
    size_t k = vLevels.size() - 1;
    while (k > 0 && vLevels[k].cchEnd > cchCommon) k--;
    if (!AscendTo(k)) {
        DropLevelsTo(0);
        k = 0;
    }
    /* Walk down the rest, one component at a time. */
    size_t i = vLevels.back().cchEnd;
    if (i > 0) i++;
    while (i < cchRel) {
        const char *pchSep =
            static_cast<const char *>(memchr(pchRel + i, PLAT_SEP, cchRel - i));
        size_t cchComp = (pchSep ? static_cast<size_t>(pchSep - pchRel) : cchRel) - i;
        /* Only the parts walked now are checked: those shared with the cursor were when
        ** the cursor came down through them. */
        if (IsBadPart(pchRel + i, cchComp)) return ERROR_PATH_NOT_FOUND;
        char achComp[NAME_MAX + 1];
        if (cchComp > NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
        memcpy(achComp, pchRel + i, cchComp);
        achComp[cchComp] = '\0';
        APIRET rc = Descend(achComp, cchComp);
        if (rc) return rc;
        i += cchComp + 1;
    }
    *pfd = vLevels.back().fd;
    return NO_ERROR;
}

/* Where a caller's path leads. */
enum WHERE { WHERE_OUTSIDE, WHERE_START, WHERE_BELOW };

struct PLACE {
    WHERE where;
    const char *pchRel; /* below the start: the path after it, without trailing separators */
    size_t cchRel;      /* (so not always terminated at pchRel[cchRel]) */
};

struct TARGET {
    WHERE where;
    int fdDir;            /* the directory holding the item; AT_FDCWD outside */
    const char *pszName;  /* the item's name in fdDir; "" for the start; outside, the path */
    const char *pszShown; /* the name that decides hidden-by-name */
};

/* Holds the name of an item given with trailing separators, without them, so that the
** name passed on is a terminated string. */
std::string strNormLeaf;

/* Is pszPath outside the start directory, the start itself, or below it? */
APIRET Locate(PCSZ pszPath, PLACE *pp) {
    size_t cch = strlen(pszPath);
    size_t cchStart = strStart.size();
    pp->where = WHERE_OUTSIDE;
    if (!fHaveStart || cch == 0 || cch < cchStart || memcmp(pszPath, strStart.data(), cchStart) != 0 ||
        (cch > cchStart && pszPath[cchStart] != PLAT_SEP))
        return NO_ERROR;
    size_t i = cchStart;
    while (i < cch && pszPath[i] == PLAT_SEP) i++;
    size_t e = cch;
    while (e > i && pszPath[e - 1] == PLAT_SEP) e--;
    if (i == e) {
        pp->where = WHERE_START;
        return NO_ERROR;
    }
    pp->where = WHERE_BELOW;
    pp->pchRel = pszPath + i;
    pp->cchRel = e - i;
    return NO_ERROR;
}

/* Split pszPath into the directory holding it and its name, and bring the cursor there.
** Paths below the start directory use the cursor; the start itself uses the anchor; any
** other path is left to the kernel as given. The name is terminated: it ends the caller's
** path or strNormLeaf. */
APIRET ResolveItem(PCSZ pszPath, TARGET *pt) {
    PLACE p;
    APIRET rc = Locate(pszPath, &p);
    if (rc) return rc;
    pt->where = p.where;
    if (p.where == WHERE_OUTSIDE) {
        pt->fdDir = AT_FDCWD;
        pt->pszName = pszPath;
        const char *pchBase = strrchr(pszPath, PLAT_SEP);
        pt->pszShown = pchBase ? pchBase + 1 : pszPath;
        return NO_ERROR;
    }
    if (p.where == WHERE_START) {
        if (fdAnchor < 0) return ApiretFromErrno(errAnchor, true);
        pt->fdDir = fdAnchor;
        pt->pszName = "";
        pt->pszShown = strStartBase.c_str();
        return NO_ERROR;
    }
    const char *pchSep = static_cast<const char *>(memrchr(p.pchRel, PLAT_SEP, p.cchRel));
    size_t cchDir = pchSep ? static_cast<size_t>(pchSep - p.pchRel) : 0;
    const char *pchLeaf = pchSep ? pchSep + 1 : p.pchRel;
    size_t cchLeaf = p.cchRel - static_cast<size_t>(pchLeaf - p.pchRel);
    if (IsBadPart(pchLeaf, cchLeaf)) return ERROR_PATH_NOT_FOUND;
    rc = ResolveDir(p.pchRel, cchDir, &pt->fdDir);
    if (rc) return rc;
    if (pchLeaf[cchLeaf] != '\0') {
        strNormLeaf.assign(pchLeaf, cchLeaf);
        pchLeaf = strNormLeaf.c_str();
    }
    pt->pszName = pchLeaf;
    pt->pszShown = pt->pszName;
    return NO_ERROR;
}

/* The code for a call on t that failed with err. Outside the tree the kernel walked the
** whole path, so a missing item is told from a missing directory on the way by looking
** at the directory that should hold it. */
APIRET ApiretFor(const TARGET &t, int err) {
    if (err == ENOENT && t.where == WHERE_OUTSIDE) {
        const char *pchSep = strrchr(t.pszName, PLAT_SEP);
        std::string strDir = !pchSep ? "." : pchSep == t.pszName ? "/" : std::string(t.pszName, pchSep);
        struct statx stx;
        bool fDir = sysCur.pfnStatx(AT_FDCWD, strDir.c_str(), 0, STATX_TYPE, &stx) == 0 &&
                    S_ISDIR(stx.stx_mode);
        return fDir ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    return ApiretFromErrno(err, true);
}

/* When a removal was refused for want of write permission on the directory holding the
** item, and that directory lies at or below the start and belongs to this user, grant the
** owner write permission: a read-only directory protects nothing from its owner. Returns
** true when it changed something worth a second try. */
bool MakeHolderWritable(const TARGET &t) {
    if (t.where != WHERE_BELOW) return false; /* the start's holder lies outside the tree */
    struct statx stx;
    if (sysCur.pfnStatx(t.fdDir, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &stx) != 0)
        return false;
    if (stx.stx_uid != uidSelf || (stx.stx_mode & S_IWUSR)) return false;
    return sysCur.pfnFchmodat(t.fdDir, "", (stx.stx_mode & 07777) | S_IWUSR, AT_EMPTY_PATH) == 0;
}

} // namespace

namespace {
APIRET SettlePending();
}

void PlatEndTree() {
    SettlePending();
    InvalidateCache();
    CloseSearch();
    if (!vLevels.empty()) {
        DropLevelsTo(0);
        vLevels.clear();
    }
    if (fdAnchor >= 0) sysCur.pfnClose(fdAnchor);
    fdAnchor = -1;
    errAnchor = ENOENT;
    fHaveStart = false;
    strStart.clear();
    strCurRel.clear();
}

void PlatBeginTree(PCSZ pszStartDir) {
    PlatEndTree();
    uidSelf = geteuid();
    strStart = pszStartDir;
    while (strStart.size() > 1 && strStart.back() == PLAT_SEP) strStart.pop_back();
    if (strStart == "/") strStart.clear();
    size_t iBase = strStart.rfind(PLAT_SEP);
    strStartBase = iBase == std::string::npos ? strStart : strStart.substr(iBase + 1);
    fHaveStart = true;
    fdAnchor = sysCur.pfnOpen(pszStartDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdAnchor < 0) {
        errAnchor = errno;
        return;
    }
    if (!IdentityOf(fdAnchor, &devAnchor, &inoAnchor)) {
        errAnchor = errno;
        sysCur.pfnClose(fdAnchor);
        fdAnchor = -1;
        return;
    }
    vLevels.push_back(LEVEL{fdAnchor, devAnchor, inoAnchor, 0, false});
}

void PlatHoldFile(int fd) {
    fHeld = fd >= 0 && IdentityOf(fd, &devHeld, &inoHeld);
}

bool PlatIsRootDir(PCSZ pszPath) {
    struct statx stxPath, stxRoot;
    if (sysCur.pfnStatx(AT_FDCWD, pszPath, 0, STATX_INO, &stxPath) != 0) return false;
    if (sysCur.pfnStatx(AT_FDCWD, "/", 0, STATX_INO, &stxRoot) != 0) return false;
    return stxPath.stx_ino == stxRoot.stx_ino && stxPath.stx_dev_major == stxRoot.stx_dev_major &&
           stxPath.stx_dev_minor == stxRoot.stx_dev_minor;
}

int PlatOpenHandles() {
    int n = 0;
    for (const LEVEL &lv : vLevels)
        if (lv.fd >= 0) n++;
    if (srch.fOpen && srch.fOwnsFd) n++;
    return n;
}

/* ==================================================================== 6. the search */

namespace {

std::vector<char> vDentBuf;

bool MatchesAll(const char *pszPat) { return !strcmp(pszPat, "*") || !strcmp(pszPat, "*.*"); }

/* Read every name of the directory open on fd, less "." and "..", that matches pszPat,
** and sort them in ascending byte order. */
APIRET ReadNames(int fd, const char *pszPat) {
    bool fAll = MatchesAll(pszPat);
    if (vDentBuf.empty()) vDentBuf.resize(256 * 1024);
    for (;;) {
        ssize_t cb = sysCur.pfnGetdents(fd, vDentBuf.data(), vDentBuf.size());
        if (cb < 0) return ApiretFromErrno(errno, false);
        if (cb == 0) break;
        for (ssize_t off = 0; off < cb;) {
            /* struct linux_dirent64: ino 8, off 8, reclen 2, type 1, name */
            const char *pRec = vDentBuf.data() + off;
            unsigned short cbRec;
            memcpy(&cbRec, pRec + 16, sizeof cbRec);
            unsigned char type = static_cast<unsigned char>(pRec[18]);
            const char *pszName = pRec + 19;
            off += cbRec;
            if (IsDotName(pszName)) continue;
            if (!fAll && fnmatch(pszPat, pszName, 0) != 0) continue;
            size_t cchName = strlen(pszName);
            srch.vOffsets.push_back(static_cast<uint32_t>(srch.vNames.size()));
            srch.vNames.insert(srch.vNames.end(), pszName, pszName + cchName + 1);
            srch.vNames.push_back(static_cast<char>(type));
        }
    }
    const char *pBase = srch.vNames.data();
    std::sort(srch.vOffsets.begin(), srch.vOffsets.end(),
              [pBase](uint32_t a, uint32_t b) { return strcmp(pBase + a, pBase + b) < 0; });
    return NO_ERROR;
}

void FillEntry(ITEM &it, const char *pszName, FILEFINDBUF3 *pffb) {
    pffb->oNextEntryOffset = 0;
    FillStatusFields(it, pffb);
    size_t cch = strlen(pszName);
    pffb->cchName = static_cast<UCHAR>(cch);
    memcpy(pffb->achName, pszName, cch + 1);
}

/* The next entry of the open search that the attribute mask admits. The type the
** directory listing gives rules out most entries before any look at them. */
APIRET NextEntry(FILEFINDBUF3 *pffb) {
    bool fDirWanted = srch.flAttr & FILE_DIRECTORY;
    bool fMustDir = srch.flAttr & MUST_HAVE_DIRECTORY;
    ULONG flMust = (srch.flAttr >> 8) & (ATTR_IN_XATTR | FILE_READONLY | FILE_DIRECTORY);
    for (;;) {
        const char *pszName;
        unsigned char type;
        bool fDot = false;
        if (srch.fDots && srch.iDot < 2) {
            pszName = srch.iDot++ == 0 ? "." : "..";
            type = DT_DIR;
            fDot = true;
        } else if (srch.iNext < srch.vOffsets.size()) {
            pszName = srch.vNames.data() + srch.vOffsets[srch.iNext++];
            type = static_cast<unsigned char>(pszName[strlen(pszName) + 1]);
        } else
            return ERROR_NO_MORE_FILES;
        if (type == DT_DIR && !fDirWanted) continue;
        if (type != DT_DIR && type != DT_UNKNOWN && fMustDir) continue;
        if (sysCur.pfnStatx(srch.fd, pszName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                            STATX_WANTED, &itCache.stx) != 0) {
            if (errno == ENOENT) continue; /* gone since the listing was read */
            return ApiretFromErrno(errno, true);
        }
        itCache.fDates = false;
        bool fDir = S_ISDIR(itCache.stx.stx_mode);
        if (fDir ? !fDirWanted : fMustDir) continue;
        /* The root of another mount is not part of the tree: never offered, never entered. */
        if (fDir && !fDot && (itCache.stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) continue;
        APIRET rc = ReadDosAttrib(srch.fd, pszName, &itCache);
        if (rc) return rc;
        itCache.attr = AttrOf(itCache, pszName);
        if ((itCache.attr & FILE_HIDDEN) && !(srch.flAttr & FILE_HIDDEN)) continue;
        if ((itCache.attr & FILE_SYSTEM) && !(srch.flAttr & FILE_SYSTEM)) continue;
        if ((itCache.attr & flMust) != flMust) continue;
        FillEntry(itCache, pszName, pffb);
        if (!fDot) {
            strCacheName.assign(pszName);
            fCacheValid = true;
        }
        return NO_ERROR;
    }
}

/* Is pszPath the entry the search returned last? */
bool IsCachedEntry(PCSZ pszPath) {
    if (!fCacheValid || !srch.fOpen) return false;
    size_t cchDir = srch.strDir.size();
    size_t cch = strlen(pszPath);
    return cch == cchDir + strCacheName.size() &&
           memcmp(pszPath + cchDir, strCacheName.data(), strCacheName.size()) == 0 &&
           memcmp(pszPath, srch.strDir.data(), cchDir) == 0;
}

APIRET CheckSearchArgs(PVOID pfindbuf, ULONG cb, PULONG pc) {
    if (!pfindbuf || !pc || *pc == 0) return ERROR_INVALID_PARAMETER;
    if (cb < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
    return NO_ERROR;
}

} // namespace

namespace {

/* Write the attributes and dates of pfs onto the item (t) whose current state is *pit. */
APIRET ApplyStatus(const TARGET &t, ITEM *pit, const FILESTATUS3 *pfs) {
    mode_t mode = pit->stx.stx_mode;
    /* A link has no attributes of its own; a file with other names shares its inode with
    ** them, and they may lie outside the tree. Removing a name needs neither changed. */
    if (S_ISLNK(mode) || (!S_ISDIR(mode) && pit->stx.stx_nlink > 1)) return NO_ERROR;
    int atNoFollow = *t.pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    ULONG attrWant = pfs->attrFile;

    /* Hidden, system and archive live in user.DOSATTRIB; hidden-by-name stays. What the
    ** attribute must become, if anything: */
    bool fWriteXattr = false;
    std::string strNew;
    if (S_ISREG(mode) || S_ISDIR(mode)) {
        ULONG vOld = pit->fHasXattr ? ParseDosAttrib(pit->strXattr) : 0;
        ULONG vNew = (vOld & ~(ATTR_IN_XATTR | FILE_READONLY)) |
                     (attrWant & (ATTR_IN_XATTR | FILE_READONLY));
        bool fByName = t.pszShown[0] == '.' && !IsDotName(t.pszShown);
        bool fNeeded = (attrWant & (FILE_SYSTEM | FILE_ARCHIVED)) ||
                       ((attrWant & FILE_HIDDEN) && !fByName);
        fWriteXattr = pit->fHasXattr ? vNew != vOld : fNeeded;
        if (fWriteXattr) {
            char ach[16];
            snprintf(ach, sizeof ach, "0x%x", vNew);
            strNew = ach;
            if (pit->fHasXattr) {
                size_t iNul = pit->strXattr.find('\0');
                if (iNul != std::string::npos) strNew += pit->strXattr.substr(iNul);
            }
        }
    }
    auto writeXattr = [&]() -> APIRET {
        if (sysCur.pfnSetxattrat(t.fdDir, t.pszName, atNoFollow, DOSATTRIB, strNew.data(),
                                 strNew.size()) != 0)
            return ApiretFromErrno(errno, true);
        pit->fHasXattr = true;
        pit->strXattr = strNew;
        return NO_ERROR;
    };
    auto chmodTo = [&](mode_t modeNew) -> APIRET {
        if (sysCur.pfnFchmodat(t.fdDir, t.pszName, modeNew & 07777, atNoFollow) != 0)
            return ApiretFromErrno(errno, true);
        pit->stx.stx_mode = static_cast<uint16_t>((mode & S_IFMT) | (modeNew & 07777));
        return NO_ERROR;
    };

    /* Read-only is the owner's write permission. Its owner may write a user attribute
    ** only while the item is writable, so the attribute is written while it is: after
    ** read-only is cleared, before it is set, and when it stays set, in a moment of write
    ** permission given and taken back. */
    bool fReadOnlyNow = !(mode & S_IWUSR);
    bool fReadOnlyWant = attrWant & FILE_READONLY;
    APIRET rc = NO_ERROR;
    if (fReadOnlyNow && !fReadOnlyWant) {
        rc = chmodTo(mode | S_IWUSR);
        if (!rc && fWriteXattr) rc = writeXattr();
    } else if (!fReadOnlyNow && fReadOnlyWant) {
        if (fWriteXattr) rc = writeXattr();
        if (!rc) rc = chmodTo(mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else if (fWriteXattr && fReadOnlyNow) {
        rc = chmodTo(mode | S_IWUSR);
        if (!rc) {
            rc = writeXattr();
            APIRET rcBack = chmodTo(mode);
            if (!rc) rc = rcBack;
        }
    } else if (fWriteXattr) {
        rc = writeXattr();
    }
    if (rc) return rc;
    pit->attr = AttrOf(*pit, t.pszShown);

    /* Dates only where the block's differ from the item's at the block's resolution. */
    const DATES &dNow = DatesOf(*pit);
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    bool fTimes = false;
    uint32_t uAccess = PackDate(pfs->fdateLastAccess, pfs->ftimeLastAccess);
    uint32_t uWrite = PackDate(pfs->fdateLastWrite, pfs->ftimeLastWrite);
    if (uAccess && uAccess != PackDate(dNow.fdateLastAccess, dNow.ftimeLastAccess)) {
        ts[0].tv_sec = SecondsFromDate(pfs->fdateLastAccess, pfs->ftimeLastAccess);
        ts[0].tv_nsec = 0;
        fTimes = true;
    }
    if (uWrite && uWrite != PackDate(dNow.fdateLastWrite, dNow.ftimeLastWrite)) {
        ts[1].tv_sec = SecondsFromDate(pfs->fdateLastWrite, pfs->ftimeLastWrite);
        ts[1].tv_nsec = 0;
        fTimes = true;
    }
    if (fTimes && sysCur.pfnUtimensat(t.fdDir, t.pszName, ts, AT_SYMLINK_NOFOLLOW) != 0)
        return ApiretFromErrno(errno, true);
    return NO_ERROR;
}

/* The cached entry as a target: its directory is the search's. */
TARGET CachedTarget() {
    return TARGET{WHERE_BELOW, srch.fd, strCacheName.c_str(), strCacheName.c_str()};
}

/* Write an attribute change held back for the cached entry. Every call but the removal of
** that entry does this first, so nothing else ever sees the entry without the change. */
APIRET SettlePending() {
    if (!fPending) return NO_ERROR;
    fPending = false;
    return ApplyStatus(CachedTarget(), &itCache, &fsPending);
}

/* May the change pfs to the cached entry wait for the entry's removal? Removing the only
** name of a file takes its inode, attributes and all, so a change made just before is lost
** anyway; if the removal fails, the change is made then, before the failure is returned.
** It waits only when the write could not have failed: a file of this user with one name,
** no immutable or append-only flag, on a file system that is not read-only, and no date to
** set. */
bool CanDefer(const FILESTATUS3 *pfs) {
    const struct statx &stx = itCache.stx;
    constexpr uint64_t FLAGS = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (S_ISDIR(stx.stx_mode) || S_ISLNK(stx.stx_mode) || stx.stx_nlink != 1) return false;
    if (stx.stx_uid != uidSelf) return false;
    if ((stx.stx_attributes_mask & FLAGS) != FLAGS || (stx.stx_attributes & FLAGS)) return false;
    const DATES &d = DatesOf(itCache);
    uint32_t uAccess = PackDate(pfs->fdateLastAccess, pfs->ftimeLastAccess);
    uint32_t uWrite = PackDate(pfs->fdateLastWrite, pfs->ftimeLastWrite);
    if ((uAccess && uAccess != PackDate(d.fdateLastAccess, d.ftimeLastAccess)) ||
        (uWrite && uWrite != PackDate(d.fdateLastWrite, d.ftimeLastWrite)))
        return false;
    if (fSearchFsReadOnly < 0) {
        struct statvfs vfs;
        fSearchFsReadOnly = sysCur.pfnFstatvfs(srch.fd, &vfs) != 0 || (vfs.f_flag & ST_RDONLY);
    }
    return fSearchFsReadOnly == 0;
}

} // namespace

/* ==================================================================== 7. the calls */

static APIRET DosFindFirstCall(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                    ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    if (pfnPlatFault) {
        APIRET rc = pfnPlatFault(CALL_FIND_FIRST, pszFileSpec);
        if (rc) return rc;
    }
    if (APIRET rcPending = SettlePending()) return rcPending;
    if (!pszFileSpec || !phdir) return ERROR_INVALID_PARAMETER;
    if (*phdir != HDIR_SYSTEM) return ERROR_INVALID_HANDLE;
    if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    APIRET rc = CheckSearchArgs(pfindbuf, cbBuf, pcFileNames);
    if (rc) return rc;
    InvalidateCache();
    CloseSearch();

    const char *pchSep = strrchr(pszFileSpec, PLAT_SEP);
    const char *pszPat = pchSep ? pchSep + 1 : pszFileSpec;
    if (!*pszPat) return ERROR_FILE_NOT_FOUND;
    srch.strDir.assign(pszFileSpec, static_cast<size_t>(pszPat - pszFileSpec));

    /* The directory to search becomes the cursor, unless it lies outside the tree. */
    int fd = -1;
    bool fOwns = false;
    LEVEL *plv = nullptr;
    const char *pszDir = srch.strDir.empty() ? "." : srch.strDir.c_str();
    PLACE p;
    rc = Locate(pszDir, &p);
    if (rc) return rc;
    if (p.where == WHERE_OUTSIDE) {
        fd = sysCur.pfnOpen(pszDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return ApiretFromErrno(errno, false);
        fOwns = true;
    } else {
        rc = ResolveDir(p.where == WHERE_START ? "" : p.pchRel, p.where == WHERE_START ? 0 : p.cchRel, &fd);
        if (rc) return rc;
        plv = &vLevels.back();
    }
    if (plv) {
        fd = plv->fd;
        if (plv->fRead && sysCur.pfnLseek(fd, 0, SEEK_SET) < 0) return ApiretFromErrno(errno, false);
        plv->fRead = true;
    }
    srch.fOpen = true;
    srch.fd = fd;
    srch.fOwnsFd = fOwns;
    srch.flAttr = flAttribute;
    srch.fDots = flAttribute & FILE_DIRECTORY;
    srch.iDot = 0;
    srch.iNext = 0;
    /* The fault hook names a search by its pattern; without a hook it is not kept. */
    if (pfnPlatFault) srch.strPattern.assign(pszFileSpec);
    rc = ReadNames(fd, pszPat);
    if (!rc && srch.fDots && !MatchesAll(pszPat) && fnmatch(pszPat, ".", 0) != 0) srch.iDot = 2;
    if (!rc) rc = NextEntry(static_cast<FILEFINDBUF3 *>(pfindbuf));
    if (rc) {
        InvalidateCache();
        CloseSearch();
        return rc;
    }
    *pcFileNames = 1;
    return NO_ERROR;
}

static APIRET DosFindNextCall(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    if (pfnPlatFault) {
        APIRET rc = pfnPlatFault(CALL_FIND_NEXT, srch.fOpen ? srch.strPattern.c_str() : "");
        if (rc) return rc;
    }
    if (APIRET rcPending = SettlePending()) return rcPending;
    if (hDir != HDIR_SYSTEM || !srch.fOpen) return ERROR_INVALID_HANDLE;
    APIRET rc = CheckSearchArgs(pfindbuf, cbfindbuf, pcFilenames);
    if (rc) return rc;
    InvalidateCache();
    rc = NextEntry(static_cast<FILEFINDBUF3 *>(pfindbuf));
    *pcFilenames = rc ? 0 : 1;
    return rc;
}

static APIRET DosFindCloseCall(HDIR hDir) {
    if (pfnPlatFault) {
        APIRET rc = pfnPlatFault(CALL_FIND_CLOSE, srch.fOpen ? srch.strPattern.c_str() : "");
        if (rc) return rc;
    }
    if (APIRET rcPending = SettlePending()) return rcPending;
    if (hDir != HDIR_SYSTEM || !srch.fOpen) return ERROR_INVALID_HANDLE;
    InvalidateCache();
    CloseSearch();
    return NO_ERROR;
}

static APIRET DosQueryPathInfoCall(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    if (pfnPlatFault) {
        APIRET rc = pfnPlatFault(CALL_QUERY_PATH_INFO, pszPathName);
        if (rc) return rc;
    }
    if (APIRET rcPending = SettlePending()) return rcPending;
    if (!pszPathName || !pInfoBuf) return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    if (cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
    if (IsCachedEntry(pszPathName)) {
        FillStatus(itCache, static_cast<FILESTATUS3 *>(pInfoBuf));
        return NO_ERROR;
    }
    InvalidateCache();
    TARGET t;
    APIRET rc = ResolveItem(pszPathName, &t);
    if (rc) return rc;
    ITEM it;
    rc = LookAt(t.fdDir, t.pszName, t.pszShown, &it);
    if (rc) return rc == ERROR_FILE_NOT_FOUND ? ApiretFor(t, ENOENT) : rc;
    FillStatus(it, static_cast<FILESTATUS3 *>(pInfoBuf));
    return NO_ERROR;
}


static APIRET DosSetPathInfoCall(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                      ULONG flOptions) {
    if (pfnPlatFault) {
        APIRET rc = pfnPlatFault(CALL_SET_PATH_INFO, pszPathName);
        if (rc) return rc;
    }
    if (APIRET rcPending = SettlePending()) return rcPending;
    if (!pszPathName || !pInfoBuf) return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    if (cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
    if (flOptions & ~DSPI_WRTTHRU) return ERROR_INVALID_PARAMETER;
    const FILESTATUS3 *pfs = static_cast<const FILESTATUS3 *>(pInfoBuf);
    if (IsCachedEntry(pszPathName)) {
        if (CanDefer(pfs)) {
            fsPending = *pfs;
            fPending = true;
            return NO_ERROR;
        }
        APIRET rc = ApplyStatus(CachedTarget(), &itCache, pfs);
        if (rc) InvalidateCache();
        return rc;
    }
    InvalidateCache();
    TARGET t;
    APIRET rc = ResolveItem(pszPathName, &t);
    if (rc) return rc;
    ITEM it;
    rc = LookAt(t.fdDir, t.pszName, t.pszShown, &it);
    if (rc) return rc == ERROR_FILE_NOT_FOUND ? ApiretFor(t, ENOENT) : rc;
    return ApplyStatus(t, &it, pfs);
}

static APIRET DosDeleteCall(PCSZ pszFile) {
    if (pfnPlatFault) {
        /* A removal that fails, even by the hook, first makes the change held back. */
        APIRET rc = pfnPlatFault(CALL_DELETE, pszFile);
        if (rc) {
            SettlePending();
            return rc;
        }
    }
    if (!pszFile) return ERROR_INVALID_PARAMETER;
    TARGET t;
    const struct statx *pstx = nullptr;
    struct statx stx;
    if (IsCachedEntry(pszFile)) {
        t = CachedTarget();
        pstx = &itCache.stx;
    } else {
        if (APIRET rcPending = SettlePending()) return rcPending;
        InvalidateCache();
        APIRET rc = ResolveItem(pszFile, &t);
        if (rc) return rc;
        if (t.where == WHERE_START) return ERROR_ACCESS_DENIED;
    }
    if (fHeld) {
        if (!pstx) {
            if (sysCur.pfnStatx(t.fdDir, t.pszName, AT_SYMLINK_NOFOLLOW, STATX_INO, &stx) != 0)
                return ApiretFor(t, errno);
            pstx = &stx;
        }
        if (pstx->stx_ino == inoHeld &&
            makedev(pstx->stx_dev_major, pstx->stx_dev_minor) == devHeld) {
            SettlePending();
            return ERROR_SHARING_VIOLATION;
        }
    }
    int r = sysCur.pfnUnlinkat(t.fdDir, t.pszName, 0);
    if (r != 0 && (errno == EACCES || errno == EPERM) && MakeHolderWritable(t))
        r = sysCur.pfnUnlinkat(t.fdDir, t.pszName, 0);
    if (r == 0) {
        fPending = false; /* gone with its inode */
        InvalidateCache();
        return NO_ERROR;
    }
    /* The file stays: it gets the change held back for it, then the failure is told. */
    APIRET rc = ApiretFor(t, errno);
    SettlePending();
    InvalidateCache();
    return rc;
}

static APIRET DosDeleteDirCall(PCSZ pszDir) {
    if (pfnPlatFault) {
        APIRET rc = pfnPlatFault(CALL_DELETE_DIR, pszDir);
        if (rc) return rc;
    }
    if (APIRET rcPending = SettlePending()) return rcPending;
    if (!pszDir) return ERROR_INVALID_PARAMETER;
    InvalidateCache();
    TARGET t;
    APIRET rc = ResolveItem(pszDir, &t);
    if (rc) return rc;
    if (t.where != WHERE_START) {
        int r = sysCur.pfnUnlinkat(t.fdDir, t.pszName, AT_REMOVEDIR);
        if (r != 0 && (errno == EACCES || errno == EPERM) && MakeHolderWritable(t))
            r = sysCur.pfnUnlinkat(t.fdDir, t.pszName, AT_REMOVEDIR);
        return r == 0 ? NO_ERROR : ApiretFor(t, errno);
    }
    /* The start itself: its holder is outside the tree and is reached as the user named
    ** it; the name there must still be the directory this run worked in. */
    DropLevelsTo(0);
    size_t iSep = strStart.rfind(PLAT_SEP);
    std::string strParent = iSep == std::string::npos ? "." : iSep == 0 ? "/" : strStart.substr(0, iSep);
    int fdParent = sysCur.pfnOpen(strParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdParent < 0) return ApiretFromErrno(errno, false);
    struct statx stx;
    int r = sysCur.pfnStatx(fdParent, strStartBase.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx);
    if (r == 0 && S_ISDIR(stx.stx_mode) &&
        (stx.stx_ino != inoAnchor || makedev(stx.stx_dev_major, stx.stx_dev_minor) != devAnchor)) {
        sysCur.pfnClose(fdParent);
        return ERROR_PATH_NOT_FOUND;
    }
    if (r == 0) r = sysCur.pfnUnlinkat(fdParent, strStartBase.c_str(), AT_REMOVEDIR);
    int err = errno;
    sysCur.pfnClose(fdParent);
    return r == 0 ? NO_ERROR : ApiretFromErrno(err, true);
}

/* The public calls. The standard containers this layer uses may fail to allocate, and this
** program has no other use for exceptions: such a failure is the call's failure, code 8,
** with any search closed and the cursor back at the start directory, so that no half-made
** state is ever used. */
namespace {

template <typename F> APIRET Guarded(F call) {
    try {
        return call();
    } catch (const std::bad_alloc &) {
        InvalidateCache();
        fPending = false;
        CloseSearch();
        if (!vLevels.empty()) DropLevelsTo(0);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

} // namespace

APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                    ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    return Guarded([&] {
        return DosFindFirstCall(pszFileSpec, phdir, flAttribute, pfindbuf, cbBuf, pcFileNames,
                                ulInfoLevel);
    });
}

APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    return Guarded([&] { return DosFindNextCall(hDir, pfindbuf, cbfindbuf, pcFilenames); });
}

APIRET DosFindClose(HDIR hDir) {
    return Guarded([&] { return DosFindCloseCall(hDir); });
}

APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    return Guarded([&] { return DosQueryPathInfoCall(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf); });
}

APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                      ULONG flOptions) {
    return Guarded([&] {
        return DosSetPathInfoCall(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf, flOptions);
    });
}

APIRET DosDelete(PCSZ pszFile) {
    return Guarded([&] { return DosDeleteCall(pszFile); });
}

APIRET DosDeleteDir(PCSZ pszDir) {
    return Guarded([&] { return DosDeleteDirCall(pszDir); });
}
