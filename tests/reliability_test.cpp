/* reliability_test.cpp: the program under faults of the Linux calls beneath the layer,
** killed at random moments, and raced by a process that swaps a directory for a link. */
#include "testutil.h"

#include "engine.h"
#include "report.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

/* ------------------------------------------------------------------ Linux-call faults */

/* One countdown for every wrapped call: the nth call of the chosen kind fails with err. */
SYSCALLS sysReal;
int iFaultKind = -1, nFault = 0, cSeen = 0, cHits = 0, errFault = EIO;

bool Fire(int iKind) {
    if (iKind != iFaultKind) return false;
    if (++cSeen != nFault) return false;
    cHits++;
    errno = errFault;
    return true;
}

enum { K_OPEN, K_OPENAT2, K_GETDENTS, K_STATX, K_GETXATTR, K_SETXATTR, K_FCHMOD, K_UTIMENS, K_UNLINK, K_COUNT };
const char *const apszKind[] = {"open", "openat2", "getdents64", "statx", "getxattrat",
                                "setxattrat", "fchmodat2", "utimensat", "unlinkat"};

SYSCALLS FaultySysCalls() {
    SYSCALLS sys = sysReal;
    sys.pfnOpen = [](const char *p, int f) { return Fire(K_OPEN) ? -1 : sysReal.pfnOpen(p, f); };
    sys.pfnOpenat2 = [](int d, const char *p, int f, uint64_t r) {
        return Fire(K_OPENAT2) ? -1 : sysReal.pfnOpenat2(d, p, f, r);
    };
    sys.pfnGetdents = [](int fd, void *b, size_t cb) -> ssize_t {
        return Fire(K_GETDENTS) ? -1 : sysReal.pfnGetdents(fd, b, cb);
    };
    sys.pfnStatx = [](int d, const char *p, int f, unsigned m, struct statx *s) {
        return Fire(K_STATX) ? -1 : sysReal.pfnStatx(d, p, f, m, s);
    };
    sys.pfnGetxattrat = [](int d, const char *p, int f, const char *a, void *v, size_t cb) -> ssize_t {
        return Fire(K_GETXATTR) ? -1 : sysReal.pfnGetxattrat(d, p, f, a, v, cb);
    };
    sys.pfnSetxattrat = [](int d, const char *p, int f, const char *a, const void *v, size_t cb) {
        return Fire(K_SETXATTR) ? -1 : sysReal.pfnSetxattrat(d, p, f, a, v, cb);
    };
    sys.pfnFchmodat = [](int d, const char *p, mode_t m, int f) {
        return Fire(K_FCHMOD) ? -1 : sysReal.pfnFchmodat(d, p, m, f);
    };
    sys.pfnUtimensat = [](int d, const char *p, const struct timespec *ts, int f) {
        return Fire(K_UTIMENS) ? -1 : sysReal.pfnUtimensat(d, p, ts, f);
    };
    sys.pfnUnlinkat = [](int d, const char *p, int f) {
        return Fire(K_UNLINK) ? -1 : sysReal.pfnUnlinkat(d, p, f);
    };
    return sys;
}


class Reliability : public TempTree {
  protected:
    void MakeSmallTree() {
        Make({"X/", "X/a", "X/b", "X/.h", "X/S/", "X/S/c", "X/S/T/", "X/S/T/d", "X/R/", "X/R/e",
              "out/", "out/canary"});
        ASSERT_EQ(chmod(Path("X/b").c_str(), 0444), 0);
        ASSERT_EQ(chmod(Path("X/R").c_str(), 0555), 0);
        SetDosAttrib(Path("X/a"), "0x21");
        SetDosAttrib(Path("X/S/c"), "0x20");
        ASSERT_EQ(symlink(Path("out").c_str(), Path("X/S/toout").c_str()), 0);
    }
};

