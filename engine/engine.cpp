/* engine.cpp: discovery, file removal and bottom-up deletion.
**
** Layout: the failure helper and the path buffers; TwkBuildTree (the first pass);
** TwkDeleteFiles and TwkDoDelete (the second pass); TwkFreeTree. */
#include "engine.h"

#include "doscalls.h"
#include "report.h"

#include <cstdlib>
#include <cstring>

DIRTREE *pdtRoot = nullptr;

namespace {

/* The one place that decides between "report and skip" and "end the run": the failure
** is recorded against pchName; with fBypassErrors 1 it is shown and 0 returned, so the
** caller goes on with the next item; otherwise fCode is returned. */
uint32_t TwkFailure(uint32_t fCode, const char *pchName) {
    pchErrorName = pchName;
    if (fBypassErrors == 1) {
        RecordError(fCode, pchName);
        return 0;
    }
    return fCode;
}

/* A path that grows and shrinks at its end. Its storage is kept from one use to the next;
** a failed allocation is told by the result, never thrown. */
struct PATHBUF {
    char *pch = nullptr;
    size_t cch = 0;
    size_t cchCap = 0;
    size_t cchSame = 0; /* leading characters unchanged since the layer last saw the path */
};

/* Keep the first cchKeep characters of pb and append cch of pch; false when out of memory,
** with pb as it was. */
bool PathPut(PATHBUF &pb, size_t cchKeep, const char *pch, size_t cch) {
    size_t cchNew = cchKeep + cch;
    if (cchNew + 1 > pb.cchCap) {
        size_t cchCap = pb.cchCap ? pb.cchCap : 256;
        while (cchCap < cchNew + 1) cchCap *= 2;
        char *pchNew = static_cast<char *>(realloc(pb.pch, cchCap));
        if (!pchNew) return false;
        if (pchNew != pb.pch) pb.cchSame = 0;
        pb.pch = pchNew;
        pb.cchCap = cchCap;
    }
    if (cchKeep < pb.cchSame) pb.cchSame = cchKeep;
    memmove(pb.pch + cchKeep, pch, cch);
    pb.cch = cchNew;
    pb.pch[cchNew] = '\0';
    return true;
}

/* Cut pb to its first cch characters. */
void PathCut(PATHBUF &pb, size_t cch) {
    if (cch < pb.cchSame) pb.cchSame = cch;
    pb.cch = cch;
    pb.pch[cch] = '\0';
}

/* pb's path for a call of the file-system layer, with what changed in it since the last:
** the layer then need not measure or compare the part that stayed. */
const char *ForCall(PATHBUF &pb) {
    PlatPathHint(pb.pch, pb.cch, pb.cchSame);
    pb.cchSame = pb.cch;
    return pb.pch;
}

/* The one path of both passes: the directory being handled, and below it, while one is
** searched, its search pattern or the file being handled. It grows and shrinks at its end
** as the walk goes down and up, so no node keeps a path and no step copies one. Long-lived,
** so that pchErrorName may point into it after a failure. */
thread_local PATHBUF bufPath;

/* The start directory was given with a trailing separator, which its children's paths
** share (no second one is added). */
bool fRootEndsInSep = false;

/* bufPath holds the path of pdt's parent: make it pdt's. */
bool WalkDown(const DIRTREE *pdt) {
    size_t cch = bufPath.cch;
    if (!(pdt->pdtParent == pdtRoot && fRootEndsInSep) && !PathPut(bufPath, cch++, &PLAT_SEP, 1))
        return false;
    return PathPut(bufPath, cch, pdt->pchName, strlen(pdt->pchName));
}

/* bufPath holds the path of pdt, not the root: make it its parent's. */
void WalkUp(const DIRTREE *pdt) {
    size_t cch = bufPath.cch - strlen(pdt->pchName);
    if (!(pdt->pdtParent == pdtRoot && fRootEndsInSep)) cch--;
    PathCut(bufPath, cch);
}

/* bufPath holds the path of pdtFrom: make it that of its sibling pdtTo. */
bool WalkAcross(const DIRTREE *pdtFrom, const DIRTREE *pdtTo) {
    WalkUp(pdtFrom);
    return WalkDown(pdtTo);
}

/* After the directory path bufPath holds (cchDir characters), put its search pattern: a
** separator, unless the path ends in one (only the start directory, as given, can), then
** "*.*". Returns where the names of its entries go, or 0 when out of memory. */
size_t PutPattern(size_t cchDir) {
    size_t cchPrefix = cchDir > 0 && bufPath.pch[cchDir - 1] == PLAT_SEP ? cchDir : cchDir + 1;
    if ((cchPrefix > cchDir && !PathPut(bufPath, cchDir, &PLAT_SEP, 1)) ||
        !PathPut(bufPath, cchPrefix, "*.*", 3))
        return 0;
    return cchPrefix;
}

/* Is the item gone already? Another cleanup of the same tree may be quicker: what it
** removed needs no deletion, and no report. Only a name that is not there is gone: a link
** or a file where a directory was is a failure like any other. */
bool IsGone(APIRET rc) { return PlatIsGone(rc); }

/* Out of memory: a failure that names no item. */
uint32_t NoMemory() {
    pchErrorName = nullptr;
    return FAIL_MEMORY;
}

/* Take the node pdt, which has no children, out of the tree and release it. */
void TwkUnlinkNode(DIRTREE *pdt) {
    if (pdt->pdtPrev) pdt->pdtPrev->pdtNext = pdt->pdtNext;
    else pdt->pdtParent->pdtChild = pdt->pdtNext;
    if (pdt->pdtNext) pdt->pdtNext->pdtPrev = pdt->pdtPrev;
    free(pdt->pchName);
    free(pdt);
}

} // namespace

