/* calls.cpp: the seven calls, and the table through which the engine reaches them. Uses
** every other file of the layer.
**
** The standard containers the layer uses may fail to allocate, and this program has no
** other use for exceptions: such a failure is the call's failure, code 8, with any search
** closed and the cursor back at the start directory, so that no half-made state is used. */
#include "layer.h"

#include <cerrno>
#include <new>

namespace {

APIRET CheckInfoArgs(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    if (!pszPathName || !pInfoBuf) return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    if (cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
    return NO_ERROR;
}

} // namespace

APIRET LookAtPath(PCSZ pszPath, TARGET *pt, ITEM *pit) {
    InvalidateCache();
    APIRET rc = ResolveItem(pszPath, pt);
    if (rc) return rc;
    rc = LookAt(pt->fdDir, pt->pszName, pt->pszShown, pit);
    return rc == ERROR_FILE_NOT_FOUND ? ApiretForTarget(*pt, ENOENT) : rc;
}

namespace {

APIRET QueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    if (APIRET rc = SettleHeldBack()) return rc;
    if (APIRET rc = CheckInfoArgs(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf)) return rc;
    FILESTATUS3 *pfs = static_cast<FILESTATUS3 *>(pInfoBuf);
    if (IsCachedEntry(pszPathName)) {
        FillStatusFields(CachedItem(), pfs);
        return NO_ERROR;
    }
    TARGET t;
    ITEM it;
    APIRET rc = LookAtPath(pszPathName, &t, &it);
    if (!rc) FillStatusFields(it, pfs);
    return rc;
}

APIRET SetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                   ULONG flOptions) {
    if (APIRET rc = SettleHeldBack()) return rc;
    if (APIRET rc = CheckInfoArgs(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf)) return rc;
    if (flOptions & ~DSPI_WRTTHRU) return ERROR_INVALID_PARAMETER;
    const FILESTATUS3 *pfs = static_cast<const FILESTATUS3 *>(pInfoBuf);
    if (IsCachedEntry(pszPathName)) {
        HoldBack(pszPathName, true, pfs);
        return NO_ERROR;
    }
    /* The item must be there to be changed; the change itself waits. */
    TARGET t;
    ITEM it;
    APIRET rc = LookAtPath(pszPathName, &t, &it);
    if (!rc) HoldBack(pszPathName, false, pfs);
    return rc;
}

/* A removal failed: was it the change held back for the item that could not be made? */
bool fHeldChangeFailed = false;

/* Remove the item pszPath (the search's entry when fEntry) with unlinkat() flags, or the
** start directory itself. A change held back for it waits for the first try; when that
** fails, the change is made and the removal tried once more. */
APIRET Remove(PCSZ pszPath, bool fEntry, int flags) {
    bool fHeldHere = IsHeldBack(pszPath, fEntry);
    if (!fHeldHere) {
        if (APIRET rc = SettleHeldBack()) return rc;
    }
    TARGET t;
    const struct statx *pstx = nullptr;
    if (fEntry) {
        t = CachedTarget();
        pstx = &CachedItem().stx;
    } else {
        InvalidateCache();
        APIRET rc = ResolveItem(pszPath, &t);
        if (rc) {
            DropHeldBack();
            return rc;
        }
        if (t.where == WHERE_START && !(flags & AT_REMOVEDIR)) {
            SettleHeldBack();
            return ERROR_ACCESS_DENIED;
        }
    }
    /* The root of a mount is refused as busy, as the kernel refuses it: nothing is
    ** written through it, not even a change held back. */
    if (pstx && (pstx->stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
        DropHeldBack();
        InvalidateCache();
        return ERROR_SHARING_VIOLATION;
    }
    if (!(flags & AT_REMOVEDIR)) {
        if (APIRET rc = CheckNotHeld(t, pstx)) {
            SettleHeldBack();
            InvalidateCache();
            return rc;
        }
    }
    auto removeOnce = [&]() -> APIRET {
        if (t.where == WHERE_START) return RemoveStart();
        return UnlinkTarget(t, flags) == 0 ? NO_ERROR : ApiretForTarget(t, errno);
    };
    APIRET rc = removeOnce();
    if (rc && fHeldHere) {
        if (APIRET rcChange = SettleHeldBack()) {
            fHeldChangeFailed = true;
            InvalidateCache();
            return rcChange;
        }
        if (!fEntry && ResolveItem(pszPath, &t) == NO_ERROR) rc = removeOnce();
        else if (fEntry) rc = removeOnce();
    }
    DropHeldBack(); /* made, or gone with the item */
    InvalidateCache();
    return rc;
}

APIRET Delete(PCSZ pszFile) {
    if (!pszFile) return ERROR_INVALID_PARAMETER;
    return Remove(pszFile, IsCachedEntry(pszFile), 0);
}

APIRET DeleteDir(PCSZ pszDir) {
    if (!pszDir) return ERROR_INVALID_PARAMETER;
    return Remove(pszDir, false, AT_REMOVEDIR);
}

/* Each call as the table holds it: a failed allocation is the call's failure. */
template <typename F> APIRET Guarded(F call) {
    fHeldChangeFailed = false;
    try {
        return call();
    } catch (const std::bad_alloc &) {
        InvalidateCache();
        DropHeldBack();
        CloseSearch();
        ResetCursor();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

APIRET GuardedFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                        ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    return Guarded([&] {
        return PlatFindFirst(pszFileSpec, phdir, flAttribute, pfindbuf, cbBuf, pcFileNames, ulInfoLevel);
    });
}

APIRET GuardedFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    return Guarded([&] { return PlatFindNext(hDir, pfindbuf, cbfindbuf, pcFilenames); });
}

APIRET GuardedFindClose(HDIR hDir) {
    return Guarded([&] { return PlatFindClose(hDir); });
}

APIRET GuardedQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    return Guarded([&] { return QueryPathInfo(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf); });
}

APIRET GuardedSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                          ULONG flOptions) {
    return Guarded([&] { return SetPathInfo(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf, flOptions); });
}

APIRET GuardedDelete(PCSZ pszFile) {
    return Guarded([&] { return Delete(pszFile); });
}

APIRET GuardedDeleteDir(PCSZ pszDir) {
    return Guarded([&] { return DeleteDir(pszDir); });
}

constexpr DOSCALLS dosDefault = {
    GuardedFindFirst, GuardedFindNext, GuardedFindClose, GuardedQueryPathInfo,
    GuardedSetPathInfo, GuardedDelete, GuardedDeleteDir,
};

} // namespace

DOSCALLS dosCur = dosDefault;

bool PlatHeldChangeFailed() { return fHeldChangeFailed; }

void PlatResetDosCalls() { dosCur = dosDefault; }
