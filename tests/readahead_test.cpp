/* readahead_test.cpp: the run with its helper thread looking ahead (the built program)
** against the run that looks for itself (the same program in a child of this process, the
** helper turned off), on twin trees with failures in them: the same console bytes, exit
** status, log lines and final tree. */
#include "testutil.h"

#include "progress.h"
#include "report.h"
#include "run.h"
#include "tarnwick.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <map>
#include <linux/fs.h>
#include <set>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using V = std::vector<std::string>;

/* The program in a child of this process, as uid, with the helper off. */
RUN RunLookingItself(const V &aArgs, uid_t uid) {
    RUN run;
    int afd[2];
    if (pipe(afd) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        close(afd[0]);
        dup2(afd[1], 1);
        alarm(C_RUN_SECONDS_MAX); /* a run that never ends fails, and ends */
        if (uid && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        ResetRunState();
        PlatReadAhead(false);
        std::vector<char *> argv = {const_cast<char *>("tarnwick")};
        for (const std::string &str : aArgs) argv.push_back(const_cast<char *>(str.c_str()));
        argv.push_back(nullptr);
        _exit(TarnwickMain(static_cast<int>(aArgs.size() + 1), argv.data()));
    }
    close(afd[1]);
    char ach[4096];
    ssize_t cb;
    while ((cb = read(afd[0], ach, sizeof ach)) > 0) run.strOut.append(ach, static_cast<size_t>(cb));
    close(afd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.iStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string Replace(const std::string &str, const std::string &strFrom, const std::string &strTo) {
    std::string strOut;
    size_t i = 0;
    for (size_t k; (k = str.find(strFrom, i)) != std::string::npos; i = k + strFrom.size())
        strOut += str.substr(i, k - i) + strTo;
    return strOut + str.substr(i);
}

class ReadAhead : public TempTree {
  protected:
    void TearDown() override {
        Thaw();
        TempTree::TearDown();
    }
    void Thaw() {
        for (const std::string &str : aFrozen) SetInodeFlag(str, FS_IMMUTABLE_FL, false), SetInodeFlag(str, FS_APPEND_FL, false);
        aFrozen.clear();
    }
    /* Under strTop: directories wide enough for the helper, files of every kind. */
    void MakeTwin(const std::string &strTop, uid_t uid) {
        ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
        for (const char *pszDir : {"wide", "wide/sub", "ro", "frozen", "sticky", "small"}) {
            ASSERT_EQ(mkdir(Path(strTop + "/" + pszDir).c_str(), 0755), 0);
            int cFiles = strcmp(pszDir, "small") ? 150 : 5;
            for (int i = 0; i < cFiles; i++) {
                std::string strFile = Path(strTop + "/" + pszDir + "/f" + std::to_string(i));
                WriteFile(strFile, "x");
                if (i % 3 == 0) chmod(strFile.c_str(), 0444);
                if (i % 5 == 0) SetDosAttrib(strFile, i % 2 ? "0x21" : "0x27");
            }
        }
        ASSERT_EQ(system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + Path(strTop) + "'").c_str()), 0);
        chmod(Path(strTop + "/ro").c_str(), 0555);
        ASSERT_EQ(chmod(Path(strTop + "/sticky").c_str(), 01777), 0);
        for (int i = 0; i < 150; i += 7) ASSERT_EQ(lchown(Path(strTop + "/sticky/f" + std::to_string(i)).c_str(), 0, 0), 0);
        for (int i = 0; i < 150; i += 11) Freeze(strTop + "/wide/f" + std::to_string(i), FS_IMMUTABLE_FL);
        Freeze(strTop + "/frozen", FS_APPEND_FL);
    }
    void MakeWide(const std::string &strTop, uint32_t n, uid_t uid, V &aToFreeze, bool fSubdirsGo);
    /* The directory strRel (made) of n empty files f00000, f00001, ... */
    void MakeFiles(const std::string &strRel, uint32_t n) {
        ASSERT_EQ(mkdir(Path(strRel).c_str(), 0755), 0);
        int fdDir = open(Path(strRel).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fdDir, 0);
        char ach[32];
        for (uint32_t i = 0; i < n; i++) {
            snprintf(ach, sizeof ach, "f%05u", i);
            close(openat(fdDir, ach, O_CREAT | O_WRONLY, 0644));
        }
        close(fdDir);
    }
    /* What is left of the twin pszTop, item by item, as twin A's, without times. */
    V Left(const char *pszTop) {
        V a;
        for (const std::string &str : Snapshot(Path(pszTop)))
            a.push_back(std::regex_replace(Replace(str, std::string("[") + pszTop + "/", "[A/"),
                                           std::regex(" mtime [0-9.]+"), ""));
        return a;
    }
    void Freeze(const std::string &strRel, long fl) {
        if (SetInodeFlag(Path(strRel), fl, true)) aFrozen.push_back(Path(strRel));
    }
    V aFrozen;
};

TEST_F(ReadAhead, looking_ahead_changes_nothing_of_what_a_run_does) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a second owner and inode flags";
    RequireUserXattrs();
    ASSERT_EQ(lchown(strRoot.c_str(), 65534, 65534), 0);
    for (uid_t uid : {uid_t(0), uid_t(65534)})
        for (bool fStop : {false, true})
            for (bool fLogInside : {false, true}) {
                SCOPED_TRACE(::testing::Message() << (uid ? "as a user" : "as root") << (fStop ? ", -B" : "")
                                                  << (fLogInside ? ", the log inside" : ""));
                MakeTwin("A", uid);
                MakeTwin("B", uid);
                auto args = [&](const std::string &strTop) {
                    std::string strLog = fLogInside ? Path(strTop + "/wide/run.log") : Path(strTop + ".log");
                    V a = {"-i" + Path(strTop), "-l" + strLog};
                    if (fStop) a.push_back("-B");
                    return a;
                };
                RUN runSelf = RunLookingItself(args("A"), uid);
                RUNOPTS opts;
                opts.uid = uid;
                RUN runAhead = RunProgram(args("B"), opts);
                EXPECT_EQ(std::regex_replace(runSelf.strOut, std::regex(Path("A")), Path("B")), runAhead.strOut);
                EXPECT_EQ(runSelf.iStatus, runAhead.iStatus);
                EXPECT_NE(runAhead.strOut, "");
                V aLogA = LogMessages(fLogInside ? Path("A/wide/run.log") : Path("A.log"));
                for (std::string &str : aLogA) str = std::regex_replace(str, std::regex(Path("A")), Path("B"));
                EXPECT_EQ(aLogA, LogMessages(fLogInside ? Path("B/wide/run.log") : Path("B.log")));
                /* What is left, item by item with its mode and content; twins differ in their times. */
                auto left = [&](const std::string &strTop) {
                    V a;
                    for (const std::string &str : Snapshot(Path(strTop)))
                        if (str.rfind("wide/run.log", 0) != 0) /* it names its own tree */
                            a.push_back(std::regex_replace(str, std::regex(" mtime [0-9.]+"), ""));
                    return a;
                };
                EXPECT_EQ(left("A"), left("B"));
                EXPECT_FALSE(left("B").empty());
                for (const std::string &str : aFrozen) SetInodeFlag(str, FS_IMMUTABLE_FL, false), SetInodeFlag(str, FS_APPEND_FL, false);
                aFrozen.clear();
                RemoveAll(Path("A"));
                RemoveAll(Path("B"));
                unlink(Path("A.log").c_str());
                unlink(Path("B.log").c_str());
            }
}

