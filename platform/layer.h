/* layer.h: what the files of the file-system layer share, private to platform/.
**
** The engine and the shell see doscalls.h only. The files of the layer, each with one job:
**   syscalls.cpp   the table through which every Linux call goes, with its kernel fallbacks
**   errors.cpp     errno to APIRET, one table
**   dates.cpp      seconds to FDATE/FTIME and back, in local time
**   store.cpp      where a file system keeps the attributes: a row a kind, one chosen a run
**   dosattrib.cpp  the DOS attributes over mode, name and the stored value: reading, writing
**   walk.cpp       run setup, the anchor, the cursor, and where a path leads
**   holder.cpp     a removal that may need the holding directory made writable
**   search.cpp     the one search and the entry it returned last
**   change.cpp     a change to an item, only through a handle checked to be that item
**   heldback.cpp   an attribute change held back until its item's removal
**   calls.cpp      the seven calls and their table
**   dryrun.cpp     a run that changes nothing: the calls that would, foretold
**   readahead.cpp  a helper thread that looks at the entries a search returns next
**
** Safety rests on one rule, kept in walk.cpp: below the start directory a path is never
** handed to a lookup that could follow a link. */
#pragma once

#include "array.h"
#include "doscalls.h"
#include "table.h"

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

/* What must be on record before a change is put there (PlatBeforeChange()): called by each
** call of the table that changes anything, and by each the dry run foretells, so that a dry
** run's log is written when the real run's would be. */
void BeforeChange();

/* ---------------------------------------------------------------- errors.cpp */

/* The code ApiretFromErrno() gave last came from ENOENT: no such name. The call table
** clears it as each call begins, so after a call it tells PlatIsGone(). */
extern thread_local bool fNotThere;

/* ---------------------------------------------------------------- dates.cpp */

/* The three dates of an item, in the layout both structures share. */
struct DATES {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
};

/* Seconds to the local FDATE/FTIME, clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58. */
void DateFromSeconds(int64_t sec, FDATE *pd, FTIME *pt);

/* The times a block asks for that differ from the item's dates dNow at FDATE/FTIME
** resolution, into ts (access, write; UTIME_OMIT where nothing changes). A zero date and
** time asks for no change. Returns whether any time is to be set. */
bool TimesToSet(const FILESTATUS3 &fs, const DATES &dNow, struct timespec ts[2]);

/* ---------------------------------------------------------------- dosvalue.cpp */

/* The forms of a stored attributes value (see dosvalue.cpp). */
enum DOSFORM {
    DOSFORM_NONE, /* does not decode: no DOS bits, and never rewritten */
    DOSFORM_TEXT, /* user.DOSATTRIB: "0x" and hex digits, with or without a NUL */
    DOSFORM_NDR,  /* user.DOSATTRIB: Samba's xattr_DOSATTRIB */
    DOSFORM_NTFS  /* system.ntfs_attrib_be: NTFS's own attributes, four bytes, big-endian */
};

/* A value as decoded. */
struct DOSVALUE {
    DOSFORM form;
    ULONG attrib;
    uint16_t version;  /* DOSFORM_NDR: the info structure's version */
    size_t offInfo;    /* DOSFORM_NDR: where the info structure begins */
    bool fCreateTime;  /* the value holds a valid create_time */
    uint64_t ntCreate; /* it, in 100 ns since 1601-01-01 UTC */
};

/* Decode the cb bytes at pb of user.DOSATTRIB, or of system.ntfs_attrib_be. Never reads
** past them. */
DOSVALUE DecodeDosValue(const char *pb, size_t cb);
DOSVALUE DecodeNtfsValue(const char *pb, size_t cb);

/* Into strOut: the value pb (cb bytes, decoded as v, form not DOSFORM_NONE) with its attrib
** replaced by attribNew: every other field, the version and any bytes after the structure
** kept, the text of versions 1 to 3 made to match, the alignment made anew; for NTFS's
** value, the four bytes of attribNew. False when out of memory. */
bool EncodeDosValue(const char *pb, size_t cb, const DOSVALUE &v, ULONG attribNew, STR &strOut);

