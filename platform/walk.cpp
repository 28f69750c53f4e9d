/* walk.cpp: where a path leads: the anchor, the cursor, and the resolution of a path to
** the directory holding its item. Uses the system-call table, the error codes and the
** caller's word on its paths.
**
** The layer keeps an open handle of the start directory (the anchor) and a cursor, the
** directory reached last, with the chain of directories down to it. Each step down opens
** one component with openat2() refusing links, magic links and mount crossings; each step
** up either reuses a handle still open or opens ".." and proves it is the directory the
** cursor came down through. Every item is then reached as (handle of its directory, its
** bare name) with calls that do not follow a link in the last component. Only a small,
** fixed number of handles stays open at any depth. */
#include "layer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/openat2.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int OPEN_DIR = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/* How the cursor opens the levels below the anchor. Where each call waits for another
** process or machine, a directory opened for reading is a round trip of its own (FUSE's
** opendir) that walking through it does not need: there a level is an O_PATH handle, and
** a search opens the directory it reads, so each directory is opened for its listings
** alone, however often threads walk through it. */
int LevelFlags() { return start.fWaits ? O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : OPEN_DIR; }
constexpr uint64_t RESOLVE_STEP =
    RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
/* One name of a listing, neither "." nor "..", cannot lead out of its directory but through a
** link or a mount, which the other flags refuse: RESOLVE_BENEATH would add only its check at
** the end of the walk, which takes a lock every thread of every process shares (the
** mount table's). */
constexpr uint64_t RESOLVE_ONE_NAME = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
uint64_t ResolveFor(const char *pszComp, unsigned cParts) {
    bool fDots = pszComp[0] == '.' && (!pszComp[1] || (pszComp[1] == '.' && !pszComp[2]));
    return cParts == 1 && !fDots && !strchr(pszComp, PLAT_SEP) ? RESOLVE_ONE_NAME : RESOLVE_STEP;
}

/* A descent of several components takes one openat2(), which refuses links, magic links and
** mount crossings on every one of them as the steps one by one would: each directory is
** then opened for its own sake only, which on a slow file system is the run's time. At most
** C_PARTS_AT_ONCE_MAX at once, so that the way back up ("../../..") stays short. */
constexpr unsigned PARTS_AT_ONCE_MAX = C_PARTS_AT_ONCE_MAX;


/* Let a level's handle go, unless the open search reads from it. */
void ReleaseFd(int fd) {
    CURSOR &cur = part.cur;
    if (fd < 0) return;
    if (fd == cur.fdLent) cur.fLentLetGo = true;
    else sysCur.pfnClose(fd);
}


void DropLevelsTo(size_t k) {
    CURSOR &cur = part.cur;
    part.agreeCursor.pch = nullptr;
    while (cur.vLevels.c > k + 1) {
        ReleaseFd(cur.vLevels.Back().fd);
        cur.vLevels.Pop();
    }
    cur.strCurRel.Cut(cur.vLevels.Back().cchEnd);
}

/* The open of the directory pszComp, one step below the cursor, was refused: grant the
** cursor's directory its owner's search permission, or pszComp its read permission, where
** either is this user's and lacks it (GrantToEmpty()). True when the open is worth a
** second try. */
bool GrantToOpen(const char *pszComp) {
    CURSOR &cur = part.cur;
    int fdHere = cur.vLevels.Back().fd;
    WHERE whereHere = cur.vLevels.c == 1 ? WHERE_START : WHERE_BELOW;
    int fdItem = sysCur.pfnOpenat2(fdHere, pszComp, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, RESOLVE_STEP);
    if (fdItem < 0) return errno == EACCES && GrantToEmpty(fdHere, whereHere);
    bool fGranted = GrantToEmpty(fdItem, WHERE_BELOW);
    sysCur.pfnClose(fdItem);
    return fGranted;
}

