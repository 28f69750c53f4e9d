/* engine_test.cpp: the two passes, run in this process on real trees, with the platform
** calls that must fail made to fail through the fault seam. */
#include "testutil.h"

#include "engine.h"
#include "report.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <regex>
#include <set>

namespace {

class Engine : public TempTree {
  protected:
    /* X holds a few dozen items of every kind; "out" beside it must never change. */
    void MakeTree() {
        Make({"X/", "X/a", "X/b", "X/.h", "X/E/", "X/S/", "X/S/c", "X/S/d", "X/S/T/", "X/S/T/e",
              "X/.git/", "X/.git/f", "X/.git/objects/", "X/.git/objects/g", "out/", "out/canary"});
        ASSERT_EQ(chmod(Path("X/b").c_str(), 0444), 0);
        ASSERT_EQ(symlink(Path("out").c_str(), Path("X/S/toout").c_str()), 0);
        aOut = Snapshot(Path("out"));
    }
    std::vector<std::string> Left() { return Snapshot(Path("X")); }
    RUN Run(bool fStop) {
        std::vector<std::string> aArgs = {"-i" + Path("X")};
        if (fStop) aArgs.push_back("-B");
        return RunInProcess(aArgs);
    }
    std::vector<std::string> aOut;
};


TEST_F(Engine, discovery_failures_end_the_run_and_touch_nothing) {
    struct ROW {
        PLATCALL call;
        APIRET rc;
        std::string strOut;
    };
    const std::vector<ROW> aRows = {
        {CALL_FIND_FIRST, 5, Report(2, NO_NAME, 5)},
        {CALL_FIND_FIRST, 87, Report(2, NO_NAME, 87)},
        {CALL_FIND_NEXT, 31, Report(9, NO_NAME, 31)},
        {CALL_FIND_CLOSE, 6, Report(3, NO_NAME, 6)},
    };
    MakeTree();
    std::vector<std::string> aBefore = Left();
    for (bool fStop : {false, true})
        for (const ROW &r : aRows) {
            SCOPED_TRACE(::testing::Message() << "call " << r.call << (fStop ? " -B" : ""));
            /* The first search of S is the discovery's. */
            ArmFault(r.call, "/X/S/*.*", 1, r.rc);
            RUN run = Run(fStop);
            EXPECT_EQ(faultPlan.cHits, 1);
            EXPECT_EQ(run.strOut, r.strOut);
            EXPECT_EQ(run.iStatus, 1);
            EXPECT_EQ(Left(), aBefore);
        }
}

/* Another cleanup removes the directory strVanishPath just as the layer is about to open
** it for the nth time, whatever the program then does; or, with strSwapTarget, another
** process puts a link to it in the directory's place. */
std::string strVanishPath, strVanishName, strSwapTarget;
int nVanish = 0, cVanishOpens = 0;
SYSCALLS sysBeforeVanish;

/* Opens of T, alone or as the last of several components at once. */
int VanishingOpenat2(int fdDir, const char *pszName, int flags, uint64_t resolve) {
    const char *pszLast = strrchr(pszName, '/');
    if (strVanishName == (pszLast ? pszLast + 1 : pszName) && ++cVanishOpens == nVanish) {
        RemoveAll(strVanishPath);
        if (!strSwapTarget.empty() && symlink(strSwapTarget.c_str(), strVanishPath.c_str()) != 0) abort();
    }
    return sysBeforeVanish.pfnOpenat2(fdDir, pszName, flags, resolve);
}

void VanishAt(const std::string &strPath, int nth, const std::string &strLinkTo = "") {
    strVanishPath = strPath;
    strVanishName = strPath.substr(strPath.rfind('/') + 1);
    strSwapTarget = strLinkTo;
    nVanish = nth;
    cVanishOpens = 0;
    sysBeforeVanish = sysCur;
    sysCur.pfnOpenat2 = VanishingOpenat2;
}

TEST_F(Engine, a_directory_gone_before_its_turn_needs_nothing_more) {
    /* The first open of S/T is its search in discovery, the second its search in the
    ** deletion pass. Only a missing start directory means "nothing to delete"; here T
    ** simply needs no deletion, and the walk goes on to delete everything else, with
    ** nothing to report, with or without -B. */
    for (int nth : {1, 2})
        for (bool fStop : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "open " << nth << (fStop ? " -B" : ""));
            PlatResetSysCalls();
            MakeTree();
            VanishAt(Path("X/S/T"), nth);
            RUN run = Run(fStop);
            EXPECT_EQ(cVanishOpens, nth);
            EXPECT_EQ(run.strOut, "");
            EXPECT_EQ(run.iStatus, 0);
            EXPECT_FALSE(Exists(Path("X")));
            EXPECT_EQ(Snapshot(Path("out")), aOut);
            RemoveAll(Path("out"));
        }
}

