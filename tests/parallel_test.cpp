/* parallel_test.cpp: -J, several threads deleting at once, against the serial run on twin
** trees with failures in them: the same console bytes, exit status, log lines and final
** tree; after a kill, the serial log cut short and nothing changed far beyond it. */
#include "testutil.h"

#include "engine.h"
#include "report.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <set>
#include <cstring>
#include <random>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using V = std::vector<std::string>;

std::string Replace(const std::string &str, const std::string &strFrom, const std::string &strTo) {
    std::string strOut;
    size_t i = 0;
    for (size_t k; (k = str.find(strFrom, i)) != std::string::npos; i = k + strFrom.size())
        strOut += str.substr(i, k - i) + strTo;
    return strOut + str.substr(i);
}

class Parallel : public TempTree {
  protected:
    void TearDown() override {
        Thaw();
        for (const std::string &str : aMounts) umount2(str.c_str(), MNT_DETACH);
        TempTree::TearDown();
    }
    void Thaw() {
        for (const std::string &str : aFrozen) SetInodeFlag(str, FS_IMMUTABLE_FL, false), SetInodeFlag(str, FS_APPEND_FL, false);
        aFrozen.clear();
    }
    void Freeze(const std::string &strRel, long fl) {
        if (SetInodeFlag(Path(strRel), fl, true)) aFrozen.push_back(Path(strRel));
    }
    /* Under strTop, owned by uid: forty directories of three subdirectories, of sizes that
    ** make the threads overtake one another, and among them every kind of failure a run
    ** skips: immutable files, an append-only directory, another owner's files in a sticky
    ** directory, a read-only directory, a mount point. */
    void MakeTwin(const std::string &strTop, uid_t uid) {
        ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
        for (int d = 0; d < 40; d++) {
            std::string strDir = strTop + "/d" + std::to_string(d);
            ASSERT_EQ(mkdir(Path(strDir).c_str(), 0755), 0);
            for (int s = 0; s < 3; s++) {
                std::string strSub = strDir + "/s" + std::to_string(s);
                ASSERT_EQ(mkdir(Path(strSub).c_str(), 0755), 0);
                int cFiles = (d * 7 + s * 13) % 40;
                for (int i = 0; i < cFiles; i++) {
                    std::string strFile = Path(strSub + "/f" + std::to_string(i));
                    WriteFile(strFile, "x");
                    if (i % 3 == 0) chmod(strFile.c_str(), 0444);
                    if (i % 5 == 0) SetDosAttrib(strFile, i % 2 ? "0x21" : "0x27");
                }
            }
            WriteFile(Path(strDir + "/top"), "x");
        }
        ASSERT_EQ(system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + Path(strTop) + "'").c_str()), 0);
        chmod(Path(strTop + "/d3/s1").c_str(), 0555);
        ASSERT_EQ(chmod(Path(strTop + "/d9/s0").c_str(), 01777), 0);
        for (int i = 0; i < 40; i += 4) {
            std::string strFile = Path(strTop + "/d9/s0/f" + std::to_string(i));
            if (Exists(strFile)) {
                ASSERT_EQ(lchown(strFile.c_str(), 0, 0), 0);
            }
        }
        for (int i = 0; i < 40; i += 6) Freeze(strTop + "/d17/s2/f" + std::to_string(i), FS_IMMUTABLE_FL);
        Freeze(strTop + "/d25/s1", FS_APPEND_FL);
        ASSERT_EQ(mkdir(Path(strTop + "/d31/mnt").c_str(), 0755), 0);
        if (mount("none", Path(strTop + "/d31/mnt").c_str(), "tmpfs", 0, "size=64k") == 0)
            aMounts.push_back(Path(strTop + "/d31/mnt"));
    }
    /* What is left, item by item with its mode and content; twins differ in their times. */
    V Left(const std::string &strTop) {
        V a;
        for (const std::string &str : Snapshot(Path(strTop)))
            if (str.rfind("d0/run.log", 0) != 0) /* it names its own tree */
                a.push_back(std::regex_replace(str, std::regex(" mtime [0-9.]+"), ""));
        return a;
    }
    void Clear() {
        Thaw();
        for (const std::string &str : aMounts) umount2(str.c_str(), MNT_DETACH);
        aMounts.clear();
        RemoveAll(Path("A"));
        RemoveAll(Path("B"));
        unlink(Path("A.log").c_str());
        unlink(Path("B.log").c_str());
    }
    V aFrozen, aMounts;
};