/* Step the cursor down into the directory pszComp: cParts components, separated by single
** separators, cchComp bytes. The room for the new level is made first: should that fail,
** the cursor is left as it was, never naming a directory whose handle it does not hold.
** A descent of several parts the kernel cannot take at once (no openat2()) is refused with
** ERROR_NOT_SUPPORTED, and nothing changes. */
APIRET Descend(const char *pszComp, size_t cchComp, unsigned cParts = 1) {
    CURSOR &cur = part.cur;
    if (!cur.vLevels.Reserve(cur.vLevels.c + 1) || !cur.strCurRel.Reserve(cur.strCurRel.c + 1 + cchComp + 1))
        return ERROR_NOT_ENOUGH_MEMORY;
    uint64_t resolve = ResolveFor(pszComp, cParts);
    int fd = sysCur.pfnOpenat2(cur.vLevels.Back().fd, pszComp, LevelFlags(), resolve);
    /* A refusal on the way is met one step at a time, where the directory that refuses is
    ** known and, when it is this user's, granted what the walk needs. */
    if (fd < 0 && cParts > 1 && errno == EACCES) return ERROR_NOT_SUPPORTED;
    if (fd < 0 && errno == EACCES && GrantToOpen(pszComp)) fd = sysCur.pfnOpenat2(cur.vLevels.Back().fd, pszComp, LevelFlags(), resolve);
    if (fd < 0) return cParts > 1 && (errno == ENOSYS || errno == EAGAIN) ? ERROR_NOT_SUPPORTED
                                                                          : ApiretFromErrno(errno, false);
    size_t n = cur.vLevels.c - 1;
    LEVEL &lvParent = cur.vLevels.Back();
    if (n > start.cKeepLevels) {
        if (!IdentityOf(lvParent.fd, &lvParent.dev, &lvParent.ino)) {
            int err = errno;
            sysCur.pfnClose(fd);
            return ApiretFromErrno(err, false);
        }
        ReleaseFd(lvParent.fd);
        lvParent.fd = -1;
    }
    /* Neither can fail: the room was made above. */
    if (cur.strCurRel.c) cur.strCurRel.Add(PLAT_SEP);
    cur.strCurRel.Add(pszComp, cchComp);
    cur.vLevels.Push(LEVEL{fd, 0, 0, cur.strCurRel.c, false, cParts});
    return NO_ERROR;
}