/* ---------------------------------------------------------------- store.cpp */

/* Where a file system keeps its items' attributes (store.cpp has the rows). */
struct STORE {
    const char *pszName;   /* the extended attribute of an item's value; null: none is kept */
    DOSVALUE (*pfnDecode)(const char *pb, size_t cb);
    bool fEveryKind;       /* kept for every kind of item but links; else files and directories */
    bool fModeReadOnly;    /* the owner's write permission missing is read-only, unless a value
                           ** of a form that alone says it (Samba's binary one) does */
    bool fDotHidden;       /* a name's leading dot is hidden */
    bool fMakesValue;      /* a value is made for an item that has none, to set an attribute */
    bool fOwnerSets;       /* its values are the item's owner's to set, whatever the mode */
    const char *pszBeside; /* a user.DOSATTRIB value beside it, made to agree; null: none */
    const char *pszAcl;    /* a security descriptor a change of mode rewrites; null: none */
};
extern const STORE STORE_DOSATTRIB, STORE_NTFS, STORE_MODE, STORE_NONE;

/* The run's row, chosen once, when the run begins, from the start directory open on fdStart
** and its file system's type (DecideStore(-1, 0): the run is over). */
extern const STORE *pStore;
void DecideStore(int fdStart, long fsType);

/* Does an item of this mode keep a value in store s? A link never: it has no attributes. */
inline bool KeepsValue(const STORE &s, mode_t mode) {
    return s.pszName && (s.fEveryKind ? !S_ISLNK(mode) : S_ISREG(mode) || S_ISDIR(mode));
}

/* Is the extended attribute pszAttr one of the run's store that its owner may always set? */
bool OwnerSets(const char *pszAttr);

/* ---------------------------------------------------------------- dosattrib.cpp */

/* Whatever the layer asks statx() for: enough for the attributes, the dates, the sizes and
** the safety checks. */
constexpr unsigned STATX_WANTED = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID |
                                  STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_ATIME |
                                  STATX_MTIME | STATX_CTIME | STATX_BTIME;

/* One item as a call found it. */
struct ITEM {
    struct statx stx;
    ULONG attr;
    bool fMadeWritable;   /* a directory this run made writable, shown read-only still */
    bool fHasXattr;
    STR strXattr;         /* the raw value of the stored attributes (the store's), when fHasXattr */
    DOSVALUE dv;          /* strXattr decoded, when fHasXattr */
    bool fDates = false;  /* dates holds stx's dates in local time */
    DATES dates;

    void Free() { strXattr.Free(); }
};

/* The item's dates, converted once however many calls ask. */
const DATES &DatesOf(ITEM &it);

/* Read the stored attributes of (fdDir, pszName; "" is fdDir itself) into pit, then work out
** pit->attr, hidden-by-name decided by pszShownName. pit->stx must be filled. Returns 0,
** or the code of a failure other than "there is none". */
APIRET ReadAttributes(int fdDir, const char *pszName, const char *pszShownName, ITEM *pit);

/* As ReadAttributes(), from a read of the stored attributes made elsewhere: cb bytes at pb, or a
** failure with err (cb < 0). A value that did not fit CB_VALUE_INLINE is no such read. */
constexpr size_t CB_VALUE_INLINE = 256;
APIRET TakeAttributes(ssize_t cb, int err, const char *pb, const char *pszShownName, ITEM *pit);

/* A file the run has looked at (its status stx) keeps its inode as it is for the rest of
** the run when it has more than one name now: see ApplyStatus(). ForgetNames(): the run is
** over. */
void NoteNames(const struct statx &stx);
void ForgetNames();

