/* race_test.cpp: another process gives an item's name to something else between the run's
** look at the item and its change of that item. The system-call table makes each race
** certain: the swap is made inside the call that comes between, the serial run's, -J8's
** and the dry run's alike, as root and as an ordinary user. Whatever is swapped in, nothing
** outside the tree may change: not its content, mode, owner or extended attributes. */
#include "testutil.h"

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <regex>
#include <stddef.h>
#include <csignal>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

/* A run without a log removes first and looks only where that fails: the first removal
** of the item fails, as one refused for want of permission does, and the swap is made as
** the handle the look and the change go through is opened. */
std::atomic<bool> fRefused{false};
int RefusingUnlinkat(int fdDir, const char *pszName, int flags) {
    if (sw.strLeaf == pszName && !fRefused.exchange(true)) {
        errno = EACCES;
        return -1;
    }
    return sw.sysBefore.pfnUnlinkat(fdDir, pszName, flags);
}
int SwappingOpenat2(int fdDir, const char *pszName, int flags, uint64_t resolve) {
    if (fRefused.load() && sw.strLeaf == pszName && sw.cSwaps.fetch_add(1) == 0) Swap();
    return sw.sysBefore.pfnOpenat2(fdDir, pszName, flags, resolve);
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

/* From now on this process's kernel refuses the calls an old kernel lacks (openat2,
** fchmodat2, setxattrat, getxattrat) with ENOSYS, as that kernel would. False where that
** cannot be arranged. */
bool RefuseNewCalls() {
    constexpr unsigned NR_OPENAT2 = 437, NR_FCHMODAT2 = 452, NR_SETXATTRAT = 463, NR_GETXATTRAT = 464;
    struct sock_filter aFilter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_OPENAT2, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_FCHMODAT2, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_SETXATTRAT, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_GETXATTRAT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof aFilter / sizeof aFilter[0]), aFilter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

/* Is this process the copy of the test that runs on an old kernel? */
bool OnAnOldKernel() { return getenv("TWK_OLD_KERNEL") != nullptr; }

/* fnBody, in a fresh copy of this test whose kernel lacks the newer calls: the layer's
** fallbacks must keep every guarantee. A copy of its own, started anew, so that its threads
** begin in a process that has none (ThreadSanitizer allows none after a fork of a process
** with threads); its failures are this test's. In that copy, fnBody itself. */
void AgainOnAnOldKernel(const std::function<void()> &fnBody) {
    if (OnAnOldKernel()) {
        fnBody();
        return;
    }
    const ::testing::TestInfo *pti = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string strFilter = std::string("--gtest_filter=") + pti->test_suite_name() + "." + pti->name();
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(C_RUN_SECONDS_MAX);
        if (!RefuseNewCalls() || setenv("TWK_OLD_KERNEL", "1", 1) != 0) _exit(2);
        char *argv[] = {const_cast<char *>("race_test"), strFilter.data(), nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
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

TEST_F(Race, nothing_outside_the_tree_changes_whatever_takes_an_items_name_before_its_change) {
    RequireUserXattrs();
    const std::string strFileRefused = Report(7, "@/X/d/f", 3) +
                                       Report(5, "@/X/d", 145) +
                                       Report(5, "@/X", 145);
    const std::string strDirRefused = Report(7, NO_NAME, 3);
    /* Where the run looked first (a dry run, a run with a log), an item that is no longer the
    ** one looked at is refused. A run without a log looks for the first time through the
    ** handle its change would go through: a hard link or a link found there keeps its
    ** inode, and its name, which is the tree's, goes; a mount keeps its inode too, and is
    ** busy. */
    const std::string strLinkLeft = Report(5, "@/X/d", 3);
    const std::string strDirBusy = Report(5, "@/X/d", 32) +
                                   Report(5, "@/X", 145);
    const std::string strMountBusy = Report(8, "@/X/d/f", 32) +
                                     Report(5, "@/X/d", 145) +
                                     Report(5, "@/X", 145);
    struct ROW {
        SWAP swap;
        const char *pszWhat;
        bool fRoot;
        std::string strOut;
        int iStatus;
        std::string strOutUnlooked;
        int iStatusUnlooked;
    };
    const std::vector<ROW> aRows = {
        {FILE_HARD_LINK, "a hard link of an outside file", false, strFileRefused, 0, "", 0},
        {FILE_SYMLINK, "a link to an outside file", false, strFileRefused, 0, "", 0},
        {FILE_BIND_MOUNT, "an outside file mounted there", true, strFileRefused, 0, strMountBusy, 0},
        /* The same file, with a name outside now: never changed, and its name here goes. */
        {FILE_NAMED_OUTSIDE, "the file, named outside too", false, "", 0, "", 0},
        /* A directory's change that cannot be made ends the run, whatever -B says. */
        {DIR_BIND_MOUNT, "an outside directory mounted there", true, strDirRefused, 1, strDirBusy, 0},
        {DIR_SYMLINK, "a link to an outside directory", false, strDirRefused, 1, strLinkLeft, 0},
    };
    auto runAll = [&](const char *pszKernel) {
    for (const ROW &r : aRows) {
        if (r.fRoot && geteuid() != 0) {
            printf("skipped %s: a bind mount needs root\n", r.pszWhat);
            continue;
        }
        for (const char *pszMode : {"", "-J8", "-N", "-l"}) {
            SCOPED_TRACE(::testing::Message() << r.pszWhat << " " << pszMode << pszKernel);
            MakeTree();
            std::vector<std::string> aOutBefore = Outside();
            sw.swap = r.swap;
            sw.strRoot = strRoot;
            sw.strLeaf = IsDirSwap() ? "d" : "f";
            sw.cSwaps = 0;
            sw.sysBefore = sysCur;
            bool fDry = *pszMode == '-' && pszMode[1] == 'N';
            bool fLog = *pszMode == '-' && pszMode[1] == 'l';
            fRefused = false;
            if (fDry) {
                sysCur.pfnStatx = SwappingStatx;
            } else if (fLog) {
                sysCur.pfnUnlinkat = SwappingUnlinkat;
            } else {
                sysCur.pfnUnlinkat = RefusingUnlinkat;
                sysCur.pfnOpenat2 = SwappingOpenat2;
            }
            std::vector<std::string> aArgs = {"-i" + Path("X")};
            if (fLog) aArgs.push_back("-l" + Path("run.log"));
            else if (*pszMode) aArgs.push_back(pszMode);
            RUN run = RunInProcess(aArgs);
            PlatResetSysCalls();
            EXPECT_EQ(sw.cSwaps.load() >= 1, true);
            bool fUnlooked = !fDry && !fLog;
            EXPECT_EQ(run.strOut, std::regex_replace(fUnlooked ? r.strOutUnlooked : r.strOut, std::regex("@"), strRoot));
            EXPECT_EQ(run.iStatus, fUnlooked ? r.iStatusUnlooked : r.iStatus);
            EXPECT_EQ(Outside(), aOutBefore);
            /* The second name outside is the file of the tree itself: as it was found. */
            if (r.swap == FILE_NAMED_OUTSIDE) {
                EXPECT_EQ(Outside(true), (std::vector<std::string>{
                                             "out/second 0x21 uid " + std::to_string(geteuid()) + " mode 292"}));
            }
            if (!fDry && (fUnlooked ? r.strOutUnlooked : r.strOut).empty()) {
                EXPECT_FALSE(Exists(Path("X")));
            }
            for (const char *psz : {"X/d/f", "X/d"}) umount2(Path(psz).c_str(), MNT_DETACH);
            RemoveAll(Path("X"));
            RemoveAll(Path("out"));
            unlink(Path("moved").c_str());
            RemoveAll(Path("moved"));
            unlink(Path("run.log").c_str());
        }
    }
    };
    if (!OnAnOldKernel()) runAll("");
    AgainOnAnOldKernel([&] { runAll(", on a kernel without openat2, fchmodat2, setxattrat, getxattrat"); });
}

} // namespace

namespace {

/* Just after X/B is removed, another process gives X/A's name to a link to out/dir, or mounts
** out/dir there; X/A is removed after X/B, as the one found before it. */
enum TAKE { TAKE_BY_LINK, TAKE_BY_MOUNT, MOVE_AWAY };
std::string strAfter, strTaken;
TAKE take;
DOSCALLS dosBeforeTaking;
APIRET DeleteDirThenTake(PCSZ pszDir) {
    APIRET rc = dosBeforeTaking.pfnDeleteDir(pszDir);
    if (strAfter == pszDir) {
        std::string strRootHere = strTaken.substr(0, strTaken.rfind("/X/"));
        std::string strOut = strRootHere + "/out/dir";
        bool fOk = take == TAKE_BY_MOUNT ? mount(strOut.c_str(), strTaken.c_str(), nullptr, MS_BIND, nullptr) == 0
                   : take == MOVE_AWAY   ? rename(strTaken.c_str(), (strRootHere + "/moved").c_str()) == 0
                                         : rename(strTaken.c_str(), (strTaken + ".moved").c_str()) == 0 &&
                                             symlink(strOut.c_str(), strTaken.c_str()) == 0;
        if (!fOk) abort();
    }
    return rc;
}

} // namespace

/* A directory that becomes a link or a mount before its turn is never entered, and nothing
** is read, changed or removed through it. Its search is reported (3 for a link, 17 for a
** mount) and skipped. Where it still holds a subdirectory, the look at that one fails, and
** a directory that cannot be looked at ends the run (Emsg12); where it holds files only,
** its own removal is refused and reported: a link is no directory (Emsg11, 3), and the
** root of a mount is busy (Emsg11, 32), its attributes never cleared.
** Serially and as a dry run: with -J, X/B and X/A's subdirectory go at once, so when the
** swap comes is not certain. */
TEST_F(Race, a_directory_that_becomes_a_link_or_a_mount_is_never_entered) {
    RequireUserXattrs();
    struct ROW {
        bool fMount, fSubdir;
        std::string strOut;
    };
    const std::vector<ROW> aRows = {
        {false, true,
         Report(2, "@/X/A/A1/*.*", 3) +
             Report(6, NO_NAME, 3)},
        {true, true,
         Report(2, "@/X/A/A1/*.*", 17) +
             Report(6, NO_NAME, 17)},
        {false, false,
         Report(2, "@/X/A/*.*", 3) +
             Report(5, "@/X/A", 3) +
             Report(5, "@/X", 145)},
        {true, false,
         Report(2, "@/X/A/*.*", 17) +
             Report(5, "@/X/A", 32) +
             Report(5, "@/X", 145)},
    };
    for (const ROW &r : aRows) {
        if (r.fMount && geteuid() != 0) {
            printf("skipped a mount: it needs root\n");
            continue;
        }
        for (bool fDry : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (r.fMount ? "a mount" : "a link")
                                              << (r.fSubdir ? ", a subdirectory below" : ", files only")
                                              << (fDry ? ", dry run" : ""));
            Make({"X/", "X/A/", "X/A/a", "X/B/", "X/B/b", "out/", "out/dir/", "out/dir/keep"});
            if (r.fSubdir) Make({"X/A/A1/", "X/A/A1/c"});
            ASSERT_TRUE(SetDosAttrib(Path("out/dir"), "0x20"));
            std::vector<std::string> aOutBefore = Outside();
            strAfter = Path("X/B");
            strTaken = Path("X/A");
            take = r.fMount ? TAKE_BY_MOUNT : TAKE_BY_LINK;
            dosBeforeTaking = dosCur;
            dosCur.pfnDeleteDir = DeleteDirThenTake;
            std::vector<std::string> aArgs = {"-i" + Path("X")};
            if (fDry) aArgs.push_back("-n");
            RUN run = RunInProcess(aArgs);
            PlatResetDosCalls();
            umount2(Path("X/A").c_str(), MNT_DETACH);
            EXPECT_EQ(run.strOut, std::regex_replace(r.strOut, std::regex("@"), strRoot));
            EXPECT_EQ(run.iStatus, run.strOut.find("Error = 145") == std::string::npos ? 1 : 0);
            EXPECT_EQ(Outside(), aOutBefore);
            unlink(Path("X/A").c_str());
            RemoveAll(Path("X"));
            RemoveAll(Path("out"));
        }
    }
}

/* A directory another process moves out of the tree while the run works below it is
** emptied where it went, as rm -rf empties it: the run goes on through the handle it holds.
** The directory itself stays there; its name in the tree is gone, which needs nothing more. */
TEST_F(Race, a_directory_moved_out_of_the_tree_is_emptied_where_it_went) {
    Make({"X/", "X/a", "X/S/", "X/S/s", "X/S/T/", "X/S/T/t", "X/S/T/U/", "X/S/T/U/u"});
    strAfter = Path("X/S/T/U");
    strTaken = Path("X/S");
    take = MOVE_AWAY;
    dosBeforeTaking = dosCur;
    dosCur.pfnDeleteDir = DeleteDirThenTake;
    RUN run = RunInProcess({"-i" + Path("X")});
    PlatResetDosCalls();
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    EXPECT_TRUE(Exists(Path("moved")));
    EXPECT_EQ(Snapshot(Path("moved")), std::vector<std::string>{});
}

namespace {

/* What the calls did with handles opened to change an item. */
struct COUNTS {
    int cOpens = 0, cLooks = 0, cReads = 0, cModes = 0, cValues = 0, cCloses = 0;
    int cNamedLooks = 0, cNamedReads = 0, cRemovals = 0; /* of the file, by its name */
    int fdHandle = -1;
    bool fFailFirst = false;
    SYSCALLS sysBefore;
} counts;

int CountingOpenat2(int fdDir, const char *pszName, int flags, uint64_t resolve) {
    int fd = counts.sysBefore.pfnOpenat2(fdDir, pszName, flags, resolve);
    if ((flags & O_PATH) && !strcmp(pszName, "f")) {
        counts.cOpens++;
        counts.fdHandle = fd;
    }
    return fd;
}
int CountingStatx(int fd, const char *pszName, int flags, unsigned mask, struct statx *p) {
    if (fd == counts.fdHandle && !*pszName) counts.cLooks++;
    if (!strcmp(pszName, "f")) counts.cNamedLooks++;
    return counts.sysBefore.pfnStatx(fd, pszName, flags, mask, p);
}
ssize_t CountingGetxattrat(int fd, const char *pszName, int flags, const char *pszAttr, void *p, size_t cb) {
    if (fd == counts.fdHandle && !*pszName) counts.cReads++;
    if (!strcmp(pszName, "f")) counts.cNamedReads++;
    return counts.sysBefore.pfnGetxattrat(fd, pszName, flags, pszAttr, p, cb);
}
int CountingFchmodat(int fd, const char *pszName, mode_t mode, int flags) {
    if (fd == counts.fdHandle && !*pszName) counts.cModes++;
    return counts.sysBefore.pfnFchmodat(fd, pszName, mode, flags);
}
int CountingSetxattrat(int fd, const char *pszName, int flags, const char *pszAttr, const void *p, size_t cb) {
    if (fd == counts.fdHandle && !*pszName) counts.cValues++;
    return counts.sysBefore.pfnSetxattrat(fd, pszName, flags, pszAttr, p, cb);
}
int CountingClose(int fd) {
    if (fd == counts.fdHandle) {
        counts.cCloses++;
        counts.fdHandle = -1;
    }
    return counts.sysBefore.pfnClose(fd);
}
int FailingFirstUnlinkat(int fdDir, const char *pszName, int flags) {
    if (!strcmp(pszName, "f")) counts.cRemovals++;
    if (counts.fFailFirst) {
        counts.fFailFirst = false;
        errno = EACCES;
        return -1;
    }
    return counts.sysBefore.pfnUnlinkat(fdDir, pszName, flags);
}

} // namespace

/* The handle costs what the guarantee needs and no more. With a log, whose trace shows each
** file's attributes, the search looks at the file by name (its status and its stored value,
** two calls); a change that is made costs one open and one look through the handle (its
** stored value is not read again: it has not changed since), the change's own calls
** through it and one close; an item whose removal needs no change, or whose change would
** change nothing, costs nothing more. Without a log a file that can go costs its removal
** alone; one whose removal fails is looked at through the handle its change goes through:
** one open, one look, one read of its stored value, one close. */
TEST_F(Race, a_change_costs_one_open_and_one_look_through_its_handle) {
    RequireUserXattrs();
    struct ROW {
        const char *pszWhat;
        bool fFailFirst;
        const char *pszValue;
        mode_t mode;
        int cOpens, cModes, cValues;
    };
    const std::vector<ROW> aRows = {
        {"removed at once", false, "0x21", 0444, 0, 0, 0},
        {"read-only and archived, removed on the second try", true, "0x21", 0444, 1, 1, 1},
        {"archived only, removed on the second try", true, "0x20", 0644, 1, 0, 1},
        {"plain already, removed on the second try", true, "0x0", 0644, 0, 0, 0},
    };
    for (bool fLog : {true, false})
    for (const ROW &r : aRows) {
        SCOPED_TRACE(::testing::Message() << r.pszWhat << (fLog ? ", with a log" : ", without a log"));
        Make({"X/", "X/f"});
        ASSERT_TRUE(SetDosAttrib(Path("X/f"), r.pszValue));
        ASSERT_EQ(chmod(Path("X/f").c_str(), r.mode), 0);
        counts = COUNTS{};
        counts.fFailFirst = r.fFailFirst;
        counts.sysBefore = sysCur;
        sysCur.pfnOpenat2 = CountingOpenat2;
        sysCur.pfnStatx = CountingStatx;
        sysCur.pfnGetxattrat = CountingGetxattrat;
        sysCur.pfnFchmodat = CountingFchmodat;
        sysCur.pfnSetxattrat = CountingSetxattrat;
        sysCur.pfnClose = CountingClose;
        sysCur.pfnUnlinkat = FailingFirstUnlinkat;
        std::vector<std::string> aArgs = {"-i" + Path("X")};
        if (fLog) aArgs.push_back("-l" + Path("run.log"));
        RUN run = RunInProcess(aArgs);
        PlatResetSysCalls();
        unlink(Path("run.log").c_str());
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_FALSE(Exists(Path("X")));
        /* Without a log, any removal that fails has its item looked at, through the handle. */
        int cOpens = fLog ? r.cOpens : r.fFailFirst ? 1 : 0;
        EXPECT_EQ(counts.cOpens, cOpens);
        EXPECT_EQ(counts.cLooks, cOpens);
        EXPECT_EQ(counts.cReads, fLog ? 0 : cOpens);
        EXPECT_EQ(counts.cModes, r.cModes);
        EXPECT_EQ(counts.cValues, r.cValues);
        EXPECT_EQ(counts.cCloses, cOpens);
        EXPECT_EQ(counts.cNamedLooks, fLog ? 1 : 0);
        EXPECT_EQ(counts.cNamedReads, fLog ? 1 : 0);
        EXPECT_EQ(counts.cRemovals, r.fFailFirst ? 2 : 1);
    }
}

namespace {

/* Another user, who owns a directory on the way to the run's own file, gives a name on
** that way to a link to the outside at the very step the run's walk takes through it. */
struct OWNSWAP {
    std::string strName, strTarget;
    const char *pszStep;
    int cSwaps = 0;
    SYSCALLS sysBefore;
} own;

int SwappingOwnOpenat2(int fdDir, const char *pszName, int flags, uint64_t resolve) {
    if (!strcmp(pszName, own.pszStep) && own.cSwaps++ == 0) {
        EXPECT_EQ(rename(own.strName.c_str(), (own.strName + ".was").c_str()), 0);
        EXPECT_EQ(symlink(own.strTarget.c_str(), own.strName.c_str()), 0);
    }
    return own.sysBefore.pfnOpenat2(fdDir, pszName, flags, resolve);
}

} // namespace

/* The log and the record are reached a step at a time; a directory of the tree swapped for
** a link, or the file itself, at the moment the walk steps through it, is refused: the
** name as the tree holds it, and the same name through the caller's own link into the
** tree. Nothing outside is created or written. */
TEST_F(Race, the_runs_own_file_is_never_opened_through_a_link_swapped_in_on_the_way) {
    struct ROW {
        const char *pszWhat;
        const char *pszStep;   /* the step at which the swap is made */
        const char *pszSwapped; /* what is swapped for a link */
        bool fThroughAlias;
    };
    const ROW aRows[] = {
        {"a directory on the way", "sub", "X/sub", false},
        {"a directory on the way, through the caller's link", "sub", "X/sub", true},
        {"the file itself", "run.log", "X/sub/run.log", false},
        {"the file itself, through the caller's link", "run.log", "X/sub/run.log", true},
    };
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.pszWhat);
        Make({"X/", "X/sub/", "X/sub/run.log", "out/", "out/run.log"});
        WriteFile(Path("out/run.log"), "outside\n");
        std::vector<std::string> aOutside = Snapshot(Path("out"));
        ASSERT_EQ(symlink(Path("X").c_str(), Path("alias").c_str()), 0);
        own = OWNSWAP{};
        own.strName = Path(r.pszSwapped);
        own.strTarget = strchr(r.pszSwapped + 2, '/') ? Path("out/run.log") : Path("out");
        own.pszStep = r.pszStep;
        own.sysBefore = sysCur;
        ASSERT_EQ(PlatBeginRun(Path("X").c_str()), 0u);
        sysCur.pfnOpenat2 = SwappingOwnOpenat2;
        int fd = PlatOpenOwnFile(Path(r.fThroughAlias ? "alias/sub/run.log" : "X/sub/run.log").c_str());
        int err = errno;
        PlatResetSysCalls();
        PlatEndRun();
        EXPECT_EQ(own.cSwaps, 1);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(err, ELOOP);
        if (fd >= 0) close(fd);
        EXPECT_EQ(Snapshot(Path("out")), aOutside);
        RemoveAll(Path("X"));
        RemoveAll(Path("out"));
        unlink(Path("alias").c_str());
    }
}

