/* progress.cpp: the status line at a terminal, and the summary after it.
**
** Layout: the state; the words; the drawing thread; what the run calls.
**
** A thread of its own draws the line ten times a second at most, from counts the run keeps
** with one relaxed atomic addition each, so that the run itself reads no clock and waits for
** no terminal. Everything written to the terminal, the line and the reports on standard
** output when they share it, is written under one lock, so that they never interleave. */
#include "progress.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

PROGRESS prog;
bool fProgressOn = false;
bool fCounting = false;
thread_local COUNTS *pCountsKept = nullptr;

void ProgressJoin(COUNTS &counts) {
    std::atomic<uint64_t> *apc[6] = {&prog.cDirsFound, &prog.cDirsDone, &prog.cDirsRemoved,
                                     &prog.cFilesRemoved, &prog.cFailures, &prog.cItemsLeft};
    for (size_t i = 0; i < 6; i++) {
        if (counts.ac[i]) apc[i]->fetch_add(counts.ac[i], std::memory_order_relaxed);
        counts.ac[i] = 0;
    }
}

namespace {

/* ---------------------------------------------------------------- the state */

constexpr long NS_FIRST = 500000000;  /* the line waits for a run half a second long */
constexpr long NS_REDRAW = 100000000; /* and is drawn ten times a second at most */

bool fDryRun = false;
bool fShared = false;          /* standard output is the same terminal */
std::atomic<bool> fDeleting{false};
struct timespec tsBegin, tsDeleting;

pthread_t thDrawer;
bool fDrawer = false;
pthread_mutex_t mtxTerm = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t condStop; /* on CLOCK_MONOTONIC, made once */
bool fStop = false;      /* under mtxTerm, as the rest below */
bool fShown = false;     /* the line is on the terminal now */
bool fEverShown = false; /* it has been: the summary follows */
bool fConsoleOpen = false; /* the reports left their last line open (no line break) */
size_t cchDrawn = 0;       /* the characters of the line on the terminal now */

struct timespec Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

long long NsSince(const struct timespec &ts) {
    struct timespec now = Now();
    return (now.tv_sec - ts.tv_sec) * 1000000000LL + (now.tv_nsec - ts.tv_nsec);
}

/* ---------------------------------------------------------------- the words */

/* n with a comma between each three digits, into ach. */
const char *Count(uint64_t n, char (&ach)[32]) {
    char achDigits[24];
    int cch = snprintf(achDigits, sizeof achDigits, "%llu", static_cast<unsigned long long>(n));
    size_t i = 0;
    for (int k = 0; k < cch; k++) {
        if (k > 0 && (cch - k) % 3 == 0) ach[i++] = ',';
        ach[i++] = achDigits[k];
    }
    ach[i] = '\0';
    return ach;
}

/* A span of time as m:ss, or h:mm:ss from an hour on. */
const char *Span(long long ns, char (&ach)[32]) {
    long long s = ns / 1000000000LL;
    if (s >= 3600) snprintf(ach, sizeof ach, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(ach, sizeof ach, "%lld:%02lld", s / 60, s % 60);
    return ach;
}

const char *Noun(uint64_t n, const char *pszOne, const char *pszMany) { return n == 1 ? pszOne : pszMany; }

const char *Head() { return fDryRun ? "tarnwick (dry run)" : "tarnwick"; }

/* The status line, whole; the caller cuts it to the terminal. */
void StatusText(char *pch, size_t cb) {
    char a1[32], a2[32], a3[32], a4[32], a5[32], a6[32];
    long long nsAll = NsSince(tsBegin);
    if (!fDeleting.load(std::memory_order_acquire)) {
        snprintf(pch, cb, "%s: finding directories: %s found, %s", Head(), Count(prog.cDirsFound.load(), a1),
                 Span(nsAll, a2));
        return;
    }
    uint64_t cTotal = prog.cDirsFound.load() + 1, cDone = prog.cDirsDone.load();
    uint64_t cFailures = prog.cFailures.load();
    uint64_t cFiles = prog.cFilesRemoved.load();
    int cch = snprintf(pch, cb, "%s: %s of %s directories, %s %s %s, %s %s, %s", Head(), Count(cDone, a1),
                       Count(cTotal, a2), Count(cFiles, a3), Noun(cFiles, "file", "files"),
                       fDryRun ? "would go" : "removed", Count(cFailures, a4), Noun(cFailures, "failure", "failures"),
                       Span(nsAll, a5));
    /* Time left, from the share of directories done so far in the second pass. */
    long long nsDeleting = NsSince(tsDeleting);
    if (cDone > 0 && cDone < cTotal && nsDeleting >= 1000000000LL && cch > 0 && static_cast<size_t>(cch) < cb) {
        long long nsLeft = static_cast<long long>(static_cast<double>(nsDeleting) * static_cast<double>(cTotal - cDone) /
                                                  static_cast<double>(cDone));
        nsLeft += 999999999LL; /* up to the second: never "0:00 left" while work is left */
        snprintf(pch + cch, cb - static_cast<size_t>(cch), ", about %s left", Span(nsLeft, a6));
    }
}

/* ---------------------------------------------------------------- the drawing thread */

/* Write cb bytes to the terminal on standard error; what cannot be written is let go. */
void Put(const char *pch, size_t cb) {
    while (cb > 0) {
        ssize_t r = write(2, pch, cb);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        pch += r;
        cb -= static_cast<size_t>(r);
    }
}

/* The terminal's width now, or 0 when it does not say. */
unsigned Columns() {
    struct winsize ws;
    return ioctl(2, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

/* Into pch: what takes the line away, from its first row on. The line never fills its
** row's last column, so at the width it was drawn it is one row, cleared from its start; a
** terminal narrowed since has wrapped it onto more rows, and the cursor, at its end, goes
** up to the first of them before everything from there down is cleared. */
size_t EraseText(char *pch, size_t cb) {
    unsigned cCols = Columns();
    size_t cRowsAbove = cchDrawn > 0 && cCols > 0 ? (cchDrawn - 1) / cCols : 0;
    int cch = cRowsAbove ? snprintf(pch, cb, "\r\033[%zuA\033[J", cRowsAbove) : snprintf(pch, cb, "\r\033[K");
    cchDrawn = 0;
    return cch > 0 ? static_cast<size_t>(cch) : 0;
}

/* Under mtxTerm: the line taken away. */
void Erase() {
    char ach[32];
    Put(ach, EraseText(ach, sizeof ach));
    fShown = false;
}

/* Under mtxTerm: the line drawn anew, cut to the terminal's width. */
void Draw() {
    char ach[512];
    size_t i = 0;
    /* A report left its line open: the line goes below it, not over it. */
    if (fShared && fConsoleOpen) {
        ach[i++] = '\n';
        fConsoleOpen = false;
        cchDrawn = 0;
    }
    i += EraseText(ach + i, sizeof ach - i);
    char achText[400];
    StatusText(achText, sizeof achText);
    size_t cchText = strlen(achText);
    unsigned cCols = Columns();
    if (cCols > 1 && cchText > cCols - 1) cchText = cCols - 1;
    memcpy(ach + i, achText, cchText);
    i += cchText;
    Put(ach, i);
    cchDrawn = cchText;
    fShown = fEverShown = true;
}

void *DrawerMain(void *) {
    pthread_mutex_lock(&mtxTerm);
    struct timespec tsNext = tsBegin;
    tsNext.tv_nsec += NS_FIRST;
    while (!fStop) {
        if (tsNext.tv_nsec >= 1000000000L) {
            tsNext.tv_sec += 1;
            tsNext.tv_nsec -= 1000000000L;
        }
        if (pthread_cond_timedwait(&condStop, &mtxTerm, &tsNext) == ETIMEDOUT && !fStop) {
            Draw();
            tsNext = Now();
            tsNext.tv_nsec += NS_REDRAW;
        }
    }
    pthread_mutex_unlock(&mtxTerm);
    return nullptr;
}

void MakeCondition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&condStop, &attr);
    pthread_condattr_destroy(&attr);
}

} // namespace

/* ---------------------------------------------------------------- what the run calls */

bool PersonAtStderr() {
    const char *pszTerm = getenv("TERM");
    return isatty(2) && pszTerm && *pszTerm && strcmp(pszTerm, "dumb") != 0;
}

void ProgressBegin(bool fQuiet, bool fDry, bool fCount) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, MakeCondition);
    for (std::atomic<uint64_t> *pc : {&prog.cDirsFound, &prog.cDirsDone, &prog.cDirsRemoved, &prog.cFilesRemoved,
                                      &prog.cFailures, &prog.cItemsLeft})
        pc->store(0);
    fDryRun = fDry;
    fDeleting.store(false);
    fShown = fEverShown = fConsoleOpen = fStop = false;
    cchDrawn = 0;
    fCounting = fCount;
    if (fQuiet || !PersonAtStderr()) return;
    struct stat stOut, stErr;
    fShared = isatty(1) && fstat(1, &stOut) == 0 && fstat(2, &stErr) == 0 && stOut.st_rdev == stErr.st_rdev;
    tsBegin = Now();
    fProgressOn = fCounting = true;
    /* The drawer blocks every signal: they are the run's. */
    sigset_t setAll, setOld;
    sigfillset(&setAll);
    pthread_sigmask(SIG_SETMASK, &setAll, &setOld);
    fDrawer = pthread_create(&thDrawer, nullptr, DrawerMain, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
}

