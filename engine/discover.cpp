/* discover.cpp: the first pass: every directory below the start found and held in the tree,
** before anything is changed.
**
** Layout: one directory's search (SearchForDirs); the whole scan (TwkBuildTree); the scan on
** several threads (TwkBuildTreeParallel).
**
** On several threads each directory's search is a task, and a unit of the record. A task is
** queued when its parent's search finds it, searched by whichever thread takes it, and put on
** record when the record's walk, the serial scan's order over the tasks, reaches it; that walk
** is taken on by whichever thread ends the head's search, so that nobody sleeps for a turn.
** Searches change nothing, so a thread may run ahead as far as the window of searches done
** but not on record allows. */
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

FAILURE SearchForDirs(WORKER &wk, DIRTREE *pdtCur, SEARCHED *pSearched) {
    PATHBUF &path = wk.path;
    FILEFINDBUF3 ffb;
    ULONG cFound = 1;
    HDIR hdir = HDIR_SYSTEM;
    *pSearched = SEARCHED_OK;
    if (!UnitStep(wk)) return Stopped();
    size_t cchDir = path.c;
    size_t cchPrefix = PutPattern(path, cchDir);
    if (!cchPrefix) return NoMemory();
    /* Every subdirectory, hidden and system ones included: a directory left out would keep
    ** all above it from being deleted. */
    TRACE(wk.run, "Doing Find First for %s", PathTextN(path.p, path.c));
    APIRET rc = DosFindFirst(ForCall(path), &hdir, MUST_HAVE_DIRECTORY | FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM,
                             &ffb, sizeof ffb, &cFound, FIL_STANDARD);
    if (rc) {
        TRACE(wk.run, "Find First Returned %u", rc);
        bool fNotFound = rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
        if (fNotFound && pdtCur == wk.tree.pdtRoot) {
            /* A missing start directory, or a file in its place, is nothing to delete. */
            *pSearched = SEARCHED_NO_START;
        } else if (fNotFound && PlatIsGone(rc)) {
            /* A directory of the tree gone before its turn needs no deletion: it leaves the
            ** tree, and the scan goes on. */
            *pSearched = SEARCHED_GONE;
        } else if (rc != ERROR_NO_MORE_FILES) {
            return Failed(FAIL_FIND_FIRST, rc, nullptr);
        }
        PathCut(path, cchDir);
        return FAILURE{};
    }
    /* The second pass empties only the directory this search listed. */
    pdtCur->ino = PlatSearchedIdentity();
    /* Each subdirectory, in the order found; only "." and ".." are not directories of the
    ** tree. */
    DIRTREE *pdtLast = nullptr;
    for (;;) {
        if (!PlatIsDotEntry(ffb.achName)) {
            if (!UnitStep(wk)) return Stopped();
            DIRTREE *pdtNew = AddNode(pdtCur, pdtLast, ffb.achName, ffb.cchName);
            if (!pdtNew) return NoMemory();
            pdtLast = pdtNew;
            CountOnRecord(wk.run, COUNT_DIRS_FOUND);
            if (wk.run.log.lines.fd >= 0) {
                if (!PathPut(path, cchPrefix, ffb.achName, ffb.cchName)) return NoMemory();
                TRACE(wk.run, "Found Directory %s", PathTextN(path.p, path.c));
            }
        }
        cFound = 1;
        rc = DosFindNext(hdir, &ffb, sizeof ffb, &cFound);
        if (rc) {
            TRACE(wk.run, "Find Next Returned %u", rc);
            if (rc != ERROR_NO_MORE_FILES) return Failed(FAIL_FIND_NEXT, rc, nullptr);
            rc = DosFindClose(hdir);
            if (rc) return Failed(FAIL_FIND_CLOSE, rc, nullptr);
            break;
        }
    }
    PathCut(path, cchDir);
    return FAILURE{};
}

