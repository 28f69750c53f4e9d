/* dosattrib.cpp: the DOS attributes of an item over its mode, its name and its stored value:
** where they are kept, reading them, and writing them back. Uses the system-call table, the
** error codes and the dates.
**
** On NTFS (ntfs-3g, ntfs3) the file system keeps them itself, in system.ntfs_attrib_be: its
** 0x01, 0x02, 0x04 and 0x20 are read-only, hidden, system and archive, and nothing else
** counts, neither the mode (ntfs-3g makes it up from the mount's options or the item's NT
** security descriptor) nor the name. Clearing writes that value with those four bits clear
** and every other bit kept, and makes a user.DOSATTRIB beside it (ntfs-3g keeps one as an
** alternate data stream, which Samba reads over such a volume) agree.
**
** Elsewhere, how the attributes live on a POSIX item, as Samba and Wine keep them in
** user.DOSATTRIB:
**   FILE_DIRECTORY  the item is a directory (a link never is, whatever it points to);
**   FILE_READONLY   for an item whose user.DOSATTRIB is Samba's binary form, that
**                   value's 0x01 alone: Samba then ignores the mode (a deny-write ACL
**                   shows in it), and a change of mode would have Samba's acl_xattr drop
**                   the item's stored NT ACL, so the mode is never changed either; for
**                   any other item, the owner's write permission missing (Wine) or the
**                   text value's 0x01 (older Samba); a link: never;
**   FILE_HIDDEN     the name begins with ".", or the attrib has 0x02;
**   FILE_SYSTEM, FILE_ARCHIVED   the attrib's 0x04 and 0x20.
** The forms of the values are in dosvalue.cpp. Clearing changes only these four bits of the
** attrib and keeps every other bit and field. Only regular files and directories carry
** user attributes, so no other item is asked for them; NTFS keeps its own for every item
** (KeepsStoredValue()). */
#include "layer.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>

