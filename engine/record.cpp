/* record.cpp: the ordered record of a pass on several threads.
**
** Layout: a unit on its thread; the record's turn; the helper threads.
**
** Each directory's work in such a pass is a unit. A unit that is not the head of the record
** keeps what it writes (report.h's KEPT) until every unit before it is on record; the head's
** goes out as it comes. Whoever ends the head puts it on record and passes the record on, in
** the order the pass gives; the unit that then has the record sees so at its next step and
** puts out what it kept. A failure that ends the run ends the record at the unit that met it:
** no unit after it ever has its turn, and those under way stop at their next step.
**
** The pass decides which units may run at once, within the window; the head's unit can
** always run, on the thread that moved the record onto it (the first pass) or on the thread
** that made it ready (the second), so no unit waiting for its turn can keep the record from
** moving on. */
#include "internal.h"

#include <cstdlib>
#include <cstring>

namespace {

/* The record is u's: what it kept goes out, and the rest as it comes. What this thread
** writes goes out from now on first, so that what is put out is written, not kept again. */
void GoDirect(WORKER &wk, UNIT &u) {
    Keep(wk.run, nullptr);
    u.fDirect = true;
    KeptPut(wk.run, u.kept);
}

/* Wait for u's turn. False when the record ended before it: what u kept is never put out,
** and what it writes from now on stays kept, to go with it. */
bool AwaitTurn(WORKER &wk, UNIT &u) {
    RECORD &rec = *wk.prec;
    pthread_mutex_lock(&rec.mtx);
    rec.cTurnWaits++;
    while (rec.puHead.load(std::memory_order_relaxed) != &u && !rec.fEnded) pthread_cond_wait(&rec.condTurn, &rec.mtx);
    rec.cTurnWaits--;
    bool fCame = rec.puHead.load(std::memory_order_relaxed) == &u;
    pthread_mutex_unlock(&rec.mtx);
    if (!fCame) return false;
    GoDirect(wk, u);
    return true;
}

/* A line this thread's unit cannot keep for want of memory waits for the unit's turn. */
void AwaitMyTurn(void *pv) {
    WORKER &wk = *static_cast<WORKER *>(pv);
    AwaitTurn(wk, *wk.pu);
}

} // namespace

/* ---------------------------------------------------------------- a unit on its thread */

void UnitBegin(WORKER &wk, UNIT &u, bool fHead) {
    u.kept.cb = 0;
    u.kept.fSinks = 0;
    u.fDirect = fHead;
    u.failure = FAILURE{};
    u.kept.pfnAwaitTurn = AwaitMyTurn;
    u.kept.pvTurn = &wk;
    wk.pu = &u;
    Keep(wk.run, fHead ? nullptr : &u.kept);
}

bool UnitStep(WORKER &wk) {
    /* A person asked the run to stop: it stops here, before its next item, as after a
    ** failure that ends it, but with nothing to report. */
    if (StopAsked(wk.run)) return false;
    UNIT *pu = wk.pu;
    if (!pu) return true;
    RECORD &rec = *wk.prec;
    if (rec.fAbandon.load(std::memory_order_relaxed)) return false;
    if (pu->fDirect) return true;
    if (rec.puHead.load(std::memory_order_acquire) == pu) {
        GoDirect(wk, *pu);
        return true;
    }
    /* What a unit keeps stays bounded: past CB_OUT_KEPT it waits for its turn and then
    ** writes as it goes. */
    if (pu->kept.cb <= CB_OUT_KEPT) return true;
    return AwaitTurn(wk, *pu);
}

void UnitEnd(WORKER &wk, const FAILURE &f) {
    UNIT &u = *wk.pu;
    u.failure = f;
    /* A copy: the name lies in this thread's path, which its next unit changes. Out of
    ** memory for it, the failure names no item. */
    bool fNamed = f.fCode && f.pchName && u.strName.Assign(f.pchName);
    u.failure.pchName = fNamed ? u.strName.p : nullptr;
    /* It may wait long for its turn: only what it keeps stays with it. */
    if (!u.fDirect) KeptTrim(u.kept);
    /* Between its units a thread writes nothing, and makes no change. */
    Keep(wk.run, nullptr);
    PlatLinesBeforeChange(nullptr);
    wk.pu = nullptr;
}

/* ---------------------------------------------------------------- the record's turn */

