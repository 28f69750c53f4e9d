/* state.h: all that the layer keeps between calls, in two values: the run's (`start`),
** begun by PlatBeginRun() and ended by PlatEndRun(), and each thread's part of the run
** (`part`), its own from its first call to PlatThreadEnd(). Private to platform/; included
** by layer.h, whose types it holds. Each member is listed under the file that works on it.
**
** The calls take no context, as the engine calls them: so the run's value is one per
** process, as the run is, and a thread's part is its thread_local. Both are constant
** initialized: beginning a run or a thread allocates nothing, and no thread pays for a
** guard or a destructor on its first call. */
#pragma once

#include <atomic>
#include <pthread.h>

/* ---------------------------------------------------------------- the run */

/* holder.cpp: the directories this run gave their owner's permissions, to empty them. */
struct GRANT {
    INODE in;
    mode_t modeFound;
    int fd; /* a handle of it, through which its mode is given back where it stays */
};
struct GRANTS {
    /* Threads removing in sibling directories may both find their common parent
    ** read-only: every member below is under it. */
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    /* Those made writable: they are still shown read-only, as they were. */
    SET<INODE> setWritable;
    /* Those of this user's it could not read or search, given the owner's read, write and
    ** search permission: each with its mode as found. */
    ARRAY<GRANT> v;
    std::atomic<bool> fAny{false}; /* v holds one: read without the lock */
};

/* holder.cpp: the files no removal may take (PlatHoldLog()). */
constexpr size_t C_HELD_MAX = 4;
struct HELDFILES {
    INODE a[C_HELD_MAX] = {};
    int afd[C_HELD_MAX] = {}; /* their handles, open for the whole run */
    size_t c = 0;
    /* Every one lies on a file system whose listings give each file its own inode number
    ** (see MayBeHeld()). */
    bool fListed = true;
};

/* store.cpp: the store a run has until it chooses one. */
extern const STORE DOSATTRIB;

/* dosattrib.cpp: files the run has seen with more than one name. Their other names may
** lie outside the tree, so their inode is never changed; and it stays so once the run has
** removed the other names itself: else whether a change is made would depend on whether a
** name was looked at before or after another went, which differs between a dry run (where
** nothing goes), several threads and one. Shared by the threads of a run: the members
** but fAny are under mtx. */
struct NAMED {
    SET<INODE> set;
    bool fLost = false; /* out of memory to remember one: every file counts as shared */
    std::atomic<bool> fAny{false};
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
};

/* dryrun.cpp: the dry run, from PlatDryRun() to EndDryRun(). */
struct DRYRUN {
    bool fOn = false;
    SYSCALLS sysLive = {}; /* the table as it was: the calls the dry run looks with */
    /* Items whose mode the dry run changed (every read-only directory emptied, in a tree
    ** such as a Go module cache; an item whose removal failed), and their modes now. */
    TABLE<INODE, uint16_t> tblModes;
    /* Directories with entries the dry run removed, and how many. */
    TABLE<INODE, size_t> tblRemoved;
    /* The dry runs begun so far, by which each thread knows a mount's look as this run's
    ** (MOUNTLOOK); kept across runs. */
    std::atomic<unsigned> cRuns{0};
};

/* The run: its start directory, what the run decided from it when it began (run.cpp), and
** what it did to the tree that it must give back or keep from harm. The start's part is
** read by every thread and changed only by PlatBeginRun() and PlatEndRun(). */
struct START {
    char ach[PATH_MAX + 1] = {}; /* as given, trailing separators removed; kept in place, so
                                 ** that beginning a run allocates nothing */
    size_t cch = 0;
    const char *pszBase = ""; /* its last component, for hidden-by-name */
    int fd = -1;              /* the anchor: a handle of it, or -1 */
    int err = ENOENT;         /* why the anchor could not be opened */
    bool fHave = false;       /* a run is begun */
    dev_t dev = 0;            /* the anchor's identity */
    ino_t ino = 0;
    uid_t uid = 0;            /* the run's effective user */
    bool fSubdirsAreLinks = false; /* a directory has two links plus one a subdirectory */
    bool fWaits = false;      /* each call is served by another process or machine */
    long fsType = 0;          /* its file system's type (statfs), 0 when unknown */
    size_t cKeepLevels = 4;   /* levels below the start whose handles a cursor keeps open */
    bool fLookWhenNeeded = false; /* PlatLookWhenNeeded(): no look before a removal */
    bool fRemoveAhead = false;    /* PlatRemoveAhead() */