#ifndef TWK_SLOWFS_BIN
#define TWK_SLOWFS_BIN ""
#endif

namespace {

/* The server's own view of the tree under the mount: where the swap is made. */
struct SERVERSWAP {
    std::string strBacking;
    int cSwaps = 0;
    SYSCALLS sysBefore;
} server;

/* The first mode change through the mount: just before it, the tree's file gets, on the
** server's side, a hard link of a file outside the tree in its place. The server then
** resolves the change by the name, onto the outside file. */
int ServerSwappingFchmodat(int fd, const char *pszName, mode_t mode, int flags) {
    if (server.cSwaps++ == 0) {
        std::string strSwap = server.strBacking + "/swap";
        EXPECT_EQ(link((server.strBacking + "/out/f").c_str(), strSwap.c_str()), 0);
        EXPECT_EQ(rename(strSwap.c_str(), (server.strBacking + "/X/f").c_str()), 0);
    }
    return server.sysBefore.pfnFchmodat(fd, pszName, mode, flags);
}

/* The file's first removal is refused, as for want of permission: then its change is made. */
int RefusingFirstUnlinkat(int fdDir, const char *pszName, int flags) {
    static int cRefused = 0;
    if (!strcmp(pszName, "f") && server.cSwaps == 0 && cRefused++ == 0) {
        errno = EACCES;
        return -1;
    }
    return server.sysBefore.pfnUnlinkat(fdDir, pszName, flags);
}

} // namespace