TEST_F(ReadAhead, every_edge_of_its_window_gives_the_same_record_in_every_mode) {
    /* One directory of n entries of every kind, interleaved in the order the search returns
    ** them, at and around the fewest names the helper looks at (serially and under -J) and
    ** the most it looks ahead; and runs of subdirectories, that stay or that go, before a
    ** file, around the window: entries passed over by their type must still move it. Each tree is run looking ahead,
    ** looking for itself, with -J8 and as a dry run: the same console bytes, status, log
    ** lines and final tree (the dry run: its tree unchanged). */
    if (geteuid() != 0) GTEST_SKIP() << "needs root for inode flags";
    RequireUserXattrs();
    const uint32_t nMin = C_READ_AHEAD_MIN, nWin = C_READ_AHEAD_WINDOW;
    struct ROW {
        bool fRun; /* a run of subdirectories before a file, else entries of every kind */
        uint32_t n;
    };
    const uint32_t nPar = C_READ_AHEAD_MIN_PARALLEL; /* the fewest under -J */
    const ROW aRows[] = {{false, nMin - 1}, {false, nMin},     {false, nMin + 1},     {false, nWin - 1},
                         {false, nWin},     {false, nWin + 1}, {false, 2 * nWin + 1}, {true, nWin - 1},
                         {true, nWin},      {true, nWin + 1},  {false, nPar - 1},     {false, nPar},
                         {false, nPar + 1}};
    for (const ROW &r : aRows) {
        SCOPED_TRACE(::testing::Message() << (r.fRun ? "a run of " : "entries of every kind: ") << r.n);
        for (const char *pszTop : {"A", "B", "C", "D"}) {
            std::string strTop = pszTop;
            ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
            char ach[32];
            if (!r.fRun) {
                ASSERT_EQ(mkdir(Path(strTop + "/W").c_str(), 0755), 0);
                for (uint32_t i = 0; i < r.n; i++) {
                    snprintf(ach, sizeof ach, "/W/e%04u", i);
                    std::string strItem = Path(strTop + ach);
                    switch (i % 7) {
                    case 0: WriteFile(strItem, "x"); break;
                    case 1:
                        WriteFile(strItem, "x");
                        ASSERT_TRUE(SetDosAttrib(strItem, "0x21"));
                        ASSERT_EQ(chmod(strItem.c_str(), 0444), 0);
                        break;
                    case 2: Make({strTop + ach + "/", strTop + ach + "/f"}); break;
                    case 3: ASSERT_EQ(symlink("../W/e0000", strItem.c_str()), 0); break;
                    case 4: ASSERT_EQ(mkfifo(strItem.c_str(), 0644), 0); break;
                    case 5:
                        Make({strTop + ach + "/", strTop + ach + "/k"});
                        Freeze(strTop + ach + "/k", FS_IMMUTABLE_FL);
                        break;
                    case 6:
                        WriteFile(strItem, "x");
                        ASSERT_TRUE(SetDosAttrib(strItem, "0x27"));
                        break;
                    }
                }
            } else {
                /* d...: subdirectories that stay (s) or go (g), then files after them. */
                for (const char *pszDir : {"/S", "/G"}) {
                    ASSERT_EQ(mkdir(Path(strTop + pszDir).c_str(), 0755), 0);
                    for (uint32_t i = 0; i < r.n; i++) {
                        snprintf(ach, sizeof ach, "%s/d%03u", pszDir, i);
                        Make({strTop + ach + "/", strTop + ach + "/k"});
                        if (pszDir[1] == 'S') Freeze(strTop + ach + "/k", FS_IMMUTABLE_FL);
                    }
                    for (int i = 0; i < 3; i++) WriteFile(Path(strTop + pszDir + "/f" + std::to_string(i)), "x");
                }
            }
        }
        if (aFrozen.empty() && r.fRun) GTEST_SKIP() << "needs root and a /tmp that keeps inode flags (chattr +i, +a)";
        auto args = [&](const char *pszTop) {
            return V{"-i" + Path(pszTop), "-l" + Path(std::string(pszTop) + ".log")};
        };
        auto as = [&](const std::string &str, const char *pszTop) { return Replace(str, Path(pszTop), Path("A")); };
        RUN runSelf = RunLookingItself(args("A"), 0);
        RUN runAhead = RunProgram(args("B"));
        V aJobs = args("C");
        aJobs.push_back("-J8");
        RUN runJobs = RunProgram(aJobs);
        V aDry = args("D");
        aDry.push_back("-n");
        V aBeforeDry = Snapshot(Path("D"));
        RUN runDry = RunProgram(aDry);
        EXPECT_EQ(Snapshot(Path("D")), aBeforeDry) << "the dry run changed its tree";
        V aLogSelf = LogMessages(Path("A.log"));
        EXPECT_GT(aLogSelf.size(), 3 * r.n);
        for (const char *pszTop : {"B", "C", "D"}) {
            SCOPED_TRACE(pszTop);
            const RUN &run = *pszTop == 'B' ? runAhead : *pszTop == 'C' ? runJobs : runDry;
            EXPECT_EQ(as(run.strOut, pszTop), runSelf.strOut);
            EXPECT_EQ(run.iStatus, runSelf.iStatus);
            V aLog;
            for (const std::string &str : LogMessages(Path(std::string(pszTop) + ".log")))
                if (str != DRY_RUN_LINE) aLog.push_back(as(str, pszTop));
            EXPECT_EQ(aLog, aLogSelf);
        }
        EXPECT_EQ(Left("B"), Left("A"));
        EXPECT_EQ(Left("C"), Left("A"));
        Thaw();
        for (const char *pszTop : {"A", "B", "C", "D"}) {
            RemoveAll(Path(pszTop));
            unlink(Path(std::string(pszTop) + ".log").c_str());
        }
    }
}

