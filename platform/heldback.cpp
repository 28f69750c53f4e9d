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

namespace {

bool fHeldBack = false;
bool fHeldIsEntry = false;   /* the change is to the entry the search returned last */
STR strHeldPath;             /* otherwise the path it was asked for */
FILESTATUS3 fsHeldBack;

} // namespace

bool HoldBack(PCSZ pszPath, bool fEntry, const FILESTATUS3 *pfs) {
    if (!fEntry && !strHeldPath.Assign(pszPath)) return false;
    fHeldBack = true;
    fHeldIsEntry = fEntry;
    fsHeldBack = *pfs;
    return true;
}

bool IsHeldBack(PCSZ pszPath, bool fEntry) {
    return fHeldBack && (fEntry ? fHeldIsEntry : !fHeldIsEntry && !strcmp(strHeldPath.Sz(), pszPath));
}

APIRET SettleHeldBack() {
    if (!fHeldBack) return NO_ERROR;
    fHeldBack = false;
    if (fHeldIsEntry) return ApplyStatus(CachedTarget(), &CachedItem(), &fsHeldBack);
    TARGET t;
    ITEM it;
    APIRET rc = LookAtPath(strHeldPath.Sz(), &t, &it);
    return rc ? rc : ApplyStatus(t, &it, &fsHeldBack);
}

void DropHeldBack() { fHeldBack = false; }
