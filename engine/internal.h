/* internal.h: what the files of the engine share, private to engine/.
**
** The shell sees engine.h only. The files of the engine, each with one job:
**   tree.cpp      the tree of directories, the one path a walk keeps, the order of each pass
**   discover.cpp  the first pass: every directory found, on one thread or several
**   remove.cpp    the second pass: each directory emptied and removed, deepest first
**   record.cpp    the ordered record: units of work run on several threads, their lines and
**                 reports put on record in the order one thread gives them
**
** A pass on one thread and the same pass on several follow the same function for which
** directory comes next (tree.cpp); on several, each directory's work is a unit of the record,
** which keeps what the unit writes until the units before it are on record. */
#pragma once

#include "engine.h"

#include "array.h"
#include "doscalls.h"
#include "progress.h"
#include "report.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

/* ---------------------------------------------------------------- tree.cpp */

struct RECORD;
struct UNIT;

/* A processor's cache line: what one thread writes often is kept off the lines others read. */
constexpr size_t CB_CACHE_LINE = 64;

/* Where a thread's path stands in the tree: at pdt, depth levels below the start. */
struct WALKER {
    const DIRTREE *pdt = nullptr;
    uint32_t depth = 0;
    OWNED<ARRAY<const DIRTREE *>> vDown; /* the nodes between there and where it goes next */
};

/* One thread's part in a pass: the run and the tree it works on, its path, its place in the
** tree, and under several threads the record and the unit it runs (null: none).
** The path is the one path of both passes on a thread: the directory being handled, and
** below it, while one is searched, its search pattern or the file being handled. It grows
** and shrinks at its end as the walk goes down and up, so no node keeps a path and no step
** copies one. The run's own thread's is the tree's, long-lived, so that a failure may name
** the item it holds; a helper's is its own. A line of its own: the run's own thread's lies
** beside its pass's lock. */
struct alignas(CB_CACHE_LINE) WORKER {
    TWKRUN &run;
    TREE &tree;
    PATHBUF &path;
    WALKER w;
    RECORD *prec = nullptr;
    UNIT *pu = nullptr;
    WORKER(TWKRUN &r, TREE &t, PATHBUF &p) : run(r), tree(t), path(p) {}
};

/* Keep the first cchKeep characters of pb and append cch of pch; false when out of memory,
** with pb as it was. PathCut: cut pb to its first cch characters. */
bool PathPut(PATHBUF &pb, size_t cchKeep, const char *pch, size_t cch);
void PathCut(PATHBUF &pb, size_t cch);

/* pb's path for a call of the file-system layer, with what changed in it since the last:
** the layer then need not measure or compare the part that stayed. */
const char *ForCall(PATHBUF &pb);

/* After the directory path pb holds (cchDir characters), put its search pattern: a
** separator, unless the path ends in one (only the start directory, as given, can), then
** "*.*". Returns where the names of its entries go, or 0 when out of memory. */
size_t PutPattern(PATHBUF &pb, size_t cchDir);

/* Out of memory: a failure that names no item. Stopped: the unit, or the run, stops before
** its next item (FAIL_UNKNOWN): the record ended before it, or a person asked the run to
** stop. */
FAILURE NoMemory();
FAILURE Stopped();

/* Make the root node of the start directory as given, and the tree's path its path. */
FAILURE MakeRoot(TREE &tree, const char *pchStartDir);

/* A new node for the subdirectory pchName (cchName characters) of pdtParent, after pdtLast
** (null: its first); null when out of memory. */
DIRTREE *AddNode(DIRTREE *pdtParent, DIRTREE *pdtLast, const char *pchName, size_t cchName);

/* Take the node pdt, which has no children, out of the tree and release it. */
void UnlinkNode(DIRTREE *pdt);

/* wk's path holds the start directory's path, and wk.w stands there; false when out of
** memory. */
bool WalkFromRoot(WORKER &wk);

