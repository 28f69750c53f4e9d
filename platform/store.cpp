/* store.cpp: where a file system keeps its items' DOS attributes, one row a kind of store,
** and the row a run reads, chosen once from its start directory. Uses the system-call table.
**
** Every difference between the stores is a field of a row, how a row is told from the
** others included: the rest of the layer asks the run's row, and never which file system
** it is on. A new store is a new row, in its place in the order below (and a decoder and
** an encoder in dosvalue.cpp where its value's format is a new one). */
#include "layer.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr long FUSE_MAGIC = 0x65735546, NTFS3_MAGIC = 0x7366746e;

} // namespace

/* Samba and Wine over any POSIX file system: the value in user.DOSATTRIB (text or Samba's
** binary form) on files and directories, read-only in the owner's write permission unless
** the binary form says it, a leading dot hidden. Any file system that keeps user
** attributes. The run's until it chooses (state.h). */
constexpr STORE DOSATTRIB = {.pszName = "user.DOSATTRIB", .pfnDecode = DecodeDosValue, .pfnEncode = EncodeDosValue,
                             .fModeReadOnly = true, .fDotHidden = true, .fMakesValue = true};

namespace {

/* NTFS (ntfs-3g, ntfs3): its own four bytes on every item but links; the mode is made up
** from the mount's options or the security descriptor, and a dot is only a dot. A
** user.DOSATTRIB beside it (ntfs-3g keeps one as a stream) is made to agree; a change of
** mode rewrites the descriptor, which is put back after a moment of write permission.
** Only a FUSE file system (ntfs-3g) or the kernel's ntfs3 can be NTFS. */
constexpr STORE NTFS = {.pszName = "system.ntfs_attrib_be", .pfnDecode = DecodeWord<BYTES::BIG>,
                        .pfnEncode = EncodeWord<BYTES::BIG>, .afsType = {FUSE_MAGIC, NTFS3_MAGIC}, .cbProbe = 4,
                        .fEveryKind = true, .fOwnerSets = true, .pBeside = &DOSATTRIB, .pszAcl = "system.ntfs_acl"};

/* A file system with no user attributes (sshfs, the kernel's FAT drivers): no place for a
** value; read-only is the mode's, which a change of mode sets. */
constexpr STORE MODE = {.fModeReadOnly = true, .fDotHidden = true};

/* FAT and exFAT through FUSE, with no user attributes: no place for a value, and a mode
** made up from the mount's options that no change of mode writes: nothing is read or
** written. fusefat names itself; exfat-fuse mounts a block device, as ntfs-3g (whose
** attributes a row before this one found) does. Other FUSE file systems with no extended
** attributes (sshfs, say) show their items' real modes, and keep the mode's row. */
constexpr STORE NONE = {.afsType = {FUSE_MAGIC}, .apszMount = {"fuseblk", "fuse.fusefat", "fuse.exfat"},
                        .fDotHidden = true};

/* A share mounted through smbnetfs: the server's attributes in the mode, as libsmbclient
** maps them both ways: read-only the write permission missing; on a file, archive, system
** and hidden the owner's, group's and others' execute permission (a directory is always
** searchable, and shows none of the three). A change of mode changes them on the server.
** It has no extended attributes, and is never asked for one: some of its answers end its
** connection to the server; so its row comes first. A dot is only a dot: the server says
** what is hidden. */
constexpr STORE SMB_CLIENT = {.afsType = {FUSE_MAGIC}, .apszMount = {"fuse.smbnetfs"}, .fModeReadOnly = true,
                              .fExecAttrs = true};

/* A share mounted through gvfs (its FUSE path, gvfsd-fuse): no extended attributes, and
** no attribute the server holds shown but read-only, on a file only (0500 where others
** show 0700). It carries no change of mode: each is refused as unsupported, so none is
** tried; and the server's refusal to remove what it holds read-only, which nothing done
** through gvfs can clear, answers EINVAL. So such a removal is told as the change it would
** need, unsupported; a dry run foretells it where the mode shows read-only. Its row comes
** before any that reads a value. */
constexpr STORE GVFS = {.afsType = {FUSE_MAGIC}, .apszMount = {"fuse.gvfsd-fuse"}, .fModeReadOnly = true,
                        .fDotHidden = true, .fNoChange = true};

/* The order in which the rows are tried: the first that fits is the run's. */
constexpr const STORE *APSTORES[] = {&SMB_CLIENT, &GVFS, &NTFS, &DOSATTRIB, &NONE, &MODE};

/* Does row s fit the start directory open on fdStart, of file-system type fsType? The
** mount's type, needed only by a row that names some, is read once, into achType. */
bool Fits(const STORE &s, int fdStart, long fsType, char (&achType)[64], bool *pfTypeRead) {
    bool fOnType = !s.afsType[0];
    for (long t : s.afsType) fOnType = fOnType || (t && t == fsType);
    if (!fOnType) return false;
    if (s.apszMount[0]) {
        if (!*pfTypeRead && sysCur.pfnMountType(fdStart, achType, sizeof achType) != 0) achType[0] = '\0';
        *pfTypeRead = true;
        bool fNamed = false;
        for (const char *psz : s.apszMount) fNamed = fNamed || (psz && !strcmp(psz, achType));
        if (!fNamed) return false;
    }
    if (!s.pszName) return true;
    char ach[8];
    ssize_t cb = sysCur.pfnGetxattrat(fdStart, "", AT_EMPTY_PATH, s.pszName, ach, sizeof ach);
    return s.cbProbe ? cb == static_cast<ssize_t>(s.cbProbe) : cb >= 0 || errno != EOPNOTSUPP;
}

} // namespace

void DecideStore(int fdStart, long fsType) {
    /* A file system that refuses user attributes refuses them for every item: one look at
    ** the start directory each, which the tree never leaves. */
    start.pStore = &DOSATTRIB;
    if (fdStart < 0) return;
    char achType[64] = "";
    bool fTypeRead = false;
    for (const STORE *ps : APSTORES) {
        if (Fits(*ps, fdStart, fsType, achType, &fTypeRead)) {
            start.pStore = ps;
            return;
        }
    }
}

int RemovalErrno(int err) {
    return start.pStore->fNoChange && err == EINVAL ? EOPNOTSUPP : err;
}

bool OwnerSets(const char *pszAttr) {
    if (!start.pStore->fOwnerSets) return false;
    return (start.pStore->pszName && strcmp(pszAttr, start.pStore->pszName) == 0) ||
           (start.pStore->pszAcl && strcmp(pszAttr, start.pStore->pszAcl) == 0);
}
