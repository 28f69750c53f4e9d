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
** always run, on the run's own thread (the first pass) or on the thread that made it ready
** (the second), so no unit waiting for its turn can keep the record from moving on. */
#include "internal.h"

#include <cstdlib>
#include <cstring>

RECORD rec;

namespace {

/* The unit this thread runs, if any. */
thread_local UNIT *puMine = nullptr;

/* Units waiting for their turn; under rec.mtx. */
unsigned cTurnWaits = 0;

/* The record is u's: what it kept goes out, and the rest as it comes. pKept is let go
** first, so that what is put out is written, not kept again. */
void GoDirect(UNIT &u) {
    pKept = nullptr;
    u.fDirect = true;
    KeptPut(u.kept);
}

/* Wait for u's turn. False when the record ended before it: what u kept is never put out,
** and what it writes from now on stays kept, to go with it. */
bool AwaitTurn(UNIT &u) {
    pthread_mutex_lock(&rec.mtx);
    cTurnWaits++;
    while (rec.puHead.load(std::memory_order_relaxed) != &u && !rec.fEnded) pthread_cond_wait(&rec.condTurn, &rec.mtx);
    cTurnWaits--;
    bool fCame = rec.puHead.load(std::memory_order_relaxed) == &u;
    pthread_mutex_unlock(&rec.mtx);
    if (!fCame) return false;
    GoDirect(u);
    return true;
}

/* A line this thread's unit cannot keep for want of memory waits for the unit's turn. */
void AwaitMyTurn() { AwaitTurn(*puMine); }

} // namespace

/* ---------------------------------------------------------------- a unit on its thread */

void UnitBegin(UNIT &u, bool fHead) {
    u.kept.cb = 0;
    u.kept.fSinks = 0;
    u.fDirect = fHead;
    u.failure = FAILURE{};
    u.kept.pfnAwaitTurn = AwaitMyTurn;
    puMine = &u;
    pKept = fHead ? nullptr : &u.kept;
}

bool UnitStep() {
    /* A person asked the run to stop: it stops here, before its next item, as after a
    ** failure that ends it, but with nothing to report. */
    if (iStopSignal.load(std::memory_order_relaxed)) return false;
    UNIT *pu = puMine;
    if (!pu) return true;
    if (rec.fAbandon.load(std::memory_order_relaxed)) return false;
    if (pu->fDirect) return true;
    if (rec.puHead.load(std::memory_order_acquire) == pu) {
        GoDirect(*pu);
        return true;
    }
    /* What a unit keeps stays bounded: past CB_OUT_KEPT it waits for its turn and then
    ** writes as it goes. */
    if (pu->kept.cb <= CB_OUT_KEPT) return true;
    return AwaitTurn(*pu);
}

void UnitEnd(const FAILURE &f) {
    UNIT &u = *puMine;
    u.failure = f;
    /* A copy: the name lies in this thread's path, which its next unit changes. Out of
    ** memory for it, the failure names no item. */
    bool fNamed = f.fCode && f.pchName && u.strName.Assign(f.pchName);
    u.failure.pchName = fNamed ? u.strName.p : nullptr;
    /* It may wait long for its turn: only what it keeps stays with it. */
    if (!u.fDirect) KeptTrim(u.kept);
    pKept = nullptr;
    puMine = nullptr;
}

/* ---------------------------------------------------------------- the record's turn */

void RecordBegin() {
    rec.puHead.store(nullptr);
    rec.fEnded = false;
    rec.fAbandon.store(false);
    rec.uFailed.failure = FAILURE{};
}

bool RecordPass(UNIT *pu, UNIT *puNext, bool fNextUnderWay) {
    if (!pu->fDirect) KeptPut(pu->kept);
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
    if (fNextUnderWay) LogFlush();
    rec.puHead.store(puNext, std::memory_order_release);
    return true;
}

bool TurnAwaited() { return cTurnWaits > 0; }

void RecordEnd() {
    pthread_mutex_lock(&rec.mtx);
    rec.fEnded = true;
    pthread_cond_broadcast(&rec.condTurn);
    pthread_cond_broadcast(&rec.condWork);
    pthread_mutex_unlock(&rec.mtx);
}

FAILURE RecordFailure() {
    FAILURE f = rec.uFailed.failure;
    const STR &str = rec.uFailed.strName;
    if (f.pchName) f.pchName = PathPut(bufPath, 0, str.p, str.c) ? bufPath.p : nullptr;
    return f;
}

/* ---------------------------------------------------------------- the helper threads */

namespace {

/* The helpers of the pass under way; under rec.mtx once it has begun. */
struct HELPERS {
    pthread_t *pth = nullptr;
    unsigned cMax = 0;     /* allowed */
    unsigned cStarted = 0; /* their handles, in pth */
    unsigned cIdle = 0;    /* waiting for work, not yet woken for any */
    unsigned cPending = 0; /* woken for work, not yet back */
    void *(*pfn)(void *) = nullptr;
};
HELPERS helpers;

} // namespace

bool HelpersBegin(unsigned cHelpers, void *(*pfn)(void *)) {
    helpers = HELPERS{};
    helpers.pfn = pfn;
    helpers.pth = cHelpers ? static_cast<pthread_t *>(calloc(cHelpers, sizeof(pthread_t))) : nullptr;
    helpers.cMax = helpers.pth ? cHelpers : 0;
    return helpers.pth != nullptr;
}

size_t HelpersWake(size_t cJobs) {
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
        bool fMade = pthread_create(&helpers.pth[helpers.cStarted], fAttr ? &attr : nullptr, helpers.pfn, nullptr) == 0;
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

void HelperWait() {
    helpers.cIdle++;
    pthread_cond_wait(&rec.condWork, &rec.mtx);
    /* Woken for work, the waker counted it out; woken for nothing (the wait may end so), it
    ** counts itself out. Which of two waiters took the wake-up does not change the counts. */
    if (helpers.cPending > 0) helpers.cPending--;
    else helpers.cIdle--;
}

void HelpersJoin() {
    for (unsigned k = 0; k < helpers.cStarted; k++) pthread_join(helpers.pth[k], nullptr);
    free(helpers.pth);
    helpers = HELPERS{};
}

bool HelperBegin(WALKER &w) {
    PlatThreadBegin();
    return WalkFromRoot(w);
}

void HelperEnd(WALKER &w) {
    w.vDown.Free();
    bufPath.Free();
    bufPath.cchSame = 0;
    PlatThreadEnd();
}