TEST_F(Parallel, deleting_at_once_writes_and_leaves_what_the_serial_run_does) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a second owner, inode flags and a mount";
    RequireUserXattrs();
    ASSERT_EQ(lchown(strRoot.c_str(), 65534, 65534), 0);
    /* With -B the run is serial: the first failure leaves everything after it as it was. */
    struct ROW {
        const char *pszJobs;
        bool fLogInside;
        bool fStop;
    };
    const ROW aRows[] = {{"-J2", false, false}, {"-J8", false, false}, {"-J8", true, false},
                         {"-J", true, false},   {"-j8", false, true},  {"-J", true, true}};
    for (uid_t uid : {uid_t(0), uid_t(65534)})
        for (const ROW &r : aRows) {
                const char *pszJobs = r.pszJobs;
                bool fLogInside = r.fLogInside;
                SCOPED_TRACE(::testing::Message() << (uid ? "as a user" : "as root") << ", " << pszJobs
                                                  << (fLogInside ? ", the log inside" : "") << (r.fStop ? ", -B" : ""));
                MakeTwin("A", uid);
                MakeTwin("B", uid);
                auto log = [&](const std::string &strTop) {
                    return fLogInside ? Path(strTop + "/d0/run.log") : Path(strTop + ".log");
                };
                RUNOPTS opts;
                opts.uid = uid;
                V aSerial = {"-i" + Path("A"), "-l" + log("A")}, aAtOnce = {"-i" + Path("B"), "-l" + log("B"), pszJobs};
                if (r.fStop) aSerial.push_back("-b"), aAtOnce.push_back("-B");
                RUN runSerial = RunProgram(aSerial, opts);
                RUN runAtOnce = RunProgram(aAtOnce, opts);
                EXPECT_EQ(Replace(runSerial.strOut, Path("A"), Path("B")), runAtOnce.strOut);
                EXPECT_EQ(runSerial.iStatus, runAtOnce.iStatus);
                EXPECT_NE(runAtOnce.strOut, "");
                V aLogA = LogMessages(log("A"));
                for (std::string &str : aLogA) str = Replace(str, Path("A"), Path("B"));
                V aLogB = LogMessages(log("B"));
                EXPECT_EQ(aLogA, aLogB);
                EXPECT_GT(aLogB.size(), r.fStop ? 10u : 2000u);
                EXPECT_EQ(Left("A"), Left("B"));
                EXPECT_FALSE(Left("B").empty());
                Clear();
            }
}

TEST_F(Parallel, a_failure_that_ends_the_run_ends_it_with_the_same_record) {
    /* Another owner's read-only directory that cannot be emptied ends the run even without
    ** -B. The record is the serial run's to the end; directories after it that were under
    ** way may be gone, never more than the window of them, and nothing else. Another
    ** owner's directory that cannot be searched ends the first pass: nothing is deleted,
    ** however far the other searches ran. */
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second owner";
    uid_t uid = 65534;
    ASSERT_EQ(lchown(strRoot.c_str(), uid, uid), 0);
    for (int iRound = 0; iRound < 4; iRound++) {
        mode_t modeR = iRound % 2 ? 0700 : 0555;
        SCOPED_TRACE(::testing::Message() << std::oct << modeR);
        for (const char *pszTop : {"A", "B"}) {
            std::string strTop = pszTop;
            ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
            for (int d = 0; d < 400; d++) {
                std::string strDir = strTop + "/d" + std::to_string(1000 + d);
                ASSERT_EQ(mkdir(Path(strDir).c_str(), 0755), 0);
                for (int i = 0; i < 10; i++) WriteFile(Path(strDir + "/f" + std::to_string(i)), "x");
            }
            ASSERT_EQ(system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + Path(strTop) + "'").c_str()), 0);
            /* Taken tenth, in descending order of names, with 390 after it. */
            ASSERT_EQ(mkdir(Path(strTop + "/d1390/R").c_str(), 0755), 0);
            WriteFile(Path(strTop + "/d1390/R/f"), "x");
            ASSERT_EQ(mkdir(Path(strTop + "/d1390/R/S").c_str(), 0755), 0);
            ASSERT_EQ(chmod(Path(strTop + "/d1390/R").c_str(), modeR), 0);
        }
        V aBefore = Snapshot(Path("B"));
        RUNOPTS opts;
        opts.uid = uid;
        RUN runSerial = RunProgram({"-i" + Path("A"), "-l" + Path("A.log")}, opts);
        RUN runAtOnce = RunProgram({"-i" + Path("B"), "-l" + Path("B.log"), "-J8"}, opts);
        EXPECT_EQ(runSerial.iStatus, 1);
        EXPECT_EQ(Replace(runSerial.strOut, Path("A"), Path("B")), runAtOnce.strOut);
        EXPECT_EQ(runSerial.iStatus, runAtOnce.iStatus);
        V aLogA = LogMessages(Path("A.log"));
        for (std::string &str : aLogA) str = Replace(str, Path("A"), Path("B"));
        EXPECT_EQ(aLogA, LogMessages(Path("B.log")));
        /* Whatever the parallel run left, the serial run left too; what only the serial
        ** run left lies in directories taken within the window after the failing one. */
        auto names = [&](const std::string &strTop) {
            std::set<std::string> set;
            for (const std::string &str : Snapshot(Path(strTop))) set.insert(str.substr(0, str.find(' ')));
            return set;
        };
        std::set<std::string> aA = names("A"), setB = names("B");
        if (modeR == 0700) {
            EXPECT_EQ(runAtOnce.strOut, Report(2, NO_NAME, 5));
            EXPECT_EQ(Snapshot(Path("B")), aBefore);
        }
        for (const std::string &str : setB) EXPECT_TRUE(aA.count(str)) << str;
        EXPECT_LE(setB.size(), aA.size());
        for (const std::string &str : aA) {
            if (setB.count(str)) continue;
            /* R's job, then its parent's, then the rest of the window. */
            int d = std::stoi(str.substr(1, 4));
            EXPECT_TRUE(d <= 1390 && d >= 1390 - (static_cast<int>(C_AHEAD) - 2)) << str;
        }
        EXPECT_TRUE(Exists(Path("B/d1000")));
        chmod(Path("A/d1390/R").c_str(), 0755);
        chmod(Path("B/d1390/R").c_str(), 0755);
        Clear();
    }
}

