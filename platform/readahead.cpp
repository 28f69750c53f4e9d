/* readahead.cpp: a helper thread that looks at the entries a search will return next, so
** that the run rarely waits on a look; or, in a run that looks only where a removal fails,
** removes the files of a wide directory from its far end while the run removes from the
** first (a job of removals, below). Uses the system-call table only.
**
** A search of files reads its directory's names when it opens; the main thread then takes
** them one by one, looks at each (its status, its stored attributes) and removes it. The
** helper takes those looks on itself, up to a window of entries ahead of the main thread, on
** the same directory handle, through the same calls, and leaves what each gave (or the errno
** it failed with) in a slot; the main thread takes the slot as its own look, in the same
** order, and makes every change itself. So what a search reports of an item is still what it
** saw of it during that search, and every look taken for a change stays the main thread's own.
**
** Each entry is looked at by exactly one of the two: whoever claims it first. The helper
** claims the entries in order, within the window; the main thread, coming to an entry nobody
** has claimed (the helper has not woken yet, or has fallen behind), claims it and every
** entry before it and looks for itself, so it never waits for the helper to begin. It waits
** only for an entry the helper has claimed and is looking at, one look at most. Entries the
** main thread passes over (by their listed type) need nothing from it: taking an entry
** passes every entry before it, so the window always moves.
**
** Every wait sleeps on a gate (gate.h) that the other side opens once what is waited for
** holds; only the main thread looks a few times first, for a look under way. One thread of a run at a time has the helper
** (with several threads, the first to open a search large enough). It runs only with the
** layer's own looks (not under a test's fault seam; in
** a dry run, those beneath it, the dry run's own changes applied by the main thread), and
** only for a directory with enough names to gain by it. The names and the handle stay as
** they are while it looks: a search that closes stops it first. */
#include "layer.h"

#include "gate.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <pthread.h>

namespace {

constexpr uint32_t C_WINDOW = C_READ_AHEAD_WINDOW; /* entries claimed ahead of the main thread, at most */
constexpr uint32_t C_NAMES_MIN = C_READ_AHEAD_MIN; /* fewer names are not worth a hand-off */
/* A helper whose window is full waits until the main thread has taken half of it, so that
** it is woken once for many entries, not for each. */
constexpr uint32_t C_REFILL = C_WINDOW / 2;
/* Looks at an entry the helper is looking at before the main thread sleeps: about one
** look on a local file system, shorter than a sleep and a wake-up; a longer look (a slow
** or remote file system) is slept through. The helper never watches: it sleeps as soon as
** it has nothing to claim, and the main thread, which never waits for it to wake, looks
** for itself meanwhile (with a log, on tmpfs: a fifth less processor time than a watch of
** 200 us, and no slower). */
constexpr unsigned C_SPINS = 100;
constexpr uint32_t CLAIM_STOP = UINT32_MAX; /* no job: nothing may be claimed */
constexpr uint32_t NO_MARK = UINT32_MAX;

struct SLOT {
    std::atomic<uint32_t> nLooked{0}; /* 1 + the entry whose look it holds; 0: none */
    struct statx stx;
    int errStat;      /* the look failed with it, or 0 */
    ssize_t cbValue;  /* the stored attributes' bytes, or -1 */
    int errValue;     /* with cbValue -1: why, or ERANGE when they did not fit */
    bool fSkip;       /* passed over by its listed type, never looked at */
    char achValue[CB_VALUE_INLINE];
};

/* The job: written by the main thread only while nothing can be claimed and the helper is
** not trying to claim (ReadAheadStop()), read by the helper only for an entry it claimed. */
struct JOB {
    int fd;
    const char *pchNames;
    const uint32_t *pOffsets;
    bool fDirWanted, fMustDir;
    bool fRemove;         /* the entries' removals, not their looks */
    const STORE *pStore;  /* the run's */
    /* The calls, as they were when the job began: the table is the main thread's. */
    int (*pfnStatx)(int, const char *, int, unsigned, struct statx *);
    ssize_t (*pfnGetxattrat)(int, const char *, int, const char *, void *, size_t);
    int (*pfnUnlinkat)(int, const char *, int);
};

/* What each removal of the helper gave, by entry less the job's first: 0, an errno, or
** ERR_PASSED for an entry it left to the main thread by its listed type. */
constexpr int ERR_PASSED = -1;

constexpr uint64_t Ends(uint32_t lo, uint32_t hi) { return uint64_t(lo) << 32 | hi; }
constexpr uint32_t Lo(uint64_t e) { return static_cast<uint32_t>(e >> 32); }
constexpr uint32_t Hi(uint64_t e) { return static_cast<uint32_t>(e); }

/* The helper and what it shares with the thread whose job it does: one per process, as
** the helper is. Each atomic is apart, as each is written by one thread and read by the
** other. */
struct HELPER {
    bool fEnabled = true;
    JOB job = {};
    SLOT aSlots[C_WINDOW] = {};
    uint32_t iFirstJob = 0;