bool RecordPass(RECORD &rec, UNIT *pu, UNIT *puNext, bool fNextUnderWay) {
    if (!pu->fDirect) KeptPut(rec.run, pu->kept);
    if (pu->failure.fCode) {
        /* The name goes with its buffer, which the record keeps from now on. */
        rec.uFailed.failure = pu->failure;
        rec.uFailed.strName.Swap(pu->strName);
        rec.fAbandon.store(true, std::memory_order_relaxed);
        rec.fEnded = true;
        rec.puHead.store(nullptr, std::memory_order_release);
        return false;
    }
    /* Its lines are written before the record moves on to a unit under way, which may make a
    ** change at once: the units under way are then never more than the window past the
    ** log's end. */
    if (fNextUnderWay) LogFlush(rec.run);
    rec.puHead.store(puNext, std::memory_order_release);
    return true;
}

bool TurnAwaited(const RECORD &rec) { return rec.cTurnWaits > 0; }

void RecordEnd(RECORD &rec) {
    pthread_mutex_lock(&rec.mtx);
    rec.fEnded = true;
    pthread_cond_broadcast(&rec.condTurn);
    pthread_cond_broadcast(&rec.condWork);
    pthread_mutex_unlock(&rec.mtx);
}

FAILURE RecordFailure(RECORD &rec, TREE &tree) {
    /* The run's own thread writes as it comes again, and writes the log before its changes. */
    Keep(rec.run, nullptr);
    FAILURE f = rec.uFailed.failure;
    const STR &str = rec.uFailed.strName;
    if (f.pchName) f.pchName = PathPut(tree.path, 0, str.p, str.c) ? tree.path.p : nullptr;
    rec.uFailed.strName.Free();
    return f;
}

/* ---------------------------------------------------------------- the helper threads */


bool HelpersBegin(RECORD &rec, unsigned cHelpers, void *(*pfn)(void *), void *pvPass) {
    HELPERS &helpers = rec.helpers;
    helpers = HELPERS{};
    helpers.pfn = pfn;
    helpers.pvPass = pvPass;
    helpers.pth = cHelpers ? static_cast<pthread_t *>(calloc(cHelpers, sizeof(pthread_t))) : nullptr;
    helpers.cMax = helpers.pth ? cHelpers : 0;
    return helpers.pth != nullptr;
}

size_t HelpersWake(RECORD &rec, size_t cJobs) {
    HELPERS &helpers = rec.helpers;
    /* Those waiting first: one wake-up a job, as each takes one and looks again before it
    ** waits; more wake-ups than waiters would wake nobody. */
    size_t cWoken = cJobs < helpers.cIdle ? cJobs : helpers.cIdle;
    helpers.cIdle -= static_cast<unsigned>(cWoken);
    helpers.cPending += static_cast<unsigned>(cWoken);
    for (size_t k = 0; k < cWoken; k++) pthread_cond_signal(&rec.condWork);
    if (rec.fEnded) return 0;
    /* Nothing here recurses, and the deepest frame holds a path of PATH_MAX: a small stack
    ** keeps a run's memory about what the serial run's is. */
    constexpr size_t CB_HELPER_STACK = 256 * 1024;
    size_t k = cWoken;
    for (; k < cJobs && helpers.cStarted < helpers.cMax; k++) {
        pthread_attr_t attr;
        bool fAttr = pthread_attr_init(&attr) == 0;
        if (fAttr) pthread_attr_setstacksize(&attr, CB_HELPER_STACK);
        bool fMade = pthread_create(&helpers.pth[helpers.cStarted], fAttr ? &attr : nullptr, helpers.pfn, helpers.pvPass) == 0;
        if (fAttr) pthread_attr_destroy(&attr);
        /* One that cannot be made is one fewer, and so is every one after it. */
        if (!fMade) {
            helpers.cMax = helpers.cStarted;
            break;
        }
        helpers.cStarted++;
    }
    return cJobs - k;
}

void HelperWait(RECORD &rec) {
    HELPERS &helpers = rec.helpers;
    helpers.cIdle++;
    pthread_cond_wait(&rec.condWork, &rec.mtx);
    /* Woken for work, the waker counted it out; woken for nothing (the wait may end so), it
    ** counts itself out. Which of two waiters took the wake-up does not change the counts. */
    if (helpers.cPending > 0) helpers.cPending--;
    else helpers.cIdle--;
}

void HelpersJoin(RECORD &rec) {
    HELPERS &helpers = rec.helpers;
    for (unsigned k = 0; k < helpers.cStarted; k++) pthread_join(helpers.pth[k], nullptr);
    free(helpers.pth);
    helpers = HELPERS{};
}

bool HelperBegin(WORKER &wk) {
    PlatThreadBegin();
    return WalkFromRoot(wk);
}

void HelperEnd(WORKER &wk) {
    wk.w.vDown.Free();
    wk.path.Free();
    wk.path.cchSame = 0;
    PlatThreadEnd();
}