namespace {

constexpr ULONG ATTR_IN_XATTR = FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;
constexpr ULONG ATTR_CLEARED = ATTR_IN_XATTR | FILE_READONLY;

/* Seconds from 1601-01-01, where NT times begin, to 1970-01-01. */
constexpr int64_t NT_EPOCH_SECONDS = 11644473600;

/* A read of the value of store s that gave cb bytes at pb, or failed with err (cb < 0),
** into pit. Returns 0, or the code of a failure other than "there is
** none" (no attribute, no support, no right to read it). */
APIRET TakeValue(ssize_t cb, int err, const char *pb, const STORE &s, ITEM *pit) {
    if (cb < 0) {
        switch (err) {
        case ENODATA:
        case EOPNOTSUPP:
        case EPERM:
        case EACCES: return NO_ERROR;
        default: return ApiretFromErrno(err, true);
        }
    }
    if (pb != pit->strXattr.p && !pit->strXattr.Assign(pb, static_cast<size_t>(cb))) return ERROR_NOT_ENOUGH_MEMORY;
    pit->strXattr.Cut(static_cast<size_t>(cb));
    pit->fHasXattr = true;
    pit->dv = s.pfnDecode(pit->strXattr.p, pit->strXattr.c);
    return NO_ERROR;
}

/* The value store s keeps of (fdDir, pszName) into pit. Returns 0, or the code of a failure
** other than "there is none". */
APIRET ReadStored(int fdDir, const char *pszName, const STORE &s, ITEM *pit) {
    const char *pszXattr = s.pszName;
    pit->fHasXattr = false;
    pit->strXattr.Cut(0);
    if (!KeepsValue(s, pit->stx.stx_mode)) return NO_ERROR;
    int atFlags = *pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    char ach[CB_VALUE_INLINE];
    ssize_t cb = sysCur.pfnGetxattrat(fdDir, pszName, atFlags, pszXattr, ach, sizeof ach);
    if (cb < 0 && errno == ERANGE) {
        ssize_t cbNeed = sysCur.pfnGetxattrat(fdDir, pszName, atFlags, pszXattr, nullptr, 0);
        if (cbNeed > 0) {
            if (!pit->strXattr.Reserve(static_cast<size_t>(cbNeed) + 1)) return ERROR_NOT_ENOUGH_MEMORY;
            cb = sysCur.pfnGetxattrat(fdDir, pszName, atFlags, pszXattr, pit->strXattr.p,
                                      static_cast<size_t>(cbNeed));
            if (cb >= 0) return TakeValue(cb, 0, pit->strXattr.p, s, pit);
        }
    }
    return TakeValue(cb, errno, ach, s, pit);
}

/* The attrib the item's value holds, or 0 where it has none that decodes. */
ULONG StoredAttrib(const ITEM &it) { return it.fHasXattr && it.dv.form != DOSFORM_NONE ? it.dv.attrib : 0; }

/* Does the item keep a value that alone says whether it is read-only (Samba's binary form,
** NTFS's own), so that its mode is never changed? */
bool IsStoredOnly(const ITEM &it) { return it.fHasXattr && it.dv.fAlone; }

/* Hidden by name is the convention of file systems with no attribute for it; NTFS has one. */
bool HiddenByName(const char *pszName) {
    return start.pStore->fDotHidden && pszName[0] == '.' && !PlatIsDotEntry(pszName);
}

/* Has the run seen this file, or the one stx shows, with more than one name? */
bool IsNamedElsewhere(const struct statx &stx) {
    if (stx.stx_nlink > 1) return true;
    if (!start.named.fAny.load(std::memory_order_seq_cst)) return false;
    pthread_mutex_lock(&start.named.mtx);
    bool f = start.named.fLost || start.named.set.Has(InodeOf(stx));
    pthread_mutex_unlock(&start.named.mtx);
    return f;
}

/* Where a store's mode carries archive, system and hidden (an SMB client's), the execute
** permission that carries each, on a file. */
constexpr struct {
    ULONG attr;
    mode_t mode;
} EXEC_ATTRS[] = {{FILE_ARCHIVED, S_IXUSR}, {FILE_SYSTEM, S_IXGRP}, {FILE_HIDDEN, S_IXOTH}};

/* The mode that carries attrWant, in a store whose mode carries them all, for an item of
** mode: the write permission kept, or taken away for read-only and given back to the
** owner when read-only is cleared; on a file, the execute permissions as attrWant says. */
mode_t ModeCarrying(mode_t mode, ULONG attrWant) {
    mode_t modeNew = mode;
    if (attrWant & FILE_READONLY) modeNew &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (!(mode & S_IWUSR)) modeNew |= S_IWUSR;
    if (S_ISREG(mode))
        for (const auto &e : EXEC_ATTRS) modeNew = (attrWant & e.attr) ? modeNew | e.mode : modeNew & ~e.mode;
    return modeNew;
}

/* The DOS attributes of an item already looked at. */
ULONG AttrOf(const ITEM &it, const char *pszShownName) {
    ULONG attr = 0;
    mode_t mode = it.stx.stx_mode;
    if (S_ISDIR(mode)) attr |= FILE_DIRECTORY;
    if (!S_ISLNK(mode)) {
        if (start.pStore->fModeReadOnly && !IsStoredOnly(it) &&
            (!(mode & S_IWUSR) || it.fMadeWritable))
            attr |= FILE_READONLY;
        attr |= StoredAttrib(it) & (ATTR_IN_XATTR | FILE_READONLY);
    }
    if (start.pStore->fExecAttrs && S_ISREG(mode))
        for (const auto &e : EXEC_ATTRS) attr |= (mode & e.mode) ? e.attr : 0;
    if (HiddenByName(pszShownName)) attr |= FILE_HIDDEN;
    return attr;
}

} // namespace

bool PlatIsDotEntry(PCSZ pszName) {
    return pszName[0] == '.' && (pszName[1] == '\0' || (pszName[1] == '.' && pszName[2] == '\0'));
}