    /* holder.cpp; forgotten by ForgetGranted() and ForgetHeld() as the run ends. */
    GRANTS granted;
    HELDFILES held;
    /* store.cpp: where the run's items keep their attributes, chosen by DecideStore(). */
    const STORE *pStore = &DOSATTRIB;
    /* dosattrib.cpp; forgotten by ForgetNames() as the run ends. */
    NAMED named;
    /* dryrun.cpp; ended by EndDryRun() as the run ends. */
    DRYRUN dry;
};
extern constinit START start;

/* ---------------------------------------------------------------- each thread's part */

/* walk.cpp: one level of the cursor's chain. */
struct LEVEL {
    int fd;        /* -1 once let go; level 0 is the anchor */
    dev_t dev;     /* recorded when fd is let go, to prove a reopened ".." */
    ino_t ino;
    size_t cchEnd; /* where this level's component ends in CURSOR::strCurRel */
    bool fRead;    /* a search has read fd: the next reads a handle opened for it */
    unsigned cParts = 1; /* components opened at once to reach it, below the level above */
};

/* walk.cpp: this thread's anchor and cursor, its own from CursorBegin() to CursorEnd(). */
struct CURSOR {
    ARRAY<LEVEL> vLevels; /* [0] the anchor, Back() the cursor */
    STR strCurRel;        /* the cursor's path below the start, single separators */
    /* Where the part below the start begins in the caller's path that agreeCursor is
    ** about. */
    size_t cchBaseCursor = 0;
    /* The level's handle the open search reads from, lent to it by OpenSearchDir(): when
    ** the cursor lets it go, the search keeps it open until ReturnSearchDir(). */
    int fdLent = -1;
    bool fLentLetGo = false;
};

/* pathword.cpp: the caller's word on the next call's path, and on the calls before it:
** given before a call, taken by it. */
struct GIVEN {
    PCSZ pch;
    size_t cch;
    size_t cchSame;
    uint64_t seq;
};
struct CALLERWORD {
    GIVEN given = {nullptr, 0, 0, 0};
    uint64_t seqGiven = 0, seqTaken = 0;
    PCSZ pchTaken = nullptr;
    PATHHINT hintNow = {nullptr, 0, 0};
};

/* search.cpp: the one search. */
struct SEARCH {
    bool fOpen = false;
    int fd = -1;
    bool fOwnsFd = false;
    ULONG flAttr = 0;
    int iDot = 0;            /* "." and ".." given so far, for searches admitting directories */
    bool fDots = false;
    /* The pattern up to its last separator, as the caller spelled it: kpSearch. */
    ARRAY<char> vNames;
    ARRAY<uint32_t> vOffsets; /* into vNames; each name is followed by its d_type and d_ino */
    bool fListsHeld = false;  /* an entry may be a file the run holds (MayBeHeld()) */
    uint64_t inoDot = 0;      /* the number the listing gave ".", 0 where it gave none */
    size_t iNext = 0;
    bool fDirLooked = false; /* itDir holds the searched directory, for "." and ".." */
    /* A search for directories only, in the tree: vSeen keeps what it returns, and a
    ** directory of two links needs no listing where links count subdirectories. */
    bool fDirsInTree = false;
};

/* search.cpp: the entry the search returned last, for the calls on it that follow. */
struct LASTENTRY {
    bool fValid = false;
    STR strName;
    ITEM it = {};
    int errRemoved = -1; /* its removal, tried ahead by the helper: 0 or its errno; -1 none */
    uint64_t inoListed = 0; /* the inode number its directory's listing gave */
    /* The path of the call that last found it to be this entry, and that call's number. */
    PCSZ pchMatched = nullptr;
    uint64_t nCallMatched = 0;
};