    /* The claims and the window. */
    alignas(64) std::atomic<uint32_t> iClaim{CLAIM_STOP}; /* the first entry nobody has claimed */
    alignas(64) std::atomic<uint32_t> iEndJob{0};         /* the job's end */
    /* Entries below it are the main thread's no more. */
    alignas(64) std::atomic<uint32_t> iTaken{0};
    /* The helper waits for iTaken to reach it. */
    alignas(64) std::atomic<uint32_t> iRefill{NO_MARK};
    /* The helper is between trying a claim and its look's end. */
    alignas(64) std::atomic<bool> fTrying{false};
    GATE gateMain;   /* the main thread waits: for a look, or for the helper to stop trying */
    GATE gateHelper; /* the helper waits: for an entry it may claim */

    /* A job of removals (PlatRemoveAhead()) is not a window ahead of the main thread: two
    ** threads removing names of one directory side by side meet at its lock for each, but
    ** from its two ends they gain (measured on tmpfs, 200,000 files: two threads from both
    ** ends took 0.58 of one's time, side by side 0.69). The main thread takes the entries
    ** from the first, the helper from the last, one at a time, until they meet; the main
    ** thread then takes what the helper's removals gave, in order. Both ends in one word,
    ** so that a claim of either is one exchange: lo, the main thread's next, in the high
    ** half; hi, the helper's last claimed, in the low. */
    alignas(64) std::atomic<uint64_t> ends{0};
    /* The helper is done with [it, the job's end). */
    alignas(64) std::atomic<uint32_t> iRemovedFrom{0};
    ARRAY<int> vErrs; /* by entry less the job's first: ERR_PASSED, or what its removal gave */
    uint32_t iNextTaken = 0; /* the main thread's: it has taken every entry below it */