FAILURE TwkBuildTree(TWKRUN &run, TREE &tree, const char *pchStartDir) {
    if (FAILURE f = MakeRoot(tree, pchStartDir); f.fCode) return f;
    TRACE(run, "Root Directory is %s", PathText(pchStartDir));
    WORKER wk(run, tree, tree.path);
    wk.w.pdt = tree.pdtRoot;
    /* Each directory in turn, the path walked there from the last. */
    for (PLACE<DIRTREE> pl = {tree.pdtRoot, 0}; pl.p;) {
        if (!WalkTo(wk, pl.p, pl.depth)) return NoMemory();
        SEARCHED searched;
        if (FAILURE f = SearchForDirs(wk, pl.p, &searched); f.fCode) return f;
        if (searched == SEARCHED_NO_START) {
            TwkFreeTree(tree);
            return FAILURE{};
        }
        PLACE<DIRTREE> plNext = NextToSearch(pl);
        if (searched == SEARCHED_GONE) {
            /* Out of the gone directory before it leaves the tree. */
            WalkTo(wk, pl.p->pdtParent, pl.depth - 1);
            UnlinkNode(pl.p);
        }
        pl = plNext;
    }
    /* The path holds the start directory's path again. */
    WalkTo(wk, tree.pdtRoot, 0);
    return FAILURE{};
}

/* ---------------------------------------------------------------- on several threads */