TEST_F(ReadAhead, another_process_deleting_meanwhile_leaves_the_same_end) {
    /* A second process removes every third file of the wide directories, and every fourth
    ** subdirectory, while the run goes, looking ahead or with -J8: the run passes over what
    ** it finds gone, prints nothing, and the tree goes. */
    for (int iRound = 0; iRound < 10; iRound++) {
        SCOPED_TRACE(iRound % 2 ? "-J8" : "looking ahead");
        ASSERT_EQ(mkdir(Path("T").c_str(), 0755), 0);
        for (int d = 0; d < 40; d++) {
            std::string strDir = Path("T/d" + std::to_string(d));
            ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((strDir + "/s").c_str(), 0755), 0);
            for (int i = 0; i < 200; i++) WriteFile(strDir + "/f" + std::to_string(i), "x");
        }
        std::thread th([&] {
            for (int d = 39; d >= 0; d--) {
                for (int i = 0; i < 200; i += 3) unlink(Path("T/d" + std::to_string(d) + "/f" + std::to_string(i)).c_str());
                if (d % 4 == 0) rmdir(Path("T/d" + std::to_string(d) + "/s").c_str());
            }
        });
        V aArgs = {"-i" + Path("T"), "-l" + Path("t.log")};
        if (iRound % 2) aArgs.push_back("-J8");
        RUN run = RunProgram(aArgs);
        th.join();
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_FALSE(Exists(Path("T")));
        LOGSHAPE shape = ReadLogShape(Path("t.log"));
        EXPECT_EQ(shape.cFragments + shape.cGlued, 0);
        unlink(Path("t.log").c_str());
    }
}


