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

/* Into held.it; false when out of memory for the stored value. */
bool KeepItem(const ITEM &it) {
    HELDCHANGE &held = part.held;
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
    HELDCHANGE &held = part.held;
    if (!fEntry) {
        if (!KeepPath(part.kpHeld, pszPath, PathLength(pszPath)) || !held.strName.Assign(pt->pszName) ||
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
    HELDCHANGE &held = part.held;
    if (!held.fOn || fEntry != held.fIsEntry) return false;
    if (fEntry) return true;
    return PathLength(pszPath) == part.kpHeld.cch && StartsWithKept(part.kpHeld, pszPath);
}

APIRET MakeHeldBack() {
    HELDCHANGE &held = part.held;
    held.fOn = false;
    if (held.fIsEntry) return ApplyStatus(CachedTarget(), &CachedItem(), &held.fs);
    const char *pszName = held.strName.Sz();
    const char *pchBase = held.where == WHERE_OUTSIDE ? strrchr(pszName, PLAT_SEP) : nullptr;
    TARGET t = {held.where, held.fd, pszName, pchBase ? pchBase + 1 : pszName};
    return ApplyStatus(t, &held.it, &held.fs);
}

void FreeHeldState() {
    HELDCHANGE &held = part.held;
    held.strName.Free();
    held.it.Free();
}
