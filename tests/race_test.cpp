/* race_test.cpp: another process gives an item's name to something else between the run's
** look at the item and its change of that item. The system-call table makes each race
** certain: the swap is made inside the call that comes between, the serial run's, -J8's
** and the dry run's alike, as root and as an ordinary user. Whatever is swapped in, nothing
** outside the tree may change: not its content, mode, owner or extended attributes. */
#include "testutil.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

/* What takes the item's name. */
enum SWAP {
    FILE_HARD_LINK,    /* a hard link of a file outside the tree */
    FILE_SYMLINK,      /* a symbolic link to it */
    FILE_BIND_MOUNT,   /* it, bind-mounted onto the name */
    FILE_NAMED_OUTSIDE, /* nothing: the file itself gets a second name outside the tree */
    DIR_BIND_MOUNT,    /* a directory outside the tree, bind-mounted onto a directory's name */
    DIR_SYMLINK,       /* a symbolic link to it, the directory moved away */
};

struct SWAPPING {
    SWAP swap;
    std::string strRoot, strLeaf;
    std::atomic<int> cSwaps{0};
    SYSCALLS sysBefore;
} sw;

std::string InRoot(const char *psz) { return sw.strRoot + "/" + psz; }

bool IsDirSwap() { return sw.swap == DIR_BIND_MOUNT || sw.swap == DIR_SYMLINK; }

void Swap() {
    std::string strItem = IsDirSwap() ? InRoot("X/d") : InRoot("X/d/f");
    bool fOk = true;
    switch (sw.swap) {
    case FILE_HARD_LINK:
        fOk = link(InRoot("out/f").c_str(), InRoot("swap").c_str()) == 0 &&
              rename(InRoot("swap").c_str(), strItem.c_str()) == 0;
        break;
    case FILE_SYMLINK:
        fOk = symlink(InRoot("out/f").c_str(), InRoot("swap").c_str()) == 0 &&
              rename(InRoot("swap").c_str(), strItem.c_str()) == 0;
        break;
    case FILE_BIND_MOUNT:
        fOk = mount(InRoot("out/f").c_str(), strItem.c_str(), nullptr, MS_BIND, nullptr) == 0;
        break;
    case FILE_NAMED_OUTSIDE:
        fOk = link(strItem.c_str(), InRoot("out/second").c_str()) == 0;
        break;
    case DIR_BIND_MOUNT:
        fOk = mount(InRoot("out/dir").c_str(), strItem.c_str(), nullptr, MS_BIND, nullptr) == 0;
        break;
    case DIR_SYMLINK:
        fOk = rename(strItem.c_str(), InRoot("moved").c_str()) == 0 &&
              symlink(InRoot("out/dir").c_str(), strItem.c_str()) == 0;
        break;
    }
    if (!fOk) abort();
}

/* The real runs: the first removal of the item fails, after the swap, as one refused for
** want of permission does. The change held back for it is made next. */
int SwappingUnlinkat(int fdDir, const char *pszName, int flags) {
    if (sw.strLeaf == pszName && sw.cSwaps.fetch_add(1) == 0) {
        Swap();
        errno = EACCES;
        return -1;
    }
    return sw.sysBefore.pfnUnlinkat(fdDir, pszName, flags);
}

/* The dry run: its foretelling of that removal looks at the item without asking for its
** size, as no look of the search does; the swap is made then, and the item shown immutable,
** so that the removal is foretold to fail and the change is foretold next. */
int SwappingStatx(int fdDir, const char *pszName, int flags, unsigned mask, struct statx *p) {
    bool fNow = sw.strLeaf == pszName && !(mask & STATX_SIZE) && sw.cSwaps.fetch_add(1) == 0;
    if (fNow) Swap();
    int r = sw.sysBefore.pfnStatx(fdDir, pszName, flags, mask, p);
    if (fNow && r == 0) {
        p->stx_attributes |= STATX_ATTR_IMMUTABLE;
        p->stx_attributes_mask |= STATX_ATTR_IMMUTABLE;
    }
    return r;
}