/* ---------------------------------------------------------------- removing from the far end */

/* Under strTop, one directory W of n entries of every kind, interleaved in the order the
** search returns them: plain and read-only files, files with stored attributes, links,
** FIFOs, hard links to a file before them, subdirectories that go and that stay, files
** that cannot go (immutable; root's, in a sticky directory, for a run as a user), and
** unless fSubdirsGo, subdirectories holding one. */
void ReadAhead::MakeWide(const std::string &strTop, uint32_t n, uid_t uid, V &aToFreeze, bool fSubdirsGo) {
    ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path(strTop + "/W").c_str(), 0755), 0);
    char ach[32];
    std::vector<std::string> aRoots;
    for (uint32_t i = 0; i < n; i++) {
        snprintf(ach, sizeof ach, "/W/e%05u", i);
        std::string strItem = Path(strTop + ach);
        switch (i % 9) {
        case 0: case 7: WriteFile(strItem, "x"); break;
        case 1:
            WriteFile(strItem, "x");
            chmod(strItem.c_str(), 0444);
            SetDosAttrib(strItem, "0x21");
            break;
        case 2: ASSERT_EQ(symlink("e00000", strItem.c_str()), 0); break;
        case 3: ASSERT_EQ(mkfifo(strItem.c_str(), 0644), 0); break;
        case 4: ASSERT_EQ(link(Path(strTop + "/W/e00000").c_str(), strItem.c_str()), 0); break;
        case 5:
            ASSERT_EQ(mkdir(strItem.c_str(), 0755), 0);
            WriteFile(strItem + "/f", "x");
            if (i % 2 && !fSubdirsGo) aToFreeze.push_back(strItem + "/f");
            break;
        case 6:
            WriteFile(strItem, "x");
            if (i % 4 == 0) aToFreeze.push_back(strItem);
            else aRoots.push_back(strItem);
            break;
        case 8: WriteFile(strItem, "x"); SetDosAttrib(strItem, "0x27"); break;
        }
    }
    ASSERT_EQ(system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + Path(strTop) + "'").c_str()), 0);
    ASSERT_EQ(chmod(Path(strTop + "/W").c_str(), 01777), 0);
    for (const std::string &str : aRoots) ASSERT_EQ(lchown(str.c_str(), 0, 0), 0);
}

