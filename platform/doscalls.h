/* doscalls.h: the file-system calls the engine relies on, with their structures and codes.
**
** The engine speaks to the file system only through these seven calls. This layer
** implements them over Linux:
**
**   - Paths use PLAT_SEP ('/'); a search pattern's last component "*.*" or "*" matches
**     every name.
**   - Below the start directory of the run begun by PlatBeginRun(), every item is reached
**     from an open handle of a directory already reached, one component at a time, never
**     following a symbolic link and never crossing into another mount. The start
**     directory's own path is resolved as given. Paths outside the start directory are
**     resolved as given, the last component never followed.
**   - Attributes map onto POSIX as Samba maps them (see dosattrib.cpp).
**   - Errors map from errno through ApiretFromErrno(), one table.
**
** Layout of this header: types and constants; structures; the seven calls and their table;
** threads. A run is begun and ended through run.h; the system-call table under the layer is
** syscalls.h; the files of the layer are listed in layer.h. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

/* ---------------------------------------------------------------- types and constants */

typedef uint32_t ULONG;
typedef uint16_t USHORT;
typedef uint8_t UCHAR;
typedef char CHAR;
typedef ULONG APIRET;
typedef ULONG HDIR;
typedef HDIR *PHDIR;
typedef ULONG *PULONG;
typedef void *PVOID;
typedef const char *PCSZ;

/* The path separator of this system, in every join and every "ends in a separator" test. */
constexpr char PLAT_SEP = '/';

constexpr ULONG CCHMAXPATHCOMP = 256; /* a name of 255 bytes and its terminator */

constexpr HDIR HDIR_SYSTEM = 1;
constexpr ULONG FIL_STANDARD = 1;
constexpr ULONG DSPI_WRTTHRU = 0x10;

constexpr ULONG FILE_NORMAL = 0x00;
constexpr ULONG FILE_READONLY = 0x01;
constexpr ULONG FILE_HIDDEN = 0x02;
constexpr ULONG FILE_SYSTEM = 0x04;
constexpr ULONG FILE_DIRECTORY = 0x10;
constexpr ULONG FILE_ARCHIVED = 0x20;
constexpr ULONG MUST_HAVE_DIRECTORY = FILE_DIRECTORY << 8;
constexpr ULONG MUST_HAVE_ARCHIVED = FILE_ARCHIVED << 8;

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_NOT_SAME_DEVICE = 17;
constexpr APIRET ERROR_NO_MORE_FILES = 18;
constexpr APIRET ERROR_WRITE_PROTECT = 19;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_SHARING_VIOLATION = 32;
constexpr APIRET ERROR_NOT_SUPPORTED = 50;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_INVALID_LEVEL = 124;
constexpr APIRET ERROR_DIR_NOT_EMPTY = 145;
constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;

/* ---------------------------------------------------------------- structures */

/* Dates and times in local time: years 1980 to 2107, seconds in steps of two. */
struct FDATE {
    USHORT day : 5;
    USHORT month : 4;
    USHORT year : 7; /* years since 1980 */
};
struct FTIME {
    USHORT twosecs : 5;
    USHORT minutes : 6;
    USHORT hours : 5;
};

/* One search entry, 286 bytes as the callers pass it. */
struct __attribute__((packed, aligned(2))) FILEFINDBUF3 {
    ULONG oNextEntryOffset; /* always 0: one entry per call */
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;      /* size in bytes, clamped to 0xFFFFFFFF */
    ULONG cbFileAlloc; /* allocated bytes, clamped likewise */
    ULONG attrFile;
    UCHAR cchName;
    CHAR achName[CCHMAXPATHCOMP + 1];
};
static_assert(sizeof(FILEFINDBUF3) == 286, "callers pass 286 as the entry length");

/* An item's dates, sizes and attributes, 24 bytes. */
struct FILESTATUS3 {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
};
static_assert(sizeof(FILESTATUS3) == 24, "callers pass 24 as the block length");

/* ---------------------------------------------------------------- the seven calls */

/* Every call of the engine goes through this table, as every Linux call of the layer goes
** through SYSCALLS below. The program never changes it; tests replace an entry to make that
** call fail, and PlatResetDosCalls() restores the real ones. */
struct DOSCALLS {
    APIRET (*pfnFindFirst)(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                           ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel);
    APIRET (*pfnFindNext)(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames);
    APIRET (*pfnFindClose)(HDIR hDir);
    APIRET (*pfnQueryPathInfo)(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);
    APIRET (*pfnSetPathInfo)(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                             ULONG flOptions);
    APIRET (*pfnDelete)(PCSZ pszFile);
    APIRET (*pfnDeleteDir)(PCSZ pszDir);
};
extern DOSCALLS dosCur;
void PlatResetDosCalls();

/* DosFindFirst: open the one search on *phdir (must be HDIR_SYSTEM) for the pattern
** pszFileSpec (a directory, PLAT_SEP, and "*.*"), replacing any search left open, and
** return its first entry in pfindbuf (cbBuf >= 286; *pcFileNames >= 1 on input, 1 on
** output; ulInfoLevel FIL_STANDARD).
** flAttribute selects: directories only when FILE_DIRECTORY is in it; hidden and system
** entries only when FILE_HIDDEN / FILE_SYSTEM are; MUST_HAVE_* bits demand the attribute.
** A search that admits directories returns "." and ".." first; then every entry in
** ascending byte order of its name. Names are read and sorted when the search opens, so
** deleting the entry just returned cannot skip or repeat one.
** Returns 0; 3 when the pattern's directory is missing (2 when the missing item is the last
** part); 18 when nothing matches, with no search left open; 6 bad handle; 87, 111, 124 bad
** arguments; others through ApiretFromErrno(). A failure leaves no search open. */
inline APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                           ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    return dosCur.pfnFindFirst(pszFileSpec, phdir, flAttribute, pfindbuf, cbBuf, pcFileNames,
                               ulInfoLevel);
}

