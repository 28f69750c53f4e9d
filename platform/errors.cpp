/* errors.cpp: the code of a failed Linux call, one table, and of a failed call on an item
** outside the tree. Uses only the system-call table. */
#include "layer.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

APIRET CodeOfErrno(int err, bool fLastPart) {
    switch (err) {
    case 0: return NO_ERROR;
    case ENOENT: return fLastPart ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    /* A link where a directory should be is, for a walk that never follows links, a
    ** directory that is not there. */
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    /* DosDelete refuses a directory as access denied: a directory is no file to delete. */
    case EISDIR:
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    /* openat2() reports a mount point on the way, which the walk never crosses. */
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOTEMPTY:
    case EEXIST: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
    }
}

} // namespace

APIRET ApiretFromErrno(int err, bool fLastPart) {
    part.fNotThere = err == ENOENT;
    APIRET rc = CodeOfErrno(err, fLastPart);
    if (err) {
        part.last.err = err;
        part.last.rc = rc;
    }
    return rc;
}

int PlatErrnoOf(APIRET rc) { return rc && rc == part.last.rc ? part.last.err : 0; }

const char *PlatCodeName(APIRET rc) {
    switch (rc) {
    case NO_ERROR: return "NO_ERROR";
    case ERROR_FILE_NOT_FOUND: return "ERROR_FILE_NOT_FOUND";
    case ERROR_PATH_NOT_FOUND: return "ERROR_PATH_NOT_FOUND";
    case ERROR_TOO_MANY_OPEN_FILES: return "ERROR_TOO_MANY_OPEN_FILES";
    case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
    case ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
    case ERROR_NOT_SAME_DEVICE: return "ERROR_NOT_SAME_DEVICE";
    case ERROR_NO_MORE_FILES: return "ERROR_NO_MORE_FILES";
    case ERROR_WRITE_PROTECT: return "ERROR_WRITE_PROTECT";
    case ERROR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
    case ERROR_SHARING_VIOLATION: return "ERROR_SHARING_VIOLATION";
    case ERROR_NOT_SUPPORTED: return "ERROR_NOT_SUPPORTED";
    case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
    case ERROR_BUFFER_OVERFLOW: return "ERROR_BUFFER_OVERFLOW";
    case ERROR_DISK_FULL: return "ERROR_DISK_FULL";
    case ERROR_INVALID_LEVEL: return "ERROR_INVALID_LEVEL";
    case ERROR_DIR_NOT_EMPTY: return "ERROR_DIR_NOT_EMPTY";
    case ERROR_FILENAME_EXCED_RANGE: return "ERROR_FILENAME_EXCED_RANGE";
    default: return nullptr;
    }
}

APIRET ApiretForTarget(const TARGET &t, int err) {
    if (err == ENOENT && t.where == WHERE_OUTSIDE) {
        /* The kernel found the path short enough to walk, so its directory fits. */
        const char *pchSep = strrchr(t.pszName, PLAT_SEP);
        char achDir[PATH_MAX + 1];
        size_t cchDir = pchSep ? static_cast<size_t>(pchSep - t.pszName) : 0;
        if (cchDir > PATH_MAX) return ERROR_PATH_NOT_FOUND;
        if (!pchSep) strcpy(achDir, ".");
        else if (cchDir == 0) strcpy(achDir, "/");
        else {
            memcpy(achDir, t.pszName, cchDir);
            achDir[cchDir] = '\0';
        }
        struct statx stx;
        bool fDir = sysCur.pfnStatx(AT_FDCWD, achDir, 0, STATX_TYPE, &stx) == 0 && S_ISDIR(stx.stx_mode);
        return fDir ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    return ApiretFromErrno(err, true);
}