TEST_F(Engine, a_directory_swapped_for_a_link_is_a_failure_not_gone) {
    /* In discovery the search's failure ends the run, as every discovery failure does,
    ** and nothing is changed. In the deletion pass the search and the removal of T are
    ** reported and skipped (the first ends the run under -B); the link is then an entry
    ** of S like any file, and goes with S's files. Nothing is ever done through it. */
    struct ROW {
        int nth;
        bool fStop;
        std::string strOut;
        int iStatus;
        bool fLinkLeft;
    };
    const std::vector<ROW> aRows = {
        {1, false, Report(2, NO_NAME, 3), 1, true},
        {2, false,
         Report(2, "@/X/S/T/*.*", 3) +
             Report(5, "@/X/S/T", 3),
         0, false},
        {2, true, Report(2, "@/X/S/T/*.*", 3), 1, true},
    };
    for (const ROW &r : aRows) {
        SCOPED_TRACE(::testing::Message() << "open " << r.nth << (r.fStop ? " -B" : ""));
        PlatResetSysCalls();
        MakeTree();
        VanishAt(Path("X/S/T"), r.nth, Path("out"));
        RUN run = Run(r.fStop);
        /* Where T's removal is tried and refused, what stands there is looked at through a
        ** handle of its own (the link itself, never followed): one open more. */
        EXPECT_EQ(cVanishOpens, r.nth + (r.nth == 2 && !r.fStop ? 1 : 0));
        EXPECT_EQ(run.strOut, std::regex_replace(r.strOut, std::regex("@"), strRoot));
        EXPECT_EQ(run.iStatus, r.iStatus);
        struct stat st;
        EXPECT_EQ(lstat(Path("X/S/T").c_str(), &st) == 0 && S_ISLNK(st.st_mode), r.fLinkLeft);
        EXPECT_EQ(Exists(Path("X")), r.fLinkLeft);
        EXPECT_EQ(Snapshot(Path("out")), aOut);
        PlatResetSysCalls();
        RemoveAll(Path("X"));
        RemoveAll(Path("out"));
    }
}

/* Just before the start directory's own removal, another process moves it away and puts
** another item in its place. */
std::string strStartPath, strTakerKind;
DOSCALLS dosBeforeTaker;
APIRET DeleteDirAfterTaker(PCSZ pszDir) {
    if (strStartPath == pszDir) {
        if (rename(pszDir, (strStartPath + ".moved").c_str()) != 0) abort();
        bool fMade = strTakerKind == "directory" ? mkdir(pszDir, 0755) == 0
                     : strTakerKind == "link"    ? symlink("out", pszDir) == 0
                                                 : close(open(pszDir, O_CREAT | O_WRONLY, 0644)) == 0;
        if (!fMade) abort();
    }
    return dosBeforeTaker.pfnDeleteDir(pszDir);
}