/* Step the cursor up to level k. A level whose handle was let go is reopened through "..",
** which must lead to the very directory recorded on the way down; anything else means the
** tree moved, and the caller walks down again from the anchor. */
bool AscendTo(size_t k) {
    CURSOR &cur = part.cur;
    while (cur.vLevels.c - 1 > k) {
        LEVEL &lvCur = cur.vLevels.Back();
        LEVEL &lvParent = cur.vLevels.p[cur.vLevels.c - 2];
        if (lvParent.fd < 0) {
            char achUp[3 * PARTS_AT_ONCE_MAX];
            for (unsigned i = 0; i < lvCur.cParts; i++) memcpy(achUp + 3 * i, "../", 3);
            achUp[3 * lvCur.cParts - 1] = '\0';
            int fd = sysCur.pfnOpenat2(lvCur.fd, achUp, LevelFlags(), 0);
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
        cur.vLevels.Pop();
    }
    cur.strCurRel.Cut(cur.vLevels.Back().cchEnd);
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

/* Where the component of pchRel that begins at k ends: at its separator, or at cchRel. */
size_t PartEnd(const char *pchRel, size_t k, size_t cchRel) {
    const char *pchSep = static_cast<const char *>(memchr(pchRel + k, PLAT_SEP, cchRel - k));
    return pchSep ? static_cast<size_t>(pchSep - pchRel) : cchRel;
}

/* Bring the cursor to the directory pchRel (cchRel bytes, below the start; empty is the
** start itself) and give its handle. Its first cchKnown bytes are known to be the cursor's
** own (the caller's word), and are not compared again. An empty, "." or ".." part is
** refused with 3. */
APIRET ResolveDir(const char *pchRel, size_t cchRel, size_t cchKnown, LEVEL **pplv) {
    CURSOR &cur = part.cur;
    part.agreeCursor.pch = nullptr; /* the cursor may move: what was known of it no longer holds */
    if (start.fd < 0) return ApiretFromErrno(start.err, false);
    size_t cchMin = std::min(cchRel, cur.strCurRel.c);
    if (cchKnown > cchMin) cchKnown = cchMin;
    if (cchRel == cur.strCurRel.c &&
        (cchKnown == cchRel || memcmp(pchRel + cchKnown, cur.strCurRel.p + cchKnown, cchRel - cchKnown) == 0)) {
        *pplv = &cur.vLevels.Back();
        return NO_ERROR;
    }
    /* The deepest level the cursor shares with the target. */
    size_t m = cchKnown + MismatchAt(pchRel + cchKnown, cur.strCurRel.Sz() + cchKnown, cchMin - cchKnown);
    size_t cchCommon;
    if (m == cchMin && (cchRel == cchMin ? (m == cur.strCurRel.c || cur.strCurRel.p[m] == PLAT_SEP)
                                         : (pchRel[m] == PLAT_SEP)))
        cchCommon = m;
    else {
        while (m > 0 && pchRel[m - 1] != PLAT_SEP) m--;
        cchCommon = m > 0 ? m - 1 : 0;
    }
    size_t k = cur.vLevels.c - 1;
    while (k > 0 && cur.vLevels.p[k].cchEnd > cchCommon) k--;
    if (!AscendTo(k)) {
        DropLevelsTo(0);
        k = 0;
    }
    /* Walk down the rest, as many components at a time as one call may take. Every part is
    ** checked before any is opened; only the parts walked now are: those shared with the
    ** cursor were when the cursor came down through them. */
    size_t i = cur.vLevels.Back().cchEnd;
    if (i > 0) i++;
    for (size_t j = i; j < cchRel;) {
        size_t e = PartEnd(pchRel, j, cchRel);
        if (IsBadPart(pchRel + j, e - j)) return ERROR_PATH_NOT_FOUND;
        if (e - j > NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
        j = e + 1;
    }
    bool fAtOnce = true;
    while (i < cchRel) {
        size_t eSpan = i, k = i;
        unsigned cParts = 0;
        while (k < cchRel) {
            size_t eNext = PartEnd(pchRel, k, cchRel);
            if (cParts > 0 && (!fAtOnce || cParts == PARTS_AT_ONCE_MAX || eNext - i > PATH_MAX - 1)) break;
            eSpan = eNext;
            cParts++;
            k = eNext + 1;
        }
        size_t cchSpan = eSpan - i;
        char achSpan[PATH_MAX];
        memcpy(achSpan, pchRel + i, cchSpan);
        achSpan[cchSpan] = '\0';
        APIRET rc = Descend(achSpan, cchSpan, cParts);
        if (rc == ERROR_NOT_SUPPORTED && cParts > 1) {
            fAtOnce = false;
            continue;
        }
        if (rc) return rc;
        i = eSpan + 1;
    }
    *pplv = &cur.vLevels.Back();
    return NO_ERROR;
}

struct PLACE {
    WHERE where;
    const char *pchRel; /* below the start: the path after it, without trailing separators */
    size_t cchRel;      /* (so not always terminated at pchRel[cchRel]) */
};

/* Is pszPath (cch bytes) outside the start directory, the start itself, or below it? */
PLACE Locate(PCSZ pszPath, size_t cch) {
    if (!start.fHave || cch == 0 || cch < start.cch || memcmp(pszPath, start.ach, start.cch) != 0 ||
        (cch > start.cch && pszPath[start.cch] != PLAT_SEP))
        return PLACE{WHERE_OUTSIDE, nullptr, 0};
    size_t i = start.cch;
    while (i < cch && pszPath[i] == PLAT_SEP) i++;
    size_t e = cch;
    while (e > i && pszPath[e - 1] == PLAT_SEP) e--;
    if (i == e) return PLACE{WHERE_START, "", 0};
    return PLACE{WHERE_BELOW, pszPath + i, e - i};
}

} // namespace

bool IdentityOf(int fd, dev_t *pdev, ino_t *pino) {
    struct statx stx;
    if (sysCur.pfnStatx(fd, "", AT_EMPTY_PATH, STATX_INO, &stx) != 0) return false;
    *pdev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    *pino = stx.stx_ino;
    return true;
}

bool IsBadPart(const char *pch, size_t cch) {
    return cch == 0 || (cch <= 2 && pch[0] == '.' && pch[cch - 1] == '.');
}

/* ---------------------------------------------------------------- the cursor */

bool CursorBegin() {
    CURSOR &cur = part.cur;
    return start.fd < 0 || cur.vLevels.c > 0 || cur.vLevels.Push(LEVEL{start.fd, start.dev, start.ino, 0, false});
}

void CursorToAnchor() { DropLevelsTo(0); }

void CursorEnd() {
    CURSOR &cur = part.cur;
    /* The anchor is the run's, not the thread's. */
    if (cur.vLevels.c) DropLevelsTo(0);
    cur.vLevels.Clear();
    cur.strCurRel.Cut(0);
    part.agreeCursor.pch = nullptr;
}

void FreeCursorState() {
    CURSOR &cur = part.cur;
    cur.vLevels.Free();
    cur.strCurRel.Free();
    part.strNormLeaf.Free();
}

/* ---------------------------------------------------------------- where a path leads */

namespace {

/* What the cursor is known to share with the part of pszPath below the start, which begins
** at pchRel. */
size_t KnownOfCursor(PCSZ pszPath, const char *pchRel) {
    CURSOR &cur = part.cur;
    size_t off = static_cast<size_t>(pchRel - pszPath);
    size_t cchEnd = Agreed(part.agreeCursor, pszPath);
    return cchEnd > off && cur.cchBaseCursor == off ? cchEnd - off : 0;
}

/* The cursor now stands at the directory of pszPath, whose part below the start begins at
** pchRel: what the caller keeps of that path, the cursor shares. */
void CursorAgrees(PCSZ pszPath, const char *pchRel) {
    CURSOR &cur = part.cur;
    cur.cchBaseCursor = static_cast<size_t>(pchRel - pszPath);
    Agree(part.agreeCursor, pszPath, cur.cchBaseCursor + cur.strCurRel.c);
}

} // namespace

APIRET ResolveItem(PCSZ pszPath, TARGET *pt) {
    PLACE p = Locate(pszPath, PathLength(pszPath));
    pt->where = p.where;
    if (p.where == WHERE_OUTSIDE) {
        pt->fdDir = AT_FDCWD;
        pt->pszName = pszPath;
        const char *pchBase = strrchr(pszPath, PLAT_SEP);
        pt->pszShown = pchBase ? pchBase + 1 : pszPath;
        return NO_ERROR;
    }
    if (p.where == WHERE_START) {
        if (start.fd < 0) return ApiretFromErrno(start.err, true);
        pt->fdDir = start.fd;
        pt->pszName = "";
        pt->pszShown = start.pszBase;
        return NO_ERROR;
    }
    const char *pchSep = static_cast<const char *>(memrchr(p.pchRel, PLAT_SEP, p.cchRel));
    size_t cchDir = pchSep ? static_cast<size_t>(pchSep - p.pchRel) : 0;
    const char *pchLeaf = pchSep ? pchSep + 1 : p.pchRel;
    size_t cchLeaf = p.cchRel - static_cast<size_t>(pchLeaf - p.pchRel);
    if (IsBadPart(pchLeaf, cchLeaf)) return ERROR_PATH_NOT_FOUND;
    LEVEL *plv;
    APIRET rc = ResolveDir(p.pchRel, cchDir, KnownOfCursor(pszPath, p.pchRel), &plv);
    if (rc) return rc;
    CursorAgrees(pszPath, p.pchRel);
    pt->fdDir = plv->fd;
    if (pchLeaf[cchLeaf] != '\0') {
        if (!part.strNormLeaf.Assign(pchLeaf, cchLeaf)) return ERROR_NOT_ENOUGH_MEMORY;
        pchLeaf = part.strNormLeaf.Sz();
    }
    pt->pszName = pchLeaf;
    pt->pszShown = pt->pszName;
    return NO_ERROR;
}

APIRET OpenSearchDir(PCSZ pszDir, size_t cchDir, int *pfd, bool *pfOwned) {
    CURSOR &cur = part.cur;
    PLACE p = cchDir ? Locate(pszDir, cchDir) : PLACE{WHERE_OUTSIDE, nullptr, 0};
    if (p.where == WHERE_OUTSIDE) {
        OWNED<STR> strDir;
        bool fOk = cchDir > 0 ? strDir.Assign(pszDir, cchDir) : strDir.Assign(".", 1);
        if (!fOk) return ERROR_NOT_ENOUGH_MEMORY;
        *pfd = sysCur.pfnOpen(strDir.Sz(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (*pfd < 0) return ApiretFromErrno(errno, false);
        *pfOwned = true;
        return NO_ERROR;
    }
    LEVEL *plv;
    APIRET rc = ResolveDir(p.pchRel, p.cchRel, p.where == WHERE_BELOW ? KnownOfCursor(pszDir, p.pchRel) : 0, &plv);
    if (rc) return rc;
    if (p.where == WHERE_BELOW) CursorAgrees(pszDir, p.pchRel);
    if (plv == cur.vLevels.p || plv->fRead || (LevelFlags() & O_PATH)) {
        /* A listing is never rewound: a FUSE client of a network share may answer a
        ** rewound one with "." and ".." alone, as though the directory were empty. A
        ** directory read before, the anchor (every thread's, so never known unread) and an
        ** O_PATH level are opened afresh to be read, lent to the search and closed when
        ** the search gives them back. */
        int fdRead = sysCur.pfnOpenat2(plv->fd, ".", OPEN_DIR, 0);
        if (fdRead < 0 && errno == EACCES && GrantToEmpty(plv->fd, p.where)) fdRead = sysCur.pfnOpenat2(plv->fd, ".", OPEN_DIR, 0);
        if (fdRead < 0) return ApiretFromErrno(errno, false);
        *pfd = cur.fdLent = fdRead;
        *pfOwned = false;
        cur.fLentLetGo = true;
        return NO_ERROR;
    }
    plv->fRead = true;
    *pfd = plv->fd;
    *pfOwned = false;
    cur.fdLent = plv->fd;
    cur.fLentLetGo = false;
    return NO_ERROR;
}

void ReturnSearchDir(int fd) {
    CURSOR &cur = part.cur;
    if (fd != cur.fdLent) return;
    if (cur.fLentLetGo) sysCur.pfnClose(fd);
    cur.fdLent = -1;
    cur.fLentLetGo = false;
}