    pthread_t thHelper = {};
    bool fHelperStarted = false;
    bool fForkHandled = false; /* ForgetHelper() is registered, once a process; a child keeps it */
    pthread_mutex_t mtxStart = PTHREAD_MUTEX_INITIALIZER; /* the helper is started once */
    uint32_t cNamesMin = C_NAMES_MIN;
    /* One thread of a run at a time has the helper: the one whose job it does (its part's
    ** fAheadActive while the job is under way). */
    std::atomic<bool> fTaken{false};
};
constinit HELPER helper;

/* The helper: claim the last entry nobody has and remove it, unless its directory lists
** it as a directory, or as of no known type, which the main thread looks at. False when
** nothing was left to claim. */
bool RemoveFromEnd() {
    uint64_t e = helper.ends.load(std::memory_order_seq_cst);
    if (Lo(e) >= Hi(e) ||
        !helper.ends.compare_exchange_strong(e, Ends(Lo(e), Hi(e) - 1), std::memory_order_seq_cst))
        return false;
    uint32_t j = Hi(e) - 1;
    const JOB &job = helper.job;
    const char *pszName = job.pchNames + job.pOffsets[j];
    unsigned char type = static_cast<unsigned char>(pszName[strlen(pszName) + 1]);
    int err = ERR_PASSED;
    if (type != DT_DIR && type != DT_UNKNOWN)
        err = job.pfnUnlinkat(job.fd, pszName, 0) == 0 ? 0 : errno;
    helper.vErrs.p[j - helper.iFirstJob] = err;
    helper.iRemovedFrom.store(j, std::memory_order_release);
    return true;
}

void LookAtEntry(uint32_t i, SLOT &s) {
    const JOB &job = helper.job;
    const char *pszName = job.pchNames + job.pOffsets[i];
    unsigned char type = static_cast<unsigned char>(pszName[strlen(pszName) + 1]);
    s.fSkip = (type == DT_DIR && !job.fDirWanted) ||
              (type != DT_DIR && type != DT_UNKNOWN && job.fMustDir);
    if (s.fSkip) return;
    s.errStat = job.pfnStatx(job.fd, pszName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_WANTED,
                             &s.stx) == 0
                    ? 0
                    : errno;
    s.cbValue = -1;
    s.errValue = ENODATA;
    if (s.errStat || !KeepsValue(*job.pStore, s.stx.stx_mode)) return;
    s.cbValue = job.pfnGetxattrat(job.fd, pszName, AT_SYMLINK_NOFOLLOW, job.pStore->pszName,
                                  s.achValue, sizeof s.achValue);
    if (s.cbValue < 0) s.errValue = errno;
}

/* Can the helper claim entry c, the first unclaimed, with cRoom entries of the window free? */
bool MayClaim(uint32_t c, uint32_t cRoom) {
    return c != CLAIM_STOP && c < helper.iEndJob.load(std::memory_order_seq_cst) &&
           c + cRoom <= helper.iTaken.load(std::memory_order_seq_cst) + C_WINDOW;
}

/* Is there an entry of a job of removals the helper may claim? */
bool MayRemove() {
    uint64_t e = helper.ends.load(std::memory_order_seq_cst);
    return Lo(e) < Hi(e);
}

void *HelperMain(void *) {
    for (;;) {
        /* Try to claim the first unclaimed entry, or in a job of removals the last; the job
        ** cannot change while trying. */
        helper.fTrying.store(true, std::memory_order_seq_cst);
        if (RemoveFromEnd()) {
            helper.fTrying.store(false, std::memory_order_seq_cst);
            GateOpen(helper.gateMain);
            continue;
        }
        uint32_t c = helper.iClaim.load(std::memory_order_seq_cst);
        if (MayClaim(c, 1) &&
            helper.iClaim.compare_exchange_strong(c, c + 1, std::memory_order_seq_cst)) {
            SLOT &s = helper.aSlots[c % C_WINDOW];
            LookAtEntry(c, s);
            s.nLooked.store(c + 1, std::memory_order_release);
            helper.fTrying.store(false, std::memory_order_seq_cst);
            GateOpen(helper.gateMain);
            continue;
        }
        helper.fTrying.store(false, std::memory_order_seq_cst);
        GateOpen(helper.gateMain); /* a stop may be waiting for that */
        if (c != CLAIM_STOP && c < helper.iEndJob.load(std::memory_order_seq_cst) &&
            !MayClaim(c, 1)) {
            /* The window is full: wait until half of it is free. */
            helper.iRefill.store(c + C_REFILL - C_WINDOW, std::memory_order_seq_cst);
            GateWait(helper.gateHelper, [] {
                return MayClaim(helper.iClaim.load(std::memory_order_seq_cst), C_REFILL);
            });
            helper.iRefill.store(NO_MARK, std::memory_order_seq_cst);
        } else if (!MayClaim(c, 1)) {
            /* Between jobs, or this one's entries all claimed: wait for the next. */
            GateWait(helper.gateHelper, [] {
                return MayRemove() || MayClaim(helper.iClaim.load(std::memory_order_seq_cst), 1);
            });
        }
    }
    return nullptr;
}

/* The main thread is done with every entry below n. */
void PassTo(uint32_t n) {
    helper.iTaken.store(n, std::memory_order_seq_cst);
    if (n >= helper.iRefill.load(std::memory_order_seq_cst)) GateOpen(helper.gateHelper);
}

/* A child of a fork has no helper: whatever the helper was doing stays with the parent. */
void ForgetHelper() {
    helper.fHelperStarted = false;
    part.fAheadActive = false;
    helper.fTaken.store(false);
    helper.iClaim.store(CLAIM_STOP);
    helper.ends.store(0);
    helper.fTrying.store(false);
    helper.iRefill.store(NO_MARK);
    helper.gateMain.cWaiting.store(0);
    helper.gateHelper.cWaiting.store(0);
}

} // namespace

