/* holder.cpp: removing a name, where the directory that holds it may have to be made
** writable first: a read-only directory protects nothing from its owner. Uses the
** system-call table. */
#include "layer.h"

#include <cerrno>
#include <sys/sysmacros.h>

namespace {

/* The directories this run gave their owner's write permission, to empty them: they are
** still shown read-only, as they were. */
struct GRANTED {
    dev_t dev;
    ino_t ino;
};
ARRAY<GRANTED> vGranted;

} // namespace

int UnlinkTarget(const TARGET &t, int flags) {
    int r = sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags);
    if (r == 0 || (errno != EACCES && errno != EPERM)) return r;
    int err = errno;
    /* The start's holder lies outside the tree, and is never changed. */
    struct statx stx;
    if (t.where != WHERE_BELOW ||
        sysCur.pfnStatx(t.fdDir, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID | STATX_INO, &stx) != 0 ||
        stx.stx_uid != uidSelf || (stx.stx_mode & S_IWUSR)) {
        errno = err;
        return -1;
    }
    /* The directory's own mode is remembered first: it is shown read-only still. */
    if (!vGranted.Push(GRANTED{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino})) {
        errno = ENOMEM;
        return -1;
    }
    if (sysCur.pfnFchmodat(t.fdDir, "", (stx.stx_mode & 07777) | S_IWUSR, AT_EMPTY_PATH) != 0) {
        vGranted.Pop();
        errno = err;
        return -1;
    }
    return sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags);
}

bool WasMadeWritable(const struct statx &stx) {
    for (size_t i = 0; i < vGranted.c; i++)
        if (vGranted.p[i].ino == stx.stx_ino &&
            vGranted.p[i].dev == makedev(stx.stx_dev_major, stx.stx_dev_minor))
            return true;
    return false;
}

void ForgetGranted() { vGranted.Free(); }
