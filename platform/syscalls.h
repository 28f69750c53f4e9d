/* syscalls.h: the table through which the layer makes every Linux call: the seam through
** which tests make one fail. */
#pragma once

#include "doscalls.h"

#include <sys/types.h>

/* ApiretFromErrno: the code for a failed Linux call. fLastPart tells whether the lookup
** had reached the path's last part, which splits ENOENT into 2 and 3. */
APIRET ApiretFromErrno(int err, bool fLastPart);

struct statx;
struct statfs;

/* Every Linux call the layer makes goes through this table. The program never changes it;
** tests replace one entry to make that call fail, and PlatResetSysCalls() restores the
** real ones. Each entry returns as the system call does: -1 with errno set on failure. */
struct SYSCALLS {
    int (*pfnOpen)(const char *pszPath, int flags);
    int (*pfnOpenat2)(int fdDir, const char *pszName, int flags, uint64_t resolve);
    int (*pfnClose)(int fd);
    ssize_t (*pfnGetdents)(int fd, void *pBuf, size_t cb);
    int (*pfnStatx)(int fdDir, const char *pszName, int flags, unsigned mask, struct statx *p);
    ssize_t (*pfnGetxattrat)(int fdDir, const char *pszName, int atFlags, const char *pszAttr,
                             void *pValue, size_t cb);
    int (*pfnSetxattrat)(int fdDir, const char *pszName, int atFlags, const char *pszAttr,
                         const void *pValue, size_t cb);
    int (*pfnFchmodat)(int fdDir, const char *pszName, mode_t mode, int atFlags);
    /* The extended attribute pszAttr of the item the handle fd holds, removed. */
    int (*pfnRemovexattrat)(int fd, const char *pszAttr);
    int (*pfnUtimensat)(int fdDir, const char *pszName, const struct timespec ts[2], int flags);
    int (*pfnUnlinkat)(int fdDir, const char *pszName, int flags);
    int (*pfnFstatfs)(int fd, struct statfs *p);
    /* The type of the mount that holds fd, as /proc/self/mountinfo names it ("fuseblk"). */
    int (*pfnMountType)(int fd, char *pszType, size_t cb);
    /* The directory of its file system that the mount holding fd shows as its root ("/"
    ** unless it is a bind mount of a directory below it), as /proc/self/mountinfo writes it. */
    int (*pfnMountRoot)(int fd, char *pszRoot, size_t cb);
    /* How many allocation groups the XFS file system holding fd has; -1 when it cannot tell. */
    int (*pfnAllocationGroups)(int fd);
};
extern SYSCALLS sysCur;
void PlatResetSysCalls();