void PlatReadAhead(bool fOn) {
    helper.fEnabled = fOn;
}

void PlatReadAheadFrom(uint32_t cNames) {
    helper.cNamesMin = cNames;
}

bool ReadAheadStart(int fd, const char *pchNames, const uint32_t *pOffsets, size_t iFirst, size_t iEnd,
                    bool fDirWanted, bool fMustDir, bool fRemove) {
    ReadAheadStop();
    if (!helper.fEnabled || iEnd - iFirst < (fRemove ? C_REMOVE_AHEAD_MIN : helper.cNamesMin) ||
        iEnd >= CLAIM_STOP - C_WINDOW ||
        !(fRemove ? AreOwnRemovals(sysCur) : AreOwnLooks(LookingCalls())))
        return false;
    /* Another thread's job has it: this thread looks for itself. */
    if (helper.fTaken.exchange(true, std::memory_order_acquire)) return false;
    /* Room for what each removal gives, once the helper is this thread's (the room is the
    ** helper's, which another thread's job may be using until then): without it, none. */
    if (fRemove && !helper.vErrs.Reserve(iEnd - iFirst)) {
        helper.fTaken.store(false, std::memory_order_release);
        return false;
    }
    pthread_mutex_lock(&helper.mtxStart);
    bool fStarted = helper.fHelperStarted;
    pthread_mutex_unlock(&helper.mtxStart);
    if (!fStarted) {
        /* The helper lives as long as the process, asleep between searches; it blocks every
        ** signal, which are the main thread's. */
        if (!helper.fForkHandled) {
            helper.fForkHandled = true;
            (void)pthread_atfork(nullptr, nullptr, ForgetHelper);
        }
        sigset_t setAll, setOld;
        sigfillset(&setAll);
        pthread_sigmask(SIG_SETMASK, &setAll, &setOld);
        int r = pthread_create(&helper.thHelper, nullptr, HelperMain, nullptr);
        pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
        if (r != 0) {
            helper.fTaken.store(false, std::memory_order_release);
            return false;
        }
        pthread_detach(helper.thHelper);
        pthread_mutex_lock(&helper.mtxStart);
        helper.fHelperStarted = true;
        pthread_mutex_unlock(&helper.mtxStart);
    }
    helper.job = JOB{fd,
                     pchNames,
                     pOffsets,
                     fDirWanted,
                     fMustDir,
                     fRemove,
                     start.pStore,
                     LookingCalls().pfnStatx,
                     LookingCalls().pfnGetxattrat,
                     sysCur.pfnUnlinkat};
    helper.iFirstJob = static_cast<uint32_t>(iFirst);
    helper.iEndJob.store(static_cast<uint32_t>(iEnd), std::memory_order_seq_cst);
    if (fRemove) {
        helper.iNextTaken = helper.iFirstJob;
        helper.iRemovedFrom.store(static_cast<uint32_t>(iEnd), std::memory_order_relaxed);
        helper.ends.store(Ends(helper.iFirstJob, static_cast<uint32_t>(iEnd)),
                          std::memory_order_seq_cst); /* publishes it */
    } else {
        /* Only the slots this job's entries use, which a small directory leaves most of. */
        uint32_t cUsed = static_cast<uint32_t>(std::min<size_t>(iEnd - iFirst, C_WINDOW));
        for (uint32_t k = 0; k < cUsed; k++)
            helper.aSlots[(helper.iFirstJob + k) % C_WINDOW].nLooked.store(0, std::memory_order_relaxed);
        helper.iTaken.store(helper.iFirstJob, std::memory_order_seq_cst);
        helper.iClaim.store(helper.iFirstJob, std::memory_order_seq_cst); /* publishes the job */
    }
    GateOpen(helper.gateHelper);
    part.fAheadActive = true;
    return true;
}

