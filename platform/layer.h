/* layer.h: what the files of the file-system layer share, private to platform/.
**
** The engine sees doscalls.h, the shell run.h too, the tests syscalls.h besides. An item
** and its attributes are in item.h; all that the layer keeps between calls, the run's value
** and each thread's part, is in state.h, included last. The files of the layer, each with
** one job:
**   state.cpp      the run's value and each thread's part of it, defined once (state.h)
**   syscalls.cpp   the table through which every Linux call goes, with its kernel fallbacks
**   errors.cpp     errno to APIRET, one table
**   dates.cpp      seconds to FDATE/FTIME and back, in local time
**   store.cpp      where a file system keeps the attributes: a row a kind, one chosen a run
**   dosattrib.cpp  the DOS attributes over mode, name and the stored value: reading, writing
**   pathword.cpp   the caller's word on its paths, and the paths the layer keeps
**   walk.cpp       the anchor, the cursor, and where a path leads
**   holder.cpp     a removal that may need the holding directory made writable; the files
**                  no removal takes; the start directory's own removal
**   search.cpp     the one search and the entry it returned last
**   change.cpp     a change to an item, only through a handle checked to be that item
**   heldback.cpp   an attribute change held back until its item's removal
**   calls.cpp      the seven calls and their table
**   run.cpp        a run's beginning and end, and each thread's part of it
**   dryrun.cpp     a run that changes nothing: the calls that would, foretold
**   readahead.cpp  a helper thread that looks at the entries a search returns next
**   ownfile.cpp    the run's own files (log, record), opened where no user of the tree
**                  can have pointed them
**
** Safety rests on one rule, kept in walk.cpp: below the start directory a path is never
** handed to a lookup that could follow a link. */
#pragma once

#include "array.h"
#include "doscalls.h"
#include "item.h"
#include "run.h"
#include "syscalls.h"
#include "table.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

