/* ownfile.cpp: the run's own files, the log and the record, opened so that the users of
** the tree cannot point them elsewhere. Uses the system-call table and the start directory.
**
** The run may be root's and the tree another user's: a name the run appends to, if it lies
** in the tree, is that user's to make a link of, or a mount, and the run's lines would go
** where it leads (a root shell's startup file, a file the user could not write). So a
** name is never followed in its last component, and a name in the tree is resolved from
** the run's own handle of the start directory with no link and no mount anywhere below
** it. Above the start, and outside the tree, the path is the caller's, as given. */
#include "layer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/openat2.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int OPEN_OWN = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int OPEN_STEP = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr uint64_t RESOLVE_IN_TREE = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;

constexpr int C_LEVELS_UP_MAX = static_cast<int>(C_OWN_FILE_LEVELS_MAX);
constexpr int C_LINKS_MAX = static_cast<int>(C_OWN_FILE_LINKS_MAX);

/* How deep below the start directory the directory open on fd lies, by ".." up to the
** root: 0 for the start itself, -1 outside the tree. */
int DepthInTree(int fd) {
    int fdAt = fd, iDepth = C_LEVELS_UP_MAX + 1;
    dev_t dev, devUp;
    ino_t ino, inoUp;
    if (!IdentityOf(fd, &dev, &ino)) return iDepth; /* what cannot be told: taken as in the tree */
    for (int i = 0; i <= C_LEVELS_UP_MAX; i++) {
        if (dev == start.dev && ino == start.ino) {
            iDepth = i;
            break;
        }
        int fdUp = sysCur.pfnOpenat2(fdAt, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        bool fKnown = fdUp >= 0 && IdentityOf(fdUp, &devUp, &inoUp);
        bool fRoot = fKnown && devUp == dev && inoUp == ino;
        if (fdAt != fd) sysCur.pfnClose(fdAt);
        fdAt = fdUp;
        /* A directory above that cannot be opened or looked at: taken as in the tree. */
        if (!fKnown) break;
        if (fRoot) {
            iDepth = -1;
            break;
        }
        dev = devUp;
        ino = inoUp;
    }
    if (fdAt >= 0 && fdAt != fd) sysCur.pfnClose(fdAt);
    return iDepth;
}

/* Is the mount whose root the walk just stepped onto (open on fd) a bind mount of a
** directory below its file system's root? On the start directory's own file system such a
** mount may be a directory of the tree shown elsewhere, its links the tree's: the walk
** takes everything below it as in the tree. Where it cannot tell, it says so too. */
bool IsSubdirectoryMount(int fd) {
    char achRoot[PATH_MAX];
    return sysCur.pfnMountRoot(fd, achRoot, sizeof achRoot) != 0 || strcmp(achRoot, "/") != 0;
}

/* Open the directory to begin a path's walk from: the root or the working directory. */
int OpenWalkFrom(bool fRoot, int *piDepth) {
    int fd = sysCur.pfnOpen(fRoot ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) *piDepth = DepthInTree(fd);
    return fd;
}

/* Open pszName for the run to append to, where the tree's users cannot have pointed it:
** the path is walked a part at a time as the kernel would walk it, following the caller's
** links, but below the start directory none, and no mount. */
int OpenCarefully(const char *pszName, bool *pfInTree) {
    const char *pchBase = strrchr(pszName, '/');
    pchBase = pchBase ? pchBase + 1 : pszName;
    if (!*pchBase || IsBadPart(pchBase, strlen(pchBase))) return errno = EISDIR, -1;
    *pfInTree = false;
    if (start.fd < 0) return sysCur.pfnOpenat2(AT_FDCWD, pszName, OPEN_OWN, 0);

    OWNED<STR> strRest; /* the parts still to walk */
    if (!strRest.Assign(pszName)) return errno = ENOMEM, -1;
    int iDepth;
    int fdCur = OpenWalkFrom(*pszName == '/', &iDepth);
    int cLinks = 0;
    size_t off = 0;
    bool fMaybeInTree = false; /* below a mount that may show a directory of the tree */
    while (fdCur >= 0) {
        while (strRest.p[off] == '/') off++;
        size_t cch = strcspn(strRest.p + off, "/");
        const char *pchPart = strRest.p + off;
        bool fLast = pchPart[cch] == '\0';
        if (fLast) {
            *pfInTree = iDepth >= 0 || fMaybeInTree;
            int fd = sysCur.pfnOpenat2(fdCur, pchPart, OPEN_OWN, *pfInTree ? RESOLVE_IN_TREE : 0);
            int err = errno;
            sysCur.pfnClose(fdCur);
            errno = err;
            return fd;
        }
        char achPart[NAME_MAX + 1];
        if (cch > NAME_MAX) break;
        memcpy(achPart, pchPart, cch);
        achPart[cch] = '\0';
        off += cch;
        if (cch == 0 || (cch == 1 && *achPart == '.')) continue;
        bool fUp = cch == 2 && achPart[0] == '.' && achPart[1] == '.';
        int fdNext = fUp ? sysCur.pfnOpenat2(fdCur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0)
                         : sysCur.pfnOpenat2(fdCur, achPart, OPEN_STEP, iDepth >= 0 || fMaybeInTree ? RESOLVE_IN_TREE : 0);
        struct statx stx;
        if (fdNext < 0 || sysCur.pfnStatx(fdNext, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &stx) != 0) {
            int err = errno;
            if (fdNext >= 0) sysCur.pfnClose(fdNext);
            sysCur.pfnClose(fdCur);
            errno = err;
            return -1;
        }
        if (S_ISLNK(stx.stx_mode)) {
            /* Only outside the tree: the caller's link, whose words take the place of its
            ** name in what is left to walk. */
            char achLink[PATH_MAX];
            ssize_t cchLink = iDepth >= 0 || fMaybeInTree || ++cLinks > C_LINKS_MAX
                                  ? -1
                                  : readlinkat(fdNext, "", achLink, sizeof achLink);
            sysCur.pfnClose(fdNext);
            OWNED<STR> strNew;
            if (cchLink <= 0 || cchLink >= static_cast<ssize_t>(sizeof achLink) ||
                !strNew.Assign(achLink, static_cast<size_t>(cchLink)) || !strNew.Add('/') ||
                !strNew.Add(strRest.p + off, strRest.c - off)) {
                sysCur.pfnClose(fdCur);
                return errno = ELOOP, -1;
            }
            strRest.Swap(strNew);
            off = 0;
            if (*achLink == '/') {
                sysCur.pfnClose(fdCur);
                fdCur = OpenWalkFrom(true, &iDepth);
            }
            continue;
        }
        if (!S_ISDIR(stx.stx_mode)) {
            sysCur.pfnClose(fdNext);
            sysCur.pfnClose(fdCur);
            return errno = ENOTDIR, -1;
        }
        sysCur.pfnClose(fdCur);
        fdCur = fdNext;
        /* Down from a directory of the tree stays in it; down from elsewhere enters it only
        ** at the start directory itself (the caller's own way in); up is looked up anew. */
        bool fStartsDev = makedev(stx.stx_dev_major, stx.stx_dev_minor) == start.dev;
        bool fStart = fStartsDev && stx.stx_ino == start.ino;
        if (iDepth < 0 && !fUp && !fStart && fStartsDev && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) &&
            IsSubdirectoryMount(fdCur))
            fMaybeInTree = true;
        iDepth = fUp ? DepthInTree(fdCur) : iDepth >= 0 ? iDepth + 1 : fStart ? 0 : -1;
    }
    if (fdCur >= 0) sysCur.pfnClose(fdCur);
    return errno = ENAMETOOLONG, -1;
}

} // namespace

int PlatOpenOwnFile(const char *pszName) {
    bool fInTree;
    int fd = OpenCarefully(pszName, &fInTree);
    if (fd < 0) return -1;
    /* A file, a FIFO or a device such as /dev/null: nothing a write could harm in passing
    ** (a disk's device, say) and nothing a write cannot reach. A file of the tree with
    ** another name may be a file outside it, linked in where the kernel lets a user link
    ** what he does not own (fs.protected_hardlinks off). */
    struct statx stx;
    int err = sysCur.pfnStatx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_NLINK, &stx) != 0 ? errno
              : fInTree && S_ISREG(stx.stx_mode) && stx.stx_nlink > 1                      ? EMLINK
              : S_ISREG(stx.stx_mode) || S_ISCHR(stx.stx_mode) || S_ISFIFO(stx.stx_mode) ? 0
                                                                                      : EINVAL;
    if (err) {
        sysCur.pfnClose(fd);
        errno = err;
        return -1;
    }
    return fd;
}