/* wk's path holds the path of wk.w.pdt: make it that of pdt, at depth, through their
** nearest common directory. False when out of memory. */
bool WalkTo(WORKER &wk, const DIRTREE *pdt, uint32_t depth);

/* The order of each pass, over the tree's nodes or over anything shaped as it (the first
** pass on several threads follows the first over its tasks, discover.cpp's NextTask()):
** NODE gives its Parent(), its Prev() sibling, found before it, and its LastChild(), found
** last. A place in the order is a node and its depth
** below the start, which a walk needs to find its way there. */
template <typename NODE> struct PLACE {
    NODE *p;
    uint32_t depth;
};

template <typename NODE> PLACE<NODE> Deepest(PLACE<NODE> pl) {
    while (NODE *pc = LastChild(pl.p)) pl = {pc, pl.depth + 1};
    return pl;
}

/* The first pass: after pl is searched, the directory searched next: its last subdirectory,
** else the nearest earlier sibling of it or of a directory above it; none (p null) when the
** tree is complete. Each directory before its subdirectories, those from the last found to
** the first. */
template <typename NODE> PLACE<NODE> NextToSearch(PLACE<NODE> pl) {
    if (NODE *pc = LastChild(pl.p)) return {pc, pl.depth + 1};
    while (pl.p && !Prev(pl.p)) pl = {Parent(pl.p), pl.depth - 1};
    return {pl.p ? Prev(pl.p) : nullptr, pl.depth};
}

/* The second pass: the directory deleted first below pRoot, and the one deleted after pl
** (none after the start directory). Each directory after all of its subdirectories, those
** from the last found to the first, the start directory last. */
template <typename NODE> PLACE<NODE> FirstToDelete(NODE *pRoot) { return Deepest(PLACE<NODE>{pRoot, 0}); }
template <typename NODE> PLACE<NODE> NextToDelete(PLACE<NODE> pl) {
    if (NODE *pPrev = Prev(pl.p)) return Deepest(PLACE<NODE>{pPrev, pl.depth});
    return {Parent(pl.p), pl.depth - 1};
}

inline DIRTREE *Parent(const DIRTREE *p) { return p->pdtParent; }
inline DIRTREE *Prev(const DIRTREE *p) { return p->pdtPrev; }
inline DIRTREE *LastChild(const DIRTREE *p) {
    DIRTREE *pc = p->pdtChild;
    while (pc && pc->pdtNext) pc = pc->pdtNext;
    return pc;
}

/* ---------------------------------------------------------------- discover.cpp */

/* What one search of the first pass found of its directory. */
enum SEARCHED { SEARCHED_OK, SEARCHED_GONE, SEARCHED_NO_START };

/* Search pdtCur, whose path wk's holds, for its subdirectories and record each under it;
** see discover.cpp. */
FAILURE SearchForDirs(WORKER &wk, DIRTREE *pdtCur, SEARCHED *pSearched);

/* ---------------------------------------------------------------- remove.cpp */

/* Empty the directory pdt, whose path wk's holds, make it plain and delete it. */
FAILURE DeleteOneDir(WORKER &wk, DIRTREE *pdt);

/* ---------------------------------------------------------------- record.cpp */

/* One unit of work of a pass on several threads: what it writes, kept until its turn in the
** record, and how it ended, as one value. */
struct UNIT {
    KEPT kept;
    bool fDirect = false; /* what it writes goes out as it comes: the record is its own */
    FAILURE failure;      /* how it ended: none, or the failure that ends the record at it */
    STR strName;          /* the item that failure names, where its pchName points */
};

/* The helpers of a pass; under the record's lock once it has begun. */
struct HELPERS {
    pthread_t *pth = nullptr;
    unsigned cMax = 0;     /* allowed */
    unsigned cStarted = 0; /* their handles, in pth */
    unsigned cIdle = 0;    /* waiting for work, not yet woken for any */
    unsigned cPending = 0; /* woken for work, not yet back */
    void *(*pfn)(void *) = nullptr;
    void *pvPass = nullptr; /* what each is started with: the pass's own value */
};