void ProgressDeleting() {
    if (!fProgressOn) return;
    tsDeleting = Now();
    fDeleting.store(true, std::memory_order_release);
}

namespace {

/* What a person who asked the run to stop is told of what it did and what is left. */
int StoppedText(int iSignal, char *pch, size_t cb) {
    char a1[32], a2[32], a3[32], a4[32], a5[32], a6[32];
    const char *pszHow = iSignal == SIGINT ? "interrupted" : iSignal == SIGHUP ? "hung up" : "terminated";
    if (!fDeleting.load()) {
        return snprintf(pch, cb, "%s: %s while finding directories, after %s: nothing %s; run it again\n",
                        Head(), pszHow, Span(NsSince(tsBegin), a1), fDryRun ? "looked at" : "removed");
    }
    uint64_t cFiles = prog.cFilesRemoved.load(), cDirs = prog.cDirsRemoved.load();
    uint64_t cTotal = prog.cDirsFound.load() + 1, cDone = prog.cDirsDone.load();
    uint64_t cLeft = cTotal > cDone ? cTotal - cDone : 0, cFailures = prog.cFailures.load();
    return snprintf(pch, cb, "%s: %s after %s: %s %s and %s %s %s, %s of %s %s not reached, %s %s reported; run it again to finish\n",
                    Head(), pszHow, Span(NsSince(tsBegin), a1), Count(cFiles, a2), Noun(cFiles, "file", "files"),
                    Count(cDirs, a3), Noun(cDirs, "directory", "directories"), fDryRun ? "would be removed" : "removed",
                    Count(cLeft, a4), Count(cTotal, a5), Noun(cTotal, "directory", "directories"), Count(cFailures, a6),
                    Noun(cFailures, "failure", "failures"));
}

} // namespace

