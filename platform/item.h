/* item.h: an item as the layer looked at it, and its DOS attributes: its dates, its stored
** value's forms, where the file system keeps that value, and reading and writing them.
** Private to platform/, with layer.h. */
#pragma once

#include "array.h"
#include "doscalls.h"

#include <fcntl.h>
#include <sys/stat.h>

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
    DOSFORM_WORD  /* the attributes word alone, four bytes (NTFS's own, big-endian) */
};

/* A value as decoded. */
struct DOSVALUE {
    DOSFORM form;
    ULONG attrib;
    uint16_t version;  /* DOSFORM_NDR: the info structure's version */
    size_t offInfo;    /* DOSFORM_NDR: where the info structure begins */
    bool fCreateTime;  /* the value holds a valid create_time */
    uint64_t ntCreate; /* it, in 100 ns since 1601-01-01 UTC */
    bool fAlone;       /* the value alone says whether the item is read-only (Samba's binary
                       ** form, an attributes word): its mode is never changed for it */
};

/* A store's value format, a decoder and an encoder. The decoder reads the cb bytes at pb
** and never past them. The encoder puts into strOut the value pb (cb bytes, decoded as v,
** form not DOSFORM_NONE) with its attrib replaced by attribNew, every other field and byte
** kept; or, for an item that has none (pb null), a new value of attribNew in the store's
** own form. False when out of memory. */
using DECODER = DOSVALUE (*)(const char *pb, size_t cb);
using ENCODER = bool (*)(const char *pb, size_t cb, const DOSVALUE &v, ULONG attribNew, STR &strOut);

/* user.DOSATTRIB, as Samba and Wine write it: its text forms and Samba's binary one, the
** alignment made anew and the text of versions 1 to 3 made to match; a new value is text. */
DOSVALUE DecodeDosValue(const char *pb, size_t cb);
bool EncodeDosValue(const char *pb, size_t cb, const DOSVALUE &v, ULONG attribNew, STR &strOut);

/* The attributes word alone, four bytes in the byte order order (NTFS's is big-endian). */
enum class BYTES { BIG, LITTLE };
template <BYTES order> DOSVALUE DecodeWord(const char *pb, size_t cb) {
    DOSVALUE v = {};
    if (cb != 4) return v;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pb);
    for (int i = 0; i < 4; i++) v.attrib |= static_cast<ULONG>(p[order == BYTES::BIG ? i : 3 - i]) << (24 - 8 * i);
    v.form = DOSFORM_WORD;
    v.fAlone = true;
    return v;
}
template <BYTES order> bool EncodeWord(const char *, size_t, const DOSVALUE &, ULONG attribNew, STR &strOut) {
    char ach[4];
    for (int i = 0; i < 4; i++) ach[order == BYTES::BIG ? i : 3 - i] = static_cast<char>(attribNew >> (24 - 8 * i));
    return strOut.Assign(ach, 4);
}

/* ---------------------------------------------------------------- store.cpp */

/* Where a file system keeps its items' attributes (store.cpp has the rows): how its values
** are read and written, which items have one, what the mode and the name say beside it,
** and how the run's row is told from the others at the start directory. */
struct STORE {
    const char *pszName = nullptr; /* the extended attribute of an item's value; null: none is kept */
    DECODER pfnDecode = nullptr;
    ENCODER pfnEncode = nullptr;
    /* Where the row may be the run's: on these file-system types (statfs's f_type; none
    ** listed: any), on a FUSE mount of these types (the mount table's; none listed: any),
    ** where a read of its value on the start directory gives exactly cbProbe bytes, or,
    ** with cbProbe 0, is not refused as unsupported. The first row in store.cpp's order
    ** that fits is the run's. */
    long afsType[2] = {};
    const char *apszMount[3] = {};
    size_t cbProbe = 0;
    bool fEveryKind = false;       /* kept for every kind of item but links; else files and directories */
    bool fModeReadOnly = false;    /* the owner's write permission missing is read-only, unless a
                                   ** value that alone says it (DOSVALUE's fAlone) does */
    bool fDotHidden = false;       /* a name's leading dot is hidden */
    bool fMakesValue = false;      /* a value is made for an item that has none, to set an attribute */
    bool fOwnerSets = false;       /* its values are the item's owner's to set, whatever the mode */
    const STORE *pBeside = nullptr; /* a store whose value beside this one is made to agree */
    const char *pszAcl = nullptr;  /* a security descriptor a change of mode rewrites; null: none */
    bool fExecAttrs = false;       /* a file's execute bits are its archive (the owner's), system (the
                                   ** group's) and hidden (others') attributes, as SMB clients map them */
    bool fNoChange = false;        /* it carries no change of mode (each would be refused as unsupported),
                                   ** and answers a removal the server refuses for read-only with EINVAL */
};

/* The run's row (start.pStore), chosen once, when the run begins, from the start directory
** open on fdStart and its file system's type (DecideStore(-1, 0): the run is over). */
void DecideStore(int fdStart, long fsType);

/* Does an item of this mode keep a value in store s? A link never: it has no attributes. */
inline bool KeepsValue(const STORE &s, mode_t mode) {
    return s.pszName && (s.fEveryKind ? !S_ISLNK(mode) : S_ISREG(mode) || S_ISDIR(mode));
}

/* The errno a failed removal's err stands for on the run's store: through a client that
** carries no change, a refusal for read-only is the change it would need, unsupported. */
int RemovalErrno(int err);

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
    bool fLooked = true;  /* stx and the attributes are read: false for an item the run has
                          ** only reached, to be looked at when a change needs it */
    bool fShown = false;  /* not fLooked, but a look for the trace read stx: attr is what its
                          ** mode and name alone say (its stored value could not be read) */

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

/* The attributes of pit as its status (pit->stx, filled) and its name alone tell them, its
** stored value left out: what a trace shows of an item whose value could not be read.
** Marks it not looked at (fShown), so that a change looks afresh, as for an item only
** reached. */
void ShowFromMode(const char *pszShownName, ITEM *pit);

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
    bool fAlone;         /* that value alone says whether the item is read-only */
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
void FillStatusFields(ITEM &it, FILESTATUS3 *p);
void FillStatusFields(ITEM &it, FILEFINDBUF3 *p);