/* The record of a pass on several threads, a part of the pass's own value. Its lock guards
** the pass's state too, and its two conditions are the only waits: condTurn, for a unit's
** turn or the end of a unit; condWork, for work to take. What goes out directly (the log's
** lines waiting for a change, the console) is written only by the thread whose unit is the
** head, or under the lock. What every step of every unit reads without the lock has a cache
** line of its own, which the lock's traffic does not take away from the readers. */
struct RECORD {
    alignas(CB_CACHE_LINE) std::atomic<UNIT *> puHead{nullptr}; /* the unit whose lines are being put on record */
    std::atomic<bool> fAbandon{false};   /* a failure ended it: units under way stop */
    TWKRUN &run;
    alignas(CB_CACHE_LINE) pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condTurn = PTHREAD_COND_INITIALIZER;
    pthread_cond_t condWork = PTHREAD_COND_INITIALIZER;
    bool fEnded = false;                 /* a failure ended it, or the pass is over */
    unsigned cTurnWaits = 0;             /* units waiting for their turn */
    UNIT uFailed;                        /* the failure that ended it */
    HELPERS helpers;
    explicit RECORD(TWKRUN &r) : run(r) {}
};

/* At most this many units from the head are under way (deletion), or done and waiting for
** their turn (discovery), at a time; a unit keeps up to CB_OUT_KEPT of lines and reports
** before it waits for its turn. */
constexpr size_t C_WINDOW = C_AHEAD;

/* This thread (wk, of the pass whose record is wk.prec) runs u, whose lines go out as they
** come (fHead: the record is u's) or are kept until its turn. */
void UnitBegin(WORKER &wk, UNIT &u, bool fHead);

/* Called before each step of the unit this thread runs (a file, a directory found), and
** true when it may go on: the unit's turn has come (what it kept goes out, and the rest as
** it comes), or there is room to keep what the step writes (else it waits for its turn).
** False when the record ended before the unit, or a person asked the run to stop
** (StopAsked()): it stops (Stopped()). On a thread that runs no unit, true unless
** the run is to stop. */
bool UnitStep(WORKER &wk);

/* The unit this thread runs has ended with f (the item it names copied); nothing more of it
** is kept. */
void UnitEnd(WORKER &wk, const FAILURE &f);

/* Under the lock: the head pu has ended; what it kept goes on record. When it failed, the
** record ends at it (false); else the record is puNext's from now on (null: complete), and
** when puNext is under way, the log's waiting lines are written first. */
bool RecordPass(RECORD &rec, UNIT *pu, UNIT *puNext, bool fNextUnderWay);

/* Under the lock: a unit waits for its turn, to be told when the record moves on. */
bool TurnAwaited(const RECORD &rec);

/* The record is over: every wait ends. */
void RecordEnd(RECORD &rec);

/* The failure that ended the record, for the report, its name kept in the tree's path;
** none (code 0) when none did. What the run's own thread writes goes out as it comes. */
FAILURE RecordFailure(RECORD &rec, TREE &tree);

/* The helpers of a pass: up to cHelpers threads running pfn, none started yet (false: no
** room for their handles; the run's own thread then does all). A helper is started, or
** woken, only when there is work it may take: under the lock, HelpersWake(cJobs) wakes
** that many of those waiting (HelperWait()) and starts as many more as are still wanted and
** allowed, and returns how many jobs it found nobody for; a helper that cannot be made is
** one fewer. HelpersJoin: after RecordEnd(), wait
** for them all to end. On a chain no helper is ever started. */
bool HelpersBegin(RECORD &rec, unsigned cHelpers, void *(*pfn)(void *), void *pvPass);
size_t HelpersWake(RECORD &rec, size_t cJobs);
void HelperWait(RECORD &rec);
void HelpersJoin(RECORD &rec);

/* A helper's start, its walk at the start directory (false: out of memory), and its end:
** what its walk, its path and its state of the layer hold is let go. */
bool HelperBegin(WORKER &wk);
void HelperEnd(WORKER &wk);
