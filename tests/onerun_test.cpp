/* onerun_test.cpp: one run whatever watches it. Every Linux call the run makes on one item
** fails, through the system-call table, with each class of answer a real file system gives;
** the bare serial run is then compared with the run under -J8, -l, -r, -l -r, -J8 -l -r, -n
** and -b, in a small tree and in a directory of as many names as the removal from the far
** end takes: the same console bytes, exit status, record objects and final tree, the dry
** run's foretelling that of the real run, and -b's first report the bare run's. */
#include "testutil.h"

#include "run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using V = std::vector<std::string>;

/* The calls of the table that can name one item, and the item they fail for. */
enum CALL { C_GETDENTS, C_STATX, C_GETXATTR, C_SETXATTR, C_FCHMODAT, C_UTIMENSAT, C_UNLINKAT, C_OPENAT2, C_COUNT };
const char *const apszCall[C_COUNT] = {"getdents", "statx", "getxattr", "setxattr",
                                       "fchmodat", "utimensat", "unlinkat", "openat2"};

SYSCALLS sysReal;
int iFaultCall = -1;
int errFault = 0;
dev_t devFault;
ino_t inoFault;
std::atomic<int> cHits{0};

/* Is (fd, pszName) the item the fault is for? Looked at with the real call, beside the
** table. */
bool IsFaulted(int fd, const char *pszName) {
    struct stat st;
    int r = pszName && *pszName ? fstatat(fd, pszName, &st, AT_SYMLINK_NOFOLLOW) : fstat(fd, &st);
    return r == 0 && st.st_ino == inoFault && st.st_dev == devFault;
}

bool Fire(CALL call, int fd, const char *pszName) {
    if (iFaultCall != call || !IsFaulted(fd, pszName)) return false;
    cHits++;
    errno = errFault;
    return true;
}

SYSCALLS FaultySysCalls() {
    SYSCALLS sys = sysReal;
    sys.pfnGetdents = [](int fd, void *p, size_t cb) -> ssize_t {
        return Fire(C_GETDENTS, fd, "") ? -1 : sysReal.pfnGetdents(fd, p, cb);
    };
    sys.pfnStatx = [](int d, const char *n, int f, unsigned m, struct statx *p) {
        return Fire(C_STATX, d, n) ? -1 : sysReal.pfnStatx(d, n, f, m, p);
    };
    sys.pfnGetxattrat = [](int d, const char *n, int f, const char *a, void *v, size_t cb) -> ssize_t {
        return Fire(C_GETXATTR, d, n) ? -1 : sysReal.pfnGetxattrat(d, n, f, a, v, cb);
    };
    sys.pfnSetxattrat = [](int d, const char *n, int f, const char *a, const void *v, size_t cb) {
        return Fire(C_SETXATTR, d, n) ? -1 : sysReal.pfnSetxattrat(d, n, f, a, v, cb);
    };
    sys.pfnFchmodat = [](int d, const char *n, mode_t m, int f) {
        return Fire(C_FCHMODAT, d, n) ? -1 : sysReal.pfnFchmodat(d, n, m, f);
    };
    sys.pfnUtimensat = [](int d, const char *n, const struct timespec *ts, int f) {
        return Fire(C_UTIMENSAT, d, n) ? -1 : sysReal.pfnUtimensat(d, n, ts, f);
    };
    sys.pfnUnlinkat = [](int d, const char *n, int f) {
        return Fire(C_UNLINKAT, d, n) ? -1 : sysReal.pfnUnlinkat(d, n, f);
    };
    sys.pfnOpenat2 = [](int d, const char *n, int f, uint64_t r) {
        return Fire(C_OPENAT2, d, n) ? -1 : sysReal.pfnOpenat2(d, n, f, r);
    };
    return sys;
}

/* An item of Snapshot() less its write time, which twin trees do not share. */
std::string Timeless(const std::string &str) {
    size_t i = str.find(" mtime ");
    if (i == std::string::npos) return str;
    size_t e = str.find(' ', i + 7);
    return str.substr(0, i) + (e == std::string::npos ? "" : str.substr(e));
}

/* What a comparison sees of one run. */
struct SEEN {
    std::string strOut;
    int iStatus;
    V aRecord;
    V aLeft;
};

class EngineOneRun : public TempTree {
  protected:
    /* Trees of a thousand names are made and removed some thousand times: on a tmpfs of
    ** the test's own where root may mount one, which makes no difference to the run. */
    void SetUp() override {
        TempTree::SetUp();
        fMounted = geteuid() == 0 && mount("none", strRoot.c_str(), "tmpfs", 0, "size=64m") == 0;
    }
    void TearDown() override {
        if (fMounted) umount2(strRoot.c_str(), MNT_DETACH);
        TempTree::TearDown();
    }
    bool fMounted = false;
    /* X: a file, a directory, a link, a FIFO and a file with two names (its other in S),
    ** each with something to clear, beside ordinary items; with fWide, the five kinds lie in
    ** W among as many names as the far end's removal takes. Returns the faulted item's
    ** path for kind k. */
    std::string MakeTree(bool fWide, int k) {
        std::string strIn = fWide ? "X/W/" : "X/";
        Make({"X/", "X/o", "X/S/", "X/S/s", "X/T/", "X/T/t"});
        if (fWide) {
            Make({"X/W/"});
            for (uint32_t i = 0; i < C_REMOVE_AHEAD_MIN; i++) {
                char ach[16];
                snprintf(ach, sizeof ach, "w%04u", i);
                WriteFile(Path(strIn + ach), "w");
            }
        }
        Make({strIn + "a", strIn + "D/", strIn + "D/d", strIn + "H"});
        EXPECT_EQ(symlink("a", Path(strIn + "L").c_str()), 0);
        EXPECT_EQ(mkfifo(Path(strIn + "P").c_str(), 0644), 0);
        EXPECT_EQ(link(Path(strIn + "H").c_str(), Path("X/S/H2").c_str()), 0);
        chmod(Path(strIn + "a").c_str(), 0444);
        chmod(Path(strIn + "D").c_str(), 0555);
        SetDosAttrib(Path(strIn + "a"), "0x21");
        SetDosAttrib(Path(strIn + "D"), "0x10");
        const char *const apszKind[] = {"a", "D", "L", "P", "H"};
        return Path(strIn + apszKind[k]);
    }
    SEEN RunOnce(const V &aWay) {
        V aArgs = {"-i" + Path("X")};
        for (const std::string &str : aWay)
            aArgs.push_back(str == "-l" ? "-l" + Path("run.log") : str == "-r" ? "-r" + Path("run.json") : str);
        RUN run = RunInProcess(aArgs);
        SEEN seen{run.strOut, run.iStatus, RecordObjects(Path("run.json")), {}};
        if (Exists(Path("X")))
            for (const std::string &str : Snapshot(Path("X")))
                seen.aLeft.push_back(Timeless(str));
        unlink(Path("run.log").c_str());
        unlink(Path("run.json").c_str());
        return seen;
    }
};

