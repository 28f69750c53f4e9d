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

thread_local bool fHeldBack = false;
thread_local bool fHeldIsEntry = false; /* the change is to the entry the search returned last */
thread_local FILESTATUS3 fsHeldBack;
/* Otherwise the item as the call that held the change reached it: the cursor has not moved
** since, so its directory's handle is still the one the cursor holds. */
thread_local WHERE whereHeld;
thread_local int fdHeld;
thread_local STR strHeldName;  /* its name there (outside the tree, its whole path); its path: kpHeld */
thread_local ITEM itHeld;      /* the item as that call looked at it: the change is to it alone */

/* Into itHeld; false when out of memory for the stored value. */
bool KeepItem(const ITEM &it) {
    if (it.fHasXattr && !itHeld.strXattr.Assign(it.strXattr.p, it.strXattr.c)) return false;
    itHeld.stx = it.stx;
    itHeld.attr = it.attr;
    itHeld.fMadeWritable = it.fMadeWritable;
    itHeld.fHasXattr = it.fHasXattr;
    itHeld.dv = it.dv;
    itHeld.fDates = it.fDates;
    itHeld.dates = it.dates;
    itHeld.fLooked = it.fLooked;
    return true;
}

} // namespace

bool HoldBack(PCSZ pszPath, bool fEntry, const FILESTATUS3 *pfs, const TARGET *pt, const ITEM *pit) {
    if (!fEntry) {
        if (!KeepPath(kpHeld, pszPath, PathLength(pszPath)) || !strHeldName.Assign(pt->pszName) ||
            !KeepItem(*pit))
            return false;
        whereHeld = pt->where;
        fdHeld = pt->fdDir;
    }
    fHeldBack = true;
    fHeldIsEntry = fEntry;
    fsHeldBack = *pfs;
    return true;
}

bool IsHeldBack(PCSZ pszPath, bool fEntry) {
    if (!fHeldBack || fEntry != fHeldIsEntry) return false;
    if (fEntry) return true;
    return PathLength(pszPath) == kpHeld.cch && StartsWithKept(kpHeld, pszPath);
}

APIRET SettleHeldBack() {
    if (!fHeldBack) return NO_ERROR;
    fHeldBack = false;
    if (fHeldIsEntry) return ApplyStatus(CachedTarget(), &CachedItem(), &fsHeldBack);
    const char *pszName = strHeldName.Sz();
    const char *pchBase = whereHeld == WHERE_OUTSIDE ? strrchr(pszName, PLAT_SEP) : nullptr;
    TARGET t = {whereHeld, fdHeld, pszName, pchBase ? pchBase + 1 : pszName};
    return ApplyStatus(t, &itHeld, &fsHeldBack);
}

void DropHeldBack() { fHeldBack = false; }

void FreeHeldState() {
    strHeldName.Free();
    itHeld.Free();
}
