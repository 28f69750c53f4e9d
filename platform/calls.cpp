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

/* Reach the item pszPath and look at it afresh. */
APIRET LookAtPath(PCSZ pszPath, TARGET *pt, ITEM *pit) {
    InvalidateCache();
    APIRET rc = ResolveItem(pszPath, pt);
    if (rc) return rc;
    rc = LookAt(pt->fdDir, pt->pszName, pt->pszShown, pit);
    return rc == ERROR_FILE_NOT_FOUND ? ApiretForTarget(*pt, ENOENT) : rc;
}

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
        if (HoldBack(pfs)) return NO_ERROR;
        APIRET rc = ApplyStatus(CachedTarget(), &CachedItem(), pfs);
        if (rc) InvalidateCache();
        return rc;
    }
    TARGET t;
    ITEM it;
    APIRET rc = LookAtPath(pszPathName, &t, &it);
    return rc ? rc : ApplyStatus(t, &it, pfs);
}

APIRET Delete(PCSZ pszFile) {
    if (!pszFile) return ERROR_INVALID_PARAMETER;
    TARGET t;
    const struct statx *pstx = nullptr;
    if (IsCachedEntry(pszFile)) {
        t = CachedTarget();
        pstx = &CachedItem().stx;
    } else {
        if (APIRET rc = SettleHeldBack()) return rc;
        InvalidateCache();
        APIRET rc = ResolveItem(pszFile, &t);
        if (rc) return rc;
        if (t.where == WHERE_START) return ERROR_ACCESS_DENIED;
    }
    if (APIRET rc = CheckNotHeld(t, pstx)) {
        SettleHeldBack();
        return rc;
    }
    int r = UnlinkTarget(t, 0);
    int err = errno;
    if (r == 0) {
        DropHeldBack(); /* gone with its inode */
        InvalidateCache();
        return NO_ERROR;
    }
    /* The file stays: it gets the change held back for it, then the failure is told. */
    APIRET rc = ApiretForTarget(t, err);
    SettleHeldBack();
    InvalidateCache();
    return rc;
}

APIRET DeleteDir(PCSZ pszDir) {
    if (APIRET rc = SettleHeldBack()) return rc;
    if (!pszDir) return ERROR_INVALID_PARAMETER;
    InvalidateCache();
    TARGET t;
    APIRET rc = ResolveItem(pszDir, &t);
    if (rc) return rc;
    if (t.where == WHERE_START) return RemoveStart();
    return UnlinkTarget(t, AT_REMOVEDIR) == 0 ? NO_ERROR : ApiretForTarget(t, errno);
}

/* Each call as the table holds it: a failed allocation is the call's failure. */
template <typename F> APIRET Guarded(F call) {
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

void PlatResetDosCalls() { dosCur = dosDefault; }
