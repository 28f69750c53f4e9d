/* progress.h: what a person at a terminal sees while a run goes on: one status line on
** standard error, redrawn as the run moves, and a summary when it ends.
**
** Only for a person: the line is shown only when standard error is a terminal (and TERM is
** not "dumb"), only once the run has lasted half a second, and never with -q. Standard
** output, the log and the exit status are the same with it and without it. When standard
** output is that same terminal, the line is taken away before a report is written and drawn
** again after, so that no report is ever written into it. */
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>

/* What the run has done so far, the whole run's, counted from any thread. */
struct PROGRESS {
    std::atomic<uint64_t> cDirsFound{0};    /* by the first pass, below the start directory */
    std::atomic<uint64_t> cDirsDone{0};     /* emptied and removed, or tried, by the second */
    std::atomic<uint64_t> cDirsRemoved{0};
    std::atomic<uint64_t> cFilesRemoved{0};
    std::atomic<uint64_t> cFailures{0};     /* failures reported */
    std::atomic<uint64_t> cItemsLeft{0};    /* files and directories whose removal failed */
};

/* The status line of one run: what it shows (the run's counts, pcounts), the thread that
** draws it, and the lock everything written to the terminal is written under. Counting
** costs a run nothing unless the line is shown, or the run's end needs the counts (the
** record's summary, the exit status of -s, the guard). Each count is taken as its unit of
** work goes on record (CountOnRecord(), report.h). */
struct STATUSLINE {
    const PROGRESS *pcounts = nullptr;
    bool fOn = false;        /* the line will be shown */
    bool fDryRun = false;
    bool fShared = false;    /* standard output is the same terminal */
    std::atomic<bool> fDeleting{false};
    struct timespec tsBegin = {}, tsDeleting = {};
    pthread_t thDrawer = {};
    bool fDrawer = false;
    pthread_mutex_t mtxTerm = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condStop = PTHREAD_COND_INITIALIZER; /* on CLOCK_MONOTONIC once the line is on */
    bool fStop = false;      /* under mtxTerm, as the rest below */
    bool fShown = false;     /* the line is on the terminal now */
    bool fEverShown = false; /* it has been: the summary follows */
    bool fConsoleOpen = false; /* the reports left their last line open (no line break) */
    size_t cchDrawn = 0;       /* the characters of the line on the terminal now */
};

/* Is standard error a terminal a person reads (and TERM not "dumb")? Only then is anything
** written there. */
bool PersonAtStderr();

/* The run begins: unless fQuiet, the line of counts will be shown where standard error is a
** terminal; true when it will. fDry: it says what would be removed. */
bool ProgressBegin(STATUSLINE &sl, const PROGRESS &counts, bool fQuiet, bool fDry);

/* The first pass is over; the second begins. */
void ProgressDeleting(STATUSLINE &sl);

/* The run is over, or was stopped by iSignal (not 0): the line goes, and where it was
** shown, the summary follows, saying what is left of a stopped run. */
void ProgressEnd(STATUSLINE &sl, int iSignal);

/* Write psz to standard output, taking the line away first when it shares the terminal. */
bool ProgressConsolePut(STATUSLINE &sl, const char *psz);