TEST_F(Engine, the_start_directory_removal_removes_only_the_directory_the_run_began_with) {
    for (const char *pszKind : {"directory", "link", "file"})
        for (bool fStop : {false, true}) {
            SCOPED_TRACE(::testing::Message() << pszKind << (fStop ? " -B" : ""));
            MakeTree();
            strStartPath = Path("X");
            strTakerKind = pszKind;
            dosBeforeTaker = dosCur;
            dosCur.pfnDeleteDir = DeleteDirAfterTaker;
            RUN run = Run(fStop);
            EXPECT_EQ(run.strOut, Report(5, Path("X"), 3));
            EXPECT_EQ(run.iStatus, fStop ? 1 : 0);
            struct stat st;
            ASSERT_EQ(lstat(Path("X").c_str(), &st), 0);
            EXPECT_EQ(S_ISDIR(st.st_mode), strTakerKind == "directory");
            EXPECT_EQ(S_ISLNK(st.st_mode), strTakerKind == "link");
            EXPECT_EQ(Snapshot(Path("X.moved")), std::vector<std::string>{}); /* emptied, left */
            EXPECT_EQ(Snapshot(Path("out")), aOut);
            PlatResetDosCalls();
            for (const char *pszLeft : {"X", "X.moved", "out"}) RemoveAll(Path(pszLeft));
            unlink(Path("X").c_str());
        }
}

/* Another cleanup removes an item between the program's look at it and its change or
** removal. Whatever the step, the item needs nothing more: no report, and under -B the run
** goes on. */
std::string strGoneBefore;
DOSCALLS dosBeforeGone;
void RemoveFirst(PCSZ psz) {
    if (strGoneBefore == psz) {
        RemoveAll(strGoneBefore);
        strGoneBefore.clear();
    }
}

TEST_F(Engine, an_item_another_cleanup_removed_a_moment_before_needs_nothing_more) {
    struct ROW {
        const char *pszStep;
        const char *pszItem;
    };
    const ROW aRows[] = {{"set", "X/S/c"}, {"delete", "X/S/c"}, {"set", "X/S/T"}, {"delete", "X/S/T"}};
    for (const ROW &r : aRows)
        for (bool fStop : {false, true}) {
            SCOPED_TRACE(::testing::Message() << r.pszStep << " " << r.pszItem << (fStop ? " -B" : ""));
            MakeTree();
            strGoneBefore = Path(r.pszItem);
            dosBeforeGone = dosCur;
            if (!strcmp(r.pszStep, "set"))
                dosCur.pfnSetPathInfo = [](PCSZ psz, ULONG l, PVOID p, ULONG cb, ULONG fl) {
                    RemoveFirst(psz);
                    return dosBeforeGone.pfnSetPathInfo(psz, l, p, cb, fl);
                };
            else if (!strcmp(r.pszItem, "X/S/c"))
                dosCur.pfnDelete = [](PCSZ psz) {
                    RemoveFirst(psz);
                    return dosBeforeGone.pfnDelete(psz);
                };
            else
                dosCur.pfnDeleteDir = [](PCSZ psz) {
                    RemoveFirst(psz);
                    return dosBeforeGone.pfnDeleteDir(psz);
                };
            RUN run = Run(fStop);
            PlatResetDosCalls();
            EXPECT_TRUE(strGoneBefore.empty()) << "the step was never reached";
            EXPECT_EQ(run.strOut, "");
            EXPECT_EQ(run.iStatus, 0);
            EXPECT_FALSE(Exists(Path("X")));
            RemoveAll(Path("out"));
        }
}

/* A failure on the first file of S (c, then d): skipped, it leaves c and every directory
** above it; under -B it ends the run at once. */
TEST_F(Engine, file_failures_are_reported_and_skipped_or_end_the_run) {
    struct ROW {
        PLATCALL call;
        unsigned fCode;
    };
    const std::vector<ROW> aRows = {{CALL_QUERY_PATH_INFO, 6}, {CALL_SET_PATH_INFO, 7}, {CALL_DELETE, 8}};
    std::string strC = Path("X/S/c");
    std::string strRest = Report(5, Path("X/S"), 145) +
                          Report(5, Path("X"), 145);
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.fCode);
        MakeTree();
        ArmFault(r.call, "/X/S/c", 1, ERROR_ACCESS_DENIED);
        RUN run = Run(false);
        EXPECT_EQ(run.strOut, Report(r.fCode, strC, 5) + strRest);
        EXPECT_EQ(run.iStatus, 0);
        /* c stays, d went, and so did everything that did not hold c. */
        EXPECT_TRUE(Exists(strC));
        EXPECT_FALSE(Exists(Path("X/S/d")));
        EXPECT_FALSE(Exists(Path("X/S/T")));
        EXPECT_FALSE(Exists(Path("X/a")));
        EXPECT_FALSE(Exists(Path("X/.git")));
        EXPECT_EQ(Snapshot(Path("out")), aOut);

        /* Under -B: the same report, alone; the first directory (S/T) is gone, the rest
        ** stays. */
        RemoveAll(Path("X"));
        RemoveAll(Path("out"));
        MakeTree();
        ArmFault(r.call, "/X/S/c", 1, ERROR_ACCESS_DENIED);
        run = Run(true);
        EXPECT_EQ(run.strOut, Report(r.fCode, strC, 5));
        EXPECT_EQ(run.iStatus, 1);
        EXPECT_TRUE(Exists(Path("X/S/d")));
        EXPECT_FALSE(Exists(Path("X/S/T")));
        RemoveAll(Path("X"));
        RemoveAll(Path("out"));
    }
}

