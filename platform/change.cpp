/* change.cpp: every change the run makes to an item goes through a handle of that item,
** opened without following a link or crossing a mount, and checked to be the item the run
** looked at. Uses the system-call table, the walk's targets and the attributes.
**
** A look by name and then a change by name is a race that another process can win: between
** the two, the name can be given to a hard link of a file outside the tree, to a link, or
** to a mount of something else, and the change would land there. A handle's item is fixed
** once it is open, so the handle is opened first, its device and inode are compared with
** the item's as the run looked at it (never with a listing's inode number, which overlayfs
** and many FUSE file systems do not keep equal to the status's), and the change is made
** through it. The link count that decides whether a file may be changed at all is read
** from that same handle, at that moment. An item that is no longer the one the run looked
** at is that item's failure, code 3, as a directory swapped for a link is: nothing else is
** ever changed in its place. */
#include "layer.h"

#include <cerrno>
#include <linux/openat2.h>

namespace {

/* An O_PATH handle serves every change: it needs no permission on the item itself (a file
** of mode 0000 is its owner's to change), and opening it has no effect of its own, as
** opening a FIFO or a device would. */
constexpr int OPEN_ITEM = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr uint64_t RESOLVE_ITEM =
    RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;

struct HANDLE {
    int fd = -1;
    bool fOwned = false;
    ~HANDLE() {
        if (fOwned) sysCur.pfnClose(fd);
    }
};

bool SameItem(const struct statx &a, const struct statx &b) {
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

/* Open a handle of t's item that must be the item *pit was looked at as, and look at it
** through that handle into pit: its status, and its stored attributes where it has changed
** since. Returns 0; 3 when the name now holds another item (a link, a mount, another
** file); or the code of the failed open (2 when the name is gone). */
APIRET OpenSeen(const TARGET &t, HANDLE *ph, ITEM *pit) {
    const struct statx &stxSeen = pit->stx;
    if (!*t.pszName) {
        ph->fd = t.fdDir; /* the start directory: the anchor is the handle */
    } else {
        ph->fd = t.where == WHERE_BELOW ? sysCur.pfnOpenat2(t.fdDir, t.pszName, OPEN_ITEM, RESOLVE_ITEM)
                                        : sysCur.pfnOpen(t.pszName, OPEN_ITEM);
        if (ph->fd < 0) {
            int err = errno;
            return err == EXDEV || err == ELOOP ? ApiretFromErrno(ENOTDIR, true) : ApiretForTarget(t, err);
        }
        ph->fOwned = true;
    }
    struct statx stxNow;
    if (sysCur.pfnStatx(ph->fd, "", AT_EMPTY_PATH, STATX_WANTED, &stxNow) != 0)
        return ApiretFromErrno(errno, true);
    if (!SameItem(stxNow, stxSeen)) return ApiretFromErrno(ENOTDIR, true);
    bool fChanged = !(stxNow.stx_mask & STATX_CTIME) || stxNow.stx_ctime.tv_sec != stxSeen.stx_ctime.tv_sec ||
                    stxNow.stx_ctime.tv_nsec != stxSeen.stx_ctime.tv_nsec;
    pit->stx = stxNow;
    NoteNames(stxNow);
    pit->fMadeWritable = S_ISDIR(stxNow.stx_mode) && WasMadeWritable(stxNow);
    pit->fDates = false;
    return fChanged ? ReadAttributes(ph->fd, "", t.pszShown, pit) : NO_ERROR;
}

} // namespace

APIRET ApplyStatus(const TARGET &t, ITEM *pit, const FILESTATUS3 *pfs) {
    /* As it was looked at: then nothing needs a handle. */
    if (!ChangesAnything(*pit, t.pszShown, pfs)) return NO_ERROR;
    HANDLE h;
    if (APIRET rc = OpenSeen(t, &h, pit)) return rc;
    return ApplyThrough(h.fd, t.pszShown, pit, pfs);
}
