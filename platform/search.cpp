/* search.cpp: the one search, on HDIR_SYSTEM, and the entry it returned last. Uses the
** walk (to reach the directory searched), the attributes and the read-ahead.
**
** A search's names are read and sorted when it opens, so that deleting the entry just
** returned cannot skip or repeat one. Its directory handle is the cursor's when that is
** where it was opened, and passes to the search when the cursor moves on. The entry
** returned last keeps its status, which serves the query, the change and the removal that
** follow on it without a second look.
**
** A search for directories keeps, small, what it saw of each directory it returned (vSeen);
** when that directory is searched in its turn, its "." takes the stored attributes from
** there if its change time says they were not written since. The tree is searched depth
** first, the last directory found first, so the one searched next is on top. */
#include "layer.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

namespace {

/* Enough for the directories of any package tree's widest directory; a wider one has the
** rest looked at afresh. */
constexpr size_t C_SEEN_MAX = 1024;
constexpr size_t C_SEEN_LOOK = 64; /* how far below the top an entry may lie */

constexpr size_t CB_DENTS = 256 * 1024;

bool MatchesAll(const char *pszPat) { return !strcmp(pszPat, "*") || !strcmp(pszPat, "*.*"); }

/* Read every name of the directory open on fd, less "." and "..", that matches pszPat,
** and sort them in ascending byte order; and whether any may be a file the run holds. */
APIRET ReadNames(int fd, const char *pszPat) {
    SEARCH &srch = part.srch;
    bool fAll = MatchesAll(pszPat);
    if (!part.vDentBuf.Reserve(CB_DENTS)) return ERROR_NOT_ENOUGH_MEMORY;
    for (;;) {
        ssize_t cb = sysCur.pfnGetdents(fd, part.vDentBuf.p, CB_DENTS);
        if (cb < 0) return ApiretFromErrno(errno, false);
        if (cb == 0) break;
        for (ssize_t off = 0; off < cb;) {
            /* struct linux_dirent64: ino 8, off 8, reclen 2, type 1, name */
            const char *pRec = part.vDentBuf.p + off;
            unsigned short cbRec;
            memcpy(&cbRec, pRec + 16, sizeof cbRec);
            unsigned char type = static_cast<unsigned char>(pRec[18]);
            uint64_t ino;
            memcpy(&ino, pRec, sizeof ino);
            const char *pszName = pRec + 19;
            off += cbRec;
            if (PlatIsDotEntry(pszName)) {
                if (pszName[1] == '\0') srch.inoDot = ino;
                continue;
            }
            /* A name the entry cannot hold whole (a FUSE file system may return longer
            ** ones) is passed over, never cut: its directory then cannot be removed, and
            ** that removal's failure names where something was left. */
            size_t cchName = strnlen(pszName, CCHMAXPATHCOMP);
            if (cchName >= CCHMAXPATHCOMP) continue;
            if (!fAll && fnmatch(pszPat, pszName, 0) != 0) continue;
            /* Each name is kept with its terminator, then its type and its number. */
            if (!srch.vOffsets.Push(static_cast<uint32_t>(srch.vNames.c)) ||
                !srch.vNames.Reserve(srch.vNames.c + cchName + 2 + sizeof ino))
                return ERROR_NOT_ENOUGH_MEMORY;
            srch.vNames.Append(pszName, cchName + 1);
            srch.vNames.Push(static_cast<char>(type));
            srch.vNames.Append(reinterpret_cast<const char *>(&ino), sizeof ino);
            if (!srch.fListsHeld && MayBeHeld(ino)) srch.fListsHeld = true;
        }
    }
    const char *pBase = srch.vNames.p;
    std::sort(srch.vOffsets.p, srch.vOffsets.p + srch.vOffsets.c,
              [pBase](uint32_t a, uint32_t b) { return strcmp(pBase + a, pBase + b) < 0; });
    return NO_ERROR;
}

void PutName(const char *pszName, size_t cch, FILEFINDBUF3 *pffb) {
    pffb->cchName = static_cast<UCHAR>(cch);
    memcpy(pffb->achName, pszName, cch + 1);
}

void PutName(const char *pszName, FILEFINDBUF3 *pffb) { PutName(pszName, strlen(pszName), pffb); }

void FillEntry(ITEM &it, const char *pszName, FILEFINDBUF3 *pffb) {
    pffb->oNextEntryOffset = 0;
    FillStatusFields(it, pffb);
    PutName(pszName, pffb);
}

/* Does the open search admit every entry of its kind, whatever its attributes? Then a
** run that looks only when it must (PlatLookWhenNeeded()) reads none to decide. */
bool AdmitsEvery() {
    SEARCH &srch = part.srch;
    return start.fLookWhenNeeded && (srch.flAttr & FILE_HIDDEN) && (srch.flAttr & FILE_SYSTEM) &&
           ((srch.flAttr >> 8) & (FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY)) == 0;
}

/* The searched directory open on fd, for "." and "..": its status afresh, its stored
** attributes as seen when a search returned it, where nothing has written them since.
** What lies above the seen entry was seen of directories whose searches never came. */
APIRET LookAtSearched(int fd) {
    ITEM &itDir = part.itDir;
    if (APIRET rc = StatItem(fd, "", &itDir)) return rc;
    if (AdmitsEvery()) {
        /* Its status alone tells whether it holds a subdirectory. */
        itDir.fHasXattr = false;
        itDir.attr = FILE_DIRECTORY;
        return NO_ERROR;
    }
    for (size_t k = 0; k < part.vSeen.c && k < C_SEEN_LOOK; k++) {
        if (TakeSeen(part.vSeen.p[part.vSeen.c - 1 - k], ".", &itDir)) {
            part.vSeen.Cut(part.vSeen.c - 1 - k);
            return NO_ERROR;
        }
    }
    /* Its stored value serves a trace only: unread, its mode tells what can be known. */
    APIRET rc = ReadAttributes(fd, "", ".", &itDir);
    if (rc && rc != ERROR_NOT_ENOUGH_MEMORY) ShowFromMode(".", &itDir);
    return rc == ERROR_NOT_ENOUGH_MEMORY ? rc : NO_ERROR;
}

/* An entry of the open search that could not be looked at (errStat, or the code rc of
** the failed read of its attributes). In a search of files it is that entry's failure
** alone: the entry is given as the directory listed it, with nothing known of it, and not
** kept as the entry returned last, so the query that follows on it looks afresh and meets
** the failure itself (or, where the file system answers the second look, goes on), and
** the search goes on past it. A search for directories cannot tell what the entry is, and
** fails; so does a search of a directory that may not be searched (EACCES: every entry of
** it would fail alike), where the listing gave no type and so every run looks. */
APIRET OfferUnseen(const char *pszName, int errStat, FILEFINDBUF3 *pffb, APIRET rc = NO_ERROR) {
    SEARCH &srch = part.srch;
    LASTENTRY &cache = part.cache;
    if ((srch.flAttr & FILE_DIRECTORY) || errStat == EACCES || errStat == EPERM)
        return errStat ? ApiretFromErrno(errStat, true) : rc;
    memset(pffb, 0, offsetof(FILEFINDBUF3, cchName));
    PutName(pszName, pffb);
    cache.fValid = false;
    return NO_ERROR;
}

/* A file offered by its name alone (cchName long), as the entry returned last: only
** reached, to be looked at by its change should its removal fail. */
APIRET OfferReached(const char *pszName, size_t cchName, FILEFINDBUF3 *pffb) {
    LASTENTRY &cache = part.cache;
    if (!cache.strName.Assign(pszName, cchName)) return ERROR_NOT_ENOUGH_MEMORY;
    cache.it.fLooked = false;
    cache.it.fHasXattr = false;
    memset(pffb, 0, offsetof(FILEFINDBUF3, cchName));
    PutName(pszName, cchName, pffb);
    cache.fValid = true;
    return NO_ERROR;
}

/* The next entry of the open search that the attribute mask admits. The type the
** directory listing gives rules out most entries before any look at them. */
APIRET NextEntry(FILEFINDBUF3 *pffb) {
    SEARCH &srch = part.srch;
    LASTENTRY &cache = part.cache;
    AHEAD &ahead = part.ahead;
    bool fDirWanted = srch.flAttr & FILE_DIRECTORY;
    bool fMustDir = srch.flAttr & MUST_HAVE_DIRECTORY;
    ULONG flMust = (srch.flAttr >> 8) & (FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY | FILE_DIRECTORY);
    /* Hidden and system entries only when asked for, and every attribute the mask demands. */
    auto admits = [&](ULONG attr) {
        return !((attr & FILE_HIDDEN) && !(srch.flAttr & FILE_HIDDEN)) &&
               !((attr & FILE_SYSTEM) && !(srch.flAttr & FILE_SYSTEM)) && (attr & flMust) == flMust;
    };
    cache.errRemoved = -1;
    for (;;) {
        const char *pszName;
        size_t cchName = 0; /* of a listed name */
        unsigned char type;
        bool fDot = false;
        if (srch.fDots && srch.iDot < 2) {
            pszName = srch.iDot++ == 0 ? "." : "..";
            type = DT_DIR;
            fDot = true;
        } else if (srch.iNext < srch.vOffsets.c) {
            pszName = srch.vNames.p + srch.vOffsets.p[srch.iNext++];
            cchName = strlen(pszName);
            type = static_cast<unsigned char>(pszName[cchName + 1]);
            memcpy(&cache.inoListed, pszName + cchName + 2, sizeof cache.inoListed);
        } else
            return ERROR_NO_MORE_FILES;
        if (type == DT_DIR && !fDirWanted) continue;
        if (type != DT_DIR && type != DT_UNKNOWN && fMustDir) continue;
        if (fDot) {
            /* "." and ".." are given the searched directory's own status: what lies above
            ** the start directory is never read. A look that failed when the search
            ** opened is tried again, and its failure is the search's. */
            if (!srch.fDirLooked) {
                if (APIRET rc = LookAtSearched(srch.fd)) return rc;
                srch.fDirLooked = true;
            }
            if (!admits(part.itDir.attr)) continue;
            FillEntry(part.itDir, pszName, pffb);
            return NO_ERROR;
        }
        /* A file that only its removal will look at, should that fail; the helper may
        ** have tried that removal already. */
        cache.it.fShown = false;
        if (!fDirWanted && type != DT_UNKNOWN && AdmitsEvery()) {
            int err;
            cache.errRemoved = RemoveAheadTake(srch.iNext - 1, &err) ? err : -1;
            return OfferReached(pszName, cchName, pffb);
        }
        /* The look the helper took ahead, if it did, is this one. */
        bool fAhead = ReadAheadTake(srch.iNext - 1, &ahead, &cache.it.stx);
        if (fAhead && ahead.fSkip) continue;
        auto statEntry = [&]() {
            return sysCur.pfnStatx(srch.fd, pszName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_WANTED,
                                   &cache.it.stx) != 0 ? errno : 0;
        };
        int errStat = fAhead ? ahead.errStat : statEntry();
        /* A directory of this user's that it may read but not search is searchable for
        ** the run, as one it may not write is writable. */
        if (errStat == EACCES && GrantToEmpty(srch.fd, srch.fOwnsFd ? WHERE_OUTSIDE : WHERE_BELOW)) {
            errStat = statEntry();
            fAhead = false;
        }
        /* A file its directory lists by type, whose status this look could not read: what
        ** only watches the run (a trace, a record) makes no failure of it. It is offered by
        ** its name, for the query to look again and its removal to say; where the status
        ** says it is not there, only its removal says, as in a run that looks at nothing. */
        if (errStat == ENOENT && !fDirWanted && type != DT_UNKNOWN) return OfferReached(pszName, cchName, pffb);
        if (errStat && !fDirWanted && type != DT_UNKNOWN) return OfferUnseen(pszName, 0, pffb);
        if (errStat == ENOENT) continue; /* gone since the listing was read */
        if (errStat) return OfferUnseen(pszName, errStat, pffb);
        NoteNames(cache.it.stx);
        bool fDir = S_ISDIR(cache.it.stx.stx_mode);
        if (fDir ? !fDirWanted : fMustDir) continue;
        /* The root of another mount is not part of the tree: never offered, never entered. */
        if (fDir && (cache.it.stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) continue;
        cache.it.fMadeWritable = false;
        /* A subdirectory of a search that admits every one is offered for its name alone:
        ** its status said what it is. */
        cache.it.fLooked = !(fDir && AdmitsEvery());
        if (!cache.it.fLooked) {
            cache.it.fHasXattr = false;
            cache.it.attr = FILE_DIRECTORY;
        }
        APIRET rc = !cache.it.fLooked ? NO_ERROR
                    : fAhead && !(ahead.cbValue < 0 && ahead.errValue == ERANGE)
                        ? TakeAttributes(ahead.cbValue, ahead.errValue, ahead.achValue, pszName, &cache.it)
                        : ReadAttributes(srch.fd, pszName, pszName, &cache.it);
        /* A stored value that cannot be read is no reason to keep an item: a file is
        ** offered by its name, for the query to look again; a directory by what its mode
        ** and name say, as a run that reads no value finds it. */
        if (rc == ERROR_NOT_ENOUGH_MEMORY) return rc;
        if (rc && !fDirWanted) return OfferUnseen(pszName, 0, pffb, rc);
        if (rc) ShowFromMode(pszName, &cache.it);
        if (!admits(cache.it.attr)) continue;
        if (!cache.strName.Assign(pszName)) return ERROR_NOT_ENOUGH_MEMORY;
        /* A directory past the room is looked at anew. */
        if (fDir && cache.it.fLooked && srch.fDirsInTree && part.vSeen.c < C_SEEN_MAX)
            part.vSeen.Push(SeenOf(cache.it));
        FillEntry(cache.it, pszName, pffb);
        cache.fValid = true;
        return NO_ERROR;
    }
}

APIRET CheckSearchArgs(PVOID pfindbuf, ULONG cb, PULONG pc) {
    if (!pfindbuf || !pc || *pc == 0) return ERROR_INVALID_PARAMETER;
    if (cb < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
    return NO_ERROR;
}

} // namespace

/* ---------------------------------------------------------------- the entry returned last */

bool IsCachedEntry(PCSZ pszPath) {
    SEARCH &srch = part.srch;
    LASTENTRY &cache = part.cache;
    if (!cache.fValid || !srch.fOpen) return false;
    /* The query, the change and the removal of an entry name it alike, one call after the
    ** other: where the caller's word is that none of the path changed since the call that
    ** found it to be this entry, it is compared no more. */
    const PATHHINT *ph = HintFor(pszPath);
    uint64_t nCall = part.calls.nCall;
    if (ph && ph->cchSame == ph->cch && cache.pchMatched == pszPath && cache.nCallMatched + 1 == nCall) {
        cache.nCallMatched = nCall;
        return true;
    }
    size_t cchDir = part.kpSearch.cch;
    if (PathLength(pszPath) != cchDir + cache.strName.c ||
        memcmp(pszPath + cchDir, cache.strName.Sz(), cache.strName.c) != 0 || !StartsWithKept(part.kpSearch, pszPath))
        return false;
    cache.pchMatched = pszPath;
    cache.nCallMatched = nCall;
    return true;
}

TARGET CachedTarget() {
    SEARCH &srch = part.srch;
    LASTENTRY &cache = part.cache;
    return TARGET{WHERE_BELOW, srch.fd, cache.strName.Sz(), cache.strName.Sz()};
}

ITEM &CachedItem() { return part.cache.it; }

void InvalidateCache() {
    part.cache.fValid = false;
    part.cache.pchMatched = nullptr;
}

ULONG PlatRemovedAhead() { return ReadAheadStop(); }

uint64_t CachedListedIno() { return part.cache.inoListed; }

int TakeRemovedAhead() {
    LASTENTRY &cache = part.cache;
    int err = cache.fValid ? cache.errRemoved : -1;
    cache.errRemoved = -1;
    return err;
}

/* ---------------------------------------------------------------- the search's state */

void CloseSearch() {
    SEARCH &srch = part.srch;
    ReadAheadStop();
    srch.fDirLooked = false;
    if (srch.fOpen && srch.fOwnsFd) sysCur.pfnClose(srch.fd);
    else if (srch.fOpen) ReturnSearchDir(srch.fd);
    srch.fOpen = false;
    srch.fd = -1;
    srch.fOwnsFd = false;
    srch.vNames.Clear();
    srch.vOffsets.Clear();
    srch.fListsHeld = false;
    srch.inoDot = 0;
    srch.vNames.Trim(1u << 20);
    srch.vOffsets.Trim(1u << 18);
}

void FreeSearchState() {
    SEARCH &srch = part.srch;
    LASTENTRY &cache = part.cache;
    srch.vNames.Free();
    srch.vOffsets.Free();
    part.vSeen.Free();
    part.itDir.Free();
    cache.it.Free();
    cache.strName.Free();
    part.vDentBuf.Free();
}

void ForgetSeen() {
    part.vSeen.Clear();
    part.vSeen.Trim(C_SEEN_MAX);
}

/* ---------------------------------------------------------------- the calls */

APIRET PlatFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                     ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    SEARCH &srch = part.srch;
    /* What the caller expects is of this call alone, however it ends. */
    uint64_t inoExpected = part.inoExpected;
    part.inoExpected = 0;
    if (!pszFileSpec || !phdir) return ERROR_INVALID_PARAMETER;
    if (*phdir != HDIR_SYSTEM) return ERROR_INVALID_HANDLE;
    if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    APIRET rc = CheckSearchArgs(pfindbuf, cbBuf, pcFileNames);
    if (rc) return rc;
    InvalidateCache();
    CloseSearch();

    size_t cchSpec = PathLength(pszFileSpec);
    const char *pchSep = static_cast<const char *>(memrchr(pszFileSpec, PLAT_SEP, cchSpec));
    const char *pszPat = pchSep ? pchSep + 1 : pszFileSpec;
    if (!*pszPat) return ERROR_FILE_NOT_FOUND;
    size_t cchDir = static_cast<size_t>(pszPat - pszFileSpec);
    if (!KeepPath(part.kpSearch, pszFileSpec, cchDir)) return ERROR_NOT_ENOUGH_MEMORY;

    int fd = -1;
    bool fOwned;
    rc = OpenSearchDir(pszFileSpec, cchDir, &fd, &fOwned);
    if (rc) return rc;
    srch.fOpen = true;
    srch.fd = fd;
    srch.fOwnsFd = fOwned;
    srch.flAttr = flAttribute;
    srch.fDots = flAttribute & FILE_DIRECTORY;
    srch.iDot = srch.fDots && (MatchesAll(pszPat) || fnmatch(pszPat, ".", 0) == 0) ? 0 : 2;
    srch.iNext = 0;
    /* "." is looked at before the listing is read. A directory of two links has no
    ** subdirectory where links count them, so a search for directories alone has nothing
    ** to read there: most directories of a real tree hold files only. */
    bool fNoSubdirs = false;
    srch.fDirsInTree = (flAttribute & MUST_HAVE_DIRECTORY) && !fOwned;
    if (srch.iDot == 0) {
        srch.fDirLooked = LookAtSearched(fd) == NO_ERROR;
        fNoSubdirs = srch.fDirLooked && srch.fDirsInTree && start.fSubdirsAreLinks && part.itDir.stx.stx_nlink == 2;
    }
    rc = fNoSubdirs ? NO_ERROR : ReadNames(fd, pszPat);
    /* The directory at this path must be the one an earlier search found there: another
    ** one moved into its place was never looked at, and none of its files may go. It is
    ** refused as every other item found in a looked-at one's place is. */
    if (!rc && inoExpected && srch.inoDot && srch.inoDot != inoExpected) {
        rc = ApiretFromErrno(ENOTDIR, true);
        part.fAnotherDir = true;
    }
    /* A search of files looks at every entry it returns: the helper looks ahead. One that
    ** looks at none tries each removal first: the helper tries them ahead, where no entry
    ** listed may be a file the run holds. */
    if (!rc && !(flAttribute & FILE_DIRECTORY) && !AdmitsEvery())
        ReadAheadStart(fd, srch.vNames.p, srch.vOffsets.p, 0, srch.vOffsets.c, false, false);
    else if (!rc && !(flAttribute & FILE_DIRECTORY) && AdmitsEvery() && start.fRemoveAhead && !srch.fListsHeld)
        ReadAheadStart(fd, srch.vNames.p, srch.vOffsets.p, 0, srch.vOffsets.c, false, false, true);
    if (!rc) rc = NextEntry(static_cast<FILEFINDBUF3 *>(pfindbuf));
    if (rc) {
        InvalidateCache();
        CloseSearch();
        return rc;
    }
    *pcFileNames = 1;
    return NO_ERROR;
}

APIRET PlatFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    SEARCH &srch = part.srch;
    if (hDir != HDIR_SYSTEM || !srch.fOpen) return ERROR_INVALID_HANDLE;
    APIRET rc = CheckSearchArgs(pfindbuf, cbfindbuf, pcFilenames);
    if (rc) return rc;
    InvalidateCache();
    rc = NextEntry(static_cast<FILEFINDBUF3 *>(pfindbuf));
    *pcFilenames = rc ? 0 : 1;
    return rc;
}

APIRET PlatFindClose(HDIR hDir) {
    SEARCH &srch = part.srch;
    if (hDir != HDIR_SYSTEM || !srch.fOpen) return ERROR_INVALID_HANDLE;
    InvalidateCache();
    CloseSearch();
    return NO_ERROR;
}

uint64_t PlatSearchedIdentity() {
    SEARCH &srch = part.srch;
    if (!srch.fOpen) return 0;
    if (srch.inoDot) return srch.inoDot;
    /* Not listed (no subdirectory where links count them): its status gave its number,
    ** which on those file systems is the one a listing gives "." */
    return srch.fDirLooked && start.fSubdirsAreLinks ? part.itDir.stx.stx_ino : 0;
}

void PlatExpectSearched(uint64_t ino) {
    part.inoExpected = ino;
    part.fAnotherDir = false;
}

bool PlatSearchedAnother() { return part.fAnotherDir; }