uint32_t TwkBuildTree(const char *pchStartDir) {
    FILEFINDBUF3 ffb;
    ULONG cFound;
    HDIR hdir;

    /* 1. The root node holds the start directory exactly as given; every other node
    **    holds its own name, and the path is built as the scan moves. */
    DIRTREE *pdt = static_cast<DIRTREE *>(calloc(1, sizeof(DIRTREE)));
    if (!pdt) return FAIL_MEMORY;
    pdtRoot = pdt;
    size_t cchStart = strlen(pchStartDir);
    pdt->pchName = static_cast<char *>(malloc(cchStart + 1));
    if (!pdt->pchName) return FAIL_MEMORY;
    memcpy(pdt->pchName, pchStartDir, cchStart + 1);
    fRootEndsInSep = cchStart > 0 && pchStartDir[cchStart - 1] == PLAT_SEP;
    if (!PathPut(bufPath, 0, pchStartDir, cchStart)) return NoMemory();
    TRACE("Root Directory is %s", PathText(pchStartDir));

    DIRTREE *pdtCur = pdtRoot;
    for (;;) {
        /* 2. Search the current directory for every subdirectory, hidden and system ones
        **    included: a directory left out would keep all above it from being deleted.
        **    bufPath holds its path; the pattern and each name found go after it. */
        size_t cchDir = bufPath.cch;
        size_t cchPrefix = PutPattern(cchDir);
        if (!cchPrefix) return NoMemory();
        TRACE("Doing Find First for %s", PathTextN(bufPath.pch, bufPath.cch));
        hdir = HDIR_SYSTEM;
        cFound = 1;
        fDosErr = DosFindFirst(ForCall(bufPath), &hdir,
                               MUST_HAVE_DIRECTORY | FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM,
                               &ffb, sizeof ffb, &cFound, FIL_STANDARD);
        DIRTREE *pdtLast = nullptr;
        bool fGone = false;
        if (fDosErr) {
            TRACE("Find First Returned %u", fDosErr);
            bool fNotFound = fDosErr == ERROR_FILE_NOT_FOUND || fDosErr == ERROR_PATH_NOT_FOUND;
            if (fNotFound && pdtCur == pdtRoot) {
                /* A missing start directory, or a file in its place, is nothing to delete. */
                fDosErr = 0;
                TwkFreeTree();
                return 0;
            } else if (fNotFound && IsGone(fDosErr)) {
                /* A directory of the tree gone before its turn (another cleanup was
                ** quicker) needs no deletion: it leaves the tree, and the scan goes on. */
                fGone = true;
            } else if (fDosErr != ERROR_NO_MORE_FILES) {
                return FAIL_FIND_FIRST;
            }
            fDosErr = 0;
        } else {
            /* 3. Record each subdirectory, in the order found; only "." and ".." are not
            **    directories of the tree. */
            for (;;) {
                if (!PlatIsDotEntry(ffb.achName)) {
                    DIRTREE *pdtNew = static_cast<DIRTREE *>(calloc(1, sizeof(DIRTREE)));
                    if (!pdtNew) return FAIL_MEMORY;
                    size_t cchName = strlen(ffb.achName);
                    pdtNew->pchName = static_cast<char *>(malloc(cchName + 1));
                    if (!pdtNew->pchName) {
                        free(pdtNew);
                        return FAIL_MEMORY;
                    }
                    memcpy(pdtNew->pchName, ffb.achName, cchName + 1);
                    if (fpLogging) {
                        if (!PathPut(bufPath, cchPrefix, ffb.achName, cchName)) {
                            free(pdtNew->pchName);
                            free(pdtNew);
                            return NoMemory();
                        }
                        TRACE("Found Directory %s", PathTextN(bufPath.pch, bufPath.cch));
                    }
                    if (!pdtLast) {
                        pdtNew->pdtParent = pdtCur;
                        if (!pdtCur->pdtChild) pdtCur->pdtChild = pdtNew;
                    } else {
                        pdtNew->pdtParent = pdtLast->pdtParent;
                        pdtLast->pdtNext = pdtNew;
                        pdtNew->pdtPrev = pdtLast;
                    }
                    pdtLast = pdtNew;
                }
                cFound = 1;
                fDosErr = DosFindNext(hdir, &ffb, sizeof ffb, &cFound);
                if (fDosErr) {
                    TRACE("Find Next Returned %u", fDosErr);
                    if (fDosErr != ERROR_NO_MORE_FILES) return FAIL_FIND_NEXT;
                    fDosErr = DosFindClose(hdir);
                    if (fDosErr) return FAIL_FIND_CLOSE;
                    break;
                }
            }
        }
        PathCut(bufPath, cchDir);

        /* 4. Next: the last subdirectory found, else the nearest earlier sibling of this
        **    directory or of one above it; none left means the tree is complete. */
        if (pdtLast) {
            pdtCur = pdtLast;
            if (!WalkDown(pdtCur)) return NoMemory();
            continue;
        }
        DIRTREE *pdtGone = fGone ? pdtCur : nullptr;
        while (!pdtCur->pdtPrev && pdtCur->pdtParent) {
            WalkUp(pdtCur);
            pdtCur = pdtCur->pdtParent;
        }
        DIRTREE *pdtNext = pdtCur->pdtPrev;
        if (pdtNext && !WalkAcross(pdtCur, pdtNext)) return NoMemory();
        if (pdtGone) TwkUnlinkNode(pdtGone);
        if (!pdtNext) return 0;
        pdtCur = pdtNext;
    }
}