TEST_F(ReadAhead, removing_from_the_far_end_changes_nothing_of_what_a_run_does) {
    /* Without a log, a directory of C_REMOVE_AHEAD_MIN names or more has its files removed
    ** from both ends at once: at, below and above that count, and past a few thousand,
    ** serially and with -J8, as root and as the tree's owner, the same console bytes, exit
    ** status and final tree as the run that removes each itself; -B alike. */
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a second owner and inode flags";
    RequireUserXattrs();
    ASSERT_EQ(lchown(strRoot.c_str(), 65534, 65534), 0);
    for (uint32_t n : {C_REMOVE_AHEAD_MIN - 1, C_REMOVE_AHEAD_MIN, C_REMOVE_AHEAD_MIN + 1, 3 * C_REMOVE_AHEAD_MIN + 7})
        for (uid_t uid : {uid_t(0), uid_t(65534)})
            for (const char *pszMode : {"", "-J8", "-B"}) {
                SCOPED_TRACE(::testing::Message() << n << " entries, " << (uid ? "as a user " : "as root ") << pszMode);
                std::vector<std::string> aFrozenHere;
                /* Under -B every subdirectory goes, so that the run reaches the files. */
                bool fSubdirsGo = !strcmp(pszMode, "-B");
                MakeWide("A", n, uid, aFrozenHere, fSubdirsGo);
                MakeWide("B", n, uid, aFrozenHere, fSubdirsGo);
                for (const std::string &str : aFrozenHere) Freeze(str.substr(strRoot.size() + 1), FS_IMMUTABLE_FL);
                if (aFrozen.empty()) GTEST_SKIP() << "needs a /tmp that keeps inode flags (chattr +i)";
                auto args = [&](const char *pszTop) {
                    V a = {"-i" + Path(pszTop)};
                    if (*pszMode) a.push_back(pszMode);
                    return a;
                };
                RUN runSelf = RunLookingItself(args("A"), uid);
                RUNOPTS opts;
                opts.uid = uid;
                RUN runAhead = RunProgram(args("B"), opts);
                EXPECT_EQ(Replace(runSelf.strOut, Path("A"), Path("B")), runAhead.strOut);
                EXPECT_EQ(runSelf.iStatus, runAhead.iStatus);
                EXPECT_NE(runAhead.strOut, "");
                EXPECT_EQ(Left("B"), Left("A"));
                Thaw();
                RemoveAll(Path("A"));
                RemoveAll(Path("B"));
            }
}