TEST_F(Engine, search_failures_of_the_deletion_pass) {
    MakeTree();
    /* The second search of S is the deletion pass's. Skipped: S keeps its files. */
    ArmFault(CALL_FIND_FIRST, "/X/S/*.*", 2, ERROR_ACCESS_DENIED);
    RUN run = Run(false);
    EXPECT_EQ(run.strOut, Report(2, Path("X/S/*.*"), 5) +
                              Report(5, Path("X/S"), 145) +
                              Report(5, Path("X"), 145));
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_TRUE(Exists(Path("X/S/c")));
    EXPECT_TRUE(Exists(Path("X/S/d")));
    EXPECT_FALSE(Exists(Path("X/S/T")));

    /* A search that breaks off after the first file leaves the rest of the directory. */
    ArmFault(CALL_FIND_NEXT, "/X/S/*.*", 3, ERROR_GEN_FAILURE);
    run = Run(false);
    EXPECT_EQ(run.strOut, Report(9, NO_NAME, 31) +
                              Report(5, Path("X/S"), 145) +
                              Report(5, Path("X"), 145));
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X/S/c")));
    EXPECT_TRUE(Exists(Path("X/S/d")));

    /* The same under -B ends the run. */
    ArmFault(CALL_FIND_NEXT, "/X/S/*.*", 2, ERROR_GEN_FAILURE);
    run = Run(true);
    EXPECT_EQ(run.strOut, Report(9, NO_NAME, 31));
    EXPECT_EQ(run.iStatus, 1);

    /* A search that cannot be closed ends the run whatever -B says. */
    ArmFault(CALL_FIND_CLOSE, "/X/S/*.*", 2, ERROR_INVALID_HANDLE);
    run = Run(false);
    EXPECT_EQ(run.strOut, Report(3, NO_NAME, 6));
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_FALSE(Exists(Path("X/S/d")));
    EXPECT_TRUE(Exists(Path("X/S")));
    EXPECT_EQ(Snapshot(Path("out")), aOut);
}

TEST_F(Engine, directory_failures) {
    MakeTree();
    /* The attributes of a directory that cannot be read or set end the run. */
    ArmFault(CALL_QUERY_PATH_INFO, "/X/S/T$", 1, ERROR_ACCESS_DENIED);
    RUN run = Run(false);
    EXPECT_EQ(run.strOut, Report(6, NO_NAME, 5));
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_TRUE(Exists(Path("X/S/T")));
    EXPECT_FALSE(Exists(Path("X/S/T/e")));

    ArmFault(CALL_SET_PATH_INFO, "/X/S/T$", 1, ERROR_ACCESS_DENIED);
    run = Run(false);
    EXPECT_EQ(run.strOut, Report(7, NO_NAME, 5));
    EXPECT_EQ(run.iStatus, 1);

    /* A directory that cannot be deleted is reported and left, and so is each above it. */
    ArmFault(CALL_DELETE_DIR, "/X/S/T$", 1, ERROR_ACCESS_DENIED);
    run = Run(false);
    EXPECT_EQ(run.strOut, Report(5, Path("X/S/T"), 5) +
                              Report(5, Path("X/S"), 145) +
                              Report(5, Path("X"), 145));
    EXPECT_EQ(run.iStatus, 0);
    /* Only S and S/T are left, empty. */
    std::vector<std::string> aLeft = Left();
    ASSERT_EQ(aLeft.size(), 2u);
    EXPECT_EQ(aLeft[0].rfind("S/ ", 0), 0u) << aLeft[0];
    EXPECT_EQ(aLeft[1].rfind("S/T/ ", 0), 0u) << aLeft[1];

    ArmFault(CALL_DELETE_DIR, "/X/S/T$", 1, ERROR_ACCESS_DENIED);
    run = Run(true);
    EXPECT_EQ(run.strOut, Report(5, Path("X/S/T"), 5));
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_TRUE(Exists(Path("X/S/T")));
    EXPECT_EQ(Snapshot(Path("out")), aOut);
}