namespace {

/* Clear the attributes of the file whose path bufPath holds and delete it. Returns 0, also
** after a failure that was reported and skipped, or the code that ends the run. */
uint32_t TwkDeleteOneFile() {
    const char *pchPath = bufPath.pch;
    FILESTATUS3 fs;
    fDosErr = DosQueryPathInfo(ForCall(bufPath), FIL_STANDARD, &fs, sizeof fs);
    if (IsGone(fDosErr)) return 0;
    if (fDosErr) return TwkFailure(FAIL_QUERY_PATH_INFO, pchPath);
    TRACE("File %s Attributes are %X", PathTextN(pchPath, bufPath.cch), fs.attrFile);

    fs.attrFile = FILE_NORMAL;
    fDosErr = DosSetPathInfo(ForCall(bufPath), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
    if (IsGone(fDosErr)) return 0;
    if (fDosErr) return TwkFailure(FAIL_SET_PATH_INFO, pchPath);

    TRACE("Deleting File %s", PathTextN(pchPath, bufPath.cch));
    fDosErr = DosDelete(ForCall(bufPath));
    if (IsGone(fDosErr)) return 0;
    /* The change above waits for the removal; when the removal fails, the change is made,
    ** and its own failure is told as the change's. */
    if (fDosErr) return TwkFailure(PlatHeldChangeFailed() ? FAIL_SET_PATH_INFO : FAIL_DELETE_FILE, pchPath);
    return 0;
}

/* TwkDeleteFiles on the directory whose path bufPath holds (cchDir characters). Returns
** with bufPath as it came unless a failure ends the run: then bufPath names its item. */
uint32_t TwkDeleteFilesHere(size_t cchDir) {
    FILEFINDBUF3 ffb;
    ULONG cFound = 1;
    HDIR hdir = HDIR_SYSTEM;
    size_t cchPrefix = PutPattern(cchDir);
    if (!cchPrefix) return NoMemory();

    /* 1. Search for the files of every attribute; directories are not returned. */
    TRACE("Doing Find First for %s", PathTextN(bufPath.pch, bufPath.cch));
    fDosErr = DosFindFirst(ForCall(bufPath), &hdir, FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY,
                           &ffb, sizeof ffb, &cFound, FIL_STANDARD);
    uint32_t fResult = 0;
    if (fDosErr) {
        TRACE("Find First Returned %u", fDosErr);
        /* A directory another cleanup removed since the tree was found has no files left,
        ** and its own removal will find it gone. */
        if (fDosErr != ERROR_NO_MORE_FILES && !IsGone(fDosErr)) fResult = TwkFailure(FAIL_FIND_FIRST, bufPath.pch);
    } else {
        /* 2. Each file alike, the first included: clear its attributes, then delete it. */
        for (;;) {
            if (!PathPut(bufPath, cchPrefix, ffb.achName, ffb.cchName)) return NoMemory();
            fResult = TwkDeleteOneFile();
            if (fResult) return fResult;

            cFound = 1;
            fDosErr = DosFindNext(hdir, &ffb, sizeof ffb, &cFound);
            if (fDosErr) {
                TRACE("Find Next Returned %u", fDosErr);
                if (fDosErr == ERROR_NO_MORE_FILES) {
                    fDosErr = DosFindClose(hdir);
                    if (fDosErr) {
                        /* Never skipped: the search cannot be trusted to be gone. */
                        pchErrorName = nullptr;
                        return FAIL_FIND_CLOSE;
                    }
                } else {
                    /* The rest of this directory stays; the next search replaces this one. */
                    fResult = TwkFailure(FAIL_FIND_NEXT, nullptr);
                }
                break;
            }
        }
    }
    if (fResult) return fResult;
    PathCut(bufPath, cchDir);
    return 0;
}

} // namespace

uint32_t TwkDeleteFiles(const char *pchDir) {
    if (pchDir != bufPath.pch && !PathPut(bufPath, 0, pchDir, strlen(pchDir))) return NoMemory();
    return TwkDeleteFilesHere(bufPath.cch);
}

namespace {

/* Empty the directory pdt, whose path bufPath holds, make it plain, and delete it. Returns
** 0, also after a failure that was reported and skipped, or the code that ends the run. */
uint32_t TwkDeleteOneDir(DIRTREE *pdt) {
    FILESTATUS3 fs;
    TRACE("Starting File Delete for Directory %s", PathTextN(bufPath.pch, bufPath.cch));
    if (uint32_t fResult = TwkDeleteFilesHere(bufPath.cch)) return fResult;

    /* 1. Make the directory itself plain, so that a read-only one goes too. Only the start
    **    directory can end in a separator, which it loses here, in its node too. */
    if (pdt == pdtRoot && fRootEndsInSep && bufPath.cch > 0) {
        PathCut(bufPath, bufPath.cch - 1);
        pdt->pchName[strlen(pdt->pchName) - 1] = '\0';
    }
    const char *pchPath = bufPath.pch;
    fDosErr = DosQueryPathInfo(ForCall(bufPath), FIL_STANDARD, &fs, sizeof fs);
    if (IsGone(fDosErr)) return 0;
    if (fDosErr) {
        pchErrorName = nullptr;
        return FAIL_QUERY_PATH_INFO;
    }
    TRACE("Directory %s Attributes are %X", PathTextN(pchPath, bufPath.cch), fs.attrFile);
    fs.attrFile = FILE_DIRECTORY;
    fDosErr = DosSetPathInfo(ForCall(bufPath), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
    if (IsGone(fDosErr)) return 0;
    if (fDosErr) {
        pchErrorName = nullptr;
        return FAIL_SET_PATH_INFO;
    }

    /* 2. Remove it. A refusal is reported and skipped, or ends the run under -B; the
    **    change above waits for the removal, and its own failure ends the run. */
    TRACE("Deleting Directory %s", PathTextN(pchPath, bufPath.cch));
    fDosErr = DosDeleteDir(ForCall(bufPath));
    if (IsGone(fDosErr)) return 0;
    if (fDosErr && PlatHeldChangeFailed()) {
        pchErrorName = nullptr;
        return FAIL_SET_PATH_INFO;
    }
    if (fDosErr) return TwkFailure(FAIL_DELETE_DIR, pchPath);
    return 0;
}

} // namespace

uint32_t TwkDoDelete() {
    int fDescended = 0;
    int fAscended = 0;

    /* The walk starts at the root's last child, or the root when it has none; bufPath
    ** follows it. */
    DIRTREE *pdt = pdtRoot;
    if (!PathPut(bufPath, 0, pdt->pchName, strlen(pdt->pchName))) return NoMemory();
    if (pdt->pdtChild) {
        pdt = pdt->pdtChild;
        while (pdt->pdtNext) pdt = pdt->pdtNext;
        if (!WalkDown(pdt)) return NoMemory();
    }
    for (;;) {
        /* 1. Just stepped down: the last of these siblings comes first. */
        if (fDescended) {
            fDescended = 0;
            DIRTREE *pdtLast = pdt;
            while (pdtLast->pdtNext) pdtLast = pdtLast->pdtNext;
            if (pdtLast != pdt && !WalkAcross(pdt, pdtLast)) return NoMemory();
            pdt = pdtLast;
        }
        if (pdt->pdtChild && !fAscended) {
            /* 2. Its subdirectories go before it. */
            pdt = pdt->pdtChild;
            if (!WalkDown(pdt)) return NoMemory();
            fDescended = 1;
        } else {
            /* 3. Its subdirectories are gone: empty it and delete it. */
            fAscended = 0;
            if (uint32_t fResult = TwkDeleteOneDir(pdt)) return fResult;

            /* 4. On to the sibling found before it, or up to the parent. */
            if (pdt->pdtPrev) {
                if (!WalkAcross(pdt, pdt->pdtPrev)) return NoMemory();
                pdt = pdt->pdtPrev;
            } else {
                if (pdt->pdtParent) WalkUp(pdt);
                pdt = pdt->pdtParent;
                fAscended = 1;
            }
        }
        if (!pdt) return 0;
    }
}

void TwkFreeTree() {
    /* Post-order without recursion: the tree may be deeper than the stack allows. */
    DIRTREE *pdt = pdtRoot;
    while (pdt) {
        if (pdt->pdtChild) {
            pdt = pdt->pdtChild;
            continue;
        }
        DIRTREE *pdtNext = pdt->pdtNext ? pdt->pdtNext : pdt->pdtParent;
        if (pdt->pdtParent && pdt->pdtParent->pdtChild == pdt)
            pdt->pdtParent->pdtChild = pdt->pdtNext;
        free(pdt->pchName);
        free(pdt);
        pdt = pdtNext;
    }
    pdtRoot = nullptr;
}