TEST_F(ReadAhead, a_file_removed_from_the_far_end_costs_its_one_removal) {
    /* Counted by strace: every file of a wide directory is named by one unlinkat() in all
    ** (some of them the helper's, on a thread of its own), and by no look; a file that
    ** cannot go is still looked at and tried again, and reported. So with a record beside
    ** the tree, which no name of the directory lists. */
    if (geteuid() != 0) GTEST_SKIP() << "needs root for inode flags";
    if (system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "needs strace (apt-get install strace)";
    const uint32_t n = 2 * C_REMOVE_AHEAD_MIN;
    for (bool fRecord : {false, true}) {
        SCOPED_TRACE(fRecord ? "a record beside the tree" : "no record");
        MakeFiles("T", n);
        char ach[32];
        Freeze("T/f00100", FS_IMMUTABLE_FL);
        Freeze("T/f02000", FS_IMMUTABLE_FL);
        if (aFrozen.size() != 2) GTEST_SKIP() << "needs a /tmp that keeps inode flags (chattr +i)";
        std::string strTrace = Path("trace");
        /* LeakSanitizer cannot work under a tracer: its check is left to the other tests. */
        std::string strCmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + strTrace +
                             "' -e trace=unlinkat,statx,newfstatat,getxattr,lgetxattr,fgetxattr,openat,openat2 '" TARNWICK_BIN
                             "' -i" +
                             Path("T") + (fRecord ? " -r" + Path("record") : "") + " > '" + Path("out") + "'";
        ASSERT_EQ(system(strCmd.c_str()), 0);
        std::map<std::string, int> mapUnlinks, mapLooks;
        std::set<std::string> setPids, setMain;
        std::ifstream in(strTrace);
        std::smatch m;
        for (std::string strLine; std::getline(in, strLine);) {
            if (std::regex_search(strLine, m, std::regex("^(\\d+) +unlinkat\\(\\d+, \"(f\\d+)\""))) {
                mapUnlinks[m[2]]++;
                setPids.insert(m[1]);
            } else if (std::regex_search(strLine, m, std::regex("^\\d+ +\\w+\\(\\d+, \"(f\\d+)\""))) {
                mapLooks[m[1]]++;
            }
        }
        EXPECT_EQ(mapUnlinks.size(), n);
        for (uint32_t i = 0; i < n; i++) {
            snprintf(ach, sizeof ach, "f%05u", i);
            bool fStays = i == 100 || i == 2000;
            EXPECT_EQ(mapUnlinks[ach], fStays ? 2 : 1) << ach;
            EXPECT_EQ(mapLooks.count(ach) > 0, fStays) << ach;
        }
        EXPECT_GE(setPids.size(), 2u) << "the helper removed nothing";
        EXPECT_EQ(ReadFile(Path("out")), Report(8, Path("T/f00100"), 5) +
                                             Report(8, Path("T/f02000"), 5) +
                                             Report(5, Path("T"), 145));
        if (fRecord) {
            EXPECT_NE(ReadFile(Path("record")).find("\"kind\":\"summary\""), std::string::npos);
        }
        Thaw();
        RemoveAll(Path("T"));
    }
}

TEST_F(ReadAhead, a_run_stopped_in_a_wide_directory_counts_what_the_helper_removed) {
    /* A stop asked for in the middle of a wide directory: the files the run counts as
    ** removed are the files gone, those the helper removed from the far end included. The
    ** run is this process's child; it stops as Ctrl-C would have it stop. */
    const uint32_t n = 40000;
    bool fMidway = false;
    for (int iTry = 0; iTry < 3 && !fMidway; iTry++) {
        MakeFiles("T", n);
        /* What the run counted is what its record's summary says. */
        std::string strRecord = Path("rec.json");
        unlink(strRecord.c_str());
        pid_t pid = fork();
        if (pid == 0) {
            alarm(C_RUN_SECONDS_MAX);
            ResetRunState();
            std::string strArg = "-i" + Path("T"), strRecArg = "-r" + strRecord;
            char *argv[] = {const_cast<char *>("tarnwick"), const_cast<char *>(strArg.c_str()), const_cast<char *>("-s"),
                            const_cast<char *>(strRecArg.c_str()), nullptr};
            /* The stop is asked for once the first file and the last are gone: the run and
            ** the helper are both under way. */
            std::string strFirst = Path("T/f00000"), strLast = Path("T/f" + std::to_string(n - 1));
            std::thread th([&] {
                auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(C_RUN_SECONDS_MAX);
                while ((Exists(strFirst) || Exists(strLast)) && std::chrono::steady_clock::now() < tEnd)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                iStopSignal.store(SIGINT);
            });
            int iStatus = TarnwickMain(4, argv);
            th.join();
            _exit(iStatus);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::string strSummary = ReadFile(strRecord);
        size_t offCount = strSummary.rfind("\"files_removed\":");
        ASSERT_NE(offCount, std::string::npos);
        uint64_t cCounted = std::stoull(strSummary.substr(offCount + 16));
        uint64_t cLeft = Snapshot(Path("T")).size();
        /* Midway: files gone from both ends, and files left. */
        bool fBothEnds = !Exists(Path("T/f00000")) && !Exists(Path("T/f" + std::to_string(n - 1)));
        SCOPED_TRACE(::testing::Message() << "try " << iTry << ": " << cLeft << " left");
        EXPECT_EQ(cCounted, n - cLeft);
        fMidway = cLeft > 0 && fBothEnds;
        if (fMidway) {
            EXPECT_EQ(WEXITSTATUS(status), 130);
        }
        RemoveAll(Path("T"));
    }
    EXPECT_TRUE(fMidway) << "no try stopped with files gone from both ends and files left";
}

TEST_F(ReadAhead, a_record_inside_a_wide_directory_stays) {
    /* A file the run holds (here its record) among the names of a wide directory: no
    ** removal ahead takes it; it is refused as busy, reported, and every other file goes. */
    const uint32_t n = 2 * C_REMOVE_AHEAD_MIN;
    MakeFiles("T", n);
    std::string strRecord = Path("T/f01500");
    RUN run = RunProgram({"-i" + Path("T"), "-r" + strRecord});
    EXPECT_EQ(run.strOut, Report(8, strRecord, 32) +
                              Report(5, Path("T"), 145));
    std::vector<std::string> aLeft = Snapshot(Path("T"));
    ASSERT_EQ(aLeft.size(), 1u);
    EXPECT_EQ(aLeft[0].rfind("f01500 [", 0), 0u);
    EXPECT_NE(ReadFile(strRecord).find("\"kind\":\"summary\""), std::string::npos);
}

/* A file system whose files' numbers its listings do not give (as FUSE without numbers of
** its own): the held file's says FUSE, and every listed number is 0. Each look at a name
** of the tree is counted. */
SYSCALLS sysBeforeListing;
bool fListsOthers = false;
std::atomic<int> cNameLooks{0};

/* The record's second name, given once the run holds it: a record of two names in the tree
** is refused when it is opened. */
std::string strSecondName, strFirstName;

int FstatfsListingOthers(int fd, struct statfs *p) {
    int r = sysBeforeListing.pfnFstatfs(fd, p);
    struct stat st;
    bool fRegular = r == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fRegular && !strSecondName.empty()) {
        EXPECT_EQ(link(strFirstName.c_str(), strSecondName.c_str()), 0);
        strSecondName.clear();
    }
    if (fRegular && fListsOthers) p->f_type = 0x65735546;
    return r;
}

ssize_t GetdentsListingOthers(int fd, void *pBuf, size_t cb) {
    ssize_t cbGot = sysBeforeListing.pfnGetdents(fd, pBuf, cb);
    for (ssize_t off = 0; fListsOthers && off < cbGot;) {
        char *pRec = static_cast<char *>(pBuf) + off;
        unsigned short cbRec;
        memcpy(&cbRec, pRec + 16, sizeof cbRec);
        memset(pRec, 0, 8);
        off += cbRec;
    }
    return cbGot;
}

int StatxCountingNames(int fd, const char *pszName, int flags, unsigned mask, struct statx *p) {
    if (*pszName == 'f' || *pszName == 'r' || *pszName == 'l') cNameLooks++;
    return sysBeforeListing.pfnStatx(fd, pszName, flags, mask, p);
}

TEST_F(ReadAhead, the_record_is_told_from_a_directory_s_files_by_the_number_its_listing_gives) {
    /* Without a log a file costs its removal alone, a record too: the listing's inode
    ** numbers tell the record's file (here inside the tree, given a second name once the
    ** run holds it) from the
    ** others, and only those two are looked at. Where the record's file system lists other
    ** numbers than its files', every file is looked at, and neither name goes, though every
    ** listed number is 0. In a wide directory, so that a removal ahead would take them. */
    const uint32_t n = 2 * C_REMOVE_AHEAD_MIN;
    for (bool fOthers : {false, true}) {
        SCOPED_TRACE(fOthers ? "numbers not its own" : "its own numbers");
        MakeFiles("T", n);
        std::string strRecord = Path("T/rec"), strLink = Path("T/link");
        WriteFile(strRecord, "");
        strFirstName = strRecord;
        strSecondName = strLink;
        sysBeforeListing = sysCur;
        fListsOthers = fOthers;
        cNameLooks = 0;
        sysCur.pfnFstatfs = FstatfsListingOthers;
        sysCur.pfnGetdents = GetdentsListingOthers;
        sysCur.pfnStatx = StatxCountingNames;
        RUN run = RunInProcess({"-i" + Path("T"), "-r" + strRecord});
        PlatResetSysCalls();
        EXPECT_EQ(run.strOut, Report(8, strLink, 32) +
                                  Report(8, strRecord, 32) +
                                  Report(5, Path("T"), 145));
        EXPECT_EQ(cNameLooks.load(), fOthers ? static_cast<int>(n) + 2 : 2);
        EXPECT_EQ(Snapshot(Path("T")).size(), 2u);
        EXPECT_NE(ReadFile(strRecord).find("\"kind\":\"summary\""), std::string::npos);
        RemoveAll(Path("T"));
    }
}

TEST_F(ReadAhead, wide_directories_side_by_side_under_J_share_the_helper) {
    /* Sixteen directories of more names than the helper takes, removed by -J8 without a log:
    ** one thread's job has the helper while the others ask for it and remove for
    ** themselves; nothing is reported, the status is 0 and the tree goes, every round. */
    for (int iRound = 0; iRound < 4; iRound++) {
        SCOPED_TRACE(iRound);
        ASSERT_EQ(mkdir(Path("T").c_str(), 0755), 0);
        for (int d = 0; d < 16; d++) MakeFiles("T/d" + std::to_string(d), C_REMOVE_AHEAD_MIN + 100);
        RUN run = RunProgram({"-i" + Path("T"), "-J8"});
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_FALSE(Exists(Path("T")));
        if (Exists(Path("T"))) RemoveAll(Path("T"));
    }
}

} // namespace