namespace {

/* One directory's search in the first pass. */
enum : uint8_t { TASK_QUEUED, TASK_RUNNING, TASK_DONE };
/* The tasks are shaped as the tree: the record's walk follows their links in the serial
** scan's order, and a task lives until the walk has left it and all below it. */
struct TASK {
    UNIT u;
    DIRTREE *pdt;
    uint32_t depth;
    uint8_t state;
    bool fAhead;    /* searched before its turn: it counts in the window */
    SEARCHED searched;
    TASK *ptPrevQ, *ptNextQ; /* in the queue, while queued */
    TASK *ptParent;          /* null below the start directory, which has no task */
    TASK *ptPrev;            /* the sibling found before it */
    TASK *ptLastKid;         /* the last found of its subdirectories still held, once shared */
};

/* The pass's own value, on the stack of the run's own thread, which each helper is given;
** under rec.mtx once the helpers may run. vGone: directories found gone before their
** search, to leave the tree once no helper stands there. */
struct DISCOVERY {
    RECORD rec;
    TREE &tree;
    TASK *ptTop = nullptr;  /* the queue: the task queued last first */
    size_t cDoneAhead = 0;  /* searched before their turn, not yet on record */
    TASK *ptHead = nullptr; /* the record's walk: the search that goes on record next; null once over */
    TASK *ptEnd = nullptr;  /* the head at which a failure ended the record */
    OWNED<ARRAY<DIRTREE *>> vGone;
    DISCOVERY(TWKRUN &run, TREE &t) : rec(run), tree(t) {}
};

/* A thread's part in the pass: its worker, and the tasks a search just made, kept by it
** until they are mapped and queued. */
struct SEARCHER {
    WORKER wk;
    OWNED<ARRAY<TASK *>> vMade;
    SEARCHER(TWKRUN &run, TREE &tree, PATHBUF &path) : wk(run, tree, path) {}
};

void Unqueue(DISCOVERY &disc, TASK *pt) {
    if (pt->ptPrevQ) pt->ptPrevQ->ptNextQ = pt->ptNextQ;
    else disc.ptTop = pt->ptNextQ;
    if (pt->ptNextQ) pt->ptNextQ->ptPrevQ = pt->ptPrevQ;
    pt->ptPrevQ = pt->ptNextQ = nullptr;
}

void Enqueue(DISCOVERY &disc, TASK *pt) {
    pt->ptPrevQ = nullptr;
    pt->ptNextQ = disc.ptTop;
    if (disc.ptTop) disc.ptTop->ptPrevQ = pt;
    disc.ptTop = pt;
}

void FreeTask(TASK *pt) {
    KeptFree(pt->u.kept);
    pt->u.strName.Free();
    free(pt);
}

/* Into vMade, a task for each subdirectory the search of pdt (at depth, its task ptParent)
** recorded, in the order found; false when out of memory (then none). */
bool MakeTasks(ARRAY<TASK *> &vMade, DIRTREE *pdt, uint32_t depth, TASK *ptParent) {
    vMade.Clear();
    for (DIRTREE *p = pdt->pdtChild; p; p = p->pdtNext) {
        void *pv = malloc(sizeof(TASK));
        TASK *pt = pv ? new (pv) TASK{} : nullptr;
        if (!pt || !vMade.Push(pt)) {
            free(pt);
            for (size_t k = 0; k < vMade.c; k++) free(vMade.p[k]);
            vMade.Clear();
            return false;
        }
        pt->pdt = p;
        pt->depth = depth + 1;
        pt->state = TASK_QUEUED;
        pt->ptParent = ptParent;
        pt->ptPrev = vMade.c > 1 ? vMade.p[vMade.c - 2] : nullptr;
    }
    return true;
}

/* Let go of pt and all the tasks still held below it and before it among its siblings;
** single-threaded, after the pass: a failure ended the record with them. */
void FreeHeld(TASK *pt) {
    while (pt) {
        if (TASK *ptKid = pt->ptLastKid) {
            pt->ptLastKid = nullptr;
            pt = ptKid;
            continue;
        }
        TASK *ptNext = pt->ptPrev ? pt->ptPrev : pt->ptParent;
        FreeTask(pt);
        pt = ptNext;
    }
}

/* Under rec.mtx: the tasks in vMade, made by pt's search, are the record's to find, and but
** for ptKeep, queued. */
void ShareMade(DISCOVERY &disc, TASK *pt, ARRAY<TASK *> &vMade, TASK *ptKeep) {
    pt->ptLastKid = vMade.c ? vMade.Back() : nullptr;
    for (size_t k = 0; k < vMade.c; k++)
        if (vMade.p[k] != ptKeep) Enqueue(disc, vMade.p[k]);
}

/* Under rec.mtx: after pt went on record, the next search in the serial scan's order
** (NextToSearch()'s, over the tasks): its last subdirectory's, else the nearest earlier
** sibling of it or of a task above it. The tasks the walk leaves for good on the way, all
** below them on record, pt's own among them when it has no subdirectory, go to ptFreed. */
TASK *NextTask(TASK *pt, TASK *&ptFreed) {
    if (pt->ptLastKid) return pt->ptLastKid;
    for (;;) {
        TASK *ptUp = pt->ptParent, *ptPrev = pt->ptPrev;
        /* The parent holds the siblings before it only. */
        if (ptUp) ptUp->ptLastKid = ptPrev;
        pt->ptNextQ = ptFreed;
        ptFreed = pt;
        if (ptPrev || !ptUp) return ptPrev;
        pt = ptUp;
    }
}

/* A helper for each of cTasks tasks queued; none while the window is full. */
void WakeFor(DISCOVERY &disc, size_t cTasks) {
    if (cTasks > 0 && disc.cDoneAhead < C_WINDOW) HelpersWake(disc.rec, cTasks);
}

/* Under rec.mtx: the record is over, by its end or by a failure: every wait ends. */
void EndWaits(RECORD &rec) {
    rec.fEnded = true;
    pthread_cond_broadcast(&rec.condTurn);
    pthread_cond_broadcast(&rec.condWork);
}

/* Under rec.mtx: every search at the head of the record that is done goes on record, in the
** serial scan's order, on the thread that ended the head's search; the record's walk then
** costs nobody a wait. Returns the head's task when the record stops at a queued one: this
** thread, free, takes it, so that the head's search is never left to a thread asleep. The
** tasks put on record are added to ptFreed, to be let go outside the lock. */
TASK *AdvanceRecord(DISCOVERY &disc, TASK *&ptFreed) {
    RECORD &rec = disc.rec;
    bool fMoved = false;
    while (disc.ptHead && disc.ptHead->state == TASK_DONE) {
        TASK *pt = disc.ptHead;
        /* Each search done ahead that goes on record makes room for one more in the window,
        ** when it was full: one more helper may take a queued task. */
        if (pt->fAhead && disc.cDoneAhead-- <= C_WINDOW && disc.ptTop) WakeFor(disc, 1);
        if (pt->searched == SEARCHED_GONE && !pt->u.failure.fCode && !disc.vGone.Push(pt->pdt)) pt->u.failure = NoMemory();
        fMoved = true;
        if (pt->u.failure.fCode) {
            /* The failed task stays held, to be let go with those after it. */
            RecordPass(rec, &pt->u, nullptr, false);
            disc.ptEnd = pt;
            disc.ptHead = nullptr;
            break;
        }
        TASK *ptNext = NextTask(pt, ptFreed);
        RecordPass(rec, &pt->u, ptNext ? &ptNext->u : nullptr, false);
        disc.ptHead = ptNext;
    }
    if (!disc.ptHead) {
        EndWaits(rec);
        return nullptr;
    }
    /* A unit that waits for its turn may have it now; with nobody waiting this costs no call. */
    if (fMoved && TurnAwaited(rec)) pthread_cond_broadcast(&rec.condTurn);
    TASK *pt = disc.ptHead;
    if (pt->state != TASK_QUEUED) return nullptr;
    Unqueue(disc, pt);
    pt->state = TASK_RUNNING;
    return pt;
}

/* Under rec.mtx: the task a thread free for one takes, out of the queue: the head's when it is
** queued, else the one queued last while the window has room; null when there is none. */
TASK *TaskToTake(DISCOVERY &disc) {
    TASK *pt = disc.ptHead && disc.ptHead->state == TASK_QUEUED ? disc.ptHead : nullptr;
    if (!pt && disc.cDoneAhead < C_WINDOW) pt = disc.ptTop;
    if (!pt) return nullptr;
    Unqueue(disc, pt);
    pt->state = TASK_RUNNING;
    return pt;
}

/* Search the task's directory on this thread; fHead: the record is its own from the start.
** The subdirectory the serial scan takes next, where the cursor already is, stays with this
** thread, within the window (a chain is searched by one thread, and no other wakes for it);
** the rest are queued. When the search was the head's, the record moves on here. Returns
** this thread's next task (fHead then says whether the record is its own), or null. */
TASK *RunSearch(DISCOVERY &disc, SEARCHER &se, TASK *pt, bool &fHead) {
    RECORD &rec = disc.rec;
    ARRAY<TASK *> &vMade = se.vMade;
    UnitBegin(se.wk, pt->u, fHead);
    FAILURE f;
    if (!WalkTo(se.wk, pt->pdt, pt->depth)) {
        f = NoMemory();
    } else {
        size_t cchDir = se.wk.path.c;
        f = SearchForDirs(se.wk, pt->pdt, &pt->searched);
        PathCut(se.wk.path, cchDir);
    }
    if (!f.fCode && !MakeTasks(vMade, pt->pdt, pt->depth, pt)) f = NoMemory();
    UnitEnd(se.wk, f);

    pthread_mutex_lock(&rec.mtx);
    pt->state = TASK_DONE;
    pt->fAhead = !pt->u.fDirect;
    if (pt->fAhead) disc.cDoneAhead++;
    bool fWasHead = disc.ptHead == pt;
    TASK *ptNext = nullptr;
    if (vMade.c > 0 && !rec.fEnded && (fWasHead || disc.cDoneAhead < C_WINDOW)) ptNext = vMade.Back();
    ShareMade(disc, pt, vMade, ptNext);
    if (ptNext) ptNext->state = TASK_RUNNING;
    size_t cQueued = vMade.c - (ptNext ? 1u : 0u);
    vMade.Clear();
    /* The head's last subdirectory, kept here, is the next head; a head without any passes
    ** the record on, and may leave this thread the head's task to take. */
    TASK *ptFreed = nullptr;
    if (fWasHead)
        if (TASK *ptTaken = AdvanceRecord(disc, ptFreed)) ptNext = ptTaken;
    /* With nothing of its own, this thread takes its next task under the same lock. */
    bool fTook = !ptNext && !rec.fEnded && (ptNext = TaskToTake(disc)) != nullptr;
    WakeFor(disc, fTook && cQueued > 0 ? cQueued - 1 : cQueued);
    fHead = ptNext && disc.ptHead == ptNext;
    pthread_mutex_unlock(&rec.mtx);
    while (TASK *ptGo = ptFreed) {
        ptFreed = ptGo->ptNextQ;
        FreeTask(ptGo);
    }
    return ptNext;
}

/* Every thread of the pass, the run's own among them: tasks, one after another, until the
** record is over; asleep while there is none it may take. The run's own thread waits as a
** helper does, and is woken as one. */
void SearchTasks(DISCOVERY &disc, SEARCHER &se) {
    RECORD &rec = disc.rec;
    pthread_mutex_lock(&rec.mtx);
    while (!rec.fEnded) {
        TASK *pt = TaskToTake(disc);
        if (!pt) {
            HelperWait(rec);
            continue;
        }
        bool fHead = pt == disc.ptHead;
        pthread_mutex_unlock(&rec.mtx);
        while (pt) pt = RunSearch(disc, se, pt, fHead);
        pthread_mutex_lock(&rec.mtx);
    }
    pthread_mutex_unlock(&rec.mtx);
}

/* A helper of the first pass. */
void *SearchHelper(void *pv) {
    DISCOVERY &disc = *static_cast<DISCOVERY *>(pv);
    RECORD &rec = disc.rec;
    PATHBUF path;
    SEARCHER se(rec.run, disc.tree, path);
    se.wk.prec = &rec;
    if (HelperBegin(se.wk)) SearchTasks(disc, se);
    se.vMade.Free();
    HelperEnd(se.wk);
    return nullptr;
}

} // namespace