TEST_F(Engine, a_failure_under_B_leaves_every_directory_not_yet_reached) {
    Make({"X/", "X/A/", "X/A/a", "X/B/", "X/B/B1/", "X/B/B1/b", "X/C/", "X/C/c"});
    ArmFault(CALL_DELETE, "/X/C/c", 1, ERROR_ACCESS_DENIED);
    RUN run = RunInProcess({"-i" + Path("X"), "-B"});
    EXPECT_EQ(run.iStatus, 1);
    for (const char *psz : {"X/C/c", "X/B/B1/b", "X/A/a"}) EXPECT_TRUE(Exists(Path(psz))) << psz;
}

/* For every kind of call and every n: the n-th call of that kind fails. Each run must show
** the fault's own report, then only reports of directories that could not be emptied;
** leave nothing open, touch nothing outside; and a clean rerun must finish the job. */
TEST_F(Engine, faultsim_every_call_failing_at_every_point) {
    struct KIND {
        PLATCALL call;
        unsigned fCode;
    };
    const KIND aKinds[] = {
        {CALL_FIND_FIRST, 2}, {CALL_FIND_NEXT, 9},    {CALL_FIND_CLOSE, 3}, {CALL_QUERY_PATH_INFO, 6},
        {CALL_SET_PATH_INFO, 7}, {CALL_DELETE, 8}, {CALL_DELETE_DIR, 5},
    };
    int cRuns = 0;
    int cFds = OpenDescriptors();
    for (const KIND &k : aKinds)
        for (bool fStop : {false, true})
            for (int n = 1;; n++) {
                SCOPED_TRACE(::testing::Message() << "call " << k.call << " n " << n << (fStop ? " -B" : ""));
                MakeTree();
                ArmFault(k.call, "", n, ERROR_ACCESS_DENIED);
                RUN run = Run(fStop);
                bool fReached = faultPlan.cHits > 0;
                DisarmFault();
                cRuns++;
                EXPECT_EQ(OpenDescriptors(), cFds);
                EXPECT_EQ(Snapshot(Path("out")), aOut);
                if (!fReached) {
                    EXPECT_EQ(run.strOut, "");
                    EXPECT_EQ(run.iStatus, 0);
                    EXPECT_FALSE(Exists(Path("X")));
                    RemoveAll(Path("out"));
                    break;
                }
                /* The report of the fault itself comes first; every later one, only when
                ** failures are skipped, is a directory that could not be emptied. */
                std::string strRest;
                std::vector<REPORTREAD> aReports = ParseReports(run.strOut, &strRest);
                for (size_t i = 0; i < aReports.size(); i++) {
                    if (i == 0) {
                        EXPECT_EQ(aReports[i].fCode, k.fCode);
                        EXPECT_EQ(aReports[i].iError, k.fCode == 1 || k.fCode == 4 ? -1 : 5);
                    } else {
                        EXPECT_EQ(aReports[i].fCode, 5u) << run.strOut;
                        EXPECT_EQ(aReports[i].iError, 145);
                    }
                }
                size_t cReports = aReports.size();
                EXPECT_EQ(strRest, "") << run.strOut;
                EXPECT_GE(cReports, 1u);
                if (fStop) {
                    EXPECT_EQ(cReports, 1u);
                    EXPECT_EQ(run.iStatus, 1);
                }
                if (run.iStatus == 1) {
                    EXPECT_EQ(cReports, 1u);
                }
                /* A clean rerun removes what is left. */
                if (Exists(Path("X"))) {
                    RUN runAgain = Run(false);
                    EXPECT_EQ(runAgain.strOut, "");
                    EXPECT_EQ(runAgain.iStatus, 0);
                }
                EXPECT_FALSE(Exists(Path("X")));
                RemoveAll(Path("out"));
            }
    EXPECT_GT(cRuns, 80);
    printf("%d runs, each with one call failing\n", cRuns);
}