TEST_F(Parallel, killed_at_random_moments_the_log_is_the_serial_log_cut_short) {
    /* The serial order is the dry run's record of a twin. After a kill the log is that
    ** record cut at some point, and items gone without a line of their own lie only in the
    ** directory the log ends in and in the window after it (the next may hold the record,
    ** its lines not yet written, with the window ahead of it). Every fiftieth directory is
    ** large, so that the threads run far ahead of it. A second run finishes. */
    std::mt19937 rng(20261219);
    for (int iRound = 0; iRound < 5; iRound++) {
        SCOPED_TRACE(iRound);
        for (const char *pszTop : {"A", "B"}) {
            std::string strTop = pszTop;
            ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
            for (int d = 0; d < 700; d++) {
                std::string strDir = Path(strTop + "/d" + std::to_string(d));
                ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
                int cFiles = d % 50 == 7 ? 1500 : 5;
                for (int i = 0; i < cFiles; i++) WriteFile(strDir + "/f" + std::to_string(i), "x");
            }
        }
        RUN runDry = RunProgram({"-i" + Path("A"), "-l" + Path("A.log"), "-N"});
        ASSERT_EQ(runDry.iStatus, 0);
        V aSerial;
        for (const std::string &str : LogMessages(Path("A.log")))
            if (str != DRY_RUN_LINE) aSerial.push_back(Replace(str, Path("A"), Path("B")));
        std::map<std::string, size_t> mapJob; /* each directory's place in the serial order */
        const std::string strStart = "Starting File Delete for Directory ";
        for (const std::string &str : aSerial)
            if (str.rfind(strStart, 0) == 0) mapJob.emplace(str.substr(strStart.size()), mapJob.size());
        ASSERT_EQ(mapJob.size(), 701u);

        std::vector<std::string> aItems;
        for (const std::string &str : Snapshot(Path("B"))) aItems.push_back(str.substr(0, str.find(' ')));
        pid_t pid = fork();
        if (pid == 0) {
            execl(TARNWICK_BIN, TARNWICK_BIN, ("-i" + Path("B")).c_str(), ("-l" + Path("B.log")).c_str(), "-J8",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200000));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);

        LOGSHAPE shape = ReadLogShape(Path("B.log"));
        EXPECT_EQ(shape.cGlued, 0);
        EXPECT_LE(shape.cFragments, 1);
        ASSERT_LE(shape.aMessages.size(), aSerial.size());
        for (size_t i = 0; i < shape.aMessages.size(); i++) ASSERT_EQ(shape.aMessages[i], aSerial[i]) << i;
        size_t iLast = 0;
        for (const std::string &str : shape.aMessages)
            if (str.rfind(strStart, 0) == 0) iLast = mapJob[str.substr(strStart.size())];
        std::set<std::string> setOnRecord;
        for (const std::string &str : shape.aMessages)
            for (const char *psz : {"Deleting File ", "Deleting Directory "})
                if (str.rfind(psz, 0) == 0) setOnRecord.insert(str.substr(strlen(psz)));
        for (const std::string &strRel : aItems) {
            std::string strItem = Path("B/" + strRel);
            if (strItem.back() == '/') strItem.pop_back();
            if (Exists(strItem) || setOnRecord.count(strItem)) continue;
            std::string strDir = strRel.back() == '/' ? strItem : strItem.substr(0, strItem.rfind('/'));
            ASSERT_TRUE(mapJob.count(strDir)) << strItem;
            EXPECT_LE(mapJob[strDir], iLast + C_AHEAD) << strItem << " gone, the log at directory " << iLast;
        }
        RUN runAgain = RunProgram({"-i" + Path("B"), "-J8"});
        EXPECT_EQ(runAgain.strOut, "");
        EXPECT_EQ(runAgain.iStatus, 0);
        EXPECT_FALSE(Exists(Path("B")));
        Clear();
    }
}