void ProgressEnd(int iSignal) {
    if (!fProgressOn) return;
    pthread_mutex_lock(&mtxTerm);
    fStop = true;
    pthread_cond_signal(&condStop);
    pthread_mutex_unlock(&mtxTerm);
    if (fDrawer) pthread_join(thDrawer, nullptr);
    fDrawer = false;
    fflush(stdout);
    if (fShown) Erase();
    /* A run stopped on request says so however short it was: the person is waiting for it. */
    if (fEverShown || iSignal) {
        char ach[512], a1[32], a2[32], a3[32], a4[32], a5[32];
        const char *pszOpen = fShared && fConsoleOpen ? "\n" : "";
        Put(pszOpen, strlen(pszOpen));
        int cch;
        if (iSignal) {
            cch = StoppedText(iSignal, ach, sizeof ach);
        } else {
            uint64_t cFiles = prog.cFilesRemoved.load(), cDirs = prog.cDirsRemoved.load();
            uint64_t cLeft = prog.cItemsLeft.load(), cFailures = prog.cFailures.load();
            cch = snprintf(ach, sizeof ach, "%s: %s %s and %s %s %s, %s %s %s, %s %s reported, in %s\n", Head(),
                           Count(cFiles, a1), Noun(cFiles, "file", "files"), Count(cDirs, a2),
                           Noun(cDirs, "directory", "directories"), fDryRun ? "would be removed" : "removed",
                           Count(cLeft, a3), Noun(cLeft, "item", "items"), fDryRun ? "would be left" : "left",
                           Count(cFailures, a4), Noun(cFailures, "failure", "failures"), Span(NsSince(tsBegin), a5));
        }
        if (cch > 0) Put(ach, static_cast<size_t>(cch) < sizeof ach ? static_cast<size_t>(cch) : sizeof ach - 1);
    }
    fShown = fEverShown = false;
    fProgressOn = false;
}

bool ProgressConsolePut(const char *psz) {
    if (!fProgressOn || !fShared) return fputs(psz, stdout) != EOF;
    pthread_mutex_lock(&mtxTerm);
    if (fShown) Erase();
    /* Out now, not at the next flush: the line may be drawn again at any moment. */
    bool fOk = fputs(psz, stdout) != EOF && fflush(stdout) == 0;
    size_t cch = strlen(psz);
    if (cch) fConsoleOpen = psz[cch - 1] != '\n';
    pthread_mutex_unlock(&mtxTerm);
    return fOk;
}