/* Look at (fdDir, pszName) afresh: status, then attributes. */
APIRET LookAt(int fdDir, const char *pszName, const char *pszShownName, ITEM *pit);

/* The status half of LookAt(): pit->stx and what follows from it alone. */
APIRET StatItem(int fdDir, const char *pszName, ITEM *pit);

/* What a look found of an item, kept small, for a later look at the same item in the run. */
struct SEEN {
    uint32_t devMajor, devMinor;
    uint64_t ino;
    int64_t secChange;
    uint32_t nsecChange;
    ULONG attribStored;  /* what its stored value says, 0 when it has none that decodes */
    DOSFORM form;        /* that value's form; DOSFORM_NONE when it has none */
    bool fCreateTime;    /* the value holds a valid create_time, ntCreate */
    uint64_t ntCreate;
};
SEEN SeenOf(const ITEM &it);

/* pit (its status just taken by StatItem()) is the item seen, unchanged since: the same
** identity and change time, so neither its mode nor its stored attributes have been
** written. Then its attributes are worked out from what was seen, as ReadAttributes()
** would, without the value's bytes (for a report only: nothing may be written from it);
** true. Else false, and nothing is changed. */
bool TakeSeen(const SEEN &seen, const char *pszShownName, ITEM *pit);

/* Does the item stx shows keep its inode as it is? A link, a file the run has seen with
** other names (NoteNames()), the root of a mount: removing its name needs none changed. */
bool KeepsItsInode(const struct statx &stx);

/* Would writing the attributes and dates of pfs onto the item as *it shows it make any
** call at all? */
bool ChangesAnything(ITEM &it, const char *pszShown, const FILESTATUS3 *pfs);

/* Write the attributes and dates of pfs onto the item the handle fd holds (change.cpp),
** whose state, looked at through that handle, is *pit; an item that keeps its inode is
** left as it is. Every call goes through fd: none by name. */
APIRET ApplyThrough(int fd, const char *pszShown, ITEM *pit, const FILESTATUS3 *pfs);

/* The dates, sizes and attributes of it into either structure: FILESTATUS3 and the head of
** FILEFINDBUF3 carry the same fields. */
template <typename T> void FillStatusFields(ITEM &it, T *p) {
    const DATES &d = DatesOf(it);
    p->fdateCreation = d.fdateCreation;
    p->ftimeCreation = d.ftimeCreation;
    p->fdateLastAccess = d.fdateLastAccess;
    p->ftimeLastAccess = d.ftimeLastAccess;
    p->fdateLastWrite = d.fdateLastWrite;
    p->ftimeLastWrite = d.ftimeLastWrite;
    p->cbFile = it.stx.stx_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(it.stx.stx_size);
    uint64_t cbAlloc = it.stx.stx_blocks * 512;
    p->cbFileAlloc = cbAlloc > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(cbAlloc);
    p->attrFile = it.attr;
}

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

/* The effective user of the run, read once when it begins. */
extern uid_t uidSelf;

/* Does the tree's file system give a directory two links plus one for each subdirectory?
** Read once, when the run begins. */
extern bool fSubdirsAreLinks;

/* Split pszPath into the directory holding it and its name, and bring the cursor there.
** Below the start the name is a terminated bare name; the start itself is (anchor, "");
** outside, the whole path for the kernel to resolve. Returns 0, or 3 for a path with an
** empty, "." or ".." part below the start, or the code of a failed step. */
APIRET ResolveItem(PCSZ pszPath, TARGET *pt);

/* The directory pszDir, to be searched from its first entry: below the start the cursor is
** brought there and its handle rewound where an earlier search read it; outside the tree
** the directory is opened as given (*pfOwned: the caller closes it). */
APIRET OpenSearchDir(PCSZ pszDir, size_t cchDir, int *pfd, bool *pfOwned);

/* The code for a call on t that failed with err: outside the tree, ENOENT is split into 2
** and 3 by looking at the directory that should hold the item. */
APIRET ApiretForTarget(const TARGET &t, int err);

