/* calls.cpp: the seven calls, and the table through which the engine reaches them. Uses
** every other file of the layer.
**
** Nothing in the layer throws (see array.h): memory that runs out is the failing call's
** code 8. */
#include "layer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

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

/* Reach the item pszPath and look at it for what a trace shows, where a run that traces
** nothing only reaches it: the look's own failure then is no failure of the run. An item
** whose status cannot be read is only reached; one whose stored value cannot be read is
** shown by its mode and name (ShowFromMode()). Returns ResolveItem()'s code, as the run
** that looks at nothing does, or the status's where it says the item is not there. */
APIRET LookToShow(PCSZ pszPath, TARGET *pt, ITEM *pit) {
    InvalidateCache();
    APIRET rc = ResolveItem(pszPath, pt);
    if (rc) return rc;
    pit->fShown = false;
    pit->fLooked = false;
    pit->fHasXattr = false;
    /* Only a status that says the item is not there is an answer of the call's own. */
    rc = StatItem(pt->fdDir, pt->pszName, pit);
    if (rc == ERROR_FILE_NOT_FOUND) return ApiretForTarget(*pt, ENOENT);
    if (rc == ERROR_PATH_NOT_FOUND) return rc;
    if (rc) return NO_ERROR;
    rc = ReadAttributes(pt->fdDir, pt->pszName, pt->pszShown, pit);
    if (rc == ERROR_NOT_ENOUGH_MEMORY) return rc;
    if (rc) ShowFromMode(pt->pszShown, pit);
    else pit->fLooked = true;
    return NO_ERROR;
}

bool IsJustQueried(PCSZ psz) {
    CALLSTATE &calls = part.calls;
    return calls.nCallQueried + 1 == calls.nCall && psz == calls.pchQueried &&
           PathLength(psz) == part.kpQueried.cch && StartsWithKept(part.kpQueried, psz);
}

APIRET QueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    CALLSTATE &calls = part.calls;
    if (APIRET rc = SettleHeldBack()) return rc;
    if (APIRET rc = CheckInfoArgs(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf)) return rc;
    FILESTATUS3 *pfs = static_cast<FILESTATUS3 *>(pInfoBuf);
    if (IsCachedEntry(pszPathName)) {
        if (CachedItem().fLooked || CachedItem().fShown) FillStatusFields(CachedItem(), pfs);
        else memset(pfs, 0, sizeof *pfs);
        return NO_ERROR;
    }
    APIRET rc;
    if (start.fLookWhenNeeded) {
        /* Reached, not looked at: a change that follows is held back, and made, after a
        ** look, only where the removal it serves fails. */
        InvalidateCache();
        rc = ResolveItem(pszPathName, &calls.tQueried);
        if (rc) return rc;
        calls.itQueried.fLooked = false;
        calls.itQueried.fShown = false;
        calls.itQueried.fHasXattr = false;
        memset(pfs, 0, sizeof *pfs);
    } else {
        rc = LookToShow(pszPathName, &calls.tQueried, &calls.itQueried);
        if (rc) return rc;
        if (calls.itQueried.fLooked || calls.itQueried.fShown) FillStatusFields(calls.itQueried, pfs);
        else memset(pfs, 0, sizeof *pfs);
    }
    /* Kept for a change that follows; its name ends the caller's path or strNormLeaf,
    ** neither of which changes before the next call. */
    calls.pchQueried = pszPathName;
    if (KeepPath(part.kpQueried, pszPathName, PathLength(pszPathName))) calls.nCallQueried = calls.nCall;
    return NO_ERROR;
}

APIRET SetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                   ULONG flOptions) {
    CALLSTATE &calls = part.calls;
    if (APIRET rc = SettleHeldBack()) return rc;
    if (APIRET rc = CheckInfoArgs(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf)) return rc;
    if (flOptions & ~DSPI_WRTTHRU) return ERROR_INVALID_PARAMETER;
    const FILESTATUS3 *pfs = static_cast<const FILESTATUS3 *>(pInfoBuf);
    if (IsCachedEntry(pszPathName)) {
        HoldBack(pszPathName, true, pfs, nullptr, nullptr);
        return NO_ERROR;
    }
    /* The item must be there to be changed; the change itself waits. */
    if (IsJustQueried(pszPathName)) {
        InvalidateCache();
        if (!HoldBack(pszPathName, false, pfs, &calls.tQueried, &calls.itQueried))
            return ApplyStatus(calls.tQueried, &calls.itQueried, pfs);
        return NO_ERROR;
    }
    TARGET t;
    OWNED<ITEM> it;
    APIRET rc = LookAtPath(pszPathName, &t, &it);
    if (!rc && !HoldBack(pszPathName, false, pfs, &t, &it)) rc = ApplyStatus(t, &it, pfs);
    return rc;
}

