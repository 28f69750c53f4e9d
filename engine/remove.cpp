/* remove.cpp: the second pass: each directory emptied and removed, deepest first.
**
** Layout: the failure helper; the files of one directory (TwkDeleteFiles); one directory
** and the whole walk (TwkDoDelete); the same walk on several threads (TwkDoDeleteParallel).
**
** On several threads each directory is a job, and a unit of the record. The jobs are listed
** in the order the walk on one thread takes them; a job is ready once the jobs of all its
** subdirectories are done, and runs at most the window's length after the head of the
** record, so that after a kill what was changed without its lines in the log lies within
** that many directories after the log's last line. */
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

/* The one place that decides between "report and skip" and "end the run", for the failure
** fCode of the call that returned rc, against pchName: where the run skips failures it goes
** to the reporter, as data, and none is returned, so the caller goes on with the next item;
** otherwise it is returned. */
FAILURE TwkFailure(WORKER &wk, uint32_t fCode, APIRET rc, const char *pchName) {
    FAILURE f = Failed(fCode, rc, pchName);
    if (wk.run.opt.fBypass) {
        ReportSkipped(wk.run, f);
        return FAILURE{};
    }
    return f;
}

/* Is the item gone already? Another cleanup of the same tree may be quicker: what it
** removed needs no deletion, and no report. Only a name that is not there is gone: a link
** or a file where a directory was is a failure like any other. */
bool IsGone(APIRET rc) { return PlatIsGone(rc); }

/* Clear the attributes of the file whose path wk's holds and delete it. Returns 0, also
** after a failure that was reported and skipped, or the code that ends the run. */
FAILURE DeleteOneFile(WORKER &wk) {
    PATHBUF &path = wk.path;
    const char *pchPath = path.p;
    FILESTATUS3 fs;
    APIRET rc = DosQueryPathInfo(ForCall(path), FIL_STANDARD, &fs, sizeof fs);
    if (IsGone(rc)) return FAILURE{};
    if (rc) return TwkFailure(wk, FAIL_QUERY_PATH_INFO, rc, pchPath);
    TRACE(wk.run, "File %s Attributes are %X", PathTextN(pchPath, path.c), fs.attrFile);

    fs.attrFile = FILE_NORMAL;
    rc = DosSetPathInfo(ForCall(path), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
    if (IsGone(rc)) return FAILURE{};
    if (rc) return TwkFailure(wk, FAIL_SET_PATH_INFO, rc, pchPath);

    TRACE(wk.run, "Deleting File %s", PathTextN(pchPath, path.c));
    rc = DosDelete(ForCall(path));
    /* The change above waits for the removal; when the removal fails, the change is made,
    ** and its own failure is told as the change's. */
    /* A name another process removed first is not this run's removal. */
    if (IsGone(rc)) return FAILURE{};
    if (rc) return TwkFailure(wk, PlatHeldChangeFailed() ? FAIL_SET_PATH_INFO : FAIL_DELETE_FILE, rc, pchPath);
    CountOnRecord(wk.run, COUNT_FILES_REMOVED);
    return FAILURE{};
}

/* Clear the attributes of every file of the directory whose path wk's holds (cchDir
** characters, with or without a trailing separator) and delete it; subdirectories are left
** alone. Returns 0 when every file was deleted or every failure was reported and skipped
** (the run skips failures); otherwise the failure, naming the pattern (FAIL_FIND_FIRST), the
** file's path (FAIL_QUERY_PATH_INFO, FAIL_SET_PATH_INFO, FAIL_DELETE_FILE) or nothing
** (FAIL_FIND_NEXT; FAIL_FIND_CLOSE and FAIL_MEMORY, which are never skipped). Returns with
** the path as it came unless a failure ends the run: then the path names its item. */
FAILURE TwkDeleteFiles(WORKER &wk, DIRTREE *pdt, size_t cchDir, bool *pfAnother) {
    PATHBUF &path = wk.path;
    FILEFINDBUF3 ffb;
    ULONG cFound = 1;
    HDIR hdir = HDIR_SYSTEM;
    size_t cchPrefix = PutPattern(path, cchDir);
    if (!cchPrefix) return NoMemory();

    /* 1. Search for the files of every attribute; directories are not returned. */
    TRACE(wk.run, "Doing Find First for %s", PathTextN(path.p, path.c));
    PlatExpectSearched(pdt->ino);
    APIRET rc = DosFindFirst(ForCall(path), &hdir, FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY,
                             &ffb, sizeof ffb, &cFound, FIL_STANDARD);
    FAILURE f;
    if (rc) {
        TRACE(wk.run, "Find First Returned %u", rc);
        /* A directory another cleanup removed since the tree was found has no files left,
        ** and its own removal will find it gone. */
        if (rc != ERROR_NO_MORE_FILES && !IsGone(rc)) f = TwkFailure(wk, FAIL_FIND_FIRST, rc, path.p);
        *pfAnother = rc == ERROR_PATH_NOT_FOUND && PlatSearchedAnother();
    } else {
        /* 2. Each file alike, the first included: clear its attributes, then delete it.
        **    Where this goes no further, what was removed ahead of it counts too. */
        auto stopShort = [&wk](FAILURE fEnd) {
            CountOnRecord(wk.run, COUNT_FILES_REMOVED, PlatRemovedAhead());
            return fEnd;
        };
        for (;;) {
            if (!UnitStep(wk)) return stopShort(Stopped());
            if (!PathPut(path, cchPrefix, ffb.achName, ffb.cchName)) return stopShort(NoMemory());
            f = DeleteOneFile(wk);
            if (f.fCode) return stopShort(f);

            cFound = 1;
            rc = DosFindNext(hdir, &ffb, sizeof ffb, &cFound);
            if (rc) {
                TRACE(wk.run, "Find Next Returned %u", rc);
                if (rc == ERROR_NO_MORE_FILES) {
                    rc = DosFindClose(hdir);
                    /* Never skipped: the search cannot be trusted to be gone. */
                    if (rc) return Failed(FAIL_FIND_CLOSE, rc, nullptr);
                } else {
                    /* The rest of this directory stays; the next search replaces this one. */
                    f = stopShort(TwkFailure(wk, FAIL_FIND_NEXT, rc, nullptr));
                }
                break;
            }
        }
    }
    if (f.fCode) return f;
    PathCut(path, cchDir);
    return FAILURE{};
}

} // namespace

