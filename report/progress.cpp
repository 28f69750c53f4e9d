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

namespace {

/* ---------------------------------------------------------------- the state */

constexpr long NS_FIRST = 500000000;  /* the line waits for a run half a second long */
constexpr long NS_REDRAW = 100000000; /* and is drawn ten times a second at most */
constexpr unsigned C_COLS_KEPT = 3;    /* the last column, and two for an echoed ^C */
constexpr size_t C_ERASE_MOST = 256;   /* an erase's bytes: 42 rows of a narrowed line */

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

const char *Head(const STATUSLINE &sl) { return sl.fDryRun ? "tarnwick (dry run)" : "tarnwick"; }

/* The status line, whole; the caller cuts it to the terminal. */
void StatusText(const STATUSLINE &sl, char *pch, size_t cb) {
    char a1[32], a2[32], a3[32], a4[32], a5[32], a6[32];
    long long nsAll = NsSince(sl.tsBegin);
    if (!sl.fDeleting.load(std::memory_order_acquire)) {
        snprintf(pch, cb, "%s: finding directories: %s found, %s", Head(sl), Count(sl.pcounts->cDirsFound.load(), a1),
                 Span(nsAll, a2));
        return;
    }
    uint64_t cTotal = sl.pcounts->cDirsFound.load() + 1, cDone = sl.pcounts->cDirsDone.load();
    uint64_t cFailures = sl.pcounts->cFailures.load();
    uint64_t cFiles = sl.pcounts->cFilesRemoved.load();
    int cch = snprintf(pch, cb, "%s: %s of %s directories, %s %s %s, %s %s, %s", Head(sl), Count(cDone, a1),
                       Count(cTotal, a2), Count(cFiles, a3), Noun(cFiles, "file", "files"),
                       sl.fDryRun ? "would go" : "removed", Count(cFailures, a4), Noun(cFailures, "failure", "failures"),
                       Span(nsAll, a5));
    /* Time left, from the share of directories done so far in the second pass. */
    long long nsDeleting = NsSince(sl.tsDeleting);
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

/* Into pch: what takes the line away, from its first row on. The line never reaches its
** row's last three columns, so that a terminal's echo of ^C still fits its row: at the
** width it was drawn it is one row, cleared from its start. A terminal narrowed since has
** wrapped it onto more rows, and the cursor, at its end, clears each of them on its way up
** to the first. Each row is cleared by itself, never the screen from its top: a terminal
** that keeps a cleared screen in its history (tmux) would keep the line there. */
size_t EraseText(STATUSLINE &sl, char *pch, size_t cb) {
    static const char achRowUp[] = "\033[A\033[K";
    unsigned cCols = Columns();
    size_t cRowsAbove = sl.cchDrawn > 0 && cCols > 0 ? (sl.cchDrawn - 1) / cCols : 0;
    size_t i = 0;
    if (cb < 4) return 0;
    memcpy(pch, "\r\033[K", 4);
    i = 4;
    /* Past what pch holds the terminal is one column wide: its rows are let be. */
    for (; cRowsAbove > 0 && i + sizeof achRowUp - 1 <= cb; cRowsAbove--, i += sizeof achRowUp - 1)
        memcpy(pch + i, achRowUp, sizeof achRowUp - 1);
    sl.cchDrawn = 0;
    return i;
}

/* Under sl.mtxTerm: the line taken away. */
void Erase(STATUSLINE &sl) {
    char ach[C_ERASE_MOST];
    Put(ach, EraseText(sl, ach, sizeof ach));
    sl.fShown = false;
}

/* Under sl.mtxTerm: the line drawn anew, cut to the terminal's width. */
void Draw(STATUSLINE &sl) {
    char ach[C_ERASE_MOST + 400];
    size_t i = 0;
    /* A report left its line open: the line goes below it, not over it. */
    if (sl.fShared && sl.fConsoleOpen) {
        ach[i++] = '\n';
        sl.fConsoleOpen = false;
        sl.cchDrawn = 0;
    }
    i += EraseText(sl, ach + i, sizeof ach - i);
    char achText[400];
    StatusText(sl, achText, sizeof achText);
    size_t cchText = strlen(achText);
    unsigned cCols = Columns();
    size_t cchMost = cCols > C_COLS_KEPT ? cCols - C_COLS_KEPT : cCols > 1 ? cCols - 1 : 0;
    if (cchMost && cchText > cchMost) cchText = cchMost;
    memcpy(ach + i, achText, cchText);
    i += cchText;
    Put(ach, i);
    sl.cchDrawn = cchText;
    sl.fShown = sl.fEverShown = true;
}

void *DrawerMain(void *pv) {
    STATUSLINE &sl = *static_cast<STATUSLINE *>(pv);
    pthread_mutex_lock(&sl.mtxTerm);
    struct timespec tsNext = sl.tsBegin;
    tsNext.tv_nsec += NS_FIRST;
    while (!sl.fStop) {
        if (tsNext.tv_nsec >= 1000000000L) {
            tsNext.tv_sec += 1;
            tsNext.tv_nsec -= 1000000000L;
        }
        if (pthread_cond_timedwait(&sl.condStop, &sl.mtxTerm, &tsNext) == ETIMEDOUT && !sl.fStop) {
            Draw(sl);
            tsNext = Now();
            tsNext.tv_nsec += NS_REDRAW;
        }
    }
    pthread_mutex_unlock(&sl.mtxTerm);
    return nullptr;
}

void MakeCondition(STATUSLINE &sl) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&sl.condStop, &attr);
    pthread_condattr_destroy(&attr);
}

} // namespace

/* ---------------------------------------------------------------- what the run calls */