/* The item stx shows, as the run's tables know it. */
inline INODE InodeOf(const struct statx &stx) {
    return INODE{(uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor, stx.stx_ino};
}

/* ---------------------------------------------------------------- syscalls.cpp */

/* Are the status and attribute reads of sys the layer's own, none of them replaced? */
bool AreOwnLooks(const SYSCALLS &sys);
/* Are sys's removals the layer's own? */
bool AreOwnRemovals(const SYSCALLS &sys);

/* ---------------------------------------------------------------- pathword.cpp */

/* What the caller said of the path of the call under way (PlatPathHint()), when it said
** it of that very path: its length, and how much of it is as in the previous call. */
struct PATHHINT {
    PCSZ pch;
    size_t cch;
    size_t cchSame;
};
inline const PATHHINT *HintFor(PCSZ psz);

/* The call under way takes the word given for it, if any (TakeHint()); a word that does
** not follow the one taken last (one was given for a call that never reached the layer)
** says nothing of what stayed, and everything known is forgotten. EndHint(): the call is
** over, and its word with it. */
inline void TakeHint();
inline void EndHint();

/* The length of the call's path: the caller's word, else measured. */
inline size_t PathLength(PCSZ psz);

/* What the layer knows to be the same in the caller's path buffer pch as in a copy of its
** own, up to cchEnd (a position in that buffer). Each call that the caller describes as
** following the last shrinks it to what stayed; any other description forgets it. */
struct AGREE {
    PCSZ pch = nullptr;
    size_t cchEnd = 0;
};

/* How much of agree still holds for the call's path psz (0 when nothing is known). */
inline size_t Agreed(const AGREE &agree, PCSZ psz);

/* agree covers [0, cchEnd) of psz from now on, when the caller described psz; else it is
** forgotten. */
void Agree(AGREE &agree, PCSZ psz, size_t cchEnd);

/* The start of a path that a later call must tell again: the caller's word that its buffer
** still holds it where the caller gave one (no copy), else a copy. */
struct KEPTPATH {
    AGREE agree;
    size_t cch = 0;
    STR str;
};

/* Keep the first cch characters of psz; false when out of memory to copy them. */
bool KeepPath(KEPTPATH &kp, PCSZ psz, size_t cch);

/* Does the call's path psz begin with the characters kept? */
inline bool StartsWithKept(const KEPTPATH &kp, PCSZ psz);

/* ---------------------------------------------------------------- walk.cpp */

/* Where a caller's path leads. */
enum WHERE { WHERE_OUTSIDE, WHERE_START, WHERE_BELOW };

/* An item as the calls reach it: the directory holding it and its bare name. */
struct TARGET {
    WHERE where;
    int fdDir;            /* the directory holding the item; AT_FDCWD outside */
    const char *pszName;  /* the item's name in fdDir; "" for the start; outside, the path */
    const char *pszShown; /* the name that decides hidden-by-name */
};

/* The identity of the item open on fd; false when it cannot be looked at. */
bool IdentityOf(int fd, dev_t *pdev, ino_t *pino);

/* Is a path's part (cch bytes at pch) empty, "." or ".."? Such a part could lead anywhere;
** below the start there is none. */
bool IsBadPart(const char *pch, size_t cch);

/* This thread's cursor: begun at the anchor (false when out of memory), brought back to
** it, ended (the anchor stays the run's), its memory freed. */
bool CursorBegin();
void CursorToAnchor();
void CursorEnd();
void FreeCursorState();

/* Split pszPath into the directory holding it and its name, and bring the cursor there.
** Below the start the name is a terminated bare name; the start itself is (anchor, "");
** outside, the whole path for the kernel to resolve. Returns 0, or 3 for a path with an
** empty, "." or ".." part below the start, or the code of a failed step. */
APIRET ResolveItem(PCSZ pszPath, TARGET *pt);

/* The directory pszDir, to be searched from its first entry: below the start the cursor is
** brought there and its handle rewound where an earlier search read it, and lent to the
** search until ReturnSearchDir(), open even if the cursor moves on; outside the tree the
** directory is opened as given (*pfOwned: the caller closes it). */
APIRET OpenSearchDir(PCSZ pszDir, size_t cchDir, int *pfd, bool *pfOwned);
void ReturnSearchDir(int fd);

/* The code for a call on t that failed with err: outside the tree, ENOENT is split into 2
** and 3 by looking at the directory that should hold the item. */
APIRET ApiretForTarget(const TARGET &t, int err);

/* ---------------------------------------------------------------- holder.cpp */

/* unlinkat() of t, with flags; when that is refused for want of write permission on the
** directory holding t, and that directory lies below the start and belongs to this user,
** grant the owner write permission and try once more: a read-only directory protects
** nothing from its owner. Returns 0 or -1 with errno, as unlinkat() does. errFirst, when
** not -1, is what the first unlinkat() of it gave already (the helper's, which tried it
** ahead): 0 or its errno. */
int UnlinkTarget(const TARGET &t, int flags, int errFirst = -1);

/* A call in the directory fdDir (where the walk found it) was refused: when it belongs to
** this user, lies in the tree and lacks its owner's read or search permission, grant it
** the owner's read, write and search permission, to empty it, and keep its mode as found
** (a dry run too: it must read what it foretells). True when the call is worth a second
** try. */
bool GrantToEmpty(int fdDir, WHERE where);

/* The directory t's removal was just tried: where it is still there and was granted
** (GrantToEmpty()), its mode as found is given back; grants of directories since removed
** are forgotten. GiveBackAll(): every one left, when the run ends. */
void GiveBackAfter(const TARGET &t);
void GiveBackAll();

/* Did this run give the directory stx its owner's write permission? */
bool WasMadeWritable(const struct statx &stx);

/* The run is over: forget which directories it made writable. */
void ForgetGranted();

/* Remove the start directory itself, whose holder lies outside the tree: the name there
** must still be the directory the run worked in. */
APIRET RemoveStart();

/* 32 when t is a file the run holds (PlatHoldLog()), which no removal may take (pstx: its
** status, when known; pinoListed: the inode number its directory's listing gave, when
** known); 0 otherwise, or the code of a failed look at t. ForgetHeld(): the run is over. */
APIRET CheckNotHeld(const TARGET &t, const struct statx *pstx, const uint64_t *pinoListed);
void ForgetHeld();
/* Does the run hold no file? Then no removal need be told from one. */
bool HoldsNone();
/* May an entry a listing gives with inode number ino be a file the run holds? Only one of
** a held file's number, where every held file lies on a file system whose listings give
** each file's own number; elsewhere any entry may be. */
bool MayBeHeld(uint64_t ino);

/* ---------------------------------------------------------------- search.cpp */

/* The entry the search returned last, whose status serves the calls that follow on it. */
bool IsCachedEntry(PCSZ pszPath);
TARGET CachedTarget();
ITEM &CachedItem();
/* The inode number the listing gave for the entry returned last ("." and ".." aside). */
uint64_t CachedListedIno();
void InvalidateCache();
/* What the helper's removal of the entry returned last gave (0 or its errno), once; -1
** when it tried none. */
int TakeRemovedAhead();

/* Close the search, if one is open. */
void CloseSearch();

/* The run is over: forget what the searches saw. */
void ForgetSeen();

/* Free what this thread's search, held-back change and calls hold on the heap; called
** when no search is open and no change held back. */
void FreeSearchState();
void FreeHeldState();
void FreeCallState();
void FreePathState();

/* The calls of the search, for the call table. */
APIRET PlatFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                     ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel);
APIRET PlatFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames);
APIRET PlatFindClose(HDIR hDir);