/* On a file system whose server resolves each call by name (a FUSE passthrough of the
** tests' own), a file outside the tree swapped in on the server's side between the run's
** look and its change gets the change: no handle can stop that. The look through the
** handle after the change sees it (another inode, a second name), puts the change back
** onto what took the name and reports the item, code 3, as a swap seen before the change
** is: the outside file is as it was. */
TEST_F(Race, a_file_swapped_in_on_the_servers_side_gets_the_change_put_back) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse, to mount the tests' passthrough FUSE file system";
    if (!*TWK_SLOWFS_BIN)
        GTEST_SKIP() << "the passthrough FUSE file system was not built: libfuse3's headers are missing "
                        "(apt-get install libfuse3-dev pkgconf, then configure again)";
    RequireUserXattrs();
    Make({"back/", "back/X/", "back/X/f", "back/out/", "back/out/f", "mnt/"});
    for (const char *psz : {"back/X/f", "back/out/f"}) {
        ASSERT_TRUE(SetDosAttrib(Path(psz), "0x21"));
        ASSERT_EQ(chmod(Path(psz).c_str(), 0444), 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
        execl(TWK_SLOWFS_BIN, TWK_SLOWFS_BIN, Path("back").c_str(), Path("mnt").c_str(), "0", (char *)nullptr);
        _exit(127);
    }
    bool fMounted = false;
    for (int i = 0; i < 200 && !fMounted; i++) {
        struct statfs sfs;
        fMounted = statfs(Path("mnt").c_str(), &sfs) == 0 && sfs.f_type == 0x65735546;
        if (!fMounted) usleep(50 * 1000);
    }
    if (fMounted) {
        server = SERVERSWAP{};
        server.strBacking = Path("back");
        server.sysBefore = sysCur;
        sysCur.pfnFchmodat = ServerSwappingFchmodat;
        sysCur.pfnUnlinkat = RefusingFirstUnlinkat;
        RUN run = RunInProcess({"-i" + Path("mnt/X"), "-l" + Path("run.log")});
        PlatResetSysCalls();
        EXPECT_EQ(server.cSwaps, 2) << "the change, and the change put back";
        EXPECT_EQ(run.strOut, Report(7, Path("mnt/X/f"), 3) + Report(5, Path("mnt/X"), 145));
        EXPECT_EQ(run.iStatus, 0);
    }
    umount2(Path("mnt").c_str(), MNT_DETACH);
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(fMounted) << "the passthrough FUSE file system did not mount";
    struct stat st;
    ASSERT_EQ(stat(Path("back/out/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    char ach[16];
    ssize_t cb = getxattr(Path("back/out/f").c_str(), "user.DOSATTRIB", ach, sizeof ach);
    EXPECT_EQ(std::string(ach, cb > 0 ? static_cast<size_t>(cb) : 0), "0x21");
    chmod(Path("back/out/f").c_str(), 0644);
    chmod(Path("back/X/f").c_str(), 0644);
}

namespace {

/* As the second pass begins, before its first search of files goes on (and any other
** waits for it), the directory first found and a directory outside the tree of the same
** shape trade places (renameat2 RENAME_EXCHANGE), as another process may make them trade
** at any time after the first pass. */
struct EXCHANGING {
    std::string strInTree, strOutside;
    std::once_flag once;
    bool fDone = false;
    DOSCALLS dosBefore;
} *pxchg;

APIRET ExchangingFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf, ULONG cbBuf,
                           PULONG pcFileNames, ULONG ulInfoLevel) {
    if (!(flAttribute & FILE_DIRECTORY))
        std::call_once(pxchg->once, [] {
            pxchg->fDone = syscall(SYS_renameat2, AT_FDCWD, pxchg->strInTree.c_str(), AT_FDCWD,
                                   pxchg->strOutside.c_str(), RENAME_EXCHANGE) == 0;
        });
    return pxchg->dosBefore.pfnFindFirst(pszFileSpec, phdir, flAttribute, pfindbuf, cbBuf, pcFileNames, ulInfoLevel);
}

} // namespace

/* The serial run's walk comes back to the first directory by its name, and so does any
** thread of -J8's second pass: what it finds there now was never looked at: none of its
** files may go, and none of its directories, an empty one and a read-only one among
** them, may be changed or removed. */
TEST_F(Race, a_directory_put_in_a_found_ones_place_after_the_first_pass_keeps_its_files) {
    for (const char *pszJobs : {"-J1", "-J8"}) {
        SCOPED_TRACE(pszJobs);
        Make({"X/", "X/a/", "X/a/a1", "X/a/a2", "X/a/s/", "X/a/s/a3", "X/a/e/", "X/a/r/", "X/v/", "X/v/v1",
              "X/v/t/", "X/v/t/v2", "out/", "out/o1", "out/o2", "out/s/", "out/s/o3", "out/e/", "out/r/"});
        ASSERT_EQ(chmod(Path("out/r").c_str(), 0555), 0);
        EXCHANGING xchg;
        pxchg = &xchg;
        xchg.strInTree = Path("X/a");
        xchg.strOutside = Path("out");
        xchg.dosBefore = dosCur;
        dosCur.pfnFindFirst = ExchangingFindFirst;
        RUN run = RunInProcess({"-i" + Path("X"), "-r" + Path("rec.json"), pszJobs});
        PlatResetDosCalls();
        EXPECT_TRUE(xchg.fDone);
        /* The refusal's own code in the record, not one an earlier call left. */
        std::vector<std::string> aObjects = RecordObjects(Path("rec.json"));
        EXPECT_TRUE(std::any_of(aObjects.begin(), aObjects.end(), [](const std::string &str) {
            return str.find("\"errno_name\":\"ENOTDIR\"") != std::string::npos;
        })) << aObjects.size();
        unlink(Path("rec.json").c_str());
        for (const char *psz : {"X/a/o1", "X/a/o2", "X/a/s/o3", "X/a/e", "X/a/r"}) EXPECT_TRUE(Exists(Path(psz))) << psz;
        struct stat st;
        EXPECT_EQ(stat(Path("X/a/r").c_str(), &st) == 0 ? st.st_mode & 07777 : 0u, 0555u);
        std::string strRest;
        std::vector<REPORTREAD> aReports = ParseReports(run.strOut, &strRest);
        EXPECT_EQ(strRest, "");
        ASSERT_FALSE(aReports.empty());
        EXPECT_EQ(aReports[0].iEmsg, 7) << run.strOut;
        EXPECT_EQ(aReports[0].iError, 3) << run.strOut;
        chmod(Path("X/a/r").c_str(), 0755);
        RemoveAll(Path("X"));
        RemoveAll(Path("out"));
    }
}