bool PersonAtStderr() {
    const char *pszTerm = getenv("TERM");
    return isatty(2) && pszTerm && *pszTerm && strcmp(pszTerm, "dumb") != 0;
}

bool ProgressBegin(STATUSLINE &sl, const PROGRESS &counts, bool fQuiet, bool fDry) {
    sl.pcounts = &counts;
    sl.fDryRun = fDry;
    if (fQuiet || !PersonAtStderr()) return false;
    struct stat stOut, stErr;
    sl.fShared = isatty(1) && fstat(1, &stOut) == 0 && fstat(2, &stErr) == 0 && stOut.st_rdev == stErr.st_rdev;
    sl.tsBegin = Now();
    sl.fOn = true;
    MakeCondition(sl);
    /* The drawer blocks every signal: they are the run's. */
    sigset_t setAll, setOld;
    sigfillset(&setAll);
    pthread_sigmask(SIG_SETMASK, &setAll, &setOld);
    sl.fDrawer = pthread_create(&sl.thDrawer, nullptr, DrawerMain, &sl) == 0;
    pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
    return true;
}

void ProgressDeleting(STATUSLINE &sl) {
    if (!sl.fOn) return;
    sl.tsDeleting = Now();
    sl.fDeleting.store(true, std::memory_order_release);
}

namespace {

/* What a person who asked the run to stop is told of what it did and what is left. */
int StoppedText(const STATUSLINE &sl, int iSignal, char *pch, size_t cb) {
    char a1[32], a2[32], a3[32], a4[32], a5[32], a6[32];
    const char *pszHow = iSignal == SIGINT ? "interrupted" : iSignal == SIGHUP ? "hung up" : "terminated";
    if (!sl.fDeleting.load()) {
        return snprintf(pch, cb, "%s: %s while finding directories, after %s: nothing %s; run it again\n",
                        Head(sl), pszHow, Span(NsSince(sl.tsBegin), a1), sl.fDryRun ? "looked at" : "removed");
    }
    uint64_t cFiles = sl.pcounts->cFilesRemoved.load(), cDirs = sl.pcounts->cDirsRemoved.load();
    uint64_t cTotal = sl.pcounts->cDirsFound.load() + 1, cDone = sl.pcounts->cDirsDone.load();
    uint64_t cLeft = cTotal > cDone ? cTotal - cDone : 0, cFailures = sl.pcounts->cFailures.load();
    return snprintf(pch, cb, "%s: %s after %s: %s %s and %s %s %s, %s of %s %s not reached, %s %s reported; run it again to finish\n",
                    Head(sl), pszHow, Span(NsSince(sl.tsBegin), a1), Count(cFiles, a2), Noun(cFiles, "file", "files"),
                    Count(cDirs, a3), Noun(cDirs, "directory", "directories"), sl.fDryRun ? "would be removed" : "removed",
                    Count(cLeft, a4), Count(cTotal, a5), Noun(cTotal, "directory", "directories"), Count(cFailures, a6),
                    Noun(cFailures, "failure", "failures"));
}

} // namespace

void ProgressEnd(STATUSLINE &sl, int iSignal) {
    if (!sl.fOn) return;
    pthread_mutex_lock(&sl.mtxTerm);
    sl.fStop = true;
    pthread_cond_signal(&sl.condStop);
    pthread_mutex_unlock(&sl.mtxTerm);
    if (sl.fDrawer) pthread_join(sl.thDrawer, nullptr);
    sl.fDrawer = false;
    fflush(stdout);
    if (sl.fShown) Erase(sl);
    /* A run stopped on request says so however short it was: the person is waiting for it. */
    if (sl.fEverShown || iSignal) {
        char ach[512], a1[32], a2[32], a3[32], a4[32], a5[32];
        const char *pszOpen = sl.fShared && sl.fConsoleOpen ? "\n" : "";
        Put(pszOpen, strlen(pszOpen));
        int cch;
        if (iSignal) {
            cch = StoppedText(sl, iSignal, ach, sizeof ach);
        } else {
            uint64_t cFiles = sl.pcounts->cFilesRemoved.load(), cDirs = sl.pcounts->cDirsRemoved.load();
            uint64_t cLeft = sl.pcounts->cItemsLeft.load(), cFailures = sl.pcounts->cFailures.load();
            cch = snprintf(ach, sizeof ach, "%s: %s %s and %s %s %s, %s %s %s, %s %s reported, in %s\n", Head(sl),
                           Count(cFiles, a1), Noun(cFiles, "file", "files"), Count(cDirs, a2),
                           Noun(cDirs, "directory", "directories"), sl.fDryRun ? "would be removed" : "removed",
                           Count(cLeft, a3), Noun(cLeft, "item", "items"), sl.fDryRun ? "would be left" : "left",
                           Count(cFailures, a4), Noun(cFailures, "failure", "failures"), Span(NsSince(sl.tsBegin), a5));
        }
        if (cch > 0) Put(ach, static_cast<size_t>(cch) < sizeof ach ? static_cast<size_t>(cch) : sizeof ach - 1);
    }
    sl.fShown = sl.fEverShown = false;
    sl.fOn = false;
    pthread_cond_destroy(&sl.condStop);
}

bool ProgressConsolePut(STATUSLINE &sl, const char *psz) {
    if (!sl.fOn || !sl.fShared) return fputs(psz, stdout) != EOF;
    pthread_mutex_lock(&sl.mtxTerm);
    if (sl.fShown) Erase(sl);
    /* Out now, not at the next flush: the line may be drawn again at any moment. */
    bool fOk = fputs(psz, stdout) != EOF && fflush(stdout) == 0;
    size_t cch = strlen(psz);
    if (cch) sl.fConsoleOpen = psz[cch - 1] != '\n';
    pthread_mutex_unlock(&sl.mtxTerm);
    return fOk;
}