/* Remove the item pszPath (the search's entry when fEntry) with unlinkat() flags, or the
** start directory itself. A change held back for it waits for the first try; when that
** fails, the change is made and the removal tried once more. */
APIRET Remove(PCSZ pszPath, bool fEntry, int flags) {
    CALLSTATE &calls = part.calls;
    bool fHeldHere = IsHeldBack(pszPath, fEntry);
    if (!fHeldHere) {
        if (APIRET rc = SettleHeldBack()) return rc;
    }
    TARGET t;
    const struct statx *pstx = nullptr;
    uint64_t inoListed = 0;
    int errAhead = -1; /* the first try, made already by the helper */
    if (fEntry) {
        t = CachedTarget();
        errAhead = TakeRemovedAhead();
        inoListed = CachedListedIno();
        if (CachedItem().fLooked) pstx = &CachedItem().stx;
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
        if (APIRET rc = CheckNotHeld(t, pstx, fEntry ? &inoListed : nullptr)) {
            SettleHeldBack();
            InvalidateCache();
            return rc;
        }
    }
    auto removeOnce = [&]() -> APIRET {
        if (t.where == WHERE_START) return RemoveStart();
        int errFirst = errAhead;
        errAhead = -1;
        return UnlinkTarget(t, flags, errFirst) == 0 ? NO_ERROR : ApiretForTarget(t, RemovalErrno(errno));
    };
    APIRET rc = removeOnce();
    /* An item that is not there needs no change, and no second try. */
    bool fGone = part.fNotThere && (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND);
    if (rc && fHeldHere && !fGone) {
        if (APIRET rcChange = SettleHeldBack()) {
            calls.fHeldChangeFailed = true;
            InvalidateCache();
            return rcChange;
        }
        if (fEntry || ResolveItem(pszPath, &t) == NO_ERROR) rc = removeOnce();
    }
    DropHeldBack(); /* made, or gone with the item */
    InvalidateCache();
    if (flags & AT_REMOVEDIR) GiveBackAfter(t);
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

/* Each call as the table holds it: what PlatHeldChangeFailed() and PlatIsGone() say is of
** this call. */
template <typename F> APIRET Fresh(F call) {
    CALLSTATE &calls = part.calls;
    calls.fHeldChangeFailed = false;
    part.fNotThere = false;
    calls.nCall++;
    TakeHint();
    APIRET rc = call();
    EndHint();
    calls.rcGone = part.fNotThere && (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) ? rc : NO_ERROR;
    return rc;
}

/* A search is another call than the removal a change waits for: the change is made first. */
APIRET CallFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                        ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    return Fresh([&] {
        if (APIRET rc = SettleHeldBack()) return rc;
        return PlatFindFirst(pszFileSpec, phdir, flAttribute, pfindbuf, cbBuf, pcFileNames, ulInfoLevel);
    });
}

APIRET CallFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    return Fresh([&] {
        if (APIRET rc = SettleHeldBack()) return rc;
        return PlatFindNext(hDir, pfindbuf, cbfindbuf, pcFilenames);
    });
}

APIRET CallFindClose(HDIR hDir) {
    return Fresh([&] {
        if (APIRET rc = SettleHeldBack()) return rc;
        return PlatFindClose(hDir);
    });
}

APIRET CallQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    return Fresh([&] { return QueryPathInfo(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf); });
}

APIRET CallSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                          ULONG flOptions) {
    return Fresh([&] { return SetPathInfo(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf, flOptions); });
}

APIRET CallDelete(PCSZ pszFile) {
    return Fresh([&] { return Delete(pszFile); });
}

APIRET CallDeleteDir(PCSZ pszDir) {
    return Fresh([&] { return DeleteDir(pszDir); });
}

constexpr DOSCALLS dosDefault = {
    CallFindFirst, CallFindNext, CallFindClose, CallQueryPathInfo,
    CallSetPathInfo, CallDelete, CallDeleteDir,
};

} // namespace

DOSCALLS dosCur = dosDefault;

void FreeCallState() {
    CALLSTATE &calls = part.calls;
    calls.itQueried.Free();
    FreePathState();
}

bool PlatHeldChangeFailed() { return part.calls.fHeldChangeFailed; }

bool PlatIsGone(APIRET rc) { return rc != NO_ERROR && rc == part.calls.rcGone; }

void PlatResetDosCalls() { dosCur = dosDefault; }
