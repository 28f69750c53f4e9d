/* readahead.cpp: a helper thread that looks at the entries a search will return next, so
** that the run rarely waits on a look. Uses the system-call table only.
**
** A search of files reads its directory's names when it opens; the main thread then takes
** them one by one, looks at each (its status, its stored attributes) and removes it. The
** helper takes those looks on itself, a window of entries ahead of the main thread, on the
** same directory handle, through the same calls, and leaves what each gave (or the errno it
** failed with) in a slot; the main thread takes the slot as its own look, in the same order,
** and makes every change itself. So what a search reports of an item is still what it saw
** of it during that search, and every look taken for a change stays the main thread's own.
**
** The helper runs only with the layer's own looks (not under a test's fault seam; in a dry
** run, those beneath it, the dry run's own changes applied by the main thread), and only
** for a directory with enough names to gain by it. The names and the handle stay as they are
** while it runs: a search that closes stops it first. */
#include "layer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

namespace {

constexpr size_t C_WINDOW = 64;     /* entries looked at ahead of the main thread, at most */
constexpr size_t C_NAMES_MIN = 32;  /* fewer names are not worth a hand-off */

struct SLOT {
    struct statx stx;
    int errStat;      /* the look failed with it, or 0 */
    ssize_t cbValue;  /* the stored attributes' bytes, or -1 */
    int errValue;     /* with cbValue -1: why, or ERANGE when they did not fit */
    bool fSkip;       /* passed over by its listed type, never looked at */
    char achValue[CB_VALUE_INLINE];
};

bool fEnabled = true;

/* The job, written by the main thread while the helper waits for one. */
struct JOB {
    int fd;
    const char *pchNames;
    const uint32_t *pOffsets;
    size_t iFirst, iEnd;
    bool fDirWanted, fMustDir;
    /* The looks, as they were when the job began: the table is the main thread's. */
    int (*pfnStatx)(int, const char *, int, unsigned, struct statx *);
    ssize_t (*pfnGetxattrat)(int, const char *, int, const char *, void *, size_t);
};
JOB job;
SLOT aSlots[C_WINDOW];

pthread_t thHelper;
bool fHelperStarted = false;
pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t condJob = PTHREAD_COND_INITIALIZER;
uint64_t seqJob = 0;                   /* under mtx: the job to do */
std::atomic<uint64_t> seqDone{0};      /* the last job the helper left */
std::atomic<size_t> iReady{0};         /* entries below it are in their slots */
std::atomic<size_t> iTaken{0};         /* entries below it the main thread has taken */
std::atomic<bool> fCancel{false};
bool fActive = false;                  /* main thread: a job is under way */

void Pause(unsigned &cSpins) {
    if (++cSpins < 64) __builtin_ia32_pause();
    else sched_yield();
}

void LookAtEntry(size_t i, SLOT &s) {
    const char *pszName = job.pchNames + job.pOffsets[i];
    unsigned char type = static_cast<unsigned char>(pszName[strlen(pszName) + 1]);
    s.fSkip = (type == DT_DIR && !job.fDirWanted) || (type != DT_DIR && type != DT_UNKNOWN && job.fMustDir);
    if (s.fSkip) return;
    s.errStat = job.pfnStatx(job.fd, pszName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_WANTED, &s.stx) == 0
                    ? 0 : errno;
    s.cbValue = -1;
    s.errValue = ENODATA;
    if (s.errStat || (!S_ISREG(s.stx.stx_mode) && !S_ISDIR(s.stx.stx_mode))) return;
    s.cbValue = job.pfnGetxattrat(job.fd, pszName, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", s.achValue,
                                     sizeof s.achValue);
    if (s.cbValue < 0) s.errValue = errno;
}

void *HelperMain(void *) {
    uint64_t seqSeen = 0;
    for (;;) {
        pthread_mutex_lock(&mtx);
        while (seqJob == seqSeen) pthread_cond_wait(&condJob, &mtx);
        seqSeen = seqJob;
        pthread_mutex_unlock(&mtx);
        for (size_t i = job.iFirst; i < job.iEnd && !fCancel.load(std::memory_order_acquire); i++) {
            unsigned cSpins = 0;
            while (i >= iTaken.load(std::memory_order_acquire) + C_WINDOW && !fCancel.load(std::memory_order_acquire))
                Pause(cSpins);
            if (fCancel.load(std::memory_order_acquire)) break;
            LookAtEntry(i, aSlots[i % C_WINDOW]);
            iReady.store(i + 1, std::memory_order_release);
        }
        seqDone.store(seqSeen, std::memory_order_release);
    }
    return nullptr;
}

} // namespace

void PlatReadAhead(bool fOn) { fEnabled = fOn; }

bool ReadAheadStart(int fd, const char *pchNames, const uint32_t *pOffsets, size_t iFirst, size_t iEnd,
                    bool fDirWanted, bool fMustDir) {
    ReadAheadStop();
    if (!fEnabled || iEnd - iFirst < C_NAMES_MIN || !UsesOwnCalls()) return false;
    if (!fHelperStarted) {
        /* The helper lives as long as the process, idle between searches; it blocks every
        ** signal, which are the main thread's. */
        sigset_t setAll, setOld;
        sigfillset(&setAll);
        pthread_sigmask(SIG_SETMASK, &setAll, &setOld);
        int r = pthread_create(&thHelper, nullptr, HelperMain, nullptr);
        pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
        if (r != 0) return false;
        pthread_detach(thHelper);
        fHelperStarted = true;
    }
    job = JOB{fd, pchNames, pOffsets, iFirst, iEnd, fDirWanted, fMustDir,
              LookingCalls().pfnStatx, LookingCalls().pfnGetxattrat};
    iReady.store(iFirst, std::memory_order_relaxed);
    iTaken.store(iFirst, std::memory_order_relaxed);
    fCancel.store(false, std::memory_order_relaxed);
    pthread_mutex_lock(&mtx);
    seqJob++;
    pthread_cond_signal(&condJob);
    pthread_mutex_unlock(&mtx);
    fActive = true;
    return true;
}

bool ReadAheadTake(size_t i, AHEAD *pah, struct statx *pstx) {
    if (!fActive || i < job.iFirst || i >= job.iEnd) return false;
    unsigned cSpins = 0;
    while (iReady.load(std::memory_order_acquire) <= i) Pause(cSpins);
    const SLOT &s = aSlots[i % C_WINDOW];
    pah->fSkip = s.fSkip;
    if (!s.fSkip) {
        *pstx = s.stx;
        AsChanged(pstx);
        pah->errStat = s.errStat;
        pah->cbValue = s.cbValue;
        pah->errValue = s.errValue;
        if (s.cbValue > 0) memcpy(pah->achValue, s.achValue, static_cast<size_t>(s.cbValue));
    }
    iTaken.store(i + 1, std::memory_order_release);
    return true;
}

void ReadAheadStop() {
    if (!fActive) return;
    fCancel.store(true, std::memory_order_release);
    pthread_mutex_lock(&mtx);
    uint64_t seq = seqJob;
    pthread_mutex_unlock(&mtx);
    unsigned cSpins = 0;
    while (seqDone.load(std::memory_order_acquire) != seq) Pause(cSpins);
    fActive = false;
}
