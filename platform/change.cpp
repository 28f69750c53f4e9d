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

/* Open a handle of t's item. Returns 0; 3 when the name now holds a link or a mount
** (*pfMount: a mount); or the code of the failed open (2 when the name is gone). */
APIRET OpenItem(const TARGET &t, HANDLE *ph, bool *pfMount = nullptr) {
    if (!*t.pszName) {
        ph->fd = t.fdDir; /* the start directory: the anchor is the handle */
        return NO_ERROR;
    }
    ph->fd = t.where == WHERE_BELOW ? sysCur.pfnOpenat2(t.fdDir, t.pszName, OPEN_ITEM, RESOLVE_ITEM)
                                    : sysCur.pfnOpen(t.pszName, OPEN_ITEM);
    if (ph->fd < 0) {
        int err = errno;
        if (pfMount) *pfMount = err == EXDEV;
        return err == EXDEV || err == ELOOP ? ApiretFromErrno(ENOTDIR, true) : ApiretForTarget(t, err);
    }
    ph->fOwned = true;
    return NO_ERROR;
}

/* The status of the item open on fd into pit, with what follows from it. */
APIRET StatThrough(int fd, ITEM *pit) {
    if (sysCur.pfnStatx(fd, "", AT_EMPTY_PATH, STATX_WANTED, &pit->stx) != 0) return ApiretFromErrno(errno, true);
    NoteNames(pit->stx);
    pit->fMadeWritable = S_ISDIR(pit->stx.stx_mode) && WasMadeWritable(pit->stx);
    pit->fDates = false;
    return NO_ERROR;
}

/* Open a handle of t's item that must be the item *pit was looked at as, and look at it
** through that handle into pit: its status, and its stored attributes where it has changed
** since. Returns 0; 3 when the name now holds another item (a link, a mount, another
** file); or the code of the failed open (2 when the name is gone). */
APIRET OpenSeen(const TARGET &t, HANDLE *ph, ITEM *pit) {
    if (APIRET rc = OpenItem(t, ph)) return rc;
    struct statx stxSeen = pit->stx;
    if (APIRET rc = StatThrough(ph->fd, pit)) return rc;
    const struct statx &stxNow = pit->stx;
    if (!SameItem(stxNow, stxSeen)) {
        pit->stx = stxSeen; /* still the item as looked at */
        return ApiretFromErrno(ENOTDIR, true);
    }
    bool fChanged = !(stxNow.stx_mask & STATX_CTIME) || stxNow.stx_ctime.tv_sec != stxSeen.stx_ctime.tv_sec ||
                    stxNow.stx_ctime.tv_nsec != stxSeen.stx_ctime.tv_nsec;
    return fChanged ? ReadAttributes(ph->fd, "", t.pszShown, pit) : NO_ERROR;
}

} // namespace

APIRET ApplyStatus(const TARGET &t, ITEM *pit, const FILESTATUS3 *pfs) {
    HANDLE h;
    if (!pit->fLooked) {
        /* An item only reached, never looked at: the handle comes first, and the look is
        ** through it, so that what is looked at is what is changed. */
        /* The root of a mount belongs to what is mounted: like a link, it keeps its inode,
        ** and its removal needs nothing changed. */
        bool fMount = false;
        if (APIRET rc = OpenItem(t, &h, &fMount)) return fMount ? NO_ERROR : rc;
        if (APIRET rc = StatThrough(h.fd, pit)) return rc;
        if (APIRET rc = ReadAttributes(h.fd, "", t.pszShown, pit)) return rc;
        pit->fLooked = true;
        if (!ChangesAnything(*pit, t.pszShown, pfs)) return NO_ERROR;
    } else {
        /* As it was looked at: then nothing needs a handle. */
        if (!ChangesAnything(*pit, t.pszShown, pfs)) return NO_ERROR;
        if (APIRET rc = OpenSeen(t, &h, pit)) return rc;
    }
    return ApplyThrough(h.fd, t.pszShown, pit, pfs);
}