FAILURE TwkBuildTreeParallel(TWKRUN &run, TREE &tree, const char *pchStartDir, unsigned cThreads) {
    if (cThreads <= 1) return TwkBuildTree(run, tree, pchStartDir);
    if (FAILURE f = MakeRoot(tree, pchStartDir); f.fCode) return f;
    TRACE(run, "Root Directory is %s", PathText(pchStartDir));
    DISCOVERY disc(run, tree);
    RECORD &rec = disc.rec;
    SEARCHER se(run, tree, tree.path);
    se.wk.prec = &rec;
    ARRAY<TASK *> &vMade = se.vMade;
    /* The start directory first, alone: only its search can find nothing to delete. */
    SEARCHED searched;
    if (FAILURE f = SearchForDirs(se.wk, tree.pdtRoot, &searched); f.fCode) return f;
    if (searched == SEARCHED_NO_START) {
        TwkFreeTree(tree);
        return FAILURE{};
    }
    if (!MakeTasks(vMade, tree.pdtRoot, 0, nullptr)) return NoMemory();
    if (vMade.c == 0) {
        vMade.Free();
        return FAILURE{};
    }

    /* The first head is this thread's, as the next head is after each head's search. */
    TASK *ptFirst = vMade.Back();
    for (size_t k = 0; k < vMade.c; k++)
        if (vMade.p[k] != ptFirst) Enqueue(disc, vMade.p[k]);
    ptFirst->state = TASK_RUNNING;
    size_t cQueued = vMade.c - 1;
    vMade.Clear();
    /* The record's walk: the serial scan's order over the tasks, taken by whichever thread
    ** ends the head's search. Each directory's task was made, and linked, by its parent's
    ** search, which is on record before it. The first head is named before any helper starts: one
    ** that took its task and found no memory to keep what it writes waits for its turn,
    ** which must then have come. */
    se.wk.w.pdt = tree.pdtRoot;
    disc.ptHead = ptFirst;
    rec.puHead.store(&ptFirst->u);
    /* Without room for the helpers' handles, this thread searches all. */
    HelpersBegin(rec, cThreads - 1, SearchHelper, &disc);
    pthread_mutex_lock(&rec.mtx);
    WakeFor(disc, cQueued);
    pthread_mutex_unlock(&rec.mtx);
    bool fHead = true;
    for (TASK *pt = ptFirst; pt;) pt = RunSearch(disc, se, pt, fHead);
    SearchTasks(disc, se);
    RecordEnd(rec);
    HelpersJoin(rec);
    vMade.Free();
    /* After a failure, or memory that ran out: the tasks not on record. */
    if (TASK *pt = disc.ptEnd) {
        while (pt->ptParent) pt = pt->ptParent;
        FreeHeld(pt);
    }
    /* No helper stands in a gone directory now: it may leave the tree. */
    for (size_t k = 0; k < disc.vGone.c; k++) UnlinkNode(disc.vGone.p[k]);
    disc.vGone.Free();
    /* The path holds the start directory's path again, as after the serial scan. */
    PathCut(tree.path, strlen(tree.pdtRoot->pchName));
    return RecordFailure(rec, tree);
}