FAILURE DeleteOneDir(WORKER &wk, DIRTREE *pdt) {
    PATHBUF &path = wk.path;
    FILESTATUS3 fs;
    if (!UnitStep(wk)) return Stopped();
    TRACE(wk.run, "Starting File Delete for Directory %s", PathTextN(path.p, path.c));
    bool fAnother = false;
    if (FAILURE f = TwkDeleteFiles(wk, pdt, path.c, &fAnother); f.fCode) return f;
    /* Another directory in its place was never looked at: it is neither changed nor
    ** removed, and what holds it says so in its turn. */
    if (fAnother) return FAILURE{};
    if (!UnitStep(wk)) return Stopped();

    /* 1. Make the directory itself plain, so that a read-only one goes too. Only the start
    **    directory can end in a separator, which it loses here, in its node too. */
    if (pdt == wk.tree.pdtRoot && path.c > 1 && path.p[path.c - 1] == PLAT_SEP) {
        PathCut(path, path.c - 1);
        pdt->pchName[strlen(pdt->pchName) - 1] = '\0';
    }
    const char *pchPath = path.p;
    APIRET rc = DosQueryPathInfo(ForCall(path), FIL_STANDARD, &fs, sizeof fs);
    if (IsGone(rc)) return FAILURE{};
    if (rc) return Failed(FAIL_QUERY_PATH_INFO, rc, nullptr);
    TRACE(wk.run, "Directory %s Attributes are %X", PathTextN(pchPath, path.c), fs.attrFile);
    fs.attrFile = FILE_DIRECTORY;
    rc = DosSetPathInfo(ForCall(path), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
    if (IsGone(rc)) return FAILURE{};
    if (rc) return Failed(FAIL_SET_PATH_INFO, rc, nullptr);

    /* 2. Remove it. A refusal is reported and skipped, or ends the run under -B; the
    **    change above waits for the removal, and its own failure ends the run. */
    TRACE(wk.run, "Deleting Directory %s", PathTextN(pchPath, path.c));
    rc = DosDeleteDir(ForCall(path));
    if (IsGone(rc)) return FAILURE{};
    if (rc) {
        if (PlatHeldChangeFailed()) return Failed(FAIL_SET_PATH_INFO, rc, nullptr);
        return TwkFailure(wk, FAIL_DELETE_DIR, rc, pchPath);
    }
    CountOnRecord(wk.run, COUNT_DIRS_REMOVED);
    return FAILURE{};
}

FAILURE TwkDoDelete(TWKRUN &run, TREE &tree) {
    WORKER wk(run, tree, tree.path);
    if (!WalkFromRoot(wk)) return NoMemory();
    /* Each directory in turn, the path walked there from the last. */
    for (PLACE<DIRTREE> pl = FirstToDelete(tree.pdtRoot); pl.p; pl = NextToDelete(pl)) {
        if (!WalkTo(wk, pl.p, pl.depth)) return NoMemory();
        FAILURE f = DeleteOneDir(wk, pl.p);
        CountOnRecord(run, COUNT_DIRS_DONE);
        if (f.fCode) return f;
    }
    return FAILURE{};
}

/* ---------------------------------------------------------------- on several threads */

namespace {

enum : uint8_t { JOB_WAITING, JOB_READY, JOB_RUNNING, JOB_DONE };
constexpr uint32_t NO_PARENT = UINT32_MAX;

/* One directory of the walk, in the walk's order. */
struct JOB {
    DIRTREE *pdt;
    uint32_t iParent; /* the job of its parent directory */
    uint32_t cWait;   /* its subdirectories not yet done */
    uint32_t depth;   /* below the start directory */
    uint8_t state;
};

/* The pass's own value, on the stack of the run's own thread, which each helper is given;
** under rec.mtx once the helpers may run. vJobs: the jobs, in the walk's order. aUnits: the
** unit of job i, in the window, at i % C_WINDOW, free again once job i is on record. */
struct DELETION {
    RECORD rec;
    TREE &tree;
    size_t iHead = 0;   /* the first job not all on record */
    size_t cRunning = 0;
    bool fOwnWaits = false; /* the run's own thread waits for work, or for the pass's end */
    OWNED<ARRAY<JOB>> vJobs;
    UNIT *aUnits = nullptr;
    DELETION(TWKRUN &run, TREE &t) : rec(run), tree(t) {}
};

UNIT *UnitOf(DELETION &del, size_t i) { return i < del.vJobs.c ? &del.aUnits[i % C_WINDOW] : nullptr; }

/* The jobs in the walk's order, each with the job of its parent; false when out of memory. */
bool ListJobs(DELETION &del) {
    ARRAY<JOB> &vJobs = del.vJobs;
    OWNED<ARRAY<uint32_t>> vOpen; /* jobs whose parent is not listed yet, the latest on top */
    vJobs.Clear();
    for (PLACE<DIRTREE> pl = FirstToDelete(del.tree.pdtRoot); pl.p; pl = NextToDelete(pl)) {
        if (vJobs.c >= NO_PARENT - 1) return false;
        /* Its subdirectories were listed just before it, and are the top of the open. */
        uint32_t iJob = static_cast<uint32_t>(vJobs.c), cChildren = 0;
        for (DIRTREE *p = pl.p->pdtChild; p; p = p->pdtNext, cChildren++) {
            vJobs.p[vOpen.Back()].iParent = iJob;
            vOpen.Pop();
        }
        if (!vJobs.Push(JOB{pl.p, NO_PARENT, cChildren, pl.depth, cChildren ? JOB_WAITING : JOB_READY}) ||
            !vOpen.Push(iJob))
            return false;
    }
    return true;
}

/* Under rec.mtx: put every job at the head of the record that is done on record. */
void AdvanceRecord(DELETION &del) {
    RECORD &rec = del.rec;
    ARRAY<JOB> &vJobs = del.vJobs;
    size_t i = del.iHead;
    while (!rec.fEnded && i < vJobs.c && vJobs.p[i].state == JOB_DONE) {
        bool fNextUnderWay = i + 1 < vJobs.c && vJobs.p[i + 1].state != JOB_DONE;
        if (!RecordPass(rec, UnitOf(del, i), UnitOf(del, i + 1), fNextUnderWay)) return;
        del.iHead = ++i;
    }
}

/* Under rec.mtx: the job a thread free for one takes: the head's when it is ready, else the
** first ready one after it within the window; vJobs.c when there is none. */
size_t JobToTake(const DELETION &del) {
    const ARRAY<JOB> &vJobs = del.vJobs;
    size_t iEnd = del.iHead + C_WINDOW < vJobs.c ? del.iHead + C_WINDOW : vJobs.c;
    for (size_t i = del.iHead; i < iEnd; i++)
        if (vJobs.p[i].state == JOB_READY) return i;
    return vJobs.c;
}

/* Under rec.mtx: take job i and run it on this thread, and take the lock again. */
void RunJob(DELETION &del, WORKER &wk, size_t i, bool fHead);
void TakeJob(DELETION &del, WORKER &wk, size_t i) {
    bool fHead = i == del.iHead;
    del.vJobs.p[i].state = JOB_RUNNING;
    del.cRunning++;
    pthread_mutex_unlock(&del.rec.mtx);
    RunJob(del, wk, i, fHead);
    pthread_mutex_lock(&del.rec.mtx);
}

/* Run job i on this thread; fHead: the record is its own from the start. */
void RunJob(DELETION &del, WORKER &wk, size_t i, bool fHead) {
    RECORD &rec = del.rec;
    ARRAY<JOB> &vJobs = del.vJobs;
    JOB &job = vJobs.p[i];
    UnitBegin(wk, *UnitOf(del, i), fHead);
    FAILURE f;
    if (!WalkTo(wk, job.pdt, job.depth)) {
        f = NoMemory();
    } else {
        size_t cchDir = wk.path.c;
        f = DeleteOneDir(wk, job.pdt);
        CountOnRecord(wk.run, COUNT_DIRS_DONE);
        /* The start directory is the last job: its path may have lost its separator. */
        if (job.pdt != del.tree.pdtRoot) PathCut(wk.path, cchDir);
    }
    UnitEnd(wk, f);

    pthread_mutex_lock(&rec.mtx);
    job.state = JOB_DONE;
    del.cRunning--;
    size_t iHeadBefore = del.iHead;
    bool fParentReady = job.iParent != NO_PARENT && --vJobs.p[job.iParent].cWait == 0;
    if (fParentReady) vJobs.p[job.iParent].state = JOB_READY;
    AdvanceRecord(del);
    if (rec.fEnded) {
        pthread_cond_broadcast(&rec.condTurn);
        pthread_cond_broadcast(&rec.condWork);
    } else {
        /* A unit waiting for its turn waits for the head to move, and the run's own thread
        ** for the pass's end; with nobody waiting this costs no call. */
        bool fOver = del.iHead >= vJobs.c;
        if ((del.iHead != iHeadBefore && TurnAwaited(rec)) || (fOver && del.fOwnWaits))
            pthread_cond_broadcast(&rec.condTurn);
        /* A thread is woken only for a job it may take: one made ready in the window, the
        ** head's included, or a ready one the moved window now holds; this thread takes one
        ** of them itself next, so the head's is never left waiting for another. On a chain
        ** every job is the head's, and nobody wakes at all. */
        size_t cJobs = fParentReady && job.iParent < del.iHead + C_WINDOW ? 1 : 0;
        size_t iEnd = del.iHead + C_WINDOW < vJobs.c ? del.iHead + C_WINDOW : vJobs.c;
        for (size_t k = iHeadBefore + C_WINDOW > del.iHead + 1 ? iHeadBefore + C_WINDOW : del.iHead + 1; k < iEnd; k++)
            if (vJobs.p[k].state == JOB_READY && k != job.iParent) cJobs++;
        /* Those no helper is there for wake the run's own thread, when it waits. */
        if (cJobs > 1 && HelpersWake(rec, cJobs - 1) > 0 && del.fOwnWaits) pthread_cond_broadcast(&rec.condTurn);
    }
    pthread_mutex_unlock(&rec.mtx);
}

/* A helper thread: any ready job within the window, the head's first. */
void *DeleteHelper(void *pv) {
    DELETION &del = *static_cast<DELETION *>(pv);
    RECORD &rec = del.rec;
    ARRAY<JOB> &vJobs = del.vJobs;
    PATHBUF path;
    WORKER wk(rec.run, del.tree, path);
    wk.prec = &rec;
    bool fOk = HelperBegin(wk);
    pthread_mutex_lock(&rec.mtx);
    while (fOk && !rec.fEnded && del.iHead < vJobs.c) {
        size_t i = JobToTake(del);
        if (i >= vJobs.c) {
            HelperWait(rec);
            continue;
        }
        TakeJob(del, wk, i);
    }
    pthread_mutex_unlock(&rec.mtx);
    HelperEnd(wk);
    return nullptr;
}

} // namespace

FAILURE TwkDoDeleteParallel(TWKRUN &run, TREE &tree, unsigned cThreads) {
    if (cThreads <= 1) return TwkDoDelete(run, tree);
    DELETION del(run, tree);
    RECORD &rec = del.rec;
    ARRAY<JOB> &vJobs = del.vJobs;
    WORKER wk(run, tree, tree.path);
    wk.prec = &rec;
    /* The window's units live on the heap: the pass may run on a thread of a small stack. */
    void *pvUnits = malloc(C_WINDOW * sizeof(UNIT));
    del.aUnits = static_cast<UNIT *>(pvUnits);
    for (size_t k = 0; pvUnits && k < C_WINDOW; k++) new (&del.aUnits[k]) UNIT{};
    if (!del.aUnits || !ListJobs(del) || !WalkFromRoot(wk) || !HelpersBegin(rec, cThreads - 1, DeleteHelper, &del)) {
        vJobs.Free();
        free(pvUnits);
        return TwkDoDelete(run, tree);
    }
    rec.puHead.store(UnitOf(del, 0));
    /* The jobs ready from the start, but for the head's: a helper for each. */
    pthread_mutex_lock(&rec.mtx);
    size_t cReady = 0;
    for (size_t k = 1; k < vJobs.c && k < C_WINDOW; k++) cReady += vJobs.p[k].state == JOB_READY;
    HelpersWake(rec, cReady);
    pthread_mutex_unlock(&rec.mtx);

    /* This thread takes jobs as a helper does. Whichever thread makes the head's job ready,
    ** or moves the head onto a ready one, is free and takes it next: a unit waiting for its
    ** turn never keeps the record from moving on. */
    pthread_mutex_lock(&rec.mtx);
    for (;;) {
        if (rec.fEnded ? del.cRunning == 0 : del.iHead >= vJobs.c) break;
        size_t i = rec.fEnded ? vJobs.c : JobToTake(del);
        if (i < vJobs.c) {
            TakeJob(del, wk, i);
            continue;
        }
        del.fOwnWaits = true;
        pthread_cond_wait(&rec.condTurn, &rec.mtx);
        del.fOwnWaits = false;
    }
    pthread_mutex_unlock(&rec.mtx);
    RecordEnd(rec);
    HelpersJoin(rec);
    for (size_t k = 0; k < C_WINDOW; k++) {
        KeptFree(del.aUnits[k].kept);
        del.aUnits[k].strName.Free();
    }
    free(pvUnits);
    vJobs.Free();
    return RecordFailure(rec, tree);
}
