/* run.h: beginning and ending a run, and its settings: what the command line calls
** around the engine's passes. */
#pragma once

#include "doscalls.h"

/* PlatBeginRun: begin a run on the start directory pszStartDir, ending any earlier one.
** Every later call on a path at or below it is resolved from one handle of it (the
** anchor), opened here as the path is given, its trailing separators aside, and its last
** component never followed. Returns 0; 5 when that last component is a symbolic link, or
** when the handle is the root of the file system, under whatever spelling; 87 when the
** last component is "." or "..": then no run is begun. A start directory that cannot be
** opened otherwise is not an error here: the calls on its paths return the code of that
** failure (3 for a missing one). The start directory's own removal removes only the
** directory the anchor holds: another item that has taken its name gives 3, not gone. */
APIRET PlatBeginRun(PCSZ pszStartDir);

/* PlatHoldLog: the file open on fd, the run's log, must not be deleted by DosDelete. It is
** told apart from PlatBeginRun() because the start directory is refused before the log is
** opened. PlatEndRun() forgets it. */
void PlatHoldLog(int fd);

/* PlatOpenOwnFile: open pszName, the run's log or record, for appending, created when
** missing, without waiting for a reader: a name the tree's users could have pointed
** elsewhere is refused. Its last part is never followed; the part of its path below the
** start directory of the run begun (however the path reaches it) has no link and crosses
** no mount; links above the start and outside the tree are the caller's and followed. What
** is opened must be a regular file, a FIFO or a character device. A regular file of the tree with more than one name is refused too: it may be a file
** outside the tree linked in. Returns the descriptor, or -1 with errno set (ELOOP for a
** link, EXDEV for a mount, EMLINK for a second name, EINVAL for another kind). */
int PlatOpenOwnFile(const char *pszName);
/* The caller's links one such path may lead through, as the kernel allows; how many levels
** below the root a directory on the way may lie to be told outside the tree (a deeper one
** counts as in it: no link below it is followed). */
constexpr unsigned C_OWN_FILE_LINKS_MAX = 40;
constexpr unsigned C_OWN_FILE_LEVELS_MAX = 65535;

/* PlatDryRun: from now until PlatEndRun(), nothing is changed: every removal and every
** change of mode, attribute or time returns what it would return in a real run, foretold
** from what can be looked at (see dryrun.cpp), and later calls see the run's changes
** where that matters (a directory made writable, a directory emptied). */
void PlatDryRun();

/* PlatEndRun: make any change held back, close every handle the layer holds, and forget
** the start directory and the log. Called with no other thread in the run. */
void PlatEndRun();

/* PlatLookWhenNeeded: the caller reads nothing of what DosQueryPathInfo and a search of
** files give of an item but its name, and only passes the block back to DosSetPathInfo: a
** search of files then looks at no entry whose type its directory lists, and the query
** looks at nothing, each giving no attributes and no dates, and the item is looked at
** only when its removal fails, to make the change held back for it and try once more. A
** removable file then costs its removal alone. From PlatBeginRun() to PlatEndRun(); never
** in a dry run, which foretells from looks. */
void PlatLookWhenNeeded(bool fOn);

/* PlatRemoveAhead: with PlatLookWhenNeeded(), a search of files of C_REMOVE_AHEAD_MIN
** names or more has the read-ahead's helper thread try the removal of the files its
** directory lists, ahead of the caller, within the helper's window: the caller's removal
** of such a file then takes the helper's try as its first, and makes the change held back
** and the second try itself where that failed. What every call returns is the same; the
** calls are made sooner. Only for a run that reports a failure and goes on: where the
** first failure ends the run, nothing after it may change. Not while the layer holds a
** file (a log, a record): each removal must first be told from it. From PlatBeginRun()
** to PlatEndRun(). */
constexpr uint32_t C_REMOVE_AHEAD_MIN = 1024;
void PlatRemoveAhead(bool fOn);