/* heldback.cpp: the change held back, if any, until it is made or moot. Its path is
** kpHeld. */
struct HELDCHANGE {
    bool fOn = false;
    bool fIsEntry = false; /* the change is to the entry the search returned last */
    FILESTATUS3 fs = {};
    /* Otherwise the item as the call that held the change reached it: the cursor has not
    ** moved since, so its directory's handle is still the one the cursor holds. */
    WHERE where = WHERE_OUTSIDE;
    int fd = -1;
    STR strName; /* its name there (outside the tree, its whole path) */
    ITEM it = {}; /* the item as that call looked at it: the change is to it alone */
};

/* calls.cpp: what the calls leave for the next: each call's own (Fresh()) until the next. */
struct CALLSTATE {
    uint64_t nCall = 0; /* the calls so far, this one included */
    /* The item the call before this one queried, for a change that follows straight after
    ** on the same path: nothing can have happened to it in between that the query did not
    ** see. */
    uint64_t nCallQueried = 0; /* the call that queried itQueried */
    TARGET tQueried = {};
    ITEM itQueried = {};
    PCSZ pchQueried = nullptr; /* the caller's buffer it was asked for: tQueried's name lies there */
    /* A removal failed: was it the change held back for the item that could not be made? */
    bool fHeldChangeFailed = false;
    /* The code of the last call, when it said its item is not there. */
    APIRET rcGone = NO_ERROR;
};

/* errors.cpp: the last failed call whose code came from an errno: both, so that a report
** can tell the errno of the very code it shows. */
struct LASTERR {
    int err = 0;
    APIRET rc = NO_ERROR;
};

/* dates.cpp: localtime_r() is the costliest step of filling an entry, so the offset of one
** local day is kept: within [secStart, secEnd) the local time is the day's midnight plus
** the seconds since it. */
struct LOCALDAY {
    int64_t secStart = 1, secEnd = 0;
    struct tm tm = {};
};

/* dryrun.cpp: whether the mount of the item a change's look found last is read-only. */
struct MOUNTLOOK {
    unsigned iRun = 0; /* the dry run it is of (DRYRUN::cRuns); 0: none */
    uint64_t idMount = 0;
    bool fReadOnly = false;
};

/* A thread's part of the run: the seven calls' state between one call and the next.
** PlatThreadEnd() closes what it holds open and frees what it holds on the heap. */
struct PART {
    /* walk.cpp */
    CURSOR cur;
    STR strNormLeaf; /* the name of an item given with trailing separators, without them */
    /* pathword.cpp */
    CALLERWORD word;
    AGREE agreeCursor;  /* the cursor's path: buffer bytes [cchBaseCursor, cchEnd) */
    KEPTPATH kpSearch;  /* the searched directory as the pattern spelled it */
    KEPTPATH kpHeld;    /* the path of the item a change is held back for */
    KEPTPATH kpQueried; /* the path of the item the call before queried */
    /* search.cpp */
    SEARCH srch;
    uint64_t inoExpected = 0; /* the directory the next search must list (PlatExpectSearched()) */
    bool fAnotherDir = false; /* that search found another directory there, and refused */
    ARRAY<SEEN> vSeen;     /* what the searches for directories saw of each, the next on top */
    ITEM itDir = {};       /* the searched directory, for "." and ".." */
    AHEAD ahead = {};      /* what the read-ahead's helper saw of the entry being returned */
    LASTENTRY cache;
    ARRAY<char> vDentBuf;  /* the listing's buffer */
    /* heldback.cpp */
    HELDCHANGE held;
    /* calls.cpp */
    CALLSTATE calls;
    /* errors.cpp */
    LASTERR last;
    /* The code ApiretFromErrno() gave last came from ENOENT: no such name. The call table
    ** clears it as each call begins, so after a call it tells PlatIsGone(). */
    bool fNotThere = false;
    /* dates.cpp */
    LOCALDAY day;
    /* dryrun.cpp */
    MOUNTLOOK roLast;
    /* run.cpp: the lines this thread writes before its next change (PlatLinesBeforeChange()) */
    PLATLINES *plinesMine = nullptr;
    /* readahead.cpp: a job of the helper's is this thread's, under way */
    bool fAheadActive = false;
};
extern constinit thread_local PART part;