TEST_F(Engine, deep_trees_are_walked_with_few_handles_and_no_recursion) {
    /* 150 levels of 40-character names, a read-only file in each: paths far beyond
    ** PATH_MAX, and a walk back up that goes through ".." below the kept levels. Made by
    ** descriptor, as mkdir by path stops at PATH_MAX. */
    MakeChain(Path("Y"), 150, 0755, 0444);
    int cFds = OpenDescriptors();
    RUN run = RunInProcess({"-i" + Path("Y")});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("Y")));
    EXPECT_EQ(OpenDescriptors(), cFds);
}

/* A FUSE file system may list names longer than an entry holds. The listing of one
** directory gets two such names, a file of 300 bytes and a directory of 1,000, which the
** file system says exist and which keep their directory from being removed. */
ino_t inoLongNames = 0;
SYSCALLS sysBeforeLongNames;

ssize_t GetdentsWithLongNames(int fd, void *pBuf, size_t cb) {
    ssize_t cbGot = sysBeforeLongNames.pfnGetdents(fd, pBuf, cb);
    struct stat st;
    if (cbGot <= 0 || fstat(fd, &st) != 0 || st.st_ino != inoLongNames) return cbGot;
    char *pch = static_cast<char *>(pBuf) + cbGot;
    for (auto [cch, type] : {std::pair<size_t, unsigned char>{300, DT_REG}, {1000, DT_DIR}}) {
        unsigned short cbRec = static_cast<unsigned short>((19 + cch + 1 + 7) & ~size_t{7});
        if (static_cast<size_t>(cbGot) + cbRec > cb) break;
        memset(pch, 0, cbRec);
        uint64_t ino = 999999;
        memcpy(pch, &ino, sizeof ino);
        memcpy(pch + 16, &cbRec, sizeof cbRec);
        pch[18] = static_cast<char>(type);
        memset(pch + 19, type == DT_DIR ? 'd' : 'f', cch);
        pch += cbRec;
        cbGot += cbRec;
    }
    return cbGot;
}

int StatxWithLongNames(int fdDir, const char *pszName, int flags, unsigned mask, struct statx *p) {
    size_t cch = strlen(pszName);
    if (cch <= 255) return sysBeforeLongNames.pfnStatx(fdDir, pszName, flags, mask, p);
    int r = sysBeforeLongNames.pfnStatx(fdDir, "", AT_EMPTY_PATH, mask, p);
    p->stx_mode = static_cast<uint16_t>((cch == 1000 ? S_IFDIR : S_IFREG) | 0644);
    return r;
}