/* PlatStartWaits: whether the start directory of the run begun lies on a file system that
** serves each call from another process or machine (FUSE, NFS, SMB, 9P, Ceph, AFS, Coda),
** where a call waits far longer than it computes. false when no run is begun. */
bool PlatStartWaits();

/* PlatStartAtOnce: how many threads at most the start directory's file system takes at
** once to advantage, where it says so (XFS: half its allocation groups); 0 where nothing
** is known, or no run is begun. Asks the file system, once each call. */
unsigned PlatStartAtOnce();

/* PlatThreadsFor: how many threads, of cWanted, the run's descriptor limit leaves room for:
** at least 1, at most (limit - 16) / 8, so more as the limit grows; called after
** PlatBeginRun() and before the threads start, it has each keep fewer of the tree's levels
** open where the limit leaves less for each than a serial run keeps. */
unsigned PlatThreadsFor(unsigned cWanted);

/* C_PARTS_AT_ONCE_MAX: the most components below a directory one open walks at once. */
constexpr unsigned C_PARTS_AT_ONCE_MAX = 64;

/* ---------------------------------------------------------------- settings */

/* PlatReadAhead: whether a search of a large directory has a helper thread look at its
** coming entries (on by default). What the calls return is the same either way. It looks
** at a search of files of C_READ_AHEAD_MIN names or more, at most C_READ_AHEAD_WINDOW
** entries ahead of the caller. The helper sleeps when its window is full until half of it
** is free, and each sleep and wake-up costs the two threads about 25 us of processor time
** (measured on tmpfs, with a log): 256 wakes it once for 128 entries, where 64 woke it
** four times as often (directories of 1,000 files: a quarter of the wake-ups, 3 to 9 %
** less processor time, no slower). In directories of 32, 100 and 1,000 files alike the
** helper takes a logged run's wall time from about 1.55 to 1.25-1.33 x rm -rfv's, and adds
** 0.15-0.3 x its processor time: a look made on another processor costs more. */
constexpr uint32_t C_READ_AHEAD_MIN = 32;
constexpr uint32_t C_READ_AHEAD_WINDOW = 256;
void PlatReadAhead(bool fOn);
/* PlatReadAheadFrom: the fewest names a search must have for the helper, C_READ_AHEAD_MIN
** unless said otherwise. With several threads, one of them at a time has the helper; a run
** with several takes C_READ_AHEAD_MIN_PARALLEL, where one thread removes for long while
** the others wait at its end. */
constexpr uint32_t C_READ_AHEAD_MIN_PARALLEL = 4096;
void PlatReadAheadFrom(uint32_t cNames);

/* PLATLINES: whole lines waiting for a file (the run's log), which must be there before the
** next change is made: the layer writes them itself, in one write, before each Linux call
** that would change the file system (a removal, a change of mode, attribute or time) made
** on a thread that handed it them (PlatLinesBeforeChange()), and so calls nothing of the
** program above it. p[-1] is the writer's, for a line break first after a line cut short
** (fLineOpen). */
struct PLATLINES {
    int fd = -1;
    bool fLineOpen = false;
    char *p = nullptr;
    size_t cb = 0;
};

/* PlatAppendLines: write cb bytes at pch to fd in one write, nothing waiting in a buffer for
** a later line; when fLineOpen, a line break first, in the byte before pch, which is always
** the caller's to use. A write cut short (a full disk, a signal) is tried on for the rest;
** what stays unwritten leaves its line open (fLineOpen), and the next write starts on a
** line of its own. Returns how many of the cb bytes were written. PlatWriteAll: write cb
** bytes at pch to fd, tried on after a write cut short; returns how many went. */
size_t PlatAppendLines(int fd, bool &fLineOpen, char *pch, size_t cb);
size_t PlatWriteAll(int fd, const char *pch, size_t cb);

/* PlatFlushLines: what pl holds written (PlatAppendLines()), and pl emptied.
** PlatLinesBeforeChange: pl (null: none) is flushed before each change this thread makes
** from now on; only the thread whose lines are due may write them. */
void PlatFlushLines(PLATLINES &pl);
void PlatLinesBeforeChange(PLATLINES *pl);
