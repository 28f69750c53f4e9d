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

namespace {

/* The one place that decides between "report and skip" and "end the run", for the failure
** fCode of the call that returned rc, against pchName: with fBypassErrors 1 it is shown and
** none returned, so the caller goes on with the next item; otherwise it is returned. */
FAILURE TwkFailure(uint32_t fCode, APIRET rc, const char *pchName) {
    FAILURE f = Failed(fCode, rc, pchName);
    if (fBypassErrors == 1) {
        RecordError(f);
        return FAILURE{};
    }
    return f;
}

/* Is the item gone already? Another cleanup of the same tree may be quicker: what it
** removed needs no deletion, and no report. Only a name that is not there is gone: a link
** or a file where a directory was is a failure like any other. */
bool IsGone(APIRET rc) { return PlatIsGone(rc); }

/* Clear the attributes of the file whose path bufPath holds and delete it. Returns 0, also
** after a failure that was reported and skipped, or the code that ends the run. */
FAILURE DeleteOneFile() {
    const char *pchPath = bufPath.p;
    FILESTATUS3 fs;
    APIRET rc = DosQueryPathInfo(ForCall(bufPath), FIL_STANDARD, &fs, sizeof fs);
    if (IsGone(rc)) return FAILURE{};
    if (rc) return TwkFailure(FAIL_QUERY_PATH_INFO, rc, pchPath);
    TRACE("File %s Attributes are %X", PathTextN(pchPath, bufPath.c), fs.attrFile);

    fs.attrFile = FILE_NORMAL;
    rc = DosSetPathInfo(ForCall(bufPath), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
    if (IsGone(rc)) return FAILURE{};
    if (rc) return TwkFailure(FAIL_SET_PATH_INFO, rc, pchPath);

    TRACE("Deleting File %s", PathTextN(pchPath, bufPath.c));
    rc = DosDelete(ForCall(bufPath));
    /* The change above waits for the removal; when the removal fails, the change is made,
    ** and its own failure is told as the change's. */
    /* A name another process removed first is not this run's removal. */
    if (IsGone(rc)) return FAILURE{};
    if (rc) return TwkFailure(PlatHeldChangeFailed() ? FAIL_SET_PATH_INFO : FAIL_DELETE_FILE, rc, pchPath);
    CountOnRecord(COUNT_FILES_REMOVED);
    return FAILURE{};
}

/* Clear the attributes of every file of the directory whose path bufPath holds (cchDir
** characters, with or without a trailing separator) and delete it; subdirectories are left
** alone. Returns 0 when every file was deleted or every failure was reported and skipped
** (fBypassErrors 1); otherwise the failure, naming the pattern (FAIL_FIND_FIRST), the
** file's path (FAIL_QUERY_PATH_INFO, FAIL_SET_PATH_INFO, FAIL_DELETE_FILE) or nothing
** (FAIL_FIND_NEXT; FAIL_FIND_CLOSE and FAIL_MEMORY, which are never skipped). Returns with
** bufPath as it came unless a failure ends the run: then bufPath names its item. */
FAILURE TwkDeleteFiles(size_t cchDir) {
    FILEFINDBUF3 ffb;
    ULONG cFound = 1;
    HDIR hdir = HDIR_SYSTEM;
    size_t cchPrefix = PutPattern(cchDir);
    if (!cchPrefix) return NoMemory();

    /* 1. Search for the files of every attribute; directories are not returned. */
    TRACE("Doing Find First for %s", PathTextN(bufPath.p, bufPath.c));
    APIRET rc = DosFindFirst(ForCall(bufPath), &hdir, FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY,
                             &ffb, sizeof ffb, &cFound, FIL_STANDARD);
    FAILURE f;
    if (rc) {
        TRACE("Find First Returned %u", rc);
        /* A directory another cleanup removed since the tree was found has no files left,
        ** and its own removal will find it gone. */
        if (rc != ERROR_NO_MORE_FILES && !IsGone(rc)) f = TwkFailure(FAIL_FIND_FIRST, rc, bufPath.p);
    } else {
        /* 2. Each file alike, the first included: clear its attributes, then delete it.
        **    Where this goes no further, what was removed ahead of it counts too. */
        auto stopShort = [](FAILURE fEnd) {
            CountOnRecord(COUNT_FILES_REMOVED, PlatRemovedAhead());
            return fEnd;
        };
        for (;;) {
            if (!UnitStep()) return stopShort(Stopped());
            if (!PathPut(bufPath, cchPrefix, ffb.achName, ffb.cchName)) return stopShort(NoMemory());
            f = DeleteOneFile();
            if (f.fCode) return stopShort(f);

            cFound = 1;
            rc = DosFindNext(hdir, &ffb, sizeof ffb, &cFound);
            if (rc) {
                TRACE("Find Next Returned %u", rc);
                if (rc == ERROR_NO_MORE_FILES) {
                    rc = DosFindClose(hdir);
                    /* Never skipped: the search cannot be trusted to be gone. */
                    if (rc) return Failed(FAIL_FIND_CLOSE, rc, nullptr);
                } else {
                    /* The rest of this directory stays; the next search replaces this one. */
                    f = stopShort(TwkFailure(FAIL_FIND_NEXT, rc, nullptr));
                }
                break;
            }
        }
    }
    if (f.fCode) return f;
    PathCut(bufPath, cchDir);
    return FAILURE{};
}

} // namespace

FAILURE DeleteOneDir(DIRTREE *pdt) {
    FILESTATUS3 fs;
    if (!UnitStep()) return Stopped();
    TRACE("Starting File Delete for Directory %s", PathTextN(bufPath.p, bufPath.c));
    if (FAILURE f = TwkDeleteFiles(bufPath.c); f.fCode) return f;
    if (!UnitStep()) return Stopped();

    /* 1. Make the directory itself plain, so that a read-only one goes too. Only the start
    **    directory can end in a separator, which it loses here, in its node too. */
    if (pdt == pdtRoot && bufPath.c > 1 && bufPath.p[bufPath.c - 1] == PLAT_SEP) {
        PathCut(bufPath, bufPath.c - 1);
        pdt->pchName[strlen(pdt->pchName) - 1] = '\0';
    }
    const char *pchPath = bufPath.p;
    APIRET rc = DosQueryPathInfo(ForCall(bufPath), FIL_STANDARD, &fs, sizeof fs);
    if (IsGone(rc)) return FAILURE{};
    if (rc) return Failed(FAIL_QUERY_PATH_INFO, rc, nullptr);
    TRACE("Directory %s Attributes are %X", PathTextN(pchPath, bufPath.c), fs.attrFile);
    fs.attrFile = FILE_DIRECTORY;
    rc = DosSetPathInfo(ForCall(bufPath), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
    if (IsGone(rc)) return FAILURE{};
    if (rc) return Failed(FAIL_SET_PATH_INFO, rc, nullptr);

    /* 2. Remove it. A refusal is reported and skipped, or ends the run under -B; the
    **    change above waits for the removal, and its own failure ends the run. */
    TRACE("Deleting Directory %s", PathTextN(pchPath, bufPath.c));
    rc = DosDeleteDir(ForCall(bufPath));
    if (IsGone(rc)) return FAILURE{};
    if (rc) {
        if (PlatHeldChangeFailed()) return Failed(FAIL_SET_PATH_INFO, rc, nullptr);
        return TwkFailure(FAIL_DELETE_DIR, rc, pchPath);
    }
    CountOnRecord(COUNT_DIRS_REMOVED);
    return FAILURE{};
}

FAILURE TwkDoDelete() {
    WALKER w;
    if (!WalkFromRoot(w)) return NoMemory();
    /* Each directory in turn, bufPath walked there from the last. */
    for (PLACE<DIRTREE> pl = FirstToDelete(pdtRoot); pl.p; pl = NextToDelete(pl)) {
        if (!WalkTo(w, pl.p, pl.depth)) return NoMemory();
        FAILURE f = DeleteOneDir(pl.p);
        CountOnRecord(COUNT_DIRS_DONE);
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

/* The pass's state, under rec.mtx: begun anew for each run in one assignment. */
struct DELETION {
    size_t iHead = 0;   /* the first job not all on record */
    size_t cRunning = 0;
    bool fOwnWaits = false; /* the run's own thread waits for work, or for the pass's end */
};
DELETION del;
ARRAY<JOB> vJobs;
/* The unit of job i, in the window: at i % C_WINDOW, free again once job i is on record. */
UNIT aUnits[C_WINDOW];

UNIT *UnitOf(size_t i) { return i < vJobs.c ? &aUnits[i % C_WINDOW] : nullptr; }

/* The jobs in the walk's order, each with the job of its parent; false when out of memory. */
bool ListJobs() {
    OWNED<ARRAY<uint32_t>> vOpen; /* jobs whose parent is not listed yet, the latest on top */
    vJobs.Clear();
    for (PLACE<DIRTREE> pl = FirstToDelete(pdtRoot); pl.p; pl = NextToDelete(pl)) {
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
void AdvanceRecord() {
    size_t i = del.iHead;
    while (!rec.fEnded && i < vJobs.c && vJobs.p[i].state == JOB_DONE) {
        bool fNextUnderWay = i + 1 < vJobs.c && vJobs.p[i + 1].state != JOB_DONE;
        if (!RecordPass(UnitOf(i), UnitOf(i + 1), fNextUnderWay)) return;
        del.iHead = ++i;
    }
}

/* Under rec.mtx: the job a thread free for one takes: the head's when it is ready, else the
** first ready one after it within the window; vJobs.c when there is none. */
size_t JobToTake() {
    size_t iEnd = del.iHead + C_WINDOW < vJobs.c ? del.iHead + C_WINDOW : vJobs.c;
    for (size_t i = del.iHead; i < iEnd; i++)
        if (vJobs.p[i].state == JOB_READY) return i;
    return vJobs.c;
}

/* Under rec.mtx: take job i and run it on this thread, and take the lock again. */
void RunJob(WALKER &w, size_t i, bool fHead);
void TakeJob(WALKER &w, size_t i) {
    bool fHead = i == del.iHead;
    vJobs.p[i].state = JOB_RUNNING;
    del.cRunning++;
    pthread_mutex_unlock(&rec.mtx);
    RunJob(w, i, fHead);
    pthread_mutex_lock(&rec.mtx);
}

/* Run job i on this thread; fHead: the record is its own from the start. */
void RunJob(WALKER &w, size_t i, bool fHead) {
    JOB &job = vJobs.p[i];
    UnitBegin(*UnitOf(i), fHead);
    FAILURE f;
    if (!WalkTo(w, job.pdt, job.depth)) {
        f = NoMemory();
    } else {
        size_t cchDir = bufPath.c;
        f = DeleteOneDir(job.pdt);
        CountOnRecord(COUNT_DIRS_DONE);
        /* The start directory is the last job: its path may have lost its separator. */
        if (job.pdt != pdtRoot) PathCut(bufPath, cchDir);
    }
    UnitEnd(f);

    pthread_mutex_lock(&rec.mtx);
    job.state = JOB_DONE;
    del.cRunning--;
    size_t iHeadBefore = del.iHead;
    bool fParentReady = job.iParent != NO_PARENT && --vJobs.p[job.iParent].cWait == 0;
    if (fParentReady) vJobs.p[job.iParent].state = JOB_READY;
    AdvanceRecord();
    if (rec.fEnded) {
        pthread_cond_broadcast(&rec.condTurn);
        pthread_cond_broadcast(&rec.condWork);
    } else {
        /* A unit waiting for its turn waits for the head to move, and the run's own thread
        ** for the pass's end; with nobody waiting this costs no call. */
        bool fOver = del.iHead >= vJobs.c;
        if ((del.iHead != iHeadBefore && TurnAwaited()) || (fOver && del.fOwnWaits))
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
        if (cJobs > 1 && HelpersWake(cJobs - 1) > 0 && del.fOwnWaits) pthread_cond_broadcast(&rec.condTurn);
    }
    pthread_mutex_unlock(&rec.mtx);
}

/* A helper thread: any ready job within the window, the head's first. */
void *DeleteHelper(void *) {
    WALKER w;
    bool fOk = HelperBegin(w);
    pthread_mutex_lock(&rec.mtx);
    while (fOk && !rec.fEnded && del.iHead < vJobs.c) {
        size_t i = JobToTake();
        if (i >= vJobs.c) {
            HelperWait();
            continue;
        }
        TakeJob(w, i);
    }
    pthread_mutex_unlock(&rec.mtx);
    HelperEnd(w);
    return nullptr;
}

} // namespace

FAILURE TwkDoDeleteParallel(unsigned cThreads) {
    WALKER w;
    if (cThreads <= 1 || !ListJobs() || !WalkFromRoot(w) || !HelpersBegin(cThreads - 1, DeleteHelper)) {
        vJobs.Free();
        return TwkDoDelete();
    }
    RecordBegin();
    del = DELETION{};
    rec.puHead.store(UnitOf(0));
    /* The jobs ready from the start, but for the head's: a helper for each. */
    pthread_mutex_lock(&rec.mtx);
    size_t cReady = 0;
    for (size_t k = 1; k < vJobs.c && k < C_WINDOW; k++) cReady += vJobs.p[k].state == JOB_READY;
    HelpersWake(cReady);
    pthread_mutex_unlock(&rec.mtx);

    /* This thread takes jobs as a helper does. Whichever thread makes the head's job ready,
    ** or moves the head onto a ready one, is free and takes it next: a unit waiting for its
    ** turn never keeps the record from moving on. */
    pthread_mutex_lock(&rec.mtx);
    for (;;) {
        if (rec.fEnded ? del.cRunning == 0 : del.iHead >= vJobs.c) break;
        size_t i = rec.fEnded ? vJobs.c : JobToTake();
        if (i < vJobs.c) {
            TakeJob(w, i);
            continue;
        }
        del.fOwnWaits = true;
        pthread_cond_wait(&rec.condTurn, &rec.mtx);
        del.fOwnWaits = false;
    }
    pthread_mutex_unlock(&rec.mtx);
    RecordEnd();
    HelpersJoin();
    for (UNIT &u : aUnits) {
        KeptFree(u.kept);
        u.strName.Free();
    }
    vJobs.Free();
    return RecordFailure();
}
