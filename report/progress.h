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

/* What the run has done so far, the whole run's, counted from any thread. */
struct PROGRESS {
    std::atomic<uint64_t> cDirsFound{0};    /* by the first pass, below the start directory */
    std::atomic<uint64_t> cDirsDone{0};     /* emptied and removed, or tried, by the second */
    std::atomic<uint64_t> cDirsRemoved{0};
    std::atomic<uint64_t> cFilesRemoved{0};
    std::atomic<uint64_t> cFailures{0};     /* failures reported */
    std::atomic<uint64_t> cItemsLeft{0};    /* files and directories whose removal failed */
};
extern PROGRESS prog;

/* What a unit of a pass on several threads did that is not on record yet: its counts
** join the run's as it goes on record (ProgressJoin()), and never where the record ends
** before it, so that the counts are those of what the record holds, however many threads
** did the work. In PROGRESS's order. */
struct COUNTS {
    uint64_t ac[6] = {};
};
/* This thread's unit's counts, while its record is not its own yet; null: count directly. */
extern thread_local COUNTS *pCountsKept;
void ProgressJoin(COUNTS &counts);

/* Counting costs a run nothing unless the line is shown, or the run's end needs the counts
** (the record's summary, the exit status of -s, the guard). */
extern bool fProgressOn;
extern bool fCounting;
inline void ProgressAdd(std::atomic<uint64_t> &c, uint64_t n) {
    if (!fCounting || !n) return;
    if (COUNTS *pk = pCountsKept) {
        pk->ac[&c == &prog.cDirsFound ? 0 : &c == &prog.cDirsDone ? 1 : &c == &prog.cDirsRemoved ? 2
               : &c == &prog.cFilesRemoved ? 3 : &c == &prog.cFailures ? 4 : 5] += n;
        return;
    }
    c.fetch_add(n, std::memory_order_relaxed);
}
inline void ProgressCount(std::atomic<uint64_t> &c) { ProgressAdd(c, 1); }

/* Is standard error a terminal a person reads (and TERM not "dumb")? Only then is anything
** written there. */
bool PersonAtStderr();

/* The run begins: unless fQuiet, the line will be shown where standard error is a terminal.
** fDry: it says what would be removed. fCount: the run counts what it does, shown or not. */
void ProgressBegin(bool fQuiet, bool fDry, bool fCount = false);

/* The first pass is over; the second begins. */
void ProgressDeleting();

/* The run is over, or was stopped by iSignal (not 0): the line goes, and where it was
** shown, the summary follows, saying what is left of a stopped run. */
void ProgressEnd(int iSignal);

/* Write psz to standard output, taking the line away first when it shares the terminal. */
bool ProgressConsolePut(const char *psz);
