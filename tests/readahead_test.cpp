/* readahead_test.cpp: the run with its helper thread looking ahead (the built program)
** against the run that looks for itself (the same program in a child of this process, the
** helper turned off), on twin trees with failures in them: the same console bytes, exit
** status, log lines and final tree. */
#include "testutil.h"

#include "tarnwick.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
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

class ReadAhead : public TempTree {
  protected:
    void TearDown() override {
        for (const std::string &str : aFrozen) SetInodeFlag(str, FS_IMMUTABLE_FL, false), SetInodeFlag(str, FS_APPEND_FL, false);
        TempTree::TearDown();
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

} // namespace