int UnlinkatWithLongNames(int fdDir, const char *pszName, int flags) {
    struct stat st;
    if ((flags & AT_REMOVEDIR) && fstatat(fdDir, pszName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == inoLongNames) {
        errno = ENOTEMPTY;
        return -1;
    }
    return sysBeforeLongNames.pfnUnlinkat(fdDir, pszName, flags);
}

TEST_F(Engine, names_longer_than_an_entry_are_passed_over_never_cut) {
    MakeTree();
    struct stat st;
    ASSERT_EQ(stat(Path("X/S").c_str(), &st), 0);
    inoLongNames = st.st_ino;
    sysBeforeLongNames = sysCur;
    sysCur.pfnGetdents = GetdentsWithLongNames;
    sysCur.pfnStatx = StatxWithLongNames;
    sysCur.pfnUnlinkat = UnlinkatWithLongNames;
    RUN run = Run(false);
    PlatResetSysCalls();
    /* Every other entry of S went; S itself could not, and says so. */
    EXPECT_EQ(run.strOut, Report(5, Path("X/S"), 145) +
                              Report(5, Path("X"), 145));
    EXPECT_EQ(run.iStatus, 0);
    std::vector<std::string> aLeft = Left();
    ASSERT_EQ(aLeft.size(), 1u);
    EXPECT_EQ(aLeft[0].rfind("S/ ", 0), 0u) << aLeft[0];
}

/* "." and ".." are given the searched directory's own status: nothing above the start
** directory is looked at, so a parent that cannot be looked at changes nothing. */
int cDotDotLooks = 0;
SYSCALLS sysBeforeDotDot;
int StatxRefusingDotDot(int fdDir, const char *pszName, int flags, unsigned mask, struct statx *p) {
    if (!strcmp(pszName, "..")) {
        cDotDotLooks++;
        errno = EACCES;
        return -1;
    }
    return sysBeforeDotDot.pfnStatx(fdDir, pszName, flags, mask, p);
}

TEST_F(Engine, the_walk_never_looks_above_the_start_directory) {
    MakeTree();
    sysBeforeDotDot = sysCur;
    sysCur.pfnStatx = StatxRefusingDotDot;
    RUN run = Run(false);
    PlatResetSysCalls();
    EXPECT_EQ(cDotDotLooks, 0);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
}

/* smbnetfs answers a listing read again on the same descriptor (rewound) with "." and ".."
** alone. Here every descriptor whose listing was read to its end answers so, until it is
** closed: a run must read each listing from a descriptor opened for it, or it would take
** a directory that holds files for an empty one and leave them. */
std::mutex mutexReread;
std::set<int> setReadToEnd;
std::set<int> setDotsGiven;
int cRereads = 0;
SYSCALLS sysBeforeReread;

void ForgetListing(int fd) {
    std::lock_guard<std::mutex> lock(mutexReread);
    setReadToEnd.erase(fd);
    setDotsGiven.erase(fd);
}

ssize_t GetdentsOnceOnly(int fd, void *pBuf, size_t cb) {
    {
        std::lock_guard<std::mutex> lock(mutexReread);
        if (setReadToEnd.count(fd)) {
            cRereads++;
            if (!setDotsGiven.insert(fd).second) return 0;
            char *pch = static_cast<char *>(pBuf);
            size_t off = 0;
            for (const char *pszDot : {".", ".."}) {
                unsigned short cbRec = 24;
                memset(pch + off, 0, cbRec);
                uint64_t ino = 1, offNext = off + cbRec;
                memcpy(pch + off, &ino, sizeof ino);
                memcpy(pch + off + 8, &offNext, sizeof offNext);
                memcpy(pch + off + 16, &cbRec, sizeof cbRec);
                pch[off + 18] = DT_DIR;
                memcpy(pch + off + 19, pszDot, strlen(pszDot));
                off += cbRec;
            }
            return static_cast<ssize_t>(off);
        }
    }
    ssize_t cbGot = sysBeforeReread.pfnGetdents(fd, pBuf, cb);
    if (cbGot == 0) {
        std::lock_guard<std::mutex> lock(mutexReread);
        setReadToEnd.insert(fd);
    }
    return cbGot;
}

int OpenForgetting(const char *pszPath, int flags) {
    int fd = sysBeforeReread.pfnOpen(pszPath, flags);
    if (fd >= 0) ForgetListing(fd);
    return fd;
}

int Openat2Forgetting(int fdDir, const char *pszName, int flags, uint64_t resolve) {
    int fd = sysBeforeReread.pfnOpenat2(fdDir, pszName, flags, resolve);
    if (fd >= 0) ForgetListing(fd);
    return fd;
}

int CloseForgetting(int fd) {
    ForgetListing(fd);
    return sysBeforeReread.pfnClose(fd);
}

TEST_F(Engine, no_listing_is_read_twice_from_one_descriptor) {
    /* A dry run first, logged, then the same serially; then on a tree made again, -j8. */
    std::vector<std::vector<std::string>> aaLogs;
    for (const std::vector<std::string> &aExtra :
         std::vector<std::vector<std::string>>{{"-n", "-l" + Path("dry.log")}, {"-l" + Path("real.log")}, {"-j8"}}) {
        SCOPED_TRACE(aExtra[0]);
        if (!Exists(Path("X"))) {
            RemoveAll(Path("out"));
            MakeTree();
        }
        sysBeforeReread = sysCur;
        sysCur.pfnGetdents = GetdentsOnceOnly;
        sysCur.pfnOpen = OpenForgetting;
        sysCur.pfnOpenat2 = Openat2Forgetting;
        sysCur.pfnClose = CloseForgetting;
        cRereads = 0;
        std::vector<std::string> aArgs = {"-i" + Path("X")};
        aArgs.insert(aArgs.end(), aExtra.begin(), aExtra.end());
        RUN run = RunInProcess(aArgs);
        PlatResetSysCalls();
        EXPECT_EQ(cRereads, 0);
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_EQ(Exists(Path("X")), aExtra[0] == "-n");
        EXPECT_EQ(Snapshot(Path("out")), aOut);
        if (aExtra[0] != "-j8") aaLogs.push_back(LogMessages(aExtra[0] == "-n" ? Path("dry.log") : Path("real.log")));
    }
    ASSERT_EQ(aaLogs.size(), 2u);
    ASSERT_GE(aaLogs[0].size(), 2u);
    EXPECT_EQ(aaLogs[0][1], DRY_RUN_LINE);
    aaLogs[0].erase(aaLogs[0].begin() + 1);
    EXPECT_EQ(aaLogs[0], aaLogs[1]);
}

} // namespace