TEST_F(Parallel, every_edge_of_its_window_and_of_what_a_job_keeps_gives_the_serial_record) {
    /* Behind a head directory slow enough that the others run ahead of it: as many small
    ** directories as the window holds, one fewer and one more, each of entries of every kind
    ** with a subdirectory that stays; and directories whose kept lines come to one byte under,
    ** exactly at and one byte over what a job keeps before it waits for its turn. -J8 and the
    ** dry run against the serial run: the same console bytes, status, log lines and tree. */
    if (geteuid() != 0) GTEST_SKIP() << "needs root for inode flags";
    RequireUserXattrs();
    struct ROW {
        const char *pszName;
        size_t cDirs;      /* small directories; 0: the kept-lines edge instead */
    };
    const ROW aRows[] = {{"the window less one", C_AHEAD - 1}, {"the window", C_AHEAD},
                         {"the window and one", C_AHEAD + 1}, {"what a job keeps", 0}};
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.pszName);
        /* The kept lines of a directory of plain files, as the run will log them. */
        auto kept = [](const std::string &strDir, const V &aNames, const V &aAttrs) {
            V aMessages = {"Starting File Delete for Directory " + strDir, "Doing Find First for " + strDir + "/*.*"};
            for (size_t i = 0; i < aNames.size(); i++) {
                aMessages.push_back("File " + strDir + "/" + aNames[i] + " Attributes are " + aAttrs[i]);
                aMessages.push_back("Deleting File " + strDir + "/" + aNames[i]);
            }
            for (const std::string &str : {std::string("Find Next Returned 18"), "Directory " + strDir + " Attributes are 10",
                                           "Deleting Directory " + strDir})
                aMessages.push_back(str);
            size_t cb = 0;
            for (const std::string &str : aMessages) cb += CB_KEPT_HEAD + 18 + str.size() + 1;
            return cb;
        };
        std::map<std::string, size_t> mapKept; /* directory of A: the bytes it must keep */
        for (const char *pszTop : {"A", "B", "C"}) {
            std::string strTop = pszTop;
            ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
            /* The head: taken first, as its name is found last. */
            ASSERT_EQ(mkdir(Path(strTop + "/zz").c_str(), 0755), 0);
            for (int i = 0; i < 3000; i++) WriteFile(Path(strTop + "/zz/f" + std::to_string(i)), "x");
            char ach[32];
            for (size_t d = 0; d < r.cDirs; d++) {
                snprintf(ach, sizeof ach, "/d%03zu", d);
                std::string strDir = strTop + ach;
                Make({strDir + "/", strDir + "/a", strDir + "/g/", strDir + "/g/x", strDir + "/s/", strDir + "/s/k"});
                ASSERT_EQ(chmod(Path(strDir + "/a").c_str(), 0444), 0);
                ASSERT_TRUE(SetDosAttrib(Path(strDir + "/g/x"), "0x27"));
                ASSERT_EQ(symlink("a", Path(strDir + "/l").c_str()), 0);
                ASSERT_EQ(mkfifo(Path(strDir + "/p").c_str(), 0644), 0);
                if (d % 5 == 0) Freeze(strDir + "/s/k", FS_IMMUTABLE_FL);
            }
            if (r.cDirs) continue;
            for (long iDelta : {-1L, 0L, 1L}) {
                std::string strRel = strTop + (iDelta < 0 ? "/e_under" : iDelta == 0 ? "/e_at" : "/e_over");
                size_t cbWant = CB_OUT_KEPT + static_cast<size_t>(iDelta + 1) - 1;
                /* Plain files, then one name longer and one attribute of two digits to make up
                ** the last bytes (a file's two lines take each extra character of its name twice). */
                V aNames, aAttrs;
                while (kept(Path(strRel), aNames, aAttrs) + 300 < cbWant) {
                    snprintf(ach, sizeof ach, "f%04zu", aNames.size());
                    aNames.push_back(ach);
                    aAttrs.push_back("0");
                }
                size_t cbLeft = cbWant - kept(Path(strRel), aNames, aAttrs);
                if (cbLeft % 2) aAttrs.back() = "20", cbLeft--;
                aNames.back() += std::string(cbLeft / 2, 'n');
                ASSERT_EQ(kept(Path(strRel), aNames, aAttrs), cbWant);
                ASSERT_EQ(mkdir(Path(strRel).c_str(), 0755), 0);
                for (size_t i = 0; i < aNames.size(); i++) {
                    WriteFile(Path(strRel + "/" + aNames[i]), "x");
                    if (aAttrs[i] == "20") {
                        ASSERT_TRUE(SetDosAttrib(Path(strRel + "/" + aNames[i]), "0x20"));
                    }
                }
                if (*pszTop == 'A') mapKept[Path(strRel)] = cbWant;
            }
        }
        RUN runSerial = RunProgram({"-i" + Path("A"), "-l" + Path("A.log")});
        V aBeforeDry = Snapshot(Path("C"));
        RUN runDry = RunProgram({"-i" + Path("C"), "-l" + Path("C.log"), "-n"});
        EXPECT_EQ(Snapshot(Path("C")), aBeforeDry) << "the dry run changed its tree";
        RUN runAtOnce = RunProgram({"-i" + Path("B"), "-l" + Path("B.log"), "-J8"});
        V aLogA = LogMessages(Path("A.log"));
        /* The sizes the tree was made for are those the run logged. */
        for (const auto &[strDir, cbWant] : mapKept) {
            size_t cb = 0;
            bool fIn = false;
            for (const std::string &str : aLogA) {
                if (str == "Starting File Delete for Directory " + strDir) fIn = true;
                if (fIn) cb += CB_KEPT_HEAD + 18 + str.size() + 1;
                if (str == "Deleting Directory " + strDir) fIn = false;
            }
            EXPECT_EQ(cb, cbWant) << strDir;
        }
        /* The directories that stay are reported; the kept-lines edge has none. */
        if (r.cDirs) {
            EXPECT_NE(runSerial.strOut, "");
        } else {
            EXPECT_EQ(runSerial.strOut, "");
        }
        for (const char *pszTop : {"B", "C"}) {
            SCOPED_TRACE(pszTop);
            const RUN &run = *pszTop == 'B' ? runAtOnce : runDry;
            EXPECT_EQ(Replace(run.strOut, Path(pszTop), Path("A")), runSerial.strOut);
            EXPECT_EQ(run.iStatus, runSerial.iStatus);
            V aLog;
            for (const std::string &str : LogMessages(Path(std::string(pszTop) + ".log")))
                if (str != DRY_RUN_LINE) aLog.push_back(Replace(str, Path(pszTop), Path("A")));
            EXPECT_EQ(aLog, aLogA);
        }
        V aLeftA, aLeftB;
        for (const std::string &str : Left("A")) aLeftA.push_back(str);
        for (const std::string &str : Left("B")) aLeftB.push_back(Replace(str, "[B/", "[A/"));
        EXPECT_EQ(aLeftB, aLeftA);
        Clear();
        RemoveAll(Path("C"));
        unlink(Path("C.log").c_str());
    }
}