/* DosFindNext: the next entry of the open search. Returns 0; 18 after the last (the
** search stays open until DosFindClose); 6 when no search is open. */
inline APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    return dosCur.pfnFindNext(hDir, pfindbuf, cbfindbuf, pcFilenames);
}

/* DosFindClose: close the search. Returns 0, or 6 when none is open. */
inline APIRET DosFindClose(HDIR hDir) { return dosCur.pfnFindClose(hDir); }

/* PlatIsDotEntry: is pszName "." or "..", the entries a search admitting directories
** returns first? */
bool PlatIsDotEntry(PCSZ pszName);

/* PlatSearchedIdentity: the number of the directory the open search lists, as its
** listing gave "." (0 where nothing gave one). PlatExpectSearched: the next DosFindFirst
** of this thread must list the directory of that number (0: any), else it returns 3,
** nothing of it returned. */
uint64_t PlatSearchedIdentity();
void PlatExpectSearched(uint64_t ino);
/* PlatSearchedAnother: the search since PlatExpectSearched() was refused so, the directory
** at its path another. */
bool PlatSearchedAnother();

/* DosQueryPathInfo: the dates, sizes and attributes of the item itself (a link is not
** followed) into a FILESTATUS3 (cbInfoBuf >= 24). When the item is the entry the search
** has just returned, the status the search gathered serves without a second look.
** Returns 0; 2 missing; 3 a directory on the way missing or not a directory. */
inline APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                               ULONG cbInfoBuf) {
    return dosCur.pfnQueryPathInfo(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

/* DosSetPathInfo: set the item's attributes from pInfoBuf->attrFile (the directory bit is
** the item's own and is ignored); its dates only where the block's differ from the
** item's at FDATE/FTIME resolution (zero date and time: no change), so times are kept
** to the nanosecond otherwise. A link, and a file with more than one name, are left as
** they are (their inode may be shared with names elsewhere) and give 0.
** The change waits for the next call: when that removes the same item and succeeds, it is
** never made; when that removal fails, it is made and the removal tried once more (see
** PlatHeldChangeFailed()); any other call makes it first. The item must exist now.
** flOptions is 0 or DSPI_WRTTHRU. Returns 0; 5 denied; 50 attribute store missing. */
inline APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                             ULONG cbInfoBuf, ULONG flOptions) {
    return dosCur.pfnSetPathInfo(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf, flOptions);
}

/* DosDelete: remove the file (or link, or special file) pszFile; never a directory (5).
** The run's log (PlatHoldLog()) is refused with 32, as an open file is elsewhere.
** Returns 0 when it is gone; 2/3 missing; 5 denied. */
inline APIRET DosDelete(PCSZ pszFile) { return dosCur.pfnDelete(pszFile); }

/* DosDeleteDir: remove the empty directory pszDir (no trailing separator needed).
** Returns 0 when it is gone; 2/3 missing; 5 access denied; 32 busy (a mount point);
** 145 not empty. Never follows a symbolic link.
** DosDelete and DosDeleteDir: when the directory holding the item is at or below the start
** directory, is owned by this user and lacks its owner's write permission, that permission
** is added and the removal tried once more; a read-only directory protects nothing from
** its owner. */
inline APIRET DosDeleteDir(PCSZ pszDir) { return dosCur.pfnDeleteDir(pszDir); }

/* PlatPathHint: the next call's path is pch, cch characters long, and its first cchSame
** characters are those of the path the caller gave its previous call in the same buffer.
** A caller that keeps its path in one buffer changed only at its end says so, and the
** layer then need not measure or compare what stayed: on a deep tree that is nearly all
** of every path. Only the very next call takes it; one not taken (a call that never
** reached the layer) makes the next one's cchSame unusable, and it is not used. */
void PlatPathHint(PCSZ pch, size_t cch, size_t cchSame);

/* PlatHeldChangeFailed: after a DosDelete or DosDeleteDir that failed, true when what failed
** was not the removal but the change DosSetPathInfo held back for the item: the code
** returned is then the change's. */
bool PlatHeldChangeFailed();

/* PlatIsGone: rc, the code the call just made returned, says that its item is not there:
** its name, or a directory on its way, does not exist. A link, a file or another item
** standing where the item was expected gives the same 2 or 3, but is not gone. */
bool PlatIsGone(APIRET rc);

/* PlatRemovedAhead: the caller goes no further with the search it has open (it stops, or
** the search failed): how many of its files the removal ahead of it (PlatRemoveAhead())
** took that the search never returned. They are gone all the same. */
ULONG PlatRemovedAhead();

/* PlatErrnoOf: the errno this thread's last failed call came from, when that call returned
** rc; 0 when rc came from no errno (or from a call before it). PlatCodeName: rc's name
** ("ERROR_ACCESS_DENIED"), null for a code no call returns. */
int PlatErrnoOf(APIRET rc);
const char *PlatCodeName(APIRET rc);

/* ---------------------------------------------------------------- threads */

/* Threads: the seven calls keep their meaning on every thread; the search, the entry it
** returned last, the change held back and what PlatHeldChangeFailed() and PlatIsGone()
** tell are each thread's own. A thread other than the one that began the run calls
** PlatThreadBegin() before its first call and PlatThreadEnd() after its last, which makes
** any change it holds back and closes what it opened. Two threads never remove entries
** of one directory at once, nor search the start directory; the run is no dry run.
*/
void PlatThreadBegin();
void PlatThreadEnd();