const DATES &DatesOf(ITEM &it) {
    if (!it.fDates) {
        const struct statx &stx = it.stx;
        /* The creation date SMB clients see, where the value keeps one. */
        int64_t secBorn = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_mtime.tv_sec;
        if (it.fHasXattr && it.dv.fCreateTime)
            secBorn = static_cast<int64_t>(it.dv.ntCreate / 10000000) - NT_EPOCH_SECONDS;
        DateFromSeconds(secBorn, &it.dates.fdateCreation, &it.dates.ftimeCreation);
        DateFromSeconds(stx.stx_atime.tv_sec, &it.dates.fdateLastAccess, &it.dates.ftimeLastAccess);
        DateFromSeconds(stx.stx_mtime.tv_sec, &it.dates.fdateLastWrite, &it.dates.ftimeLastWrite);
        it.fDates = true;
    }
    return it.dates;
}

namespace {

/* FILESTATUS3 and the head of FILEFINDBUF3 carry the same fields. */
template <typename T> void FillFields(ITEM &it, T *p) {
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

} // namespace

void FillStatusFields(ITEM &it, FILESTATUS3 *p) { FillFields(it, p); }
void FillStatusFields(ITEM &it, FILEFINDBUF3 *p) { FillFields(it, p); }

APIRET ReadAttributes(int fdDir, const char *pszName, const char *pszShownName, ITEM *pit) {
    pit->fDates = false;
    APIRET rc = ReadStored(fdDir, pszName, *start.pStore, pit);
    if (rc) return rc;
    pit->attr = AttrOf(*pit, pszShownName);
    return NO_ERROR;
}

void ShowFromMode(const char *pszShownName, ITEM *pit) {
    pit->fDates = false;
    pit->fHasXattr = false;
    pit->strXattr.Cut(0);
    pit->attr = AttrOf(*pit, pszShownName);
    pit->fLooked = false;
    pit->fShown = true;
}

APIRET TakeAttributes(ssize_t cb, int err, const char *pb, const char *pszShownName, ITEM *pit) {
    pit->fDates = false;
    pit->fHasXattr = false;
    pit->strXattr.Cut(0);
    if (KeepsValue(*start.pStore, pit->stx.stx_mode)) {
        if (APIRET rc = TakeValue(cb, err, pb, *start.pStore, pit)) return rc;
    }
    pit->attr = AttrOf(*pit, pszShownName);
    return NO_ERROR;
}

void NoteNames(const struct statx &stx) {
    if (stx.stx_nlink <= 1 || S_ISDIR(stx.stx_mode)) return;
    pthread_mutex_lock(&start.named.mtx);
    if (!start.named.set.Put(InodeOf(stx))) start.named.fLost = true;
    /* Before the name can go: a look at another name after that finds it here. */
    start.named.fAny.store(true, std::memory_order_seq_cst);
    pthread_mutex_unlock(&start.named.mtx);
}

void ForgetNames() {
    pthread_mutex_lock(&start.named.mtx);
    start.named.set.Free();
    start.named.fLost = false;
    start.named.fAny.store(false);
    pthread_mutex_unlock(&start.named.mtx);
}

APIRET StatItem(int fdDir, const char *pszName, ITEM *pit) {
    int flags = (*pszName ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) | AT_NO_AUTOMOUNT;
    if (sysCur.pfnStatx(fdDir, pszName, flags, STATX_WANTED, &pit->stx) != 0)
        return ApiretFromErrno(errno, true);
    NoteNames(pit->stx);
    pit->fMadeWritable = S_ISDIR(pit->stx.stx_mode) && WasMadeWritable(pit->stx);
    return NO_ERROR;
}

APIRET LookAt(int fdDir, const char *pszName, const char *pszShownName, ITEM *pit) {
    if (APIRET rc = StatItem(fdDir, pszName, pit)) return rc;
    return ReadAttributes(fdDir, pszName, pszShownName, pit);
}

SEEN SeenOf(const ITEM &it) {
    const struct statx &stx = it.stx;
    SEEN seen = {stx.stx_dev_major, stx.stx_dev_minor, stx.stx_ino, stx.stx_ctime.tv_sec,
                 stx.stx_ctime.tv_nsec, StoredAttrib(it), it.fHasXattr ? it.dv.form : DOSFORM_NONE, IsStoredOnly(it),
                 false, 0};
    if (it.fHasXattr && it.dv.fCreateTime) {
        seen.fCreateTime = true;
        seen.ntCreate = it.dv.ntCreate;
    }
    if (!(stx.stx_mask & STATX_CTIME)) seen.ino = 0; /* nothing to tell a change by */
    return seen;
}

bool TakeSeen(const SEEN &seen, const char *pszShownName, ITEM *pit) {
    const struct statx &stx = pit->stx;
    if (!(stx.stx_mask & STATX_CTIME) || seen.ino == 0 || seen.ino != stx.stx_ino ||
        seen.devMajor != stx.stx_dev_major || seen.devMinor != stx.stx_dev_minor ||
        seen.secChange != stx.stx_ctime.tv_sec || seen.nsecChange != stx.stx_ctime.tv_nsec)
        return false;
    /* A value that decodes, standing for the one seen: its attrib and creation time. */
    pit->strXattr.Cut(0);
    pit->fHasXattr = seen.attribStored != 0 || seen.fCreateTime || seen.fAlone;
    pit->dv = DOSVALUE{seen.form, seen.attribStored, 0, 0, seen.fCreateTime, seen.ntCreate, seen.fAlone};
    pit->fDates = false;
    pit->attr = AttrOf(*pit, pszShownName);
    return true;
}

namespace {

/* A value of store s beside the item's own (a user.DOSATTRIB, which ntfs-3g keeps as a
** stream on NTFS) is made to say what that value now says of the four bits, so that a Samba
** share over the volume shows the same. One that is missing or does not decode stays. */
APIRET AgreeBeside(int fd, const STORE &s, ULONG attribOwn) {
    OWNED<ITEM> it;
    it.stx.stx_mode = S_IFREG;
    if (APIRET rc = ReadStored(fd, "", s, &it)) return rc;
    if (!it.fHasXattr || it.dv.form == DOSFORM_NONE || !((it.dv.attrib ^ attribOwn) & ATTR_CLEARED)) return NO_ERROR;
    OWNED<STR> strNew;
    ULONG vNew = (it.dv.attrib & ~ATTR_CLEARED) | (attribOwn & ATTR_CLEARED);
    if (!s.pfnEncode(it.strXattr.p, it.strXattr.c, it.dv, vNew, strNew)) return ERROR_NOT_ENOUGH_MEMORY;
    if (sysCur.pfnSetxattrat(fd, "", AT_EMPTY_PATH, s.pszName, strNew.p, strNew.c) != 0)
        return ApiretFromErrno(errno, true);
    return NO_ERROR;
}

} // namespace

namespace {

/* Must the stored value of the item *it shows change for it to have the attributes
** attrWant? Its new attrib into *pvNew. */
bool ValueToWrite(const ITEM &it, const char *pszShown, ULONG attrWant, ULONG *pvNew) {
    if (!KeepsValue(*start.pStore, it.stx.stx_mode)) return false;
    ULONG vOld = StoredAttrib(it);
    *pvNew = (vOld & ~ATTR_CLEARED) | (attrWant & ATTR_CLEARED);
    /* A value that does not decode is someone else's: left as it is. */
    if (it.fHasXattr) return it.dv.form != DOSFORM_NONE && *pvNew != vOld;
    if (!start.pStore->fMakesValue) return false;
    return (attrWant & (FILE_SYSTEM | FILE_ARCHIVED)) || ((attrWant & FILE_HIDDEN) && !HiddenByName(pszShown));
}

} // namespace

bool ChangesAnything(ITEM &it, const char *pszShown, const FILESTATUS3 *pfs) {
    if (KeepsItsInode(it.stx)) return false;
    ULONG vNew;
    if (ValueToWrite(it, pszShown, pfs->attrFile, &vNew)) return true;
    if (start.pStore->fExecAttrs && ModeCarrying(it.stx.stx_mode, pfs->attrFile) != it.stx.stx_mode)
        return true;
    /* The mode is the read-only attribute only where no stored value says it. */
    bool fReadOnlyNow = !(it.stx.stx_mode & S_IWUSR);
    bool fReadOnlyWant = pfs->attrFile & FILE_READONLY;
    if (start.pStore->fModeReadOnly && !IsStoredOnly(it) && fReadOnlyNow != fReadOnlyWant)
        return true;
    struct timespec ts[2];
    return TimesToSet(*pfs, DatesOf(it), ts);
}

bool KeepsItsInode(const struct statx &stx) {
    /* A link has no attributes of its own; a file with other names shares its inode with
    ** them, and they may lie outside the tree; the root of a mount (a file bind-mounted
    ** into the tree, say) belongs to what is mounted. Removing a name needs none changed. */
    return S_ISLNK(stx.stx_mode) || (!S_ISDIR(stx.stx_mode) && IsNamedElsewhere(stx)) ||
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

APIRET ApplyThrough(int fd, const char *pszShown, ITEM *pit, const FILESTATUS3 *pfs) {
    mode_t mode = pit->stx.stx_mode;
    if (KeepsItsInode(pit->stx)) return NO_ERROR;
    ULONG attrWant = pfs->attrFile;

    /* Hidden, system and archive live in the stored value; hidden-by-name stays. What the
    ** value must become, if anything: */
    ULONG vNew = 0;
    bool fWriteXattr = ValueToWrite(*pit, pszShown, attrWant, &vNew);
    OWNED<STR> strNew;
    if (fWriteXattr &&
        !start.pStore->pfnEncode(pit->fHasXattr ? pit->strXattr.p : nullptr,
                                 pit->fHasXattr ? pit->strXattr.c : 0,
                                 pit->fHasXattr ? pit->dv : DOSVALUE{}, vNew, strNew))
        return ERROR_NOT_ENOUGH_MEMORY;
    /* The value as found, to put back should a later write fail: an item the run could not
    ** change is left as it was found, not half changed. */
    OWNED<STR> strWas;
    bool fHadXattr = pit->fHasXattr;
    DOSVALUE dvWas = pit->dv;
    if (fWriteXattr && fHadXattr && !strWas.Assign(pit->strXattr.p, pit->strXattr.c)) return ERROR_NOT_ENOUGH_MEMORY;
    bool fValueWritten = false;
    auto writeXattr = [&]() -> APIRET {
        /* ntfs-3g marks an item archive whenever a stream of it is written: the stream
        ** beside NTFS's value goes first, so that the value written last stands. */
        if (start.pStore->pBeside) {
            if (APIRET rc = AgreeBeside(fd, *start.pStore->pBeside, vNew)) return rc;
        }
        if (sysCur.pfnSetxattrat(fd, "", AT_EMPTY_PATH, start.pStore->pszName, strNew.p,
                                 strNew.c) != 0)
            return ApiretFromErrno(errno, true);
        fValueWritten = true;
        pit->fHasXattr = pit->strXattr.Assign(strNew.p, strNew.c);
        pit->dv = start.pStore->pfnDecode(strNew.p, strNew.c);
        return NO_ERROR;
    };
    auto chmodTo = [&](mode_t modeNew) -> APIRET {
        if (start.pStore->fNoChange) return ApiretFromErrno(EOPNOTSUPP, true);
        if (sysCur.pfnFchmodat(fd, "", modeNew & 07777, AT_EMPTY_PATH) != 0)
            return ApiretFromErrno(errno, true);
        pit->stx.stx_mode = static_cast<uint16_t>((mode & S_IFMT) | (modeNew & 07777));
        return NO_ERROR;
    };
    /* Everything written so far, undone: the value first, while the mode that let it be
    ** written still stands, then the mode. */
    auto putBack = [&]() {
        if (fValueWritten) {
            int r = fHadXattr ? sysCur.pfnSetxattrat(fd, "", AT_EMPTY_PATH, start.pStore->pszName,
                                                     strWas.p, strWas.c)
                              : sysCur.pfnRemovexattrat(fd, start.pStore->pszName);
            if (r == 0) {
                pit->fHasXattr = fHadXattr && pit->strXattr.Assign(strWas.p, strWas.c);
                pit->dv = dvWas;
                fValueWritten = false;
            }
        }
        if ((pit->stx.stx_mode & 07777) != (mode & 07777)) chmodTo(mode);
    };

    /* Read-only is the owner's write permission. Its owner may write a user attribute
    ** only while the item is writable, so the attribute is written while it is: after
    ** read-only is cleared, before it is set, and when it stays set, in a moment of write
    ** permission given and taken back. */
    bool fReadOnlyNow = !(mode & S_IWUSR);
    bool fReadOnlyWant = attrWant & FILE_READONLY;
    APIRET rc = NO_ERROR;
    if (start.pStore->fExecAttrs) {
        /* The mode carries them all: one change of mode makes them. */
        mode_t modeNew = ModeCarrying(mode, attrWant);
        if (modeNew != mode) rc = chmodTo(modeNew);
    } else if (!start.pStore->fModeReadOnly || (IsStoredOnly(*pit) && !fReadOnlyNow)) {
        /* A value that alone says read-only is written as it is (NTFS's is its owner's to
        ** write, whatever the mode says); a store with no value writes nothing. */
        if (fWriteXattr) rc = writeXattr();
    } else if (IsStoredOnly(*pit)) {
        /* Samba's binary value, on an item its owner may not write: a moment of write
        ** permission, and the mode back as it was, with which Samba keeps its NT ACL. */
        if (fWriteXattr) {
            rc = chmodTo(mode | S_IWUSR);
            if (!rc) {
                rc = writeXattr();
                APIRET rcBack = chmodTo(mode);
                if (!rc) rc = rcBack;
            }
        }
    } else if (fReadOnlyNow && !fReadOnlyWant) {
        rc = chmodTo(mode | S_IWUSR);
        if (!rc && fWriteXattr) rc = writeXattr();
    } else if (!fReadOnlyNow && fReadOnlyWant) {
        if (fWriteXattr) rc = writeXattr();
        if (!rc) rc = chmodTo(mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else if (fWriteXattr && fReadOnlyNow) {
        rc = chmodTo(mode | S_IWUSR);
        if (!rc) {
            rc = writeXattr();
            APIRET rcBack = chmodTo(mode);
            if (!rc) rc = rcBack;
        }
    } else if (fWriteXattr) {
        rc = writeXattr();
    }
    if (rc) {
        putBack();
        return rc;
    }
    /* Where the server resolves each call by the name it holds now (FUSE, a network file
    ** system), the handle's item is only what the name holds at each call: another file's
    ** name swapped in on the server's own side between the look and the change takes the
    ** change. A look through the handle afterwards tells: another identity or kind, or more
    ** names than one, and the change is put back (onto whatever has the name: the very
    ** item that took it) and is the item's failure, as a swap seen before the change is. */
    bool fChanged = fValueWritten || (pit->stx.stx_mode & 07777) != (mode & 07777);
    struct statx stxAfter;
    if (fChanged && start.fWaits &&
        (sysCur.pfnStatx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_NLINK, &stxAfter) != 0 ||
         stxAfter.stx_ino != pit->stx.stx_ino || stxAfter.stx_dev_major != pit->stx.stx_dev_major ||
         stxAfter.stx_dev_minor != pit->stx.stx_dev_minor || (stxAfter.stx_mode & S_IFMT) != (mode & S_IFMT) ||
         (!S_ISDIR(mode) && stxAfter.stx_nlink > 1))) {
        putBack();
        return ApiretFromErrno(ENOTDIR, true);
    }
    pit->fMadeWritable = false;
    pit->attr = AttrOf(*pit, pszShown);

    struct timespec ts[2];
    if (TimesToSet(*pfs, DatesOf(*pit), ts) && sysCur.pfnUtimensat(fd, "", ts, AT_EMPTY_PATH) != 0)
        return ApiretFromErrno(errno, true);
    return NO_ERROR;
}