TEST_F(Parallel, a_file_with_two_names_in_the_tree_gives_one_record_in_every_mode) {
    /* A read-only file that cannot go, with a second name in a directory that goes, before
    ** or after it in the serial order: whether its mode is touched must not depend on whether
    ** the other name went first. As a user, the file and its directory are root's; as root,
    ** its directory is append-only. The serial run, -n and -J8 (several times, as the threads
    ** meet the two names in either order) print, log and leave the same. */
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a second owner and inode flags";
    for (uid_t uid : {uid_t(65534), uid_t(0)})
        for (bool fOtherFirst : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (uid ? "as a user" : "as root")
                                              << (fOtherFirst ? ", the other name first" : ", the other name after"));
            const char *pszHolder = fOtherFirst ? "a" : "b", *pszOther = fOtherFirst ? "b" : "a";
            V aOutSerial;
            V aLogSerial, aLeftSerial;
            for (int iRun = 0; iRun < 6; iRun++) {
                const char *pszMode = iRun == 0 ? "" : iRun == 1 ? "-n" : "-J8";
                SCOPED_TRACE(pszMode);
                std::string strTop = Path("T");
                ASSERT_EQ(mkdir(strTop.c_str(), 0755), 0);
                for (const char *psz : {"a", "b"}) ASSERT_EQ(mkdir((strTop + "/" + psz).c_str(), 0755), 0);
                for (int i = 0; i < 20; i++) WriteFile(strTop + "/" + pszOther + "/o" + std::to_string(i), "x");
                std::string strFile = strTop + "/" + pszHolder + "/f";
                WriteFile(strFile, "x");
                ASSERT_EQ(chmod(strFile.c_str(), 0444), 0);
                ASSERT_EQ(link(strFile.c_str(), (strTop + "/" + pszOther + "/g").c_str()), 0);
                if (uid) {
                    ASSERT_EQ(lchown(strRoot.c_str(), uid, uid), 0);
                    ASSERT_EQ(lchown(strTop.c_str(), uid, uid), 0);
                    ASSERT_EQ(system(("chown -R " + std::to_string(uid) + " '" + strTop + "/" + pszOther + "'").c_str()), 0);
                    /* The file's second name is the user's directory's; the file stays root's. */
                    ASSERT_EQ(lchown(strFile.c_str(), 0, 0), 0);
                } else {
                    Freeze("T/" + std::string(pszHolder), FS_APPEND_FL);
                    if (aFrozen.empty()) GTEST_SKIP() << "needs root and a /tmp that keeps inode flags (chattr +i, +a)";
                }
                RUNOPTS opts;
                opts.uid = uid;
                V aArgs = {"-i" + strTop, "-l" + Path("t.log")};
                if (*pszMode) aArgs.push_back(pszMode);
                RUN run = RunProgram(aArgs, opts);
                V aLog;
                for (const std::string &str : LogMessages(Path("t.log")))
                    if (str != DRY_RUN_LINE) aLog.push_back(str);
                Thaw();
                V aLeft;
                if (iRun != 1)
                    for (const std::string &str : Snapshot(strTop)) aLeft.push_back(std::regex_replace(str, std::regex(" mtime [0-9.]+"), ""));
                if (iRun == 0) {
                    EXPECT_NE(run.strOut.find(SecondMessage(8, 5)), std::string::npos) << run.strOut;
                    EXPECT_EQ(run.iStatus, 0);
                    aOutSerial = {run.strOut};
                    aLogSerial = aLog;
                    aLeftSerial = aLeft;
                } else {
                    EXPECT_EQ(run.strOut, aOutSerial[0]);
                    EXPECT_EQ(run.iStatus, 0);
                    EXPECT_EQ(aLog, aLogSerial);
                    if (iRun > 1) {
                        EXPECT_EQ(aLeft, aLeftSerial);
                    }
                }
                struct stat st;
                ASSERT_EQ(lstat(strFile.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0444u) << "the file's mode changed";
                RemoveAll(strTop);
                unlink(Path("t.log").c_str());
            }
        }
}

TEST_F(Parallel, a_dry_run_with_J_is_the_dry_run) {
    /* -n foretells each change from the ones before it, so -J leaves it serial: the same
    ** record as the dry run without it, and nothing changed. */
    for (const char *pszTop : {"A", "B"})
        for (int d = 0; d < 30; d++) {
            std::string strDir = Path(std::string(pszTop) + "/d" + std::to_string(d));
            ASSERT_EQ(system(("mkdir -p '" + strDir + "/s'").c_str()), 0);
            for (int i = 0; i < 20; i++) WriteFile(strDir + "/f" + std::to_string(i), "x");
        }
    chmod(Path("B/d7").c_str(), 0555);
    chmod(Path("A/d7").c_str(), 0555);
    V aBefore = Snapshot(Path("B"));
    RUNOPTS opts;
    opts.uid = geteuid() == 0 ? 65534 : 0;
    if (opts.uid) {
        ASSERT_EQ(system(("chown -R 65534:65534 '" + strRoot + "'").c_str()), 0);
    }
    RUN runSerial = RunProgram({"-i" + Path("A"), "-l" + Path("A.log"), "-n"}, opts);
    RUN runAtOnce = RunProgram({"-i" + Path("B"), "-l" + Path("B.log"), "-n", "-J8"}, opts);
    EXPECT_EQ(Replace(runSerial.strOut, Path("A"), Path("B")), runAtOnce.strOut);
    EXPECT_EQ(runSerial.iStatus, runAtOnce.iStatus);
    V aLogA = LogMessages(Path("A.log"));
    for (std::string &str : aLogA) str = Replace(str, Path("A"), Path("B"));
    EXPECT_EQ(aLogA, LogMessages(Path("B.log")));
    EXPECT_GT(aLogA.size(), 1000u);
    EXPECT_EQ(Snapshot(Path("B")), aBefore);
}

