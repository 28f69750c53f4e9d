/* store.cpp: where a file system keeps its items' DOS attributes, one row a kind of store,
** and the row a run reads, chosen once from its start directory. Uses the system-call table.
**
** Every difference between the stores is a field of a row: the rest of the layer asks the
** run's row, and never which file system it is on. */
#include "layer.h"

#include <cerrno>
#include <cstring>


/* Samba and Wine over any POSIX file system: the value in user.DOSATTRIB (text or Samba's
** binary form) on files and directories, read-only in the owner's write permission unless
** the binary form says it, a leading dot hidden. */
const STORE STORE_DOSATTRIB = {"user.DOSATTRIB", DecodeDosValue, false, true, true, true, false, nullptr, nullptr, false};

/* NTFS (ntfs-3g, ntfs3): its own four bytes on every item but links; the mode is made up
** from the mount's options or the security descriptor, and a dot is only a dot. A
** user.DOSATTRIB beside it (ntfs-3g keeps one as a stream) is made to agree; a change of
** mode rewrites the descriptor, which is put back after a moment of write permission. */
const STORE STORE_NTFS = {"system.ntfs_attrib_be", DecodeNtfsValue, true, false, false, false, true,
                          "user.DOSATTRIB", "system.ntfs_acl", false};

/* A file system with no user attributes (sshfs, the kernel's FAT drivers): no place for a
** value; read-only is the mode's, which a change of mode sets. */
const STORE STORE_MODE = {nullptr, nullptr, false, true, true, false, false, nullptr, nullptr, false};

/* FAT and exFAT through FUSE: no place for a value, and a mode made up from the mount's
** options that no change of mode writes: nothing is read or written. */
const STORE STORE_NONE = {nullptr, nullptr, false, false, true, false, false, nullptr, nullptr, false};

/* A share mounted through smbnetfs: the server's attributes in the mode, as libsmbclient
** maps them both ways: read-only the write permission missing; on a file, archive, system
** and hidden the owner's, group's and others' execute permission (a directory is always
** searchable, and shows none of the three). A change of mode changes them on the server.
** It has no extended attributes, and is never asked for one: some of its answers end its
** connection to the server. A dot is only a dot: the server says what is hidden. */
const STORE STORE_SMB_CLIENT = {nullptr, nullptr, false, true, false, false, false, nullptr, nullptr, true};

const STORE *pStore = &STORE_DOSATTRIB;

namespace {

/* Is the FUSE file system of this mount type one of FAT's or exFAT's drivers? fusefat
** names itself; exfat-fuse mounts a block device, as ntfs-3g (whose attributes the look
** before this one found) does. Other FUSE file systems with no extended attributes (sshfs,
** say) show their items' real modes, and keep the store the mode is part of. */
bool IsFatThroughFuse(const char *pszType) {
    return !strcmp(pszType, "fuseblk") || !strcmp(pszType, "fuse.fusefat") || !strcmp(pszType, "fuse.exfat");
}

} // namespace

void DecideStore(int fdStart, long fsType) {
    /* Only a FUSE file system (ntfs-3g) or the kernel's ntfs3 can be NTFS. Then a file
    ** system that refuses user attributes refuses them for every item: one look at the
    ** start directory each, which the tree never leaves. A FUSE mount's type is read
    ** first, so that a client of a share is asked for no attribute at all. */
    constexpr long FUSE_MAGIC = 0x65735546, NTFS3_MAGIC = 0x7366746e;
    pStore = &STORE_DOSATTRIB;
    if (fdStart < 0) return;
    char achType[64] = "";
    if (fsType == FUSE_MAGIC && sysCur.pfnMountType(fdStart, achType, sizeof achType) != 0) achType[0] = '\0';
    if (!strcmp(achType, "fuse.smbnetfs")) {
        pStore = &STORE_SMB_CLIENT;
        return;
    }
    char ach[8];
    if ((fsType == FUSE_MAGIC || fsType == NTFS3_MAGIC) &&
        sysCur.pfnGetxattrat(fdStart, "", AT_EMPTY_PATH, STORE_NTFS.pszName, ach, sizeof ach) == 4) {
        pStore = &STORE_NTFS;
    } else if (sysCur.pfnGetxattrat(fdStart, "", AT_EMPTY_PATH, STORE_DOSATTRIB.pszName, ach, sizeof ach) < 0 &&
               errno == EOPNOTSUPP) {
        pStore = fsType == FUSE_MAGIC && IsFatThroughFuse(achType) ? &STORE_NONE : &STORE_MODE;
    }
}

bool OwnerSets(const char *pszAttr) {
    if (!pStore->fOwnerSets) return false;
    return (pStore->pszName && strcmp(pszAttr, pStore->pszName) == 0) ||
           (pStore->pszAcl && strcmp(pszAttr, pStore->pszAcl) == 0);
}
