/* holder.cpp: removing a name, where the directory that holds it may have to be made
** writable first: a read-only directory protects nothing from its owner. Uses the
** system-call table. */
#include "layer.h"

#include <cerrno>
#include <pthread.h>
#include <sys/sysmacros.h>

namespace {

/* The directories this run gave their owner's write permission, to empty them: they are
** still shown read-only, as they were. */
struct GRANTED {
    dev_t dev;
    ino_t ino;
};
ARRAY<GRANTED> vGranted;
/* Threads removing in sibling directories may both find their common parent read-only. */
pthread_mutex_t mtxGranted = PTHREAD_MUTEX_INITIALIZER;

bool IsGranted(dev_t dev, ino_t ino) {
    for (size_t i = 0; i < vGranted.c; i++)
        if (vGranted.p[i].ino == ino && vGranted.p[i].dev == dev) return true;
    return false;
}

struct LOCKED {
    LOCKED() { pthread_mutex_lock(&mtxGranted); }
    ~LOCKED() { pthread_mutex_unlock(&mtxGranted); }
};

} // namespace

int UnlinkTarget(const TARGET &t, int flags) {
    int r = sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags);
    if (r == 0 || (errno != EACCES && errno != EPERM)) return r;
    int err = errno;
    /* The start's holder lies outside the tree, and is never changed. */
    struct statx stx;
    if (t.where != WHERE_BELOW) {
        errno = err;
        return -1;
    }
    LOCKED locked;
    if (sysCur.pfnStatx(t.fdDir, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID | STATX_INO, &stx) != 0 ||
        stx.stx_uid != uidSelf) {
        errno = err;
        return -1;
    }
    dev_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    if (stx.stx_mode & S_IWUSR) {
        /* Made writable by another thread since this one tried: once more. */
        if (IsGranted(dev, stx.stx_ino)) return sysCur.pfnUnlinkat(t.fdDir, t.pszName, flags);
        errno = err;
        return -1;
    }
    /* The directory's own mode is remembered first: it is shown read-only still. */
    if (!vGranted.Push(GRANTED{dev, stx.stx_ino})) {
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
    LOCKED locked;
    return IsGranted(makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino);
}

void ForgetGranted() {
    LOCKED locked;
    vGranted.Free();
}