TEST_F(Parallel, a_small_descriptor_limit_gives_fewer_threads_never_a_failure) {
    /* Each thread keeps its own cursor down a tree 12 deep: under a limit with room for
    ** none beside the run's own, for three, for six and for all eight with few or many
    ** levels kept, the run still ends as the serial one. */
    for (long cFiles : {24L, 40L, 64L, 80L, 100L, 200L}) {
        SCOPED_TRACE(cFiles);
        for (const char *pszTop : {"A", "B"}) {
            std::string strDir = Path(pszTop);
            ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
            for (int d = 0; d < 20; d++) {
                std::string strSub = strDir + "/d" + std::to_string(d);
                for (int k = 0; k < 12; k++) {
                    ASSERT_EQ(mkdir(strSub.c_str(), 0755), 0);
                    WriteFile(strSub + "/f", "x");
                    strSub += "/n";
                }
            }
        }
        RUNOPTS opts;
        opts.cFilesLimit = cFiles;
        RUN runSerial = RunProgram({"-i" + Path("A"), "-l" + Path("A.log")}, opts);
        RUN runAtOnce = RunProgram({"-i" + Path("B"), "-l" + Path("B.log"), "-J8"}, opts);
        EXPECT_EQ(runSerial.strOut, "");
        EXPECT_EQ(runAtOnce.strOut, "");
        EXPECT_EQ(runAtOnce.iStatus, 0);
        EXPECT_FALSE(Exists(Path("B")));
        V aLogA = LogMessages(Path("A.log"));
        for (std::string &str : aLogA) str = Replace(str, Path("A"), Path("B"));
        EXPECT_EQ(aLogA, LogMessages(Path("B.log")));
        Clear();
    }
}

/* The threads a run of the program starts, counted by strace, and its standard output. */
int ThreadsStarted(const std::string &strTrace, const std::string &strArgs, std::string *pstrOut) {
    std::string strOutFile = strTrace + ".out";
    /* LeakSanitizer cannot work under a tracer: its check is left to the other tests. */
    std::string strCmd = "ASAN_OPTIONS=detect_leaks=0 timeout " + std::to_string(C_RUN_SECONDS_MAX) +
                         " strace -f -qq -o '" + strTrace + "' -e trace=clone,clone3 '" TARNWICK_BIN "' " +
                         strArgs + " > '" + strOutFile + "'";
    if (system(strCmd.c_str()) != 0) return -1;
    *pstrOut = ReadFile(strOutFile);
    std::ifstream in(strTrace);
    int c = 0;
    for (std::string strLine; std::getline(in, strLine);)
        if (std::regex_search(strLine, std::regex("^\\d+ +clone3?\\("))) c++;
    unlink(strOutFile.c_str());
    unlink(strTrace.c_str());
    return c;
}