namespace {

/* Entry iEntry of the job, taken in order by the main thread: its slot once the helper is
** done with it, or null when nobody had claimed it (the main thread has, and every entry
** before it) or the job does not hold it. */
SLOT *TakeSlot(size_t iEntry) {
    if (!part.fAheadActive || iEntry < helper.iFirstJob ||
        iEntry >= helper.iEndJob.load(std::memory_order_relaxed))
        return nullptr;
    uint32_t i = static_cast<uint32_t>(iEntry);
    uint32_t c = helper.iClaim.load(std::memory_order_seq_cst);
    while (c <= i) {
        /* Nobody has claimed it: this thread claims it, and those it passed over. */
        if (helper.iClaim.compare_exchange_weak(c, i + 1, std::memory_order_seq_cst)) {
            PassTo(i + 1);
            return nullptr;
        }
    }
    SLOT &s = helper.aSlots[i % C_WINDOW];
    GateWait(
        helper.gateMain, [&] { return s.nLooked.load(std::memory_order_acquire) == i + 1; },
        C_SPINS);
    return &s;
}

} // namespace

bool RemoveAheadTake(size_t iEntry, int *pErr) {
    if (!part.fAheadActive || !helper.job.fRemove || iEntry < helper.iFirstJob) return false;
    uint32_t i = static_cast<uint32_t>(iEntry);
    helper.iNextTaken = i + 1;
    uint64_t e = helper.ends.load(std::memory_order_seq_cst);
    while (i < Hi(e)) {
        /* The helper has not come down to it: this thread claims it, and those it passed. */
        if (i < Lo(e)) return false;
        if (helper.ends.compare_exchange_weak(e, Ends(i + 1, Hi(e)), std::memory_order_seq_cst))
            return false;
    }
    GateWait(
        helper.gateMain, [&] { return helper.iRemovedFrom.load(std::memory_order_acquire) <= i; },
        C_SPINS);
    int err = helper.vErrs.p[i - helper.iFirstJob];
    if (err == ERR_PASSED) return false;
    *pErr = err;
    return true;
}

bool ReadAheadTake(size_t iEntry, AHEAD *pah, struct statx *pstx) {
    /* A job of removals passes over what the main thread looks at itself. The job is read
    ** only by the thread whose job it is. */
    if (!part.fAheadActive || helper.job.fRemove) return false;
    SLOT *ps = TakeSlot(iEntry);
    if (!ps) return false;
    uint32_t i = static_cast<uint32_t>(iEntry);
    SLOT &s = *ps;
    pah->fSkip = s.fSkip;
    if (!s.fSkip) {
        *pstx = s.stx;
        AsChanged(pstx);
        pah->errStat = s.errStat;
        pah->cbValue = s.cbValue;
        pah->errValue = s.errValue;
        if (s.cbValue > 0) memcpy(pah->achValue, s.achValue, static_cast<size_t>(s.cbValue));
    }
    PassTo(i + 1);
    return true;
}

uint32_t ReadAheadStop() {
    if (!part.fAheadActive) return 0;
    /* No claim from now on; a look or removal under way ends before its names or its
    ** handle go. */
    uint32_t cRemoved = 0;
    if (helper.job.fRemove) {
        uint64_t e = helper.ends.load(std::memory_order_seq_cst);
        while (
            !helper.ends.compare_exchange_weak(e, Ends(Hi(e), Hi(e)), std::memory_order_seq_cst)) {
        }
        GateWait(
            helper.gateMain, [] { return !helper.fTrying.load(std::memory_order_seq_cst); },
            C_SPINS);
        /* What the helper removed that this thread never took. */
        uint32_t iEnd = helper.iEndJob.load(std::memory_order_relaxed);
        for (uint32_t j = helper.iNextTaken > Hi(e) ? helper.iNextTaken : Hi(e); j < iEnd; j++)
            if (helper.vErrs.p[j - helper.iFirstJob] == 0) cRemoved++;
    } else {
        helper.iClaim.store(CLAIM_STOP, std::memory_order_seq_cst);
        GateWait(
            helper.gateMain, [] { return !helper.fTrying.load(std::memory_order_seq_cst); },
            C_SPINS);
    }
    part.fAheadActive = false;
    helper.fTaken.store(false, std::memory_order_release);
    return cRemoved;
}