/* ---------------------------------------------------------------- readahead.cpp */

/* What the helper saw of one entry: passed over by its listed type; or its status (into
** the caller's statx) or the errno of that look, and its stored attributes' bytes or the
** errno of that read (ERANGE: too many bytes for the slot, to be read afresh). */
struct AHEAD {
    bool fSkip;
    int errStat;
    ssize_t cbValue;
    int errValue;
    char achValue[CB_VALUE_INLINE];
};

/* Have the helper look at entries iFirst to iEnd of a search of fd, whose names lie at
** pchNames + pOffsets[i], each followed by its listed type; the masks as the search's.
** With fRemove, have it try the removal of each entry listed as no directory instead
** (PlatRemoveAhead()). False when the helper is not used: the caller does it itself. */
bool ReadAheadStart(int fd, const char *pchNames, const uint32_t *pOffsets, size_t iFirst, size_t iEnd,
                    bool fDirWanted, bool fMustDir, bool fRemove = false);

/* Entry i, taken in order: true with what the helper saw, waiting for it if need be;
** false when the helper has not been given it. */
bool ReadAheadTake(size_t i, AHEAD *pah, struct statx *pstx);

/* Entry i of a job of removals, taken in order: true with what its removal gave (0 or
** its errno), waiting for it if need be; false when the helper did not try it. */
bool RemoveAheadTake(size_t i, int *pErr);

/* Stop the helper, if it works for a search, before its names or its handle go. Returns
** how many entries it removed that were never taken. */
uint32_t ReadAheadStop();



/* ---------------------------------------------------------------- change.cpp */

/* Write the attributes and dates of pfs onto t's item, which must still be the item *pit
** was looked at as (its device and inode): through a handle opened without following a
** link or crossing a mount, checked on that handle, whose link count decides; looked at
** afresh through it where it changed since. Where nothing would change, no call is made.
** 3 when the name holds another item now. */
APIRET ApplyStatus(const TARGET &t, ITEM *pit, const FILESTATUS3 *pfs);

/* ---------------------------------------------------------------- heldback.cpp */

/* Hold the change pfs back until the next call: to the entry the search returned last
** (fEntry), or to the item pszPath, which the call has just reached as t and looked at as
** *pit. False when there is no memory to keep what identifies it: the change must then be
** made now. */
bool HoldBack(PCSZ pszPath, bool fEntry, const FILESTATUS3 *pfs, const TARGET *pt, const ITEM *pit);