TEST_F(Parallel, a_helper_starts_only_for_work_it_may_take) {
    /* On a chain every directory's work is the head's, which the run's own thread does:
    ** under -J8 no helper starts in either pass, with a log or without. Directories side
    ** by side give helpers work, and they start. Each run gives the serial output. */
    if (system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "needs strace (apt-get install strace)";
    struct ROW {
        const char *pszShape;
        bool fHelpers;
    };
    for (const ROW &r : {ROW{"chain", false}, ROW{"side by side", true}}) {
        SCOPED_TRACE(r.pszShape);
        for (const char *pszLog : {"", "-l"}) {
            SCOPED_TRACE(pszLog);
            std::map<std::string, int> mapThreads;
            std::map<std::string, std::string> mapOut;
            for (const char *pszJobs : {"-J1", "-J8"}) {
                std::string strTop = Path(pszJobs + 1);
                if (r.fHelpers) {
                    ASSERT_EQ(mkdir(strTop.c_str(), 0755), 0);
                    for (int d = 0; d < 24; d++) {
                        ASSERT_EQ(mkdir((strTop + "/d" + std::to_string(d)).c_str(), 0755), 0);
                        for (int f = 0; f < 20; f++) WriteFile(strTop + "/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
                    }
                } else {
                    MakeChain(strTop, 200, 0755, 0444);
                }
                std::string strArgs = "-i'" + strTop + "' " + pszJobs;
                if (*pszLog) strArgs += " -l'" + Path("run.log") + "'";
                mapThreads[pszJobs] = ThreadsStarted(Path("trace"), strArgs, &mapOut[pszJobs]);
                EXPECT_FALSE(Exists(strTop));
                unlink(Path("run.log").c_str());
            }
            ASSERT_GE(mapThreads["-J1"], 0);
            if (r.fHelpers) EXPECT_GT(mapThreads["-J8"], mapThreads["-J1"]);
            else EXPECT_EQ(mapThreads["-J8"], mapThreads["-J1"]);
            EXPECT_EQ(mapOut["-J8"], mapOut["-J1"]);
        }
    }
}

TEST_F(Parallel, on_xfs_a_number_of_threads_asked_for_is_held_to_half_the_allocation_groups) {
    /* A volume of 4 groups takes 2 threads at once: under -J8 and -J2 each pass starts one
    ** helper at most beside what -J1 starts (and a sanitizer one of its own with the
    ** first), and on one of 2 groups none; each gives the serial output and removes the
    ** tree. Without the bound -J8 starts 14. */
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a volume";
    if (system("command -v strace >/dev/null && PATH=$PATH:/usr/sbin:/sbin command -v mkfs.xfs >/dev/null") != 0)
        GTEST_SKIP() << "needs strace and mkfs.xfs (apt-get install strace xfsprogs)";
    struct ROW {
        int cGroups;
        const char *pszJobs;
        int cHelpersMost; /* beside the threads -J1 starts */
    };
    int cSerial = -1;
    for (const ROW &r : {ROW{4, "-J1", 0}, ROW{4, "-J8", 3}, ROW{4, "-J2", 3}, ROW{2, "-J8", 0}}) {
        SCOPED_TRACE(::testing::Message() << r.cGroups << " groups, " << r.pszJobs);
        std::string strImage = Path("A.img"), strMount = Path("A");
        ASSERT_EQ(mkdir(strMount.c_str(), 0755), 0);
        std::string strMake = "truncate -s 320M '" + strImage + "' && PATH=$PATH:/usr/sbin:/sbin mkfs.xfs -q -f -d agcount=" +
                              std::to_string(r.cGroups) + " '" + strImage + "' && mount -o loop '" + strImage + "' '" + strMount + "'";
        if (system(strMake.c_str()) != 0) {
            unlink(strImage.c_str());
            GTEST_SKIP() << "cannot make and mount an XFS loop volume here";
        }
        aMounts.push_back(strMount);
        std::string strTop = strMount + "/T";
        ASSERT_EQ(mkdir(strTop.c_str(), 0755), 0);
        for (int d = 0; d < 24; d++) {
            ASSERT_EQ(mkdir((strTop + "/d" + std::to_string(d)).c_str(), 0755), 0);
            for (int f = 0; f < 20; f++) WriteFile(strTop + "/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
        }
        std::string strOut;
        int cThreads = ThreadsStarted(Path("trace"), "-i'" + strTop + "' " + r.pszJobs, &strOut);
        EXPECT_FALSE(Exists(strTop));
        Clear();
        unlink(strImage.c_str());
        ASSERT_GE(cThreads, 0);
        if (cSerial < 0) cSerial = cThreads;
        EXPECT_LE(cThreads - cSerial, r.cHelpersMost);
        EXPECT_EQ(strOut, "");
    }
}

/* Every open of a directory, by what it opened; and, with fNoAtOnce, a kernel that takes
** one component a call, as where openat2() is missing. */
std::mutex mxOpens;
std::map<std::string, int> mapOpens;
bool fNoAtOnce = false;
SYSCALLS sysBeforeCount;

size_t cPartsMost = 0; /* the most components one guarded open was given */
size_t cPathOpens = 0;  /* opens with O_PATH, which open nothing for reading */

/* The start directory's file system said to serve each call from another process. */
int WaitingFstatfs(int fd, struct statfs *p) {
    int r = sysBeforeCount.pfnFstatfs(fd, p);
    if (r == 0) p->f_type = 0x65735546; /* FUSE */
    return r;
}

int CountingOpenat2(int fdDir, const char *pszName, int flags, uint64_t resolve) {
    if (fNoAtOnce && strchr(pszName, '/')) {
        errno = ENOSYS;
        return -1;
    }
    if (resolve) {
        std::lock_guard<std::mutex> lock(mxOpens);
        cPartsMost = std::max(cPartsMost, 1 + static_cast<size_t>(std::count(pszName, pszName + strlen(pszName), '/')));
    }
    int fd = sysBeforeCount.pfnOpenat2(fdDir, pszName, flags, resolve);
    if (fd >= 0 && (flags & O_PATH)) {
        /* Of the tree's directories: not the steps to the log's. */
        std::lock_guard<std::mutex> lock(mxOpens);
        if (resolve) cPathOpens++;
    } else if (fd >= 0) {
        char ach[PATH_MAX];
        ssize_t cch = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), ach, sizeof ach - 1);
        std::lock_guard<std::mutex> lock(mxOpens);
        mapOpens[cch > 0 ? std::string(ach, static_cast<size_t>(cch)) : "?"]++;
    }
    return fd;
}

TEST_F(Parallel, a_directory_is_opened_twice_a_run_and_once_more_a_subdirectory_under_j_and_one_step_a_call_gives_the_same_record) {
    /* The threads jump from one branch to another; a jump down several levels is one open,
    ** so that the directories passed over on the way are not opened.
    ** Where the kernel takes one component a call, the run walks step by step to the same
    ** record. Where each call waits for another process, the walk holds O_PATH handles and
    ** a directory is opened for reading twice a run under -J8 too. A read-only directory
    ** and read-only files are among them. */
    auto make = [&](const std::string &strTop) {
        ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
        for (int a = 0; a < 6; a++)
            for (int b = 0; b < 4; b++)
                for (int c = 0; c < 3; c++) {
                    std::string strDir = strTop + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c);
                    ASSERT_EQ(system(("mkdir -p '" + Path(strDir) + "'").c_str()), 0);
                    for (int f = 0; f < (a + b + c) % 5 * 3; f++) {
                        WriteFile(Path(strDir + "/f" + std::to_string(f)), "x");
                        if (f % 4 == 1) chmod(Path(strDir + "/f" + std::to_string(f)).c_str(), 0444);
                    }
                }
        chmod(Path(strTop + "/a2/b1").c_str(), 0555);
    };
    struct ROW {
        const char *pszJobs;
        bool fNoAtOnce;
        bool fWaits;
    };
    std::map<std::string, RUN> mapRuns;
    std::map<std::string, V> mapLogs;
    for (const ROW &r : {ROW{"-J1", false, false}, ROW{"-J8", false, false}, ROW{"-J1", true, false},
                         ROW{"-J8", true, false}, ROW{"-J1", false, true}, ROW{"-J8", false, true}}) {
        std::string strKey = std::string(r.pszJobs) + (r.fNoAtOnce ? ", one step a call" : "") +
                             (r.fWaits ? ", each call waiting" : "");
        SCOPED_TRACE(strKey);
        make("A");
        sysBeforeCount = sysCur;
        sysCur.pfnOpenat2 = CountingOpenat2;
        if (r.fWaits) sysCur.pfnFstatfs = WaitingFstatfs;
        fNoAtOnce = r.fNoAtOnce;
        mapOpens.clear();
        cPathOpens = 0;
        char achTop[PATH_MAX];
        ASSERT_NE(realpath(Path("A").c_str(), achTop), nullptr);
        std::string strTopAbs = achTop;
        RUN run = RunInProcess({"-i" + Path("A"), "-l" + Path("A.log"), r.pszJobs});
        PlatResetSysCalls();
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_FALSE(Exists(Path("A")));
        EXPECT_GE(mapOpens.size(), 6u * 4 * 3);
        EXPECT_EQ(cPathOpens > 0, r.fWaits);
        if (r.fWaits) {
            for (const auto &kv : mapOpens) EXPECT_LE(kv.second, 2) << kv.first;
        } else if (!r.fNoAtOnce) {
            /* Serially a directory is opened to be listed and to be emptied. A thread that
            ** removes a subdirectory holds its parent, so under -j each subdirectory may
            ** cost its parent one open more, and nothing else may. */
            for (const auto &kv : mapOpens) {
                size_t cDepth = static_cast<size_t>(std::count(kv.first.begin(), kv.first.end(), '/')) -
                                static_cast<size_t>(std::count(strTopAbs.begin(), strTopAbs.end(), '/'));
                static const int acSubdirs[] = {6, 4, 3, 0};
                int cMax = 2 + (strcmp(r.pszJobs, "-J1") == 0 || cDepth > 3 ? 0 : acSubdirs[cDepth]);
                EXPECT_LE(kv.second, cMax) << kv.first;
            }
        }
        mapRuns[strKey] = run;
        mapLogs[strKey] = LogMessages(Path("A.log"));
        EXPECT_EQ(mapRuns[strKey].strOut, mapRuns.begin()->second.strOut);
        EXPECT_EQ(mapLogs[strKey], mapLogs.begin()->second);
        EXPECT_GT(mapLogs[strKey].size(), 300u);
        Clear();
    }
}