class Race : public TempTree {
  protected:
    void TearDown() override {
        for (const char *psz : {"X/d/f", "X/d"}) umount2(Path(psz).c_str(), MNT_DETACH);
        TempTree::TearDown();
    }
    /* X/d holds f among 40 files, enough for the search to look ahead; X/e a few more for
    ** -J8's threads. Outside: out/f, out/dir, each protected as f and d are. */
    void MakeTree() {
        std::vector<std::string> a = {"X/", "X/a", "X/d/", "X/d/f", "X/e/", "X/e/g", "X/e/h", "out/", "out/f", "out/dir/"};
        for (int i = 0; i < 40; i++) a.push_back("X/d/n" + std::to_string(i));
        Make(a);
        for (const char *psz : {"X/d/f", "out/f"}) {
            ASSERT_TRUE(SetDosAttrib(Path(psz), "0x21"));
            ASSERT_EQ(chmod(Path(psz).c_str(), 0444), 0);
        }
        for (const char *psz : {"X/d", "out/dir"}) ASSERT_TRUE(SetDosAttrib(Path(psz), "0x20"));
    }
    /* Everything of out but out/second: its items' modes and content, and each one's owner,
    ** mode and user.DOSATTRIB; out/second's alone with fSecond. */
    std::vector<std::string> Outside(bool fSecond = false) {
        std::vector<std::string> a;
        if (!fSecond)
            for (const std::string &str : Snapshot(Path("out")))
                if (str.rfind("second", 0) != 0) a.push_back(str);
        for (const char *psz : {"out/f", "out/dir", "out/second"}) {
            if ((strcmp(psz, "out/second") == 0) != fSecond) continue;
            char ach[64];
            ssize_t cb = lgetxattr(Path(psz).c_str(), "user.DOSATTRIB", ach, sizeof ach);
            struct stat st;
            bool fThere = lstat(Path(psz).c_str(), &st) == 0;
            a.push_back(std::string(psz) + (cb >= 0 ? " " + std::string(ach, static_cast<size_t>(cb)) : "") +
                        (fThere ? " uid " + std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode & 07777)
                                : ""));
        }
        return a;
    }
};

std::string Report(int fCode, const std::string &strName, const std::string &strSecond) {
    return "Emsg2 - Logic Error=" + std::to_string(fCode) + " Name=" + strName + "\n" + strSecond;
}

TEST_F(Race, nothing_outside_the_tree_changes_whatever_takes_an_items_name_before_its_change) {
    RequireUserXattrs();
    const std::string strFileRefused = Report(7, "@/X/d/f", "Emsg13 - Set Path Info Failed, Error = 3") +
                                       Report(5, "@/X/d", "Emsg11 - Directory Delete Failed, Error = 145") +
                                       Report(5, "@/X", "Emsg11 - Directory Delete Failed, Error = 145");
    const std::string strDirRefused = Report(7, "Null", "Emsg13 - Set Path Info Failed, Error = 3");
    struct ROW {
        SWAP swap;
        const char *pszWhat;
        bool fRoot;
        std::string strOut;
        int iStatus;
    };
    const std::vector<ROW> aRows = {
        {FILE_HARD_LINK, "a hard link of an outside file", false, strFileRefused, 0},
        {FILE_SYMLINK, "a link to an outside file", false, strFileRefused, 0},
        {FILE_BIND_MOUNT, "an outside file mounted there", true, strFileRefused, 0},
        /* The same file, with a name outside now: never changed, and its name here goes. */
        {FILE_NAMED_OUTSIDE, "the file, named outside too", false, "", 0},
        /* A directory's change that cannot be made ends the run, whatever -B says. */
        {DIR_BIND_MOUNT, "an outside directory mounted there", true, strDirRefused, 1},
        {DIR_SYMLINK, "a link to an outside directory", false, strDirRefused, 1},
    };
    for (const ROW &r : aRows) {
        if (r.fRoot && geteuid() != 0) {
            printf("skipped %s: a bind mount needs root\n", r.pszWhat);
            continue;
        }
        for (const char *pszMode : {"", "-J8", "-N"}) {
            SCOPED_TRACE(::testing::Message() << r.pszWhat << " " << pszMode);
            MakeTree();
            std::vector<std::string> aOutBefore = Outside();
            sw.swap = r.swap;
            sw.strRoot = strRoot;
            sw.strLeaf = IsDirSwap() ? "d" : "f";
            sw.cSwaps = 0;
            sw.sysBefore = sysCur;
            bool fDry = *pszMode == '-' && pszMode[1] == 'N';
            if (fDry) sysCur.pfnStatx = SwappingStatx;
            else sysCur.pfnUnlinkat = SwappingUnlinkat;
            std::vector<std::string> aArgs = {"-i" + Path("X")};
            if (*pszMode) aArgs.push_back(pszMode);
            RUN run = RunInProcess(aArgs);
            PlatResetSysCalls();
            EXPECT_EQ(sw.cSwaps.load() >= 1, true);
            EXPECT_EQ(run.strOut, std::regex_replace(r.strOut, std::regex("@"), strRoot));
            EXPECT_EQ(run.iStatus, r.iStatus);
            EXPECT_EQ(Outside(), aOutBefore);
            /* The second name outside is the file of the tree itself: as it was found. */
            if (r.swap == FILE_NAMED_OUTSIDE) {
                EXPECT_EQ(Outside(true), (std::vector<std::string>{
                                             "out/second 0x21 uid " + std::to_string(geteuid()) + " mode 292"}));
            }
            if (!fDry && r.iStatus == 0 && r.strOut.empty()) {
                EXPECT_FALSE(Exists(Path("X")));
            }
            for (const char *psz : {"X/d/f", "X/d"}) umount2(Path(psz).c_str(), MNT_DETACH);
            RemoveAll(Path("X"));
            RemoveAll(Path("out"));
            unlink(Path("moved").c_str());
            RemoveAll(Path("moved"));
        }
    }
}

} // namespace