namespace {

/* A file system that cannot tell the status of one entry (ntfs-3g answers EIO for an empty
** file with the system bit, until it has read it once). */
std::string strUnseenName;
int cUnseenFailures = 0;
SYSCALLS sysBeforeUnseen;
int StatxFailingOne(int fdDir, const char *pszName, int flags, unsigned mask, struct statx *p) {
    if (strUnseenName == pszName && cUnseenFailures != 0) {
        if (cUnseenFailures > 0) cUnseenFailures--;
        errno = EIO;
        return -1;
    }
    return sysBeforeUnseen.pfnStatx(fdDir, pszName, flags, mask, p);
}

} // namespace

/* A file whose status cannot be read goes as in a run that reads none: a log, a dry run
** or threads look at it only to trace it, and a look that fails is no failure of the run.
** Every mode, with and without -B, reports nothing, ends with 0 and removes it (the dry
** run changes nothing). */
TEST_F(Engine, a_file_that_cannot_be_looked_at_goes_as_in_a_run_that_looks_at_nothing) {
    for (int cFailures : {-1, 1})
        for (bool fStop : {false, true})
            for (const char *pszMode : {"", "-J8", "-N", "-l", "-r"}) {
                SCOPED_TRACE(::testing::Message() << cFailures << (fStop ? " -B " : " ") << pszMode);
                MakeTree();
                Make({"X/S/cd"});
                std::vector<std::string> aBefore = Left();
                strUnseenName = "cd";
                cUnseenFailures = cFailures;
                sysBeforeUnseen = sysCur;
                sysCur.pfnStatx = StatxFailingOne;
                std::vector<std::string> aArgs = {"-i" + Path("X")};
                if (fStop) aArgs.push_back("-B");
                if (std::string(pszMode) == "-l") aArgs.push_back("-l" + Path("run.log"));
                else if (std::string(pszMode) == "-r") aArgs.push_back("-r" + Path("run.json"));
                else if (*pszMode) aArgs.push_back(pszMode);
                RUN run = RunInProcess(aArgs);
                PlatResetSysCalls();
                if (std::string(pszMode) == "-l") {
                    std::vector<std::string> aLog = LogMessages(Path("run.log"));
                    EXPECT_NE(std::find(aLog.begin(), aLog.end(), "File " + Path("X/S/cd") + " Attributes are 0"), aLog.end());
                }
                unlink(Path("run.log").c_str());
                unlink(Path("run.json").c_str());
                EXPECT_EQ(run.strOut, "");
                EXPECT_EQ(run.iStatus, 0);
                if (std::string(pszMode) == "-N") {
                    EXPECT_EQ(Left(), aBefore);
                } else {
                    EXPECT_FALSE(Exists(Path("X")));
                }
                EXPECT_EQ(Snapshot(Path("out")), aOut);
                RemoveAll(Path("X"));
                RemoveAll(Path("out"));
            }
}