TEST_F(Parallel, chains_around_the_most_parts_one_open_walks_give_the_same_record) {
    /* Chains one below, at and one above the most components one open walks, and one past
    ** twice that, beside short branches, so that threads jump down each from the start:
    ** the run walks them in spans of at most that many, and gives the serial record, as it
    ** does step by step. Files on the way, read-only ones among them. */
    const unsigned cMost = C_PARTS_AT_ONCE_MAX;
    auto make = [&](const std::string &strTop) {
        ASSERT_EQ(mkdir(Path(strTop).c_str(), 0755), 0);
        for (unsigned cDepth : {cMost - 1, cMost, cMost + 1, 2 * cMost + 1}) {
            std::string strDir = strTop + "/c" + std::to_string(cDepth);
            for (unsigned k = 0; k < cDepth; k++) {
                ASSERT_EQ(mkdir(Path(strDir).c_str(), 0755), 0);
                if (k % 16 == 15 || k + 1 == cDepth) {
                    WriteFile(Path(strDir + "/f"), "x");
                    WriteFile(Path(strDir + "/r"), "x");
                    chmod(Path(strDir + "/r").c_str(), 0444);
                }
                if (k + 1 < cDepth) strDir += "/d";
            }
        }
        for (int w = 0; w < 12; w++) {
            ASSERT_EQ(mkdir(Path(strTop + "/w" + std::to_string(w)).c_str(), 0755), 0);
            for (int f = 0; f < 3; f++) WriteFile(Path(strTop + "/w" + std::to_string(w) + "/f" + std::to_string(f)), "x");
        }
    };
    struct ROW {
        const char *pszJobs;
        bool fNoAtOnce;
    };
    std::map<std::string, RUN> mapRuns;
    std::map<std::string, V> mapLogs;
    for (const ROW &r : {ROW{"-J1", false}, ROW{"-J8", false}, ROW{"-J8", true}}) {
        std::string strKey = std::string(r.pszJobs) + (r.fNoAtOnce ? ", one step a call" : "");
        SCOPED_TRACE(strKey);
        make("A");
        sysBeforeCount = sysCur;
        sysCur.pfnOpenat2 = CountingOpenat2;
        fNoAtOnce = r.fNoAtOnce;
        cPartsMost = 0;
        RUN run = RunInProcess({"-i" + Path("A"), "-l" + Path("A.log"), r.pszJobs});
        PlatResetSysCalls();
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_FALSE(Exists(Path("A")));
        if (r.fNoAtOnce) {
            EXPECT_EQ(cPartsMost, 1u);
        } else if (strcmp(r.pszJobs, "-J8") == 0) {
            EXPECT_EQ(cPartsMost, cMost);
        }
        mapRuns[strKey] = run;
        mapLogs[strKey] = LogMessages(Path("A.log"));
        EXPECT_EQ(mapRuns[strKey].strOut, mapRuns.begin()->second.strOut);
        EXPECT_EQ(mapLogs[strKey], mapLogs.begin()->second);
        EXPECT_GT(mapLogs[strKey].size(), 8u * (4 * cMost));
        Clear();
    }
}

} // namespace