/* unlinkat() of t, with flags; when that is refused for want of write permission on the
** directory holding t, and that directory lies below the start and belongs to this user,
** grant the owner write permission and try once more: a read-only directory protects
** nothing from its owner. Returns 0 or -1 with errno, as unlinkat() does. */
int UnlinkTarget(const TARGET &t, int flags);

/* ---------------------------------------------------------------- holder.cpp */

/* Did this run give the directory stx its owner's write permission? */
bool WasMadeWritable(const struct statx &stx);

/* The run is over: forget which directories it made writable. */
void ForgetGranted();

/* Remove the start directory itself, whose holder lies outside the tree: the name there
** must still be the directory the run worked in. */
APIRET RemoveStart();

/* 32 when t is the run's log, which no removal may take (pstx: its status, when known);
** 0 otherwise, or the code of a failed look at t. */
APIRET CheckNotHeld(const TARGET &t, const struct statx *pstx);

/* ---------------------------------------------------------------- search.cpp */

/* The entry the search returned last, whose status serves the calls that follow on it. */
bool IsCachedEntry(PCSZ pszPath);
TARGET CachedTarget();
ITEM &CachedItem();
void InvalidateCache();

/* Close the search, if one is open. */
void CloseSearch();

/* The open search takes over fd when the cursor lets it go; true when it did. */
bool SearchAdoptsFd(int fd);

/* The run is over: forget what the searches saw. */
void ForgetSeen();

/* Free what this thread's search, held-back change and calls hold on the heap; called
** when no search is open and no change held back. */
void FreeSearchState();
void FreeHeldState();
void FreeCallState();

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
** False when the helper is not used: the caller looks for itself. */
bool ReadAheadStart(int fd, const char *pchNames, const uint32_t *pOffsets, size_t iFirst, size_t iEnd,
                    bool fDirWanted, bool fMustDir);

/* Entry i, taken in order: true with what the helper saw, waiting for it if need be;
** false when the helper has not been given it. */
bool ReadAheadTake(size_t i, AHEAD *pah, struct statx *pstx);

/* Stop the helper, if it works for a search, before its names or its handle go. */
void ReadAheadStop();

/* Are the status and attribute reads of LookingCalls() the layer's own? */
bool UsesOwnCalls();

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

/* Make a change held back, if any. */
APIRET SettleHeldBack();

/* The item is gone, and its change with it. */
void DropHeldBack();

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

/* What the caller said of the path of the call under way (PlatPathHint()), when it said
** it of that very path: its length, and how much of it is as in the previous call. */
struct PATHHINT {
    PCSZ pch;
    size_t cch;
    size_t cchSame;
};
const PATHHINT *HintFor(PCSZ psz);

/* The length of the call's path: the caller's word, else measured. */
size_t PathLength(PCSZ psz);

/* What the layer knows to be the same in the caller's path buffer pch as in a copy of its
** own, up to cchEnd (a position in that buffer). Each call that the caller describes as
** following the last shrinks it to what stayed; any other description forgets it. */
struct AGREE {
    PCSZ pch = nullptr;
    size_t cchEnd = 0;
};
extern thread_local AGREE agreeCursor; /* the cursor's path: buffer bytes [cchBase, cchEnd) */

/* How much of agree still holds for the call's path psz (0 when nothing is known). */
size_t Agreed(const AGREE &agree, PCSZ psz);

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
extern thread_local KEPTPATH kpSearch; /* the searched directory as the pattern spelled it */
extern thread_local KEPTPATH kpHeld;   /* the path of the item a change is held back for */

/* Keep the first cch characters of psz; false when out of memory to copy them. */
bool KeepPath(KEPTPATH &kp, PCSZ psz, size_t cch);

/* Does the call's path psz begin with the characters kept? */
bool StartsWithKept(const KEPTPATH &kp, PCSZ psz);