TEST_F(EngineOneRun, every_call_failing_on_every_kind_of_item_gives_one_run_in_every_mode) {
    const int aErrs[] = {EACCES, EPERM, EIO, ENOENT, ENOTEMPTY, EBUSY, EROFS, ENOSPC, ENOTSUP};
    /* The way that looks most and the dry run first: where neither nor the bare run met the
    ** fault, no other way, which makes a part of their calls, can. */
    const std::vector<V> aWays = {{"-J8", "-l", "-r"}, {"-n"}, {"-J8"}, {"-l"}, {"-r"}, {"-l", "-r"}, {"-b"}};
    const char *const apszKind[] = {"file", "directory", "link", "FIFO", "file with two names"};
    sysReal = sysCur;
    int cCells = 0, cReached = 0;
    for (bool fWide : {false, true})
        for (int k = 0; k < 5; k++) {
            /* What the dry run foretells of a fault it cannot see (a change refused): the run
            ** with none. */
            MakeTree(fWide, k);
            V aInitial;
            for (const std::string &str : Snapshot(Path("X")))
                aInitial.push_back(Timeless(str));
            SEEN clean = RunOnce({});
            RemoveAll(Path("X"));
            for (int iCall = 0; iCall < C_COUNT; iCall++)
                for (int err : aErrs) {
                    SCOPED_TRACE(::testing::Message() << (fWide ? "wide, " : "small, ") << apszKind[k] << ", "
                                                      << apszCall[iCall] << " " << strerror(err));
                    std::string strItem = MakeTree(fWide, k);
                    struct stat st;
                    ASSERT_EQ(lstat(strItem.c_str(), &st), 0);
                    RemoveAll(Path("X"));
                    auto runWith = [&](const V &aWay) {
                        std::string strMade = MakeTree(fWide, k);
                        struct stat stMade;
                        EXPECT_EQ(lstat(strMade.c_str(), &stMade), 0);
                        devFault = stMade.st_dev;
                        inoFault = stMade.st_ino;
                        iFaultCall = iCall;
                        errFault = err;
                        sysCur = FaultySysCalls();
                        SEEN seen = RunOnce(aWay);
                        sysCur = sysReal;
                        iFaultCall = -1;
                        RemoveAll(Path("X"));
                        return seen;
                    };
                    cHits = 0;
                    SEEN bare = runWith({});
                    V aRecord;
                    for (const V &aWay : aWays) {
                        if (aWay == V{"-J8"} && cHits == 0) break;
                        std::string strWay;
                        for (const std::string &str : aWay) strWay += str + " ";
                        SCOPED_TRACE(strWay);
                        SEEN seen = runWith(aWay);
                        if (aWay[0] == "-b") {
                            EXPECT_EQ(seen.strOut, FirstReport(bare.strOut));
                            EXPECT_EQ(seen.iStatus, bare.strOut.empty() ? 0 : 1);
                            continue;
                        }
                        if (aWay[0] == "-n") {
                            /* A refused change or removal is what no look foretells. */
                            bool fUnseen = iCall == C_SETXATTR || iCall == C_FCHMODAT || iCall == C_UTIMENSAT ||
                                           iCall == C_UNLINKAT;
                            const SEEN &want = fUnseen ? clean : bare;
                            EXPECT_EQ(seen.strOut, want.strOut);
                            EXPECT_EQ(seen.iStatus, want.iStatus);
                            EXPECT_EQ(seen.aLeft, aInitial) << "the dry run changed the tree";
                            continue;
                        }
                        if (aWay.back() == "-r") {
                            if (aRecord.empty()) aRecord = seen.aRecord;
                            EXPECT_EQ(seen.aRecord, aRecord);
                            EXPECT_FALSE(seen.aRecord.empty());
                        }
                        EXPECT_EQ(seen.strOut, bare.strOut);
                        EXPECT_EQ(seen.iStatus, bare.iStatus);
                        if (aWay[0] == "-J8" && bare.iStatus == 1) {
                            /* A failure that ended the run: the directories under way on other
                            ** threads may have lost more, never less. */
                            for (const std::string &str : seen.aLeft)
                                EXPECT_TRUE(std::find(bare.aLeft.begin(), bare.aLeft.end(), str) != bare.aLeft.end()) << str;
                        } else {
                            EXPECT_EQ(seen.aLeft, bare.aLeft);
                        }
                    }
                    cCells++;
                    if (cHits > 0) cReached++;
                }
        }
    printf("%d cells, %d of them with the fault met\n", cCells, cReached);
}

} // namespace
