/* heldback.cpp: an attribute change to the entry the search returned last, held back until
** that entry's removal. Uses the search's entry and the attributes.
**
** Removing the only name of a file takes its inode, attributes and all, so a change made
** just before it is lost anyway. The change waits only where writing it could not have
** failed; if the removal then fails, the change is made before the failure is returned. */
#include "layer.h"

namespace {

bool fHeldBack = false;
FILESTATUS3 fsHeldBack;

/* Could the change pfs to the cached entry not fail? A file of this user with one name, no
** immutable or append-only flag, on a file system that is not read-only, and no date to
** set. */
bool CannotFail(const FILESTATUS3 *pfs) {
    ITEM &it = CachedItem();
    const struct statx &stx = it.stx;
    constexpr uint64_t FLAGS = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (S_ISDIR(stx.stx_mode) || S_ISLNK(stx.stx_mode) || stx.stx_nlink != 1) return false;
    if (stx.stx_uid != uidSelf) return false;
    if ((stx.stx_attributes_mask & FLAGS) != FLAGS || (stx.stx_attributes & FLAGS)) return false;
    struct timespec ts[2];
    if (TimesToSet(*pfs, DatesOf(it), ts)) return false;
    return !SearchFsReadOnly();
}

} // namespace

bool HoldBack(const FILESTATUS3 *pfs) {
    if (!CannotFail(pfs)) return false;
    fsHeldBack = *pfs;
    fHeldBack = true;
    return true;
}

APIRET SettleHeldBack() {
    if (!fHeldBack) return NO_ERROR;
    fHeldBack = false;
    return ApplyStatus(CachedTarget(), &CachedItem(), &fsHeldBack);
}

void DropHeldBack() { fHeldBack = false; }