/* For each Linux call the layer makes and every n, the n-th such call fails with EIO. The
** run must end with well-formed reports only (status 1 with exactly one under -B), nothing
** outside may change, no descriptor may stay open, and a clean rerun must finish. */
TEST_F(Reliability, every_linux_call_failing_at_every_point) {
    sysReal = sysCur;
    int cFds = OpenDescriptors();
    int cRuns = 0, cFailed = 0;
    /* Without a log a file is looked at only when its removal fails; with one, before. */
    for (bool fLog : {false, true})
    for (int iKind = 0; iKind < K_COUNT; iKind++)
        for (bool fStop : {false, true})
            for (int n = 1;; n++) {
                SCOPED_TRACE(::testing::Message() << apszKind[iKind] << " #" << n << (fStop ? " -B" : "")
                                                  << (fLog ? " -l" : ""));
                MakeSmallTree();
                std::vector<std::string> aOut = Snapshot(Path("out"));
                iFaultKind = iKind;
                nFault = n;
                cSeen = cHits = 0;
                sysCur = FaultySysCalls();
                std::vector<std::string> aArgs = {"-i" + Path("X")};
                if (fStop) aArgs.push_back("-B");
                if (fLog) aArgs.push_back("-l" + Path("run.log"));
                RUN run = RunInProcess(aArgs);
                sysCur = sysReal;
                unlink(Path("run.log").c_str());
                iFaultKind = -1;
                cRuns++;
                /* Reports only, each of a class 1 to 9 whose message shows the code. */
                std::string strRest;
                for (const REPORTREAD &r : ParseReports(run.strOut, &strRest)) {
                    EXPECT_TRUE(r.fCode >= 1 && r.fCode <= 9) << run.strOut;
                    EXPECT_TRUE(r.iEmsg == 7 || r.iEmsg == 8 || (r.iEmsg >= 11 && r.iEmsg <= 15)) << run.strOut;
                }
                EXPECT_EQ(strRest, "") << run.strOut;
                EXPECT_TRUE(run.iStatus == 0 || run.iStatus == 1);
                if (fStop && !run.strOut.empty()) {
                    EXPECT_EQ(run.iStatus, 1);
                }
                if (run.iStatus == 1) {
                    EXPECT_EQ(std::count(run.strOut.begin(), run.strOut.end(), '\n'), 1) << run.strOut;
                }
                if (!run.strOut.empty()) cFailed++;
                EXPECT_EQ(OpenDescriptors(), cFds);
                EXPECT_EQ(Snapshot(Path("out")), aOut);
                bool fReached = cHits > 0;
                if (Exists(Path("X"))) {
                    RUN runAgain = RunInProcess({"-i" + Path("X")});
                    EXPECT_EQ(runAgain.strOut, "");
                    EXPECT_EQ(runAgain.iStatus, 0);
                }
                EXPECT_FALSE(Exists(Path("X")));
                RemoveAll(Path("out"));
                if (!fReached) break;
            }
    /* The sweep must reach far into the run (the program makes fewer calls than it once
    ** did: a directory of two links is searched for subdirectories without a read, and
    ** "." reuses the stored attributes its parent's search read). A look at a file that
    ** fails in a search of files is tried once more by the query that follows, which here
    ** succeeds: those runs report nothing; nor do those where a look made only for the
    ** log's sake (a stored value) fails: the run goes on as one without a log. */
    EXPECT_GT(cRuns, 240);
    EXPECT_GT(cFailed, 80);
    printf("%d runs, each with one Linux call failing; %d of them reported a failure\n", cRuns, cFailed);
}

/* ------------------------------------------------------------------ killed at random */

void MakeWideTree(const std::string &strDir, int cDirs, int cFiles) {
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    int fdTop = open(strDir.c_str(), O_RDONLY | O_DIRECTORY);
    char ach[32];
    for (int d = 0; d < cDirs; d++) {
        snprintf(ach, sizeof ach, "d%04d", d);
        ASSERT_EQ(mkdirat(fdTop, ach, 0755), 0);
        int fd = openat(fdTop, ach, O_RDONLY | O_DIRECTORY);
        for (int f = 0; f < cFiles; f++) {
            snprintf(ach, sizeof ach, "f%03d", f);
            close(openat(fd, ach, O_CREAT | O_WRONLY, f % 3 ? 0644 : 0444));
        }
        close(fd);
    }
    close(fdTop);
}

/* What the file strPath holds from offset off on. */
std::string ReadFrom(const std::string &strPath, off_t off) {
    std::string str;
    int fd = open(strPath.c_str(), O_RDONLY);
    if (fd < 0) return str;
    char ach[65536];
    ssize_t cb;
    while ((cb = pread(fd, ach, sizeof ach, off)) > 0) {
        str.append(ach, static_cast<size_t>(cb));
        off += cb;
    }
    close(fd);
    return str;
}

/* The names below strDir, "d/" for a directory, and "/" for strDir itself. */
std::set<std::string> Names(const std::string &strDir) {
    std::set<std::string> a;
    DIR *pdirTop = opendir(strDir.c_str());
    if (!pdirTop) return a;
    a.insert("/");
    while (struct dirent *pde = readdir(pdirTop)) {
        std::string strName = pde->d_name;
        if (strName == "." || strName == "..") continue;
        DIR *pdir = opendir((strDir + "/" + strName).c_str());
        if (!pdir) {
            a.insert(strName);
            continue;
        }
        a.insert(strName + "/");
        while (struct dirent *pdeSub = readdir(pdir))
            if (strcmp(pdeSub->d_name, ".") && strcmp(pdeSub->d_name, ".."))
                a.insert(strName + "/" + pdeSub->d_name);
        closedir(pdir);
    }
    closedir(pdirTop);
    return a;
}

