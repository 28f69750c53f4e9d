/* engine.cpp: discovery, file removal and bottom-up deletion.
**
** Layout: the failure helper and the path buffers; TwkBuildTree (the first pass);
** TwkDeleteFiles and TwkDoDelete (the second pass); the second pass on several threads
** (TwkDoDeleteParallel) and the first (TwkBuildTreeParallel), each putting its record out
** in the serial order; TwkFreeTree.
**
** On several threads, each thread keeps its own bufPath and its own state of the layer;
** the tree is shared, and a node is written only by the thread that searches it (its
** subdirectories) or by the run's own thread (a gone directory leaves the tree). */
#include "engine.h"

#include "doscalls.h"
#include "report.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <type_traits>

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

/* A parallel run ended: the directories still under way stop at their next file. */
std::atomic<bool> fAbandon{false};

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

namespace {

/* The start of the first pass: the root node holds the start directory exactly as given;
** every other node holds its own name, and the path is built as the scan moves. */
uint32_t BeginTree(const char *pchStartDir) {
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
    return 0;
}

/* What one search of the first pass found of its directory. */
enum SEARCHED { SEARCHED_OK, SEARCHED_GONE, SEARCHED_NO_START };

/* Search the directory pdtCur, whose path bufPath holds, for every subdirectory, hidden
** and system ones included (a directory left out would keep all above it from being
** deleted), and record each under pdtCur in the order found. Returns 0 or the failure
** code, and in *pSearched whether the directory was gone before its turn (another cleanup
** was quicker) or, for the start directory, missing. bufPath is as it came. */
uint32_t SearchForDirs(DIRTREE *pdtCur, SEARCHED *pSearched) {
    FILEFINDBUF3 ffb;
    ULONG cFound;
    HDIR hdir;
    *pSearched = SEARCHED_OK;
    size_t cchDir = bufPath.cch;
    size_t cchPrefix = PutPattern(cchDir);
    if (!cchPrefix) return NoMemory();
    TRACE("Doing Find First for %s", PathTextN(bufPath.pch, bufPath.cch));
    hdir = HDIR_SYSTEM;
    cFound = 1;
    fDosErr = DosFindFirst(ForCall(bufPath), &hdir, MUST_HAVE_DIRECTORY | FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM,
                           &ffb, sizeof ffb, &cFound, FIL_STANDARD);
    if (fDosErr) {
        TRACE("Find First Returned %u", fDosErr);
        bool fNotFound = fDosErr == ERROR_FILE_NOT_FOUND || fDosErr == ERROR_PATH_NOT_FOUND;
        if (fNotFound && pdtCur == pdtRoot) {
            /* A missing start directory, or a file in its place, is nothing to delete. */
            *pSearched = SEARCHED_NO_START;
        } else if (fNotFound && IsGone(fDosErr)) {
            /* A directory of the tree gone before its turn needs no deletion: it leaves
            ** the tree, and the scan goes on. */
            *pSearched = SEARCHED_GONE;
        } else if (fDosErr != ERROR_NO_MORE_FILES) {
            return FAIL_FIND_FIRST;
        }
        fDosErr = 0;
        PathCut(bufPath, cchDir);
        return 0;
    }
    /* Each subdirectory, in the order found; only "." and ".." are not directories of
    ** the tree. */
    DIRTREE *pdtLast = nullptr;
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
            pdtNew->pdtParent = pdtCur;
            if (!pdtLast) {
                pdtCur->pdtChild = pdtNew;
            } else {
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
    PathCut(bufPath, cchDir);
    return 0;
}

} // namespace

uint32_t TwkBuildTree(const char *pchStartDir) {
    if (uint32_t fResult = BeginTree(pchStartDir)) return fResult;
    DIRTREE *pdtCur = pdtRoot;
    for (;;) {
        SEARCHED searched;
        if (uint32_t fResult = SearchForDirs(pdtCur, &searched)) return fResult;
        if (searched == SEARCHED_NO_START) {
            TwkFreeTree();
            return 0;
        }

        /* Next: the last subdirectory found, else the nearest earlier sibling of this
        ** directory or of one above it; none left means the tree is complete. */
        if (pdtCur->pdtChild) {
            pdtCur = pdtCur->pdtChild;
            while (pdtCur->pdtNext) pdtCur = pdtCur->pdtNext;
            if (!WalkDown(pdtCur)) return NoMemory();
            continue;
        }
        DIRTREE *pdtGone = searched == SEARCHED_GONE ? pdtCur : nullptr;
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
            if (fAbandon.load(std::memory_order_relaxed)) return FAIL_UNKNOWN;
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

/* ---------------------------------------------------------------- the parallel deletion */

namespace {

/* One directory of the deletion, in the order TwkDoDelete() deletes them. */
enum : uint8_t { JOB_WAITING, JOB_READY, JOB_RUNNING, JOB_DONE };
constexpr uint32_t NO_PARENT = UINT32_MAX;
constexpr size_t NO_HEAD = SIZE_MAX; /* the run ended: the record is no job's */
struct JOB {
    DIRTREE *pdt;
    uint32_t iParent; /* the job of its parent directory */
    uint32_t cWait;   /* its subdirectories not yet done */
    uint32_t depth;   /* below the start directory */
    uint8_t state;
};

/* What a job under way leaves for its turn in the record; one for each place of the
** window, job i's at i % C_AHEAD. */
struct SLOT {
    OUTLINES ol;
    size_t iJob;
    bool fDirect;      /* its lines went out as they came: the record was its own */
    uint32_t fResult;
    uint32_t fDosErr;
    char *pchName;     /* a copy of pchErrorName */
};

struct PARALLEL {
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condWork = PTHREAD_COND_INITIALIZER; /* a job became ready, or the run ended */
    pthread_cond_t condTurn = PTHREAD_COND_INITIALIZER; /* the record moved on, or a job ended */
    JOB *pJobs = nullptr;
    size_t cJobs = 0;
    SLOT aSlots[C_AHEAD];
    /* The first job whose steps are not all on record. Written under mtx; read without
    ** it by the job that waits for its turn. */
    std::atomic<size_t> iHead{0};
    size_t cRunning = 0;
    bool fStop = false;
    uint32_t fResult = 0;
    uint32_t fDosErr = 0;
    char *pchName = nullptr;
} par;

/* The name the failure that ended a parallel run is reported against. */
char *pchParallelFailure = nullptr;

/* Where a thread's bufPath stands, and the nodes between there and the next job. */
struct WALKER {
    const DIRTREE *pdt;
    uint32_t depth;
    const DIRTREE **ppdtDown = nullptr;
    size_t cDownCap = 0;
};

/* bufPath holds the path of w.pdt: make it that of pdt, at depth, through their nearest
** common directory. */
bool WalkTo(WALKER &w, const DIRTREE *pdt, uint32_t depth) {
    const DIRTREE *pdtUp = w.pdt;
    uint32_t dUp = w.depth, dDown = depth;
    size_t cDown = 0;
    auto down = [&](const DIRTREE *p) {
        if (cDown == w.cDownCap) {
            size_t cCap = w.cDownCap ? w.cDownCap * 2 : 64;
            void *pv = realloc(w.ppdtDown, cCap * sizeof *w.ppdtDown);
            if (!pv) return false;
            w.ppdtDown = static_cast<const DIRTREE **>(pv);
            w.cDownCap = cCap;
        }
        w.ppdtDown[cDown++] = p;
        return true;
    };
    while (dUp > dDown) {
        WalkUp(pdtUp);
        pdtUp = pdtUp->pdtParent;
        dUp--;
    }
    while (dDown > dUp) {
        if (!down(pdt)) return false;
        pdt = pdt->pdtParent;
        dDown--;
    }
    while (pdtUp != pdt) {
        WalkUp(pdtUp);
        pdtUp = pdtUp->pdtParent;
        dUp--;
        if (!down(pdt)) return false;
        pdt = pdt->pdtParent;
    }
    w.pdt = pdt;
    w.depth = dUp;
    while (cDown > 0) {
        const DIRTREE *p = w.ppdtDown[--cDown];
        if (!WalkDown(p)) return false;
        w.pdt = p;
        w.depth++;
    }
    return true;
}

/* Under par.mtx: put out every job at the head of the record that is done. Its lines are
** written before the record moves on: the jobs under way are then never more than the
** window past the log's end. */
void AdvanceRecord() {
    size_t i = par.iHead.load(std::memory_order_relaxed);
    while (!par.fStop && i < par.cJobs && par.pJobs[i].state == JOB_DONE) {
        SLOT &s = par.aSlots[i % C_AHEAD];
        if (!s.fDirect) OutLinesPut(s.ol);
        if (s.fResult) {
            /* The record ends here: no job after it ever has its turn. */
            par.fStop = true;
            par.fResult = s.fResult;
            par.fDosErr = s.fDosErr;
            par.pchName = s.pchName;
            s.pchName = nullptr;
            fAbandon.store(true, std::memory_order_relaxed);
            par.iHead.store(NO_HEAD, std::memory_order_release);
            return;
        }
        /* The head passes to a job under way, which may make a change at once. */
        if (i + 1 < par.cJobs && par.pJobs[i + 1].state != JOB_DONE) LogFlush();
        par.iHead.store(++i, std::memory_order_release);
    }
}

/* The report writer's question for a thread that keeps its lines in pol, of either pass:
** the record is its own when fMine() holds, now (or, with fWait, once it does, waiting on
** cond under mtx, which guards fEnded): what it kept goes out, fDirect is set, and the rest
** goes out as it comes. After the run ended before it, what it kept is dropped. */
template <typename F>
void AwaitTurn(OUTLINES *pol, bool fWait, pthread_mutex_t &mtx, pthread_cond_t &cond, const bool &fEnded,
               F fMine, bool &fDirect) {
    if (!fMine()) {
        if (!fWait) return;
        pthread_mutex_lock(&mtx);
        while (!fMine() && !fEnded) pthread_cond_wait(&cond, &mtx);
        bool fCame = fMine();
        pthread_mutex_unlock(&mtx);
        if (!fCame) {
            pol->cb = 0;
            pol->fConsole = false;
            return;
        }
    }
    /* First, so that what puts the lines out writes them, not keeps them again. */
    pOutLines = nullptr;
    fDirect = true;
    OutLinesPut(*pol);
}

void TakeTurn(OUTLINES *pol, bool fWait) {
    SLOT &s = *static_cast<SLOT *>(pol->pvOwner);
    AwaitTurn(pol, fWait, par.mtx, par.condTurn, par.fStop,
              [&] { return par.iHead.load(std::memory_order_acquire) == s.iJob; }, s.fDirect);
}

/* Run job i on this thread; fHead: the record is its own from the start. */
void RunJob(WALKER &w, size_t i, bool fHead) {
    JOB &job = par.pJobs[i];
    SLOT &s = par.aSlots[i % C_AHEAD];
    s.iJob = i;
    s.fDirect = fHead;
    s.ol.cb = 0;
    s.ol.fConsole = false;
    s.ol.pfnTurn = TakeTurn;
    s.ol.pvOwner = &s;
    pOutLines = fHead ? nullptr : &s.ol;
    fDosErr = 0;
    uint32_t fResult;
    if (!WalkTo(w, job.pdt, job.depth)) {
        fResult = NoMemory();
    } else {
        size_t cchDir = bufPath.cch;
        fResult = TwkDeleteOneDir(job.pdt);
        if (fResult && pchErrorName) {
            size_t cch = strlen(pchErrorName);
            s.pchName = static_cast<char *>(malloc(cch + 1));
            if (s.pchName) memcpy(s.pchName, pchErrorName, cch + 1);
        }
        /* The start directory is the last job: its path may have lost its separator. */
        if (job.pdt != pdtRoot) PathCut(bufPath, cchDir);
    }
    pOutLines = nullptr;
    s.fResult = fResult;
    s.fDosErr = fDosErr;

    pthread_mutex_lock(&par.mtx);
    job.state = JOB_DONE;
    par.cRunning--;
    size_t iHeadBefore = par.iHead.load(std::memory_order_relaxed);
    bool fParentReady = job.iParent != NO_PARENT && --par.pJobs[job.iParent].cWait == 0;
    if (fParentReady) par.pJobs[job.iParent].state = JOB_READY;
    AdvanceRecord();
    /* Every waiter wakes only when the record moved (the window too) or the run ends: a
    ** job made ready wakes one helper, and this thread's own, if it is the head's. */
    if (par.iHead.load(std::memory_order_relaxed) != iHeadBefore || par.fStop) {
        pthread_cond_broadcast(&par.condTurn);
        pthread_cond_broadcast(&par.condWork);
    } else if (fParentReady) {
        if (job.iParent == iHeadBefore) pthread_cond_broadcast(&par.condTurn);
        else pthread_cond_signal(&par.condWork);
    }
    pthread_mutex_unlock(&par.mtx);
}

/* A helper's start: its walk and its path at the start directory (pdt null when out of
** memory), and its end: what they and its state of the layer hold is let go. */
WALKER WalkerAtRoot() {
    WALKER w;
    w.pdt = pdtRoot;
    w.depth = 0;
    if (!PathPut(bufPath, 0, pdtRoot->pchName, strlen(pdtRoot->pchName))) w.pdt = nullptr;
    return w;
}

void EndHelper(WALKER &w) {
    free(w.ppdtDown);
    free(bufPath.pch);
    bufPath = PATHBUF{};
    PlatThreadEnd();
}

/* A helper thread: any ready job after the head, within the window. It never runs the
** head's job, which the run's own thread always can: so a helper that waits for its turn
** never keeps the record from moving on. */
void *Helper(void *) {
    PlatThreadBegin();
    WALKER w = WalkerAtRoot();
    pthread_mutex_lock(&par.mtx);
    while (w.pdt && !par.fStop) {
        size_t iHead = par.iHead.load(std::memory_order_relaxed);
        if (iHead >= par.cJobs) break;
        size_t iEnd = iHead + C_AHEAD < par.cJobs ? iHead + C_AHEAD : par.cJobs;
        size_t i = iHead + 1;
        while (i < iEnd && par.pJobs[i].state != JOB_READY) i++;
        if (i >= iEnd) {
            pthread_cond_wait(&par.condWork, &par.mtx);
            continue;
        }
        par.pJobs[i].state = JOB_RUNNING;
        par.cRunning++;
        pthread_mutex_unlock(&par.mtx);
        RunJob(w, i, false);
        pthread_mutex_lock(&par.mtx);
    }
    pthread_mutex_unlock(&par.mtx);
    EndHelper(w);
    return nullptr;
}

/* The jobs in the order TwkDoDelete() takes the directories: each directory after its
** subdirectories, the last found first. False when out of memory. */
bool ListJobs() {
    size_t cCap = 0;
    uint32_t *piOpen = nullptr; /* jobs whose parent is not listed yet, the latest on top */
    size_t cOpen = 0, cOpenCap = 0;
    bool fOk = true;
    uint32_t depth = 0;
    auto deepest = [&](DIRTREE *p) {
        while (p->pdtChild) {
            p = p->pdtChild;
            while (p->pdtNext) p = p->pdtNext;
            depth++;
        }
        return p;
    };
    DIRTREE *pdt = deepest(pdtRoot);
    auto grow = [](auto *&p, size_t &cCapOf) {
        size_t cNew = cCapOf ? cCapOf * 2 : 1024;
        void *pv = realloc(p, cNew * sizeof *p);
        if (!pv) return false;
        p = static_cast<std::remove_reference_t<decltype(p)>>(pv);
        cCapOf = cNew;
        return true;
    };
    for (;;) {
        if (par.cJobs >= NO_PARENT - 1 || (par.cJobs == cCap && !grow(par.pJobs, cCap)) ||
            (cOpen == cOpenCap && !grow(piOpen, cOpenCap))) {
            fOk = false;
            break;
        }
        /* Its subdirectories were listed just before it, and are the top of the open. */
        uint32_t iJob = static_cast<uint32_t>(par.cJobs++);
        uint32_t cChildren = 0;
        for (DIRTREE *p = pdt->pdtChild; p; p = p->pdtNext) cChildren++;
        for (uint32_t k = 0; k < cChildren; k++) par.pJobs[piOpen[--cOpen]].iParent = iJob;
        par.pJobs[iJob] = JOB{pdt, NO_PARENT, cChildren, depth, cChildren ? JOB_WAITING : JOB_READY};
        piOpen[cOpen++] = iJob;
        if (pdt == pdtRoot) break;
        if (pdt->pdtPrev) {
            pdt = deepest(pdt->pdtPrev);
        } else {
            pdt = pdt->pdtParent;
            depth--;
        }
    }
    free(piOpen);
    return fOk;
}

} // namespace

/* ---------------------------------------------------------------- the parallel discovery */

namespace {

/* One directory's search in the first pass. A task is queued, then searched by whichever
** thread takes it, then put on record when the record's walk reaches it, and freed. */
enum : uint8_t { TASK_QUEUED, TASK_RUNNING, TASK_DONE };
struct TASK {
    DIRTREE *pdt;
    uint32_t depth;
    uint8_t state;
    bool fDirect;      /* its lines went out as they came */
    uint32_t fResult;
    uint32_t fDosErr;  /* the code of the call that failed, for the report */
    SEARCHED searched;
    OUTLINES ol;
    TASK *ptPrevQ, *ptNextQ; /* in the queue, while queued */
    TASK **aptChildren;      /* once searched: one task for each subdirectory, in order */
    uint32_t cChildren;
};

struct DISCOVERY {
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condWork = PTHREAD_COND_INITIALIZER;
    pthread_cond_t condTurn = PTHREAD_COND_INITIALIZER;
    TASK *ptTop = nullptr;           /* the queue: the task queued last first */
    std::atomic<TASK *> ptHead{nullptr}; /* the task the record waits for */
    size_t cDoneAhead = 0;           /* searched by a helper, not yet on record */
    bool fEnd = false;
} disc;

void Unqueue(TASK *pt) {
    if (pt->ptPrevQ) pt->ptPrevQ->ptNextQ = pt->ptNextQ;
    else disc.ptTop = pt->ptNextQ;
    if (pt->ptNextQ) pt->ptNextQ->ptPrevQ = pt->ptPrevQ;
    pt->ptPrevQ = pt->ptNextQ = nullptr;
}

void Enqueue(TASK *pt) {
    pt->ptPrevQ = nullptr;
    pt->ptNextQ = disc.ptTop;
    if (disc.ptTop) disc.ptTop->ptPrevQ = pt;
    disc.ptTop = pt;
}

/* A task for each subdirectory search recorded under pdt, at depth; false when out of
** memory (then none). */
bool MakeTasks(const DIRTREE *pdt, uint32_t depth, TASK ***papt, uint32_t *pc) {
    uint32_t c = 0;
    for (DIRTREE *p = pdt->pdtChild; p; p = p->pdtNext) c++;
    *papt = nullptr;
    *pc = 0;
    if (c == 0) return true;
    TASK **apt = static_cast<TASK **>(malloc(c * sizeof *apt));
    if (!apt) return false;
    uint32_t k = 0;
    for (DIRTREE *p = pdt->pdtChild; p; p = p->pdtNext, k++) {
        apt[k] = static_cast<TASK *>(calloc(1, sizeof(TASK)));
        if (!apt[k]) {
            while (k > 0) free(apt[--k]);
            free(apt);
            return false;
        }
        apt[k]->pdt = p;
        apt[k]->depth = depth + 1;
        apt[k]->state = TASK_QUEUED;
        apt[k]->ol = OUTLINES{};
    }
    *papt = apt;
    *pc = c;
    return true;
}

void FreeTask(TASK *pt) {
    OutLinesFree(pt->ol);
    free(pt->aptChildren);
    free(pt);
}

void TakeSearchTurn(OUTLINES *pol, bool fWait) {
    TASK *pt = static_cast<TASK *>(pol->pvOwner);
    AwaitTurn(pol, fWait, disc.mtx, disc.condTurn, disc.fEnd,
              [&] { return disc.ptHead.load(std::memory_order_acquire) == pt; }, pt->fDirect);
}

/* Search the task's directory on this thread; fHead: the record is its own. A helper
** then goes on with the subdirectory the serial scan takes next, where its cursor already
** is (a chain is searched by one thread); the rest are queued. Returns that one, or null. */
TASK *RunSearch(WALKER &w, TASK *pt, bool fHead) {
    pt->fDirect = fHead;
    pt->ol.pfnTurn = TakeSearchTurn;
    pt->ol.pvOwner = pt;
    pOutLines = fHead ? nullptr : &pt->ol;
    fDosErr = 0;
    uint32_t fResult;
    if (!WalkTo(w, pt->pdt, pt->depth)) {
        fResult = NoMemory();
    } else {
        size_t cchDir = bufPath.cch;
        fResult = SearchForDirs(pt->pdt, &pt->searched);
        PathCut(bufPath, cchDir);
    }
    pOutLines = nullptr;
    TASK **apt = nullptr;
    uint32_t c = 0;
    if (!fResult && !MakeTasks(pt->pdt, pt->depth, &apt, &c)) fResult = FAIL_MEMORY;

    pthread_mutex_lock(&disc.mtx);
    pt->fResult = fResult;
    pt->fDosErr = fDosErr;
    pt->aptChildren = apt;
    pt->cChildren = c;
    pt->state = TASK_DONE;
    if (!fHead) disc.cDoneAhead++;
    TASK *ptNext = nullptr;
    if (!fHead && c > 0 && disc.cDoneAhead < C_AHEAD && !disc.fEnd) {
        ptNext = apt[--c];
        ptNext->state = TASK_RUNNING;
    }
    for (uint32_t k = 0; k < c; k++) Enqueue(apt[k]);
    pthread_cond_broadcast(&disc.condTurn);
    if (c) pthread_cond_broadcast(&disc.condWork);
    pthread_mutex_unlock(&disc.mtx);
    return ptNext;
}

/* A helper of the first pass: the task queued last, while not too many wait for the
** record. Searches change nothing, so a helper may run as far ahead as that allows. */
void *SearchHelper(void *) {
    PlatThreadBegin();
    WALKER w = WalkerAtRoot();
    pthread_mutex_lock(&disc.mtx);
    while (w.pdt) {
        while (!disc.fEnd && (!disc.ptTop || disc.cDoneAhead >= C_AHEAD))
            pthread_cond_wait(&disc.condWork, &disc.mtx);
        if (disc.fEnd) break;
        TASK *pt = disc.ptTop;
        Unqueue(pt);
        pt->state = TASK_RUNNING;
        pthread_mutex_unlock(&disc.mtx);
        while (pt) pt = RunSearch(w, pt, false);
        pthread_mutex_lock(&disc.mtx);
    }
    pthread_mutex_unlock(&disc.mtx);
    EndHelper(w);
    return nullptr;
}

/* Start up to cHelpers threads running pfn; returns their handles, and in *pc how many
** started. */
pthread_t *StartHelpers(unsigned cHelpers, void *(*pfn)(void *), unsigned *pc) {
    /* Nothing here recurses, and the deepest frame holds a path of PATH_MAX: a small stack
    ** keeps a run's memory about what the serial run's is. A helper that cannot be made is
    ** one fewer; with none, the run's own thread does all, in order. */
    constexpr size_t CB_HELPER_STACK = 256 * 1024;
    pthread_attr_t attr;
    bool fAttr = pthread_attr_init(&attr) == 0;
    if (fAttr) pthread_attr_setstacksize(&attr, CB_HELPER_STACK);
    pthread_t *pth = cHelpers ? static_cast<pthread_t *>(calloc(cHelpers, sizeof(pthread_t))) : nullptr;
    unsigned c = 0;
    while (pth && c < cHelpers && pthread_create(&pth[c], fAttr ? &attr : nullptr, pfn, nullptr) == 0) c++;
    if (fAttr) pthread_attr_destroy(&attr);
    *pc = c;
    return pth;
}

} // namespace

uint32_t TwkBuildTreeParallel(const char *pchStartDir, unsigned cThreads) {
    if (cThreads <= 1) return TwkBuildTree(pchStartDir);
    if (uint32_t fResult = BeginTree(pchStartDir)) return fResult;
    SEARCHED searched;
    if (uint32_t fResult = SearchForDirs(pdtRoot, &searched)) return fResult;
    if (searched == SEARCHED_NO_START) {
        TwkFreeTree();
        return 0;
    }
    TASK **aptRoot;
    uint32_t cRoot;
    if (!MakeTasks(pdtRoot, 0, &aptRoot, &cRoot)) return NoMemory();
    if (cRoot == 0) return 0;

    /* The record's walk: the serial scan's order, each directory before its
    ** subdirectories, the last found first. */
    TASK **aptWalk = nullptr;
    size_t cWalk = 0, cWalkCap = 0;
    auto push = [&](TASK *pt) {
        if (cWalk == cWalkCap) {
            size_t cNew = cWalkCap ? cWalkCap * 2 : 256;
            void *pv = realloc(aptWalk, cNew * sizeof *aptWalk);
            if (!pv) return false;
            aptWalk = static_cast<TASK **>(pv);
            cWalkCap = cNew;
        }
        aptWalk[cWalk++] = pt;
        return true;
    };
    disc.ptTop = nullptr;
    disc.ptHead.store(nullptr);
    disc.cDoneAhead = 0;
    disc.fEnd = false;
    uint32_t fResult = 0;
    for (uint32_t k = 0; k < cRoot; k++) {
        Enqueue(aptRoot[k]);
        if (!fResult && !push(aptRoot[k])) fResult = NoMemory();
    }
    free(aptRoot);

    unsigned cHelpers = 0;
    pthread_t *pth = fResult ? nullptr : StartHelpers(cThreads - 1, SearchHelper, &cHelpers);
    WALKER w{pdtRoot, 0};
    while (!fResult && cWalk > 0) {
        TASK *pt = aptWalk[--cWalk];
        pthread_mutex_lock(&disc.mtx);
        while (pt->state != TASK_DONE) {
            if (pt->state == TASK_QUEUED) {
                Unqueue(pt);
                pt->state = TASK_RUNNING;
                disc.ptHead.store(pt, std::memory_order_release);
                pthread_mutex_unlock(&disc.mtx);
                RunSearch(w, pt, true);
                pthread_mutex_lock(&disc.mtx);
                continue;
            }
            /* Under way on a helper: the record is its own from now on. */
            disc.ptHead.store(pt, std::memory_order_release);
            pthread_cond_broadcast(&disc.condTurn);
            pthread_cond_wait(&disc.condTurn, &disc.mtx);
        }
        if (!pt->fDirect) {
            OutLinesPut(pt->ol);
            disc.cDoneAhead--;
            pthread_cond_broadcast(&disc.condWork);
        }
        disc.ptHead.store(nullptr, std::memory_order_release);
        pthread_mutex_unlock(&disc.mtx);
        fResult = pt->fResult;
        if (fResult) {
            fDosErr = pt->fDosErr;
            /* Its subdirectories' tasks go with the rest, below. */
            if (!push(pt)) fResult = FAIL_MEMORY;
            break;
        }
        if (pt->searched == SEARCHED_GONE) TwkUnlinkNode(pt->pdt);
        for (uint32_t k = 0; k < pt->cChildren && !fResult; k++)
            if (!push(pt->aptChildren[k])) fResult = NoMemory();
        FreeTask(pt);
    }
    pthread_mutex_lock(&disc.mtx);
    disc.fEnd = true;
    pthread_cond_broadcast(&disc.condWork);
    pthread_cond_broadcast(&disc.condTurn);
    pthread_mutex_unlock(&disc.mtx);
    for (unsigned k = 0; k < cHelpers; k++) pthread_join(pth[k], nullptr);
    free(pth);
    free(w.ppdtDown);
    /* After a failure, or memory that ran out: every task not yet freed hangs below the
    ** walk's. The tree itself stays, as the serial scan leaves it, to be freed later. */
    while (cWalk > 0) {
        TASK *pt = aptWalk[--cWalk];
        for (uint32_t k = 0; k < pt->cChildren; k++)
            if (!push(pt->aptChildren[k])) break;
        FreeTask(pt);
    }
    free(aptWalk);
    /* bufPath holds the start directory's path again, as after the serial scan. */
    if (!fResult) PathCut(bufPath, strlen(pdtRoot->pchName));
    return fResult;
}

uint32_t TwkDoDeleteParallel(unsigned cThreads) {
    free(pchParallelFailure);
    pchParallelFailure = nullptr;
    par.cJobs = 0;
    if (cThreads <= 1 || !ListJobs()) {
        free(par.pJobs);
        par.pJobs = nullptr;
        return TwkDoDelete();
    }
    par.iHead.store(0);
    par.cRunning = 0;
    par.fStop = false;
    par.fResult = 0;
    par.pchName = nullptr;
    fAbandon.store(false);
    for (SLOT &s : par.aSlots) s.pchName = nullptr;

    unsigned cHelpers = 0;
    pthread_t *pth = StartHelpers(cThreads - 1, Helper, &cHelpers);

    /* This thread runs the head's job, whenever it is ready and no helper took it. */
    WALKER w = WalkerAtRoot();
    pthread_mutex_lock(&par.mtx);
    if (!w.pdt) {
        par.fStop = true;
        par.fResult = FAIL_MEMORY;
    }
    for (;;) {
        size_t iHead = par.iHead.load(std::memory_order_relaxed);
        if (par.fStop ? par.cRunning == 0 : iHead >= par.cJobs) break;
        if (!par.fStop && par.pJobs[iHead].state == JOB_READY) {
            par.pJobs[iHead].state = JOB_RUNNING;
            par.cRunning++;
            pthread_mutex_unlock(&par.mtx);
            RunJob(w, iHead, true);
            pthread_mutex_lock(&par.mtx);
            continue;
        }
        pthread_cond_wait(&par.condTurn, &par.mtx);
    }
    par.fStop = true;
    pthread_cond_broadcast(&par.condWork);
    pthread_mutex_unlock(&par.mtx);
    for (unsigned k = 0; k < cHelpers; k++) pthread_join(pth[k], nullptr);
    free(pth);
    free(w.ppdtDown);

    for (SLOT &s : par.aSlots) {
        OutLinesFree(s.ol);
        free(s.pchName);
        s.pchName = nullptr;
    }
    free(par.pJobs);
    par.pJobs = nullptr;
    par.cJobs = 0;
    fAbandon.store(false);
    pchParallelFailure = par.pchName;
    pchErrorName = pchParallelFailure;
    fDosErr = par.fDosErr;
    return par.fResult;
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