/* Is a change held back for that item? */
bool IsHeldBack(PCSZ pszPath, bool fEntry);

/* Make a change held back, if any (inline below: every call asks, and few find one). */
inline APIRET SettleHeldBack();
APIRET MakeHeldBack();

/* The item is gone, and its change with it. */
inline void DropHeldBack();

/* ---------------------------------------------------------------- dryrun.cpp */

/* The dry run is over, if one was under way: the table as it was, and nothing kept. */
void EndDryRun();

/* The calls that look at the file system as it is: the table's, or in a dry run the ones
** beneath its own. A status they gave is made as the dry run would have it by AsChanged(),
** on the main thread. */
const SYSCALLS &LookingCalls();
void AsChanged(struct statx *p);

/* ---------------------------------------------------------------- calls.cpp */

/* Reach the item pszPath and look at it afresh. */
APIRET LookAtPath(PCSZ pszPath, TARGET *pt, ITEM *pit);

/* ---------------------------------------------------------------- run.cpp */

/* What must be on record before a change is put there (PlatLinesBeforeChange()): called by each
** call of the table that changes anything, and by each the dry run foretells, so that a dry
** run's log is written when the real run's would be. */
void BeforeChange();

/* ---------------------------------------------------------------- the state */

#include "state.h"

/* ---------------------------------------------------------------- pathword.cpp, inline */

/* Every call takes the caller's word and asks these of its path, several times a file:
** inline, they cost it a few instructions where the caller gave its word. */
inline const PATHHINT *HintFor(PCSZ psz) {
    const PATHHINT &hint = part.word.hintNow;
    return hint.pch && hint.pch == psz ? &hint : nullptr;
}

inline size_t PathLength(PCSZ psz) {
    const PATHHINT *ph = HintFor(psz);
    return ph ? ph->cch : strlen(psz);
}

inline size_t Agreed(const AGREE &agree, PCSZ psz) {
    return HintFor(psz) && agree.pch == psz ? agree.cchEnd : 0;
}

inline bool StartsWithKept(const KEPTPATH &kp, PCSZ psz) {
    if (Agreed(kp.agree, psz) >= kp.cch) return true;
    return kp.str.c == kp.cch && memcmp(kp.str.Sz(), psz, kp.cch) == 0;
}

inline void EndHint() { part.word.hintNow.pch = nullptr; }

inline void ShrinkAgree(AGREE &agree, PCSZ pch, size_t cchSame) {
    if (agree.pch == pch && agree.cchEnd > cchSame) agree.cchEnd = cchSame;
}

inline void TakeHint() {
    CALLERWORD &word = part.word;
    if (!word.given.pch) {
        word.hintNow.pch = nullptr;
        return;
    }
    bool fChained = word.given.seq == word.seqTaken + 1 && word.given.pch == word.pchTaken;
    word.seqTaken = word.given.seq;
    word.pchTaken = word.given.pch;
    word.hintNow = PATHHINT{word.given.pch, word.given.cch, fChained ? word.given.cchSame : 0};
    word.given.pch = nullptr;
    if (!fChained) {
        part.agreeCursor.pch = part.kpSearch.agree.pch = part.kpHeld.agree.pch = part.kpQueried.agree.pch = nullptr;
        return;
    }
    /* Most calls keep the whole path of the one before: nothing shrinks. */
    PCSZ pch = word.hintNow.pch;
    size_t cchSame = word.hintNow.cchSame;
    ShrinkAgree(part.agreeCursor, pch, cchSame);
    ShrinkAgree(part.kpSearch.agree, pch, cchSame);
    ShrinkAgree(part.kpHeld.agree, pch, cchSame);
    ShrinkAgree(part.kpQueried.agree, pch, cchSame);
}

/* ---------------------------------------------------------------- heldback.cpp, inline */

inline APIRET SettleHeldBack() { return part.held.fOn ? MakeHeldBack() : NO_ERROR; }

inline void DropHeldBack() { part.held.fOn = false; }