pid_t Spawn(const std::vector<std::string> &aArgs) {
    pid_t pid = fork();
    if (pid == 0) {
        int fdNull = open("/dev/null", O_RDWR);
        dup2(fdNull, 0);
        dup2(fdNull, 1);
        dup2(fdNull, 2);
        std::vector<char *> argv = {const_cast<char *>(TARNWICK_BIN)};
        for (const std::string &str : aArgs) argv.push_back(const_cast<char *>(str.c_str()));
        argv.push_back(nullptr);
        execv(TARNWICK_BIN, argv.data());
        _exit(127);
    }
    return pid;
}

TEST_F(Reliability, killed_at_random_moments_the_log_stays_whole_and_a_rerun_finishes) {
    Make({"out/", "out/canary"});
    std::vector<std::string> aOut = Snapshot(Path("out"));
    std::string strTree = Path("T"), strLog = Path("run.log");
    std::mt19937 rng(20261218);
    /* How long an undisturbed run takes sets the range of the moments. */
    MakeWideTree(strTree, 200, 100);
    auto t0 = std::chrono::steady_clock::now();
    RUN run = RunProgram({"-i" + strTree, "-l" + Path("first.log")});
    ASSERT_EQ(run.iStatus, 0);
    long usRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    int cKills = 0, cTrees = 0, cUnlogged = 0;
    for (int i = 0; i < 400 && cKills < 60 && cUnlogged < 5; i++) {
        if (!Exists(strTree)) {
            MakeWideTree(strTree, 200, 100);
            cTrees++;
        }
        std::set<std::string> aBefore = Names(strTree);
        struct stat stLog;
        off_t cbLogBefore = stat(strLog.c_str(), &stLog) == 0 ? stLog.st_size : 0;
        pid_t pid = Spawn({"-i" + strTree, "-l" + strLog});
        usleep(std::uniform_int_distribution<long>(0, usRun)(rng));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) cKills++;
        else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            /* A run that ended first was faster than the one measured (a loaded machine at
            ** the start, a tree cut down by the kill before): aim earlier, so that the kills
            ** keep coming and the log stays small enough to read. */
            usRun = std::max(1000L, usRun * 3 / 4);
        }
        /* Every item the run removed has its line in the log: the lines before a change are
        ** written before it, whatever moment the kill came. */
        std::string strNew = ReadFrom(strLog, cbLogBefore);
        std::set<std::string> aLines;
        for (size_t i = 0, j; (j = strNew.find('\n', i)) != std::string::npos; i = j + 1)
            if (j - i > 18) aLines.insert(strNew.substr(i + 18, j - i - 18));
        std::set<std::string> aAfter = Names(strTree);
        for (const std::string &str : aBefore) {
            if (aAfter.count(str)) continue;
            bool fDir = str.back() == '/';
            std::string strLine = (fDir ? "Deleting Directory " : "Deleting File ") + strTree +
                                  (str == "/" ? "" : "/" + str.substr(0, str.size() - fDir));
            if (!aLines.count(strLine)) {
                ADD_FAILURE() << "removed without its line:" << strLine;
                cUnlogged++;
            }
        }
    }
    EXPECT_EQ(cUnlogged, 0);
    /* A kill may cut the killed run's last line short (a write to a file is not atomic
    ** against SIGKILL); the next run ends that line before its own first one. So: no line
    ** ever holds two time stamps, and a line cut short is only ever the last of a run. */
    LOGSHAPE shape = ReadLogShape(strLog);
    std::vector<std::string> &aLog = shape.aMessages;
    EXPECT_GT(aLog.size(), 1000u);
    EXPECT_EQ(shape.cGlued, 0) << (shape.aBad.empty() ? "" : shape.aBad[0]);
    EXPECT_EQ(shape.cFragments, shape.cFragmentsBeforeVersion) << (shape.aBad.empty() ? "" : shape.aBad[0]);
    EXPECT_LE(shape.cFragments, cKills);
    if (Exists(strTree)) {
        run = RunProgram({"-i" + strTree});
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.iStatus, 0);
    }
    EXPECT_FALSE(Exists(strTree));
    EXPECT_EQ(Snapshot(Path("out")), aOut);
    EXPECT_GE(cKills, 50);
    RecordProperty("kills", cKills);
    RecordProperty("trees", cTrees);
    printf("%d runs killed on %d trees; %zu whole log lines, %d cut short by a kill, none glued\n",
           cKills, cTrees + 1, aLog.size(), shape.cFragments);
}

