/* heldback.cpp: an attribute change held back until the removal of its item. Uses the
** search's entry, the walk and the attributes.
**
** On Linux nothing of an item itself stands in the way of removing its name: only its
** directory's permissions do. A change made just before a removal that succeeds is lost
** with the item, and one that cannot be made (a file of another owner) would stop a
** removal that can succeed. So every change waits: when the next call removes the same
** item and succeeds, the change is moot and never made; when that removal fails, the
** change is made then and the removal tried once more; any other call makes it first, so
** that nothing else ever sees the item without it. */
#include "layer.h"

#include <cstring>

namespace {

/* This thread's change held back, if any: its own until the change is made or moot. Its
** path is kpHeld. */
thread_local struct HELD {
    bool fOn = false;
    bool fIsEntry = false; /* the change is to the entry the search returned last */
    FILESTATUS3 fs;
    /* Otherwise the item as the call that held the change reached it: the cursor has not
    ** moved since, so its directory's handle is still the one the cursor holds. */
    WHERE where;
    int fd;
    STR strName; /* its name there (outside the tree, its whole path) */
    ITEM it;     /* the item as that call looked at it: the change is to it alone */
} held;

/* Into held.it; false when out of memory for the stored value. */
bool KeepItem(const ITEM &it) {
    if (it.fHasXattr && !held.it.strXattr.Assign(it.strXattr.p, it.strXattr.c)) return false;
    held.it.stx = it.stx;
    held.it.attr = it.attr;
    held.it.fMadeWritable = it.fMadeWritable;
    held.it.fHasXattr = it.fHasXattr;
    held.it.dv = it.dv;
    held.it.fDates = it.fDates;
    held.it.dates = it.dates;
    held.it.fLooked = it.fLooked;
    return true;
}

} // namespace

bool HoldBack(PCSZ pszPath, bool fEntry, const FILESTATUS3 *pfs, const TARGET *pt, const ITEM *pit) {
    if (!fEntry) {
        if (!KeepPath(kpHeld, pszPath, PathLength(pszPath)) || !held.strName.Assign(pt->pszName) ||
            !KeepItem(*pit))
            return false;
        held.where = pt->where;
        held.fd = pt->fdDir;
    }
    held.fOn = true;
    held.fIsEntry = fEntry;
    held.fs = *pfs;
    return true;
}

bool IsHeldBack(PCSZ pszPath, bool fEntry) {
    if (!held.fOn || fEntry != held.fIsEntry) return false;
    if (fEntry) return true;
    return PathLength(pszPath) == kpHeld.cch && StartsWithKept(kpHeld, pszPath);
}

APIRET SettleHeldBack() {
    if (!held.fOn) return NO_ERROR;
    held.fOn = false;
    if (held.fIsEntry) return ApplyStatus(CachedTarget(), &CachedItem(), &held.fs);
    const char *pszName = held.strName.Sz();
    const char *pchBase = held.where == WHERE_OUTSIDE ? strrchr(pszName, PLAT_SEP) : nullptr;
    TARGET t = {held.where, held.fd, pszName, pchBase ? pchBase + 1 : pszName};
    return ApplyStatus(t, &held.it, &held.fs);
}

void DropHeldBack() { held.fOn = false; }

void FreeHeldState() {
    held.strName.Free();
    held.it.Free();
}