/* ------------------------------------------------------------------ two cleanups at once */

/* Two runs started together on one tree of 2,000 directories, with and without -B: what
** one removes first, the other finds gone and needs nothing more for, so both end with
** exit 0, print nothing, and the tree is gone. */
TEST_F(Reliability, two_cleanups_of_one_tree_both_finish_silently) {
    Make({"out/", "out/canary"});
    std::vector<std::string> aOut = Snapshot(Path("out"));
    std::string strTree = Path("T");
    for (bool fStop : {false, true})
        for (int iPair = 0; iPair < 4; iPair++) {
            SCOPED_TRACE(::testing::Message() << "pair " << iPair << (fStop ? " -B" : ""));
            ASSERT_EQ(mkdir(strTree.c_str(), 0755), 0);
            for (int i = 0; i < 40; i++) {
                std::string strTop = strTree + "/t" + std::to_string(i);
                MakeWideTree(strTop, 50, 2);
            }
            std::vector<std::string> aArgs = {"-i" + strTree};
            if (fStop) aArgs.push_back("-B");
            RUN aRuns[2];
            std::thread th([&] { aRuns[1] = RunProgram(aArgs); });
            aRuns[0] = RunProgram(aArgs);
            th.join();
            for (const RUN &run : aRuns) {
                EXPECT_EQ(run.strOut, "");
                EXPECT_EQ(run.iStatus, 0);
            }
            ASSERT_FALSE(Exists(strTree));
        }
    EXPECT_EQ(Snapshot(Path("out")), aOut);
}

/* ------------------------------------------------------------------ the link-swap race */

/* While the program deletes the tree, another process swaps the directory X/victim with a
** link to "out" and back, atomically, as fast as it can. Whatever the program reports, the
** files in "out" must survive. */
TEST_F(Reliability, a_directory_swapped_for_a_link_thousands_of_times_never_leads_outside) {
    Make({"out/", "out/f000", "out/f001", "out/sub/", "out/sub/f000"});
    std::vector<std::string> aOut = Snapshot(Path("out"));
    /* The attackers count their swaps where the test can read them after killing them. */
    long *pcSwaps = static_cast<long *>(
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pcSwaps, MAP_FAILED);
    *pcSwaps = 0;
    int cRuns = 0;
    for (int iRun = 0; iRun < 30; iRun++) {
        std::string strTree = Path("X");
        MakeWideTree(strTree, 40, 50);
        ASSERT_EQ(mkdir(Path("X/victim").c_str(), 0755), 0);
        for (const char *psz : {"X/victim/f000", "X/victim/f001"}) WriteFile(Path(psz), "x");
        ASSERT_EQ(mkdir(Path("X/victim/sub").c_str(), 0755), 0);
        WriteFile(Path("X/victim/sub/f000"), "x");
        ASSERT_EQ(symlink(Path("out").c_str(), Path("X/swap").c_str()), 0);
        pid_t pidAttacker = fork();
        if (pidAttacker == 0) {
            std::string strVictim = Path("X/victim"), strSwap = Path("X/swap"), strOut = Path("out");
            for (long i = 0; i < 200000; i++) {
                if (syscall(SYS_renameat2, AT_FDCWD, strVictim.c_str(), AT_FDCWD, strSwap.c_str(),
                            2 /* RENAME_EXCHANGE */) == 0) {
                    __atomic_add_fetch(pcSwaps, 1, __ATOMIC_RELAXED);
                } else if (errno == ENOENT) {
                    /* The program removed one of the two names: put a link back. */
                    if (symlink(strOut.c_str(), strVictim.c_str()) != 0 &&
                        symlink(strOut.c_str(), strSwap.c_str()) != 0 && !Exists(Path("X")))
                        break;
                }
            }
            _exit(0);
        }
        pid_t pid = Spawn({"-i" + strTree});
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "the program died";
        kill(pidAttacker, SIGKILL);
        waitpid(pidAttacker, nullptr, 0);
        cRuns++;
        EXPECT_EQ(Snapshot(Path("out")), aOut) << "run " << iRun;
        /* Leave no half tree for the next run. */
        if (Exists(strTree)) {
            RUN run = RunProgram({"-i" + strTree});
            EXPECT_EQ(run.iStatus, 0);
        }
        ASSERT_FALSE(Exists(strTree));
    }
    printf("%d runs, %ld swaps\n", cRuns, *pcSwaps);
    EXPECT_GT(*pcSwaps, 1000);
    EXPECT_EQ(Snapshot(Path("out")), aOut);
    munmap(pcSwaps, sizeof(long));
}

} // namespace
