/* e2e_test.cpp: the built program on real temporary trees: console bytes, exit status,
** the log's lines, and what is left on disk. */
#include "testutil.h"

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <set>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class EndToEnd : public TempTree {
  protected:
    std::vector<std::string> Log() { return LogMessages(Path("run.log")); }
};

using V = std::vector<std::string>;

TEST_F(EndToEnd, a_typical_run_leaves_nothing_and_traces_every_step) {
    RequireUserXattrs();
    for (const char *pszSuffix : {"", "/"}) {
        SCOPED_TRACE(std::string("start directory given as X") + pszSuffix);
        Make({"X/", "X/A.TXT", "X/S/", "X/S/B.TXT"});
        ASSERT_TRUE(SetDosAttrib(Path("X/A.TXT"), "0x20"));
        ASSERT_TRUE(SetDosAttrib(Path("X/S/B.TXT"), "0x20"));
        unlink(Path("run.log").c_str());
        RUN run = RunProgram({"-i" + Path("X") + pszSuffix, "-l" + Path("run.log")});
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.strErr, "");
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_FALSE(Exists(Path("X")));
        std::string x = Path("X") + pszSuffix;
        std::string X = Path("X");
        EXPECT_EQ(Log(), (V{
                             VERSION_LINE,
                             "Root Directory is " + x,
                             "Doing Find First for " + X + "/*.*",
                             "Found Directory " + X + "/S",
                             "Find Next Returned 18",
                             "Doing Find First for " + X + "/S/*.*",
                             "Find Next Returned 18",
                             "Starting File Delete for Directory " + X + "/S",
                             "Doing Find First for " + X + "/S/*.*",
                             "File " + X + "/S/B.TXT Attributes are 20",
                             "Deleting File " + X + "/S/B.TXT",
                             "Find Next Returned 18",
                             "Directory " + X + "/S Attributes are 10",
                             "Deleting Directory " + X + "/S",
                             "Starting File Delete for Directory " + x,
                             "Doing Find First for " + X + "/*.*",
                             "File " + X + "/A.TXT Attributes are 20",
                             "Deleting File " + X + "/A.TXT",
                             "Find Next Returned 18",
                             "Directory " + X + " Attributes are 10",
                             "Deleting Directory " + X,
                         }));
    }
}

TEST_F(EndToEnd, subdirectories_are_scanned_and_deleted_last_found_first) {
    Make({"X/", "X/A/", "X/B/", "X/B/B1/", "X/C/"});
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
    EXPECT_EQ(run.iStatus, 0);
    V aScanned, aFound, aDeleted;
    for (const std::string &str : Log()) {
        if (str.rfind("Doing Find First for ", 0) == 0 && aDeleted.empty() && str.find("Starting") == std::string::npos)
            aScanned.push_back(str.substr(21));
        if (str.rfind("Found Directory ", 0) == 0) aFound.push_back(str.substr(16));
        if (str.rfind("Deleting Directory ", 0) == 0) aDeleted.push_back(str.substr(19));
    }
    std::string X = Path("X");
    aScanned.resize(5);
    EXPECT_EQ(aScanned, (V{X + "/*.*", X + "/C/*.*", X + "/B/*.*", X + "/B/B1/*.*", X + "/A/*.*"}));
    EXPECT_EQ(aFound, (V{X + "/A", X + "/B", X + "/C", X + "/B/B1"}));
    EXPECT_EQ(aDeleted, (V{X + "/C", X + "/B/B1", X + "/B", X + "/A", X}));
}

TEST_F(EndToEnd, a_missing_start_directory_is_nothing_to_delete) {
    RUN run = RunProgram({"-i" + Path("nope"), "-l" + Path("run.log")});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_EQ(Log(), (V{VERSION_LINE, "Root Directory is " + Path("nope"),
                        "Doing Find First for " + Path("nope") + "/*.*", "Find First Returned 3"}));
}

TEST_F(EndToEnd, a_log_that_cannot_be_opened_means_no_log_and_two_runs_append) {
    Make({"X/", "X/f"});
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("nodir/run.log")});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    EXPECT_FALSE(Exists(Path("nodir")));

    RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
    Make({"X/"});
    RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
    std::vector<V> aRuns = LogRuns(Path("run.log"));
    ASSERT_EQ(aRuns.size(), 2u);
    EXPECT_EQ(aRuns[0], (V{VERSION_LINE, "Root Directory is " + Path("X"), "Doing Find First for " + Path("X") + "/*.*",
                           "Find First Returned 3"}));
    EXPECT_EQ(aRuns[1].size(), 9u);
}

TEST_F(EndToEnd, protected_items_are_traced_with_their_attributes_and_deleted) {
    RequireUserXattrs();
    Make({".X/", ".X/ro", ".X/rodir/", ".X/.dotdir/", ".X/.dotdir/f", ".X/hid/", ".X/sys/", ".X/sys/f",
          ".X/rhsa"});
    ASSERT_EQ(chmod(Path(".X/ro").c_str(), 0444), 0);
    ASSERT_EQ(chmod(Path(".X/rodir").c_str(), 0555), 0);
    ASSERT_TRUE(SetDosAttrib(Path(".X/hid"), "0x12"));
    ASSERT_TRUE(SetDosAttrib(Path(".X/sys"), "0x14"));
    ASSERT_TRUE(SetDosAttrib(Path(".X/rhsa"), "0x27"));
    ASSERT_EQ(chmod(Path(".X/rhsa").c_str(), 0444), 0);
    RUN run = RunProgram({"-i" + Path(".X"), "-l" + Path("run.log")});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path(".X")));
    V a = Log();
    auto has = [&](const std::string &str) { return std::find(a.begin(), a.end(), str) != a.end(); };
    EXPECT_TRUE(has("File " + Path(".X/ro") + " Attributes are 1"));
    EXPECT_TRUE(has("File " + Path(".X/rhsa") + " Attributes are 27"));
    EXPECT_TRUE(has("Directory " + Path(".X/rodir") + " Attributes are 11"));
    EXPECT_TRUE(has("Directory " + Path(".X/.dotdir") + " Attributes are 12"));
    EXPECT_TRUE(has("Directory " + Path(".X/hid") + " Attributes are 12"));
    EXPECT_TRUE(has("Directory " + Path(".X/sys") + " Attributes are 14"));
    EXPECT_TRUE(has("Directory " + Path(".X") + " Attributes are 12"));
}

TEST_F(EndToEnd, an_append_only_directory_is_a_real_fault) {
    Make({"X/", "X/S/", "X/S/f", "X/g"});
    if (!SetInodeFlag(Path("X/S"), FS_APPEND_FL, true)) GTEST_SKIP() << "needs root and a /tmp that keeps inode flags (chattr +i, +a)";
    std::string strSkipped = Report(8, Path("X/S/f"), 5);
    RUN run = RunProgram({"-i" + Path("X"), "-b"});
    EXPECT_EQ(run.strOut, strSkipped);
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_TRUE(Exists(Path("X/g")));
    /* The directory itself cannot be removed either: append-only refuses that too. */
    run = RunProgram({"-i" + Path("X")});
    EXPECT_EQ(run.strOut, strSkipped + Report(5, Path("X/S"), 5) + Report(5, Path("X"), 145));
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X/g")));
    ASSERT_TRUE(SetInodeFlag(Path("X/S"), FS_APPEND_FL, false));
    EXPECT_EQ(RunProgram({"-i" + Path("X")}).iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
}

TEST_F(EndToEnd, odd_names_are_deleted_and_cannot_split_a_log_line) {
    const V aNames = {"line\nbreak", "line\\x0Abreak", "tab\there", "%s%n%x", "back\\slash", "bad\xff\xfeutf8",
                      std::string(255, 'n'), "-leading", "   ", "del\x7f", "\x1b[31mred"};
    Make({"X/", "X/D/"});
    for (const std::string &str : aNames) {
        WriteFile(Path("X/" + str), "x");
        ASSERT_EQ(mkdir(Path("X/D/" + str).c_str(), 0755), 0) << str;
    }
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    V a = Log();
    EXPECT_EQ(a.size(), 127u); /* one line per step, whatever the names hold */
    auto has = [&](const std::string &str) { return std::find(a.begin(), a.end(), str) != a.end(); };
    EXPECT_TRUE(has("Deleting File " + Path("X/line\\x0Abreak")));
    EXPECT_TRUE(has("Deleting File " + Path("X/tab\\x09here")));
    EXPECT_TRUE(has("Deleting File " + Path("X/%s%n%x")));
    EXPECT_TRUE(has("Deleting File " + Path("X/line\\\\x0Abreak")));
    EXPECT_TRUE(has("Deleting File " + Path("X/back\\\\slash")));
    /* No two items read the same. */
    for (const char *pszStep : {"Deleting File ", "Deleting Directory ", "Found Directory "}) {
        V aSteps;
        for (const std::string &str : a)
            if (str.rfind(pszStep, 0) == 0) aSteps.push_back(str);
        EXPECT_EQ(std::set<std::string>(aSteps.begin(), aSteps.end()).size(), aSteps.size()) << pszStep;
        EXPECT_GE(aSteps.size(), aNames.size());
    }
    EXPECT_TRUE(has("Deleting File " + Path("X/bad\xff\xfeutf8")));
    EXPECT_TRUE(has("Deleting File " + Path("X/del\\x7F")));
    EXPECT_TRUE(has("Found Directory " + Path("X/D/\\x1B[31mred")));
    for (const std::string &str : a)
        for (char c : str) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << str;
}

TEST_F(EndToEnd, a_tree_deeper_than_PATH_MAX_with_16_descriptors_and_a_small_stack) {
    /* 120 levels of 40-character names: about 4,900 bytes of path at the bottom. */
    MakeChain(Path("X"), 120, 0555, 0444);
    RUNOPTS opts;
    opts.cFilesLimit = 16;
    opts.cbStackLimit = 256 * 1024;
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")}, opts);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.strErr, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    V a = Log();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back(), "Deleting Directory " + Path("X"));
}

TEST_F(EndToEnd, running_out_of_memory_is_reported_never_a_crash) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits tried";
#else
    /* A chain of 1,000 directories keeps about 20 MB of paths in its tree. Under address
    ** space limits from the smallest at which the program loads at all up to enough, in
    ** steps fine enough to land on every kind of allocation, each run must end with one
    ** memory report (from the engine, Emsg6, or from a call, code 8) or finish the job;
    ** never abort. Throwing needs memory too, so nothing may rely on it. */
    auto isMemoryReport = [](const std::string &strOut) {
        std::string strRest;
        std::vector<REPORTREAD> a = ParseReports(strOut, &strRest);
        return strRest.empty() && a.size() == 1 && a[0].fCode >= 1 && a[0].fCode <= 9 &&
               (a[0].iEmsg == 6 || (a[0].iEmsg != 10 && a[0].iError == 8));
    };
    MakeChain(Path("X"), 1000, 0755, 0644);
    /* The loader's own refusals, before the program runs; the address space's layout is
    ** random, so one may come at a limit above one where the program did run. */
    auto loaderGaveUp = [](const RUN &run) {
        return run.strErr.find("error while loading shared libraries") != std::string::npos ||
               run.strErr.find("cannot allocate TLS data structures") != std::string::npos ||
               run.strErr.find("cannot allocate memory for find-object data") != std::string::npos ||
               (run.iStatus == 127 && run.strErr == "out of memory\n");
    };
    long cKbLoads = 0;
    for (long cKb = 2048; cKb <= 16384 && !cKbLoads; cKb += 32) {
        RUNOPTS opts;
        opts.cbAddressLimit = cKb << 10;
        RUN run = RunProgram({"-i" + Path("X")}, opts);
        /* Below that, the loader itself gives up, before the program runs. */
        if (!loaderGaveUp(run)) cKbLoads = cKb;
    }
    ASSERT_GT(cKbLoads, 0);
    int cReports = 0, cDone = 0;
    for (long cKb = cKbLoads; cKb <= 30000; cKb += cKb < cKbLoads + 1024 ? 8 : 128) {
        SCOPED_TRACE(::testing::Message() << cKb << " KB");
        if (!Exists(Path("X"))) MakeChain(Path("X"), 1000, 0755, 0644);
        RUNOPTS opts;
        opts.cbAddressLimit = cKb << 10;
        RUN run = RunProgram({"-i" + Path("X")}, opts);
        if (loaderGaveUp(run)) continue;
        ASSERT_TRUE(run.iStatus == 0 || run.iStatus == 1) << run.iStatus << " " << run.strErr;
        EXPECT_EQ(run.strErr, "");
        if (run.iStatus == 1) {
            EXPECT_TRUE(isMemoryReport(run.strOut)) << run.strOut;
            cReports++;
        } else {
            EXPECT_EQ(run.strOut, "");
            EXPECT_FALSE(Exists(Path("X")));
            cDone++;
        }
    }
    RecordProperty("lowest_limit_kb", static_cast<int>(cKbLoads));
    printf("loads from %ld KB; %d memory reports, %d finished jobs, no abort\n", cKbLoads, cReports, cDone);
    EXPECT_GT(cReports, 50);
    EXPECT_GT(cDone, 10);

    /* On eight threads with a log, a directory whose lines wait for their turn keeps them
    ** in memory as they come: where it runs out, the directory waits for its turn instead,
    ** and its lines still go out whole and in order. A run that finishes logs what the
    ** serial run logs. */
    auto makeTree = [&] {
        RemoveAll(Path("X"));
        MakeChain(Path("X"), 200, 0755, 0644);
        for (int i = 0; i < 40; i++) WriteFile(Path("X/f" + std::to_string(i)), "x");
    };
    makeTree();
    RUN runSerial = RunProgram({"-i" + Path("X"), "-l" + Path("serial.log")});
    ASSERT_EQ(runSerial.iStatus, 0);
    V aLogSerial = LogMessages(Path("serial.log"));
    int cParallelDone = 0;
    for (long cKb = cKbLoads; cKb <= cKbLoads + 16384; cKb += 128) {
        SCOPED_TRACE(::testing::Message() << cKb << " KB, -J8");
        makeTree();
        unlink(Path("par.log").c_str());
        unlink(Path("par.json").c_str());
        RUNOPTS opts;
        opts.cbAddressLimit = cKb << 10;
        RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("par.log"), "-r" + Path("par.json"), "-J8"}, opts);
        if (loaderGaveUp(run)) continue;
        ASSERT_TRUE(run.iStatus == 0 || run.iStatus == 1) << run.iStatus << " " << run.strErr;
        EXPECT_EQ(run.strErr, "");
        for (const std::string &str : LogMessages(Path("par.log")))
            EXPECT_TRUE(str.find('\n') == std::string::npos);
        /* The record: whole objects only, whatever memory was short of. */
        std::string strRecord = Exists(Path("par.json")) ? ReadFile(Path("par.json")) : "";
        EXPECT_TRUE(strRecord.empty() || strRecord.back() == '\n');
        std::istringstream inRecord(strRecord);
        for (std::string strLine; std::getline(inRecord, strLine);)
            EXPECT_TRUE(strLine.rfind("{\"v\":1,", 0) == 0 && strLine.back() == '}') << strLine;
        if (run.iStatus == 0) {
            EXPECT_EQ(LogMessages(Path("par.log")), aLogSerial);
            cParallelDone++;
        } else {
            EXPECT_TRUE(isMemoryReport(run.strOut)) << run.strOut;
        }
    }
    printf("-J8: %d finished jobs with the serial run's log\n", cParallelDone);
    EXPECT_GT(cParallelDone, 0);
#endif
}

TEST_F(EndToEnd, links_inside_the_tree_never_lead_outside) {
    Make({"out/", "out/canary", "out/dir/", "out/dir/canary", "X/", "X/S/"});
    ASSERT_EQ(chmod(Path("out/canary").c_str(), 0444), 0);
    ASSERT_EQ(symlink(Path("out").c_str(), Path("X/toout").c_str()), 0);
    ASSERT_EQ(symlink(Path("out/canary").c_str(), Path("X/S/tofile").c_str()), 0);
    ASSERT_EQ(symlink("..", Path("X/S/up").c_str()), 0);
    ASSERT_EQ(symlink("/", Path("X/S/root").c_str()), 0);
    ASSERT_EQ(link(Path("out/canary").c_str(), Path("X/S/hard").c_str()), 0);
    V aOut = Snapshot(Path("out"));
    RUN run = RunProgram({"-i" + Path("X"), "-b"});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    EXPECT_EQ(Snapshot(Path("out")), aOut);
}

TEST_F(EndToEnd, special_files_and_links_to_the_root_and_the_parent_are_deleted_unopened) {
    Make({"out/", "out/canary", "X/", "X/S/"});
    bool fDevice = MakeSpecialFiles(Path("X/fifo"), Path("X/S/sock"), Path("X/S/null"));
    ASSERT_EQ(symlink("/", Path("X/root").c_str()), 0);
    ASSERT_EQ(symlink(strRoot.c_str(), Path("X/parent").c_str()), 0);
    ASSERT_EQ(symlink("../..", Path("X/S/grandparent").c_str()), 0);
    std::vector<std::string> aOut = Snapshot(Path("out"));
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    EXPECT_EQ(Snapshot(Path("out")), aOut);
    V a = Log();
    V aWant = {"X/fifo", "X/parent", "X/root", "X/S/grandparent", "X/S/sock"};
    if (fDevice) aWant.push_back("X/S/null");
    for (const std::string &str : aWant)
        EXPECT_TRUE(std::find(a.begin(), a.end(), "Deleting File " + Path(str)) != a.end()) << str;
}

TEST_F(EndToEnd, the_log_inside_the_tree_keeps_every_line) {
    Make({"X/", "X/a", "X/z"});
    std::string strLog = Path("X/run.log");
    std::string strOut = Report(8, strLog, 32) + Report(5, Path("X"), 145);
    RUN run = RunProgram({"-i" + Path("X"), "-l" + strLog});
    EXPECT_EQ(run.strOut, strOut);
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X/a")));
    EXPECT_FALSE(Exists(Path("X/z")));
    V a = LogMessages(strLog);
    auto it = std::find(a.begin(), a.end(), "Deleting File " + strLog);
    ASSERT_TRUE(it != a.end() && it + 2 < a.end());
    EXPECT_EQ(V(it + 1, it + 3), ReportLines(8, strLog, 32));
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(V(a.end() - 2, a.end()), ReportLines(5, Path("X"), 145));
    EXPECT_TRUE(std::find(a.begin(), a.end(), "Deleting File " + Path("X/z")) != a.end());
}

TEST_F(EndToEnd, a_read_only_tree_goes_completely_for_its_unprivileged_owner) {
    /* 0555 directories and 0444 files, as a module cache keeps them. */
    Make({"X/", "X/f", "X/S/", "X/S/g", "X/S/T/", "X/S/T/h"});
    /* Root hands the tree to an ordinary user; an ordinary user owns it already. */
    uid_t uid = geteuid() == 0 ? 65534 : 0;
    if (uid) {
        ASSERT_EQ(lchown(strRoot.c_str(), uid, uid), 0);
    }
    const std::pair<const char *, mode_t> aModes[] = {
        {"X/S/T/h", 0444}, {"X/S/g", 0444}, {"X/f", 0444}, {"X/S/T", 0555}, {"X/S", 0555}, {"X", 0555}};
    for (const auto &[psz, mode] : aModes) {
        if (uid) {
            ASSERT_EQ(lchown(Path(psz).c_str(), uid, uid), 0);
        }
        ASSERT_EQ(chmod(Path(psz).c_str(), mode), 0);
    }
    RUNOPTS opts;
    opts.uid = uid;
    RUN run = RunProgram({"-i" + Path("X")}, opts);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
}

TEST_F(EndToEnd, a_directory_of_another_user_is_refused_not_changed) {
    /* Run as an unprivileged user inside a tree where one directory belongs to root and
    ** lacks write permission: its files stay and are reported; root's directory keeps its
    ** mode. */
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second owner";
    Make({"X/", "X/mine", "X/R/", "X/R/f"});
    uid_t uid = 65534;
    for (const char *psz : {"X", "X/mine", ""}) {
        std::string strPath = *psz ? Path(psz) : strRoot;
        ASSERT_EQ(lchown(strPath.c_str(), uid, uid), 0);
    }
    ASSERT_EQ(chmod(Path("X/R").c_str(), 0555), 0);
    RUNOPTS opts;
    opts.uid = uid;
    RUN run = RunProgram({"-i" + Path("X"), "-b"}, opts);
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_EQ(run.strOut, Report(8, Path("X/R/f"), 5));
    struct stat st;
    ASSERT_EQ(stat(Path("X/R").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u);
}

/* The log and the console where they cannot be written as usual: a log whose last line a
** killed run cut short, a FIFO with and without a reader, a closed standard output, and
** one that refuses every write. */
TEST_F(EndToEnd, the_log_and_the_console_hold_up_where_writes_fail) {
    /* A line cut short by a kill is ended before the next run's first line. */
    Make({"X/", "X/f"});
    WriteFile(Path("run.log"), "12/18/26 03:5");
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
    EXPECT_EQ(run.iStatus, 0);
    LOGSHAPE shape = ReadLogShape(Path("run.log"));
    EXPECT_EQ(shape.cGlued, 0);
    EXPECT_EQ(shape.cFragments, 1);
    EXPECT_EQ(shape.cFragmentsBeforeVersion, 1);
    ASSERT_FALSE(shape.aMessages.empty());
    EXPECT_EQ(shape.aMessages[0], VERSION_LINE);

    /* A FIFO that no one reads is a log that cannot be opened: the run goes on without. */
    Make({"X/", "X/f"});
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    RUNOPTS opts;
    opts.cAlarmSeconds = 20;
    run = RunProgram({"-i" + Path("X"), "-l" + Path("fifo")}, opts);
    EXPECT_EQ(run.iStatus, 0) << "128 + 14: it hung on the FIFO";
    EXPECT_EQ(run.strOut, "");
    EXPECT_FALSE(Exists(Path("X")));
    /* With a reader, every line arrives whole. The reader's end is open before the run
    ** begins, so that the run finds it there; it reads until the run has written and gone,
    ** for 20 seconds at the most. */
    Make({"X/", "X/f"});
    int fdReader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fdReader, 0);
    pid_t pidReader = fork();
    if (pidReader == 0) {
        alarm(20);
        int fdOut = open(Path("fifo.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char ach[4096];
        bool fGot = false;
        for (;;) {
            ssize_t cb = read(fdReader, ach, sizeof ach);
            if (cb > 0) {
                fGot = true;
                if (write(fdOut, ach, static_cast<size_t>(cb)) != cb) _exit(1);
            } else if (cb == 0 && fGot) {
                break; /* the run wrote and closed its end */
            } else {
                usleep(1000); /* no writer yet, or nothing to read yet */
            }
        }
        _exit(0);
    }
    close(fdReader);
    run = RunProgram({"-i" + Path("X"), "-l" + Path("fifo")}, opts);
    int status = 0;
    waitpid(pidReader, &status, 0);
    EXPECT_EQ(run.iStatus, 0);
    V aFifo = LogMessages(Path("fifo.log"));
    ASSERT_FALSE(aFifo.empty());
    EXPECT_EQ(aFifo[0], VERSION_LINE);
    EXPECT_EQ(aFifo.back(), "Deleting Directory " + Path("X"));

    /* A closed standard output: the log does not take its place, and gets no console
    ** message glued to a trace line. An append-only directory keeps one file. */
    Make({"Y/", "Y/f"});
    bool fFlags = SetInodeFlag(Path("Y"), FS_APPEND_FL, true);
    opts = RUNOPTS{};
    opts.fCloseStdout = true;
    run = RunProgram({"-i" + Path("Y"), "-l" + Path("closed.log")}, opts);
    shape = ReadLogShape(Path("closed.log"));
    EXPECT_EQ(shape.cGlued + shape.cFragments, 0) << (shape.aBad.empty() ? "" : shape.aBad[0]);
    if (fFlags) {
        EXPECT_EQ(std::count(shape.aMessages.begin(), shape.aMessages.end(), SecondMessage(8, 5)), 1);
        /* Reports that could not be shown make no successful run. */
        opts = RUNOPTS{};
        opts.strStdout = "/dev/full";
        run = RunProgram({"-i" + Path("Y")}, opts);
        EXPECT_EQ(run.iStatus, 1);
        EXPECT_TRUE(Exists(Path("Y/f")));
        ASSERT_TRUE(SetInodeFlag(Path("Y"), FS_APPEND_FL, false));
    }
    /* Nothing to report is no failure, whatever standard output is. */
    run = RunProgram({"-i" + Path("Y")}, opts);
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("Y")));
}

TEST_F(EndToEnd, a_reader_that_went_away_is_a_console_that_cannot_be_written) {
    /* `tarnwick ... | grep -q Emsg`: the reader leaves at the first report. The run goes on
    ** to its end, as with a full disk, and its status says that a report was lost; the log
    ** (inside the tree, so that its removal is the report) is the run's whole record. */
    for (const char *pszJobs : {"", "-J8"}) {
        SCOPED_TRACE(pszJobs);
        V aLogs[2];
        for (bool fNoReader : {false, true}) {
            Make({"X/", "X/m/", "X/s/", "X/s/t"});
            for (int i = 0; i < 60; i++) WriteFile(Path("X/f" + std::to_string(i)), "x");
            RUNOPTS opts;
            opts.fStdoutNoReader = fNoReader;
            V aArgs = {"-i" + Path("X"), "-l" + Path("X/m/run.log")};
            if (*pszJobs) aArgs.push_back(pszJobs);
            RUN run = RunProgram(aArgs, opts);
            EXPECT_EQ(run.iStatus, fNoReader ? 1 : 0) << "141: ended by SIGPIPE";
            EXPECT_EQ(run.strErr, "");
            EXPECT_EQ(Snapshot(Path("X")).size(), 2u);
            EXPECT_TRUE(Exists(Path("X/m/run.log")));
            aLogs[fNoReader] = LogMessages(Path("X/m/run.log"));
            RemoveAll(Path("X"));
        }
        EXPECT_EQ(aLogs[1], aLogs[0]);
        ASSERT_FALSE(aLogs[1].empty());
        EXPECT_EQ(aLogs[1].back(), SecondMessage(5, 145));
    }
}

/* A full file system holding the tree and the log: writes of the log fail, some are cut
** short, and later ones succeed as the run frees room; no line is ever glued to another. */
/* As root, the runs below drop to a user of their own, for whom a directory of mode 0600
** cannot be searched and one of mode 0300 cannot be read, as for an ordinary user. */
uid_t UserForModes(const std::string &strRoot) {
    if (geteuid() != 0) return 0;
    constexpr uid_t UID_OTHER = 65534;
    if (system(("chown -R " + std::to_string(UID_OTHER) + " '" + strRoot + "'").c_str()) != 0) return 0;
    return UID_OTHER;
}

/* A start directory deeper than 64 bytes of path is reached by a relative one. */
TEST_F(EndToEnd, a_relative_start_directory_is_removed_from_the_working_directory) {
    Make({"X/", "X/a", "X/S/", "X/S/b"});
    RUNOPTS opts;
    opts.strCwd = strRoot;
    RUN run = RunProgram({"-i./X/", "-l" + Path("run.log")}, opts);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    EXPECT_EQ(Log().back(), "Deleting Directory ./X");
}

/* A report due on a closed standard output is a report that could not be shown: exit 1, the
** run going on to its end, as on a full disk; with nothing to report the run is a success
** whatever standard output is. The report is due for a file of another owner's directory,
** which is reported and skipped. */
TEST_F(EndToEnd, a_report_due_on_a_closed_standard_output_makes_no_successful_run) {
    struct ROW {
        const char *pszOut;
        bool fReport;
        int iStatus;
    };
    const std::vector<ROW> aRows = {
        {"closed", true, 1}, {"/dev/full", true, 1}, {"", true, 0},
        {"closed", false, 0}, {"/dev/full", false, 0}, {"", false, 0},
    };
    for (const ROW &r : aRows) {
        SCOPED_TRACE(::testing::Message() << (*r.pszOut ? r.pszOut : "a pipe")
                                          << (r.fReport ? ", a report due" : ", nothing to report"));
        if (r.fReport && geteuid() != 0) GTEST_SKIP() << "needs root, for a directory of another owner";
        Make({"X/", "X/a", "X/R/", "X/R/f"});
        unlink(Path("run.log").c_str());
        RUNOPTS opts;
        opts.uid = UserForModes(strRoot);
        if (geteuid() == 0 && opts.uid == 0) GTEST_SKIP() << "needs chown to give the tree to a user of its own";
        if (r.fReport) {
            ASSERT_EQ(lchown(Path("X/R").c_str(), 0, 0), 0);
            ASSERT_EQ(lchown(Path("X/R/f").c_str(), 0, 0), 0);
        }
        opts.fCloseStdout = std::string(r.pszOut) == "closed";
        if (!opts.fCloseStdout) opts.strStdout = r.pszOut;
        RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")}, opts);
        EXPECT_EQ(run.iStatus, r.iStatus);
        EXPECT_EQ(Exists(Path("X/R/f")), r.fReport);
        EXPECT_FALSE(Exists(Path("X/a")));
        V a = Log();
        EXPECT_EQ(std::count(a.begin(), a.end(), SecondMessage(8, 5)), r.fReport ? 1 : 0);
        if (!*r.pszOut) {
            EXPECT_EQ(run.strOut.empty(), !r.fReport);
        }
        RemoveAll(Path("X"));
    }
}

/* The start directory's removal needs its parent's write and search permission only, as
** rm -rf's does: a parent of mode 0300 serves. */
TEST_F(EndToEnd, a_parent_that_cannot_be_read_still_gives_up_the_start_directory) {
    Make({"P/", "P/S/", "P/S/a", "P/S/T/", "P/S/T/b"});
    RUNOPTS opts;
    opts.uid = UserForModes(strRoot);
    if (geteuid() == 0 && opts.uid == 0) GTEST_SKIP() << "needs chown to give the tree to a user of its own";
    ASSERT_EQ(chmod(Path("P").c_str(), 0300), 0);
    RUN run = RunProgram({"-i" + Path("P/S"), "-l" + Path("run.log")}, opts);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    ASSERT_EQ(chmod(Path("P").c_str(), 0700), 0);
    EXPECT_FALSE(Exists(Path("P/S")));
    V a = Log();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back(), "Deleting Directory " + Path("P/S"));
}

/* A read-only file system refuses every removal and change with 19: items with nothing to
** clear are reported and the run goes on; an item's attributes that must be cleared fail
** as its change, and a directory's end the run. The dry run foretells both. */
TEST_F(EndToEnd, a_read_only_file_system_is_reported_item_by_item) {
    struct ROW {
        bool fReadOnlyDir;
        std::string strOut;
        int iStatus;
    };
    const std::vector<ROW> aRows = {
        {false,
         Report(8, "@/R/S/b", 19) +
             Report(5, "@/R/S", 19) +
             Report(8, "@/R/a", 19) +
             Report(5, "@/R", 19),
         0},
        {true,
         Report(8, "@/R/S/b", 19) +
             Report(7, NO_NAME, 19),
         1},
    };
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.fReadOnlyDir ? "a read-only directory" : "nothing to clear");
        Make({"D/"});
        if (mount("none", Path("D").c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "needs root, to mount a tmpfs: " << strerror(errno);
        Make({"D/R/", "D/R/a", "D/R/S/", "D/R/S/b"});
        if (r.fReadOnlyDir) {
            ASSERT_EQ(chmod(Path("D/R/S").c_str(), 0555), 0);
        }
        ASSERT_EQ(mount(nullptr, Path("D").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        for (const char *pszMode : {"", "-n"}) {
            std::vector<std::string> aArgs = {"-i" + Path("D/R")};
            if (*pszMode) aArgs.push_back(pszMode);
            RUN run = RunProgram(aArgs);
            EXPECT_EQ(run.strOut, std::regex_replace(r.strOut, std::regex("@"), Path("D"))) << pszMode;
            EXPECT_EQ(run.iStatus, r.iStatus) << pszMode;
        }
        EXPECT_TRUE(Exists(Path("D/R/S/b")));
        umount2(Path("D").c_str(), MNT_DETACH);
        rmdir(Path("D").c_str());
    }
}

TEST_F(EndToEnd, a_full_disk_cuts_log_lines_but_never_glues_them) {
    Make({"D/"});
    if (mount("none", Path("D").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "needs root, to mount a tmpfs: " << strerror(errno);
    /* Groups of one file of a page and 30 empty ones: deleting a group frees one page,
    ** and logging it takes more, so the log keeps running into the full disk in mid-line
    ** and then gets room again. */
    Make({"D/X/"});
    for (int g = 10; g < 30; g++) {
        std::string strGroup = Path("D/X/g" + std::to_string(g));
        WriteFile(strGroup + "_a", std::string(4000, 'z'));
        for (int i = 10; i < 40; i++) WriteFile(strGroup + "_e" + std::to_string(i), "");
    }
    /* Fill what is left, so that the log meets a full disk at once. */
    int fd = open(Path("D/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string strBlock(4096, 'y');
    while (write(fd, strBlock.data(), strBlock.size()) > 0) {}
    ssize_t cbTail;
    do cbTail = write(fd, "y", 1); while (cbTail > 0);
    close(fd);
    RUN run = RunProgram({"-i" + Path("D/X"), "-l" + Path("D/run.log")});
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("D/X")));
    LOGSHAPE shape = ReadLogShape(Path("D/run.log"));
    EXPECT_EQ(shape.cGlued, 0) << (shape.aBad.empty() ? "" : shape.aBad[0]);
    EXPECT_GT(shape.aMessages.size(), 600u); /* the run freed room, and logged again */
    EXPECT_EQ(umount(Path("D").c_str()), 0);
}

/* As an ordinary user in a directory the user owns, items of another owner go as rm -rf
** takes them: nothing of an item itself stands in the way of removing its name. A
** read-only directory the run had to make writable is still traced read-only. */
TEST_F(EndToEnd, two_failures_end_the_run_even_without_B_and_the_log_names_their_directory) {
    /* Another owner's directory that discovery cannot list, or can list but not search
    ** while it holds a subdirectory: nothing at all is deleted. Another owner's read-only
    ** directory that cannot be emptied: its attributes cannot be cleared when its removal
    ** fails, and the rest of the tree is left. Either way the report names no item, and the
    ** log's last step before it names the directory. One that can be listed but not
    ** searched and holds files only does not stop discovery: each file is reported as its
    ** change, which cannot reach it, and skipped. (The user's own such directories go:
    ** see owners_directories_it_cannot_list_or_search_go_and_stay_as_found.) */
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second owner";
    struct ROW {
        mode_t modeR;
        bool fMine;   /* R and what it holds are the user's */
        bool fSubdir; /* R holds a subdirectory */
        int iStatus;
        std::string strOut;
        std::string strLastStep;
    };
    const std::vector<ROW> aRows = {
        {0700, false, false, 1, Report(2, NO_NAME, 5), "Doing Find First for @/X/R/*.*"},
        {0604, false, true, 1, Report(9, NO_NAME, 5), "Doing Find First for @/X/R/*.*"},
        {0555, false, false, 1, Report(8, "@/X/R/f", 5) + Report(7, NO_NAME, 5), "Deleting Directory @/X/R"},
        {0604, false, false, 0, Report(7, "@/X/R/f", 5) + Report(5, "@/X/R", 145) + Report(5, "@/X", 145),
         "Deleting Directory @/X"},
    };
    uid_t uid = 65534;
    for (const ROW &r : aRows) {
        SCOPED_TRACE(::testing::Message() << std::oct << r.modeR << (r.fMine ? " mine" : " root's")
                                          << (r.fSubdir ? ", with a subdirectory" : ""));
        Make({"X/", "X/mine", "X/Q/", "X/Q/g", "X/R/", "X/R/f"});
        if (r.fSubdir) Make({"X/R/S/"});
        for (const char *psz : {"", "X", "X/mine", "X/Q", "X/Q/g"})
            ASSERT_EQ(lchown(*psz ? Path(psz).c_str() : strRoot.c_str(), uid, uid), 0);
        if (r.fMine) {
            ASSERT_EQ(system(("chown -R " + std::to_string(uid) + " '" + Path("X/R") + "'").c_str()), 0);
        }
        ASSERT_EQ(chmod(Path("X/R").c_str(), r.modeR), 0);
        V aBefore = Snapshot(Path("X"));
        RUNOPTS opts;
        opts.uid = uid;
        unlink(Path("run.log").c_str());
        RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")}, opts);
        EXPECT_EQ(run.strOut, std::regex_replace(r.strOut, std::regex("@"), strRoot));
        EXPECT_EQ(run.iStatus, r.iStatus);
        if (r.modeR != 0555 && r.iStatus == 1) {
            EXPECT_EQ(Snapshot(Path("X")), aBefore);
        }
        EXPECT_EQ(Exists(Path("X/Q/g")), r.iStatus == 1);
        /* The step before the last report, a search's code aside, names what failed. */
        V a = Log();
        size_t iReport = a.size();
        for (size_t i = a.size(); i-- > 1 && iReport == a.size();) {
            std::string strRest;
            if (ParseReports(a[i - 1] + "\n" + a[i], &strRest).size() == 1 && strRest.empty()) iReport = i - 1;
        }
        ASSERT_GE(iReport, 2u);
        ASSERT_LT(iReport, a.size());
        size_t iStep = iReport - 1;
        if (a[iStep].rfind("Find First Returned", 0) == 0 || a[iStep].rfind("Find Next Returned", 0) == 0) iStep--;
        EXPECT_EQ(a[iStep], std::regex_replace(r.strLastStep, std::regex("@"), strRoot));
        chmod(Path("X/R").c_str(), 0755);
        RemoveAll(Path("X"));
    }
}

TEST_F(EndToEnd, a_complete_log_holds_1_line_plus_8_a_directory_2_a_file_and_2_a_report) {
    /* Directories empty, of files only, of subdirectories only, hidden, nested; then the
    ** same with an immutable file, whose report and those of the three directories above
    ** it that cannot go add two lines each. */
    for (bool fImmutable : {false, true}) {
        SCOPED_TRACE(fImmutable ? "with an immutable file" : "");
        Make({"X/", "X/a", "X/b", "X/E/", "X/S/", "X/S/T/", "X/S/T/c", "X/S/T/U/", "X/.h/", "X/.h/d",
              "X/.h/e", "X/.h/f"});
        int cDirs = 6, cFiles = 6, cReports = 0;
        if (fImmutable) {
            if (!SetInodeFlag(Path("X/S/T/c"), FS_IMMUTABLE_FL, true)) GTEST_SKIP() << "needs root and a /tmp that keeps inode flags (chattr +i)";
            cReports = 4; /* c, T, S, X */
        }
        unlink(Path("run.log").c_str());
        RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_EQ(Log().size(), static_cast<size_t>(1 + 8 * cDirs + 2 * cFiles + 2 * cReports));
        if (fImmutable) SetInodeFlag(Path("X/S/T/c"), FS_IMMUTABLE_FL, false);
        RemoveAll(Path("X"));
    }
}

TEST_F(EndToEnd, a_start_that_is_no_directory_is_nothing_to_delete) {
    /* A typo, a file, a path through a file, and "~", which no shell expands glued to -i:
    ** exit 0, nothing printed, nothing changed; the log's last line tells it. A name that
    ** begins with a dash needs no "--". */
    Make({"afile", "keep/", "keep/k", "-dash/", "-dash/f"});
    V aBefore = Snapshot(strRoot);
    RUNOPTS opts;
    opts.strCwd = strRoot;
    for (const std::string &strStart : {Path("tpyo"), Path("afile"), Path("afile/x"), std::string("~/keep"),
                                        std::string("~/build")}) {
        SCOPED_TRACE(strStart);
        RUN run = RunProgram({"-i" + strStart, "-l" + Path("keep.log")}, opts);
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.iStatus, 0);
        V a = LogMessages(Path("keep.log"));
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a.back(), "Find First Returned 3");
        unlink(Path("keep.log").c_str());
        EXPECT_EQ(Snapshot(strRoot), aBefore);
    }
    RUN run = RunProgram({"-i-dash"}, opts);
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("-dash")));
    EXPECT_TRUE(Exists(Path("keep/k")));
}

TEST_F(EndToEnd, an_ordinary_user_removes_what_rm_rf_removes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second owner";
    RequireUserXattrs();
    Make({"X/", "X/rootro", "X/roothidden", "X/rootdir/", "X/R/", "X/R/f"});
    uid_t uid = 65534;
    for (const char *psz : {"", "X", "X/R", "X/R/f"})
        ASSERT_EQ(lchown(*psz ? Path(psz).c_str() : strRoot.c_str(), uid, uid), 0);
    ASSERT_EQ(chmod(Path("X/rootro").c_str(), 0444), 0);
    ASSERT_TRUE(SetDosAttrib(Path("X/roothidden"), "0x2"));
    ASSERT_TRUE(SetDosAttrib(Path("X/rootdir"), "0x12"));
    ASSERT_EQ(chmod(Path("X/R").c_str(), 0555), 0);
    RUNOPTS opts;
    opts.uid = uid;
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")}, opts);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    V a = Log();
    EXPECT_TRUE(std::find(a.begin(), a.end(), "Directory " + Path("X/R") + " Attributes are 11") != a.end());
    EXPECT_TRUE(std::find(a.begin(), a.end(), "Directory " + Path("X/rootdir") + " Attributes are 12") != a.end());
    EXPECT_TRUE(std::find(a.begin(), a.end(), "File " + Path("X/rootro") + " Attributes are 1") != a.end());
}

/* A directory that is a mount point is no part of the tree: no search returns it, no line
** names it, nothing on it changes; the directory holding it cannot be emptied. */
TEST_F(EndToEnd, a_mounted_directory_is_never_traced_and_its_holder_is_not_empty) {
    Make({"X/", "X/a", "X/S/", "X/S/b", "X/S/mnt/"});
    if (mount("none", Path("X/S/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "needs root, to mount a tmpfs: " << strerror(errno);
    WriteFile(Path("X/S/mnt/canary"), "x");
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
    EXPECT_EQ(run.strOut, Report(5, Path("X/S"), 145) + Report(5, Path("X"), 145));
    EXPECT_EQ(run.iStatus, 0);
    for (const std::string &str : Log()) EXPECT_EQ(str.find("mnt"), std::string::npos) << str;
    EXPECT_TRUE(Exists(Path("X/S/mnt/canary")));
    EXPECT_FALSE(Exists(Path("X/S/b")));
    EXPECT_EQ(umount(Path("X/S/mnt").c_str()), 0);
}

/* A file bind-mounted into the tree is the root of a mount: its removal is refused as busy
** and nothing is written through it, so the file outside keeps its mode and attributes. */
TEST_F(EndToEnd, a_file_bind_mounted_into_the_tree_is_never_changed) {
    RequireUserXattrs();
    Make({"out/", "out/canary", "X/", "X/target", "X/other"});
    ASSERT_TRUE(SetDosAttrib(Path("out/canary"), "0x21"));
    ASSERT_EQ(chmod(Path("out/canary").c_str(), 0444), 0);
    if (mount(Path("out/canary").c_str(), Path("X/target").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "needs root, to bind-mount: " << strerror(errno);
    std::vector<std::string> aOut = Snapshot(Path("out"));
    RUN run = RunProgram({"-i" + Path("X")});
    EXPECT_EQ(run.strOut, Report(8, Path("X/target"), 32) + Report(5, Path("X"), 145));
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X/other")));
    EXPECT_EQ(umount(Path("X/target").c_str()), 0);
    EXPECT_EQ(Snapshot(Path("out")), aOut);
    char ach[16];
    ssize_t cb = lgetxattr(Path("out/canary").c_str(), "user.DOSATTRIB", ach, sizeof ach);
    EXPECT_EQ(std::string(ach, static_cast<size_t>(cb > 0 ? cb : 0)), "0x21");
}

/* A chain far deeper than PATH_MAX, with a log: every line still names its item (the start
** of its path, the mark of what was left out, the item's own name) and keeps its value, and
** no two steps on different items give the same line. */
TEST_F(EndToEnd, a_chain_deeper_than_PATH_MAX_is_traced_item_by_item) {
    MakeChain(Path("X"), 150, 0755, 0444);
    RUN run = RunProgram({"-i" + Path("X"), "-l" + Path("run.log")});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    static const std::regex reFile(R"(File (/tmp/twk-test\.[^/]+/X/d.*\[\.\.\. [0-9]+ bytes \.\.\.\].*/file|/tmp/twk-test\.[^\[]*/file) Attributes are 1)");
    std::set<std::string> setSeen;
    int cFiles = 0, cDeleting = 0, cDirs = 0;
    for (const std::string &str : Log()) {
        EXPECT_LE(str.size(), 1039u);
        /* Each directory is searched twice, once by each pass: the same step on one item. */
        EXPECT_TRUE(setSeen.insert(str).second || str.rfind("Find Next Returned", 0) == 0 ||
                    str.rfind("Find First Returned", 0) == 0 || str.rfind("Doing Find First", 0) == 0)
            << "a line twice: " << str.substr(0, 80);
        if (str.rfind("File ", 0) == 0) {
            cFiles++;
            EXPECT_TRUE(std::regex_match(str, reFile)) << str.substr(0, 80) << " ... " << str.substr(str.size() - 60);
        }
        if (str.rfind("Deleting File ", 0) == 0) cDeleting++;
        if (str.rfind("Directory ", 0) == 0) {
            cDirs++;
            EXPECT_EQ(str.substr(str.size() - 18), " Attributes are 10");
        }
    }
    EXPECT_EQ(cFiles, 150);
    EXPECT_EQ(cDeleting, 150);
    EXPECT_EQ(cDirs, 151);
}

/* The memory a run takes grows with the names of the tree, not with its depth squared: a
** chain of 2,000 directories of 200-character names (paths of 400 KB; the sum of all paths
** is 400 MB) is deleted within an address space of 32 MB. */
TEST_F(EndToEnd, a_deep_chain_is_deleted_within_bounded_memory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit tried";
#else
    for (const char *pszTop : {"X", "Y"}) {
        ASSERT_EQ(mkdir(Path(pszTop).c_str(), 0755), 0);
        int fd = open(Path(pszTop).c_str(), O_RDONLY | O_DIRECTORY);
        std::string strName(200, 'd');
        for (int i = 0; i < 2000; i++) {
            close(openat(fd, "file", O_CREAT | O_WRONLY, 0644));
            ASSERT_EQ(mkdirat(fd, strName.c_str(), 0755), 0);
            int fdNext = openat(fd, strName.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = fdNext;
        }
        close(fd);
    }
    RUNOPTS opts;
    opts.cbAddressLimit = 32L << 20;
    RUN run = RunProgram({"-i" + Path("X")}, opts);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X")));
    /* Eight threads, each with its own cursor down the chain, within the same limit. */
    run = RunProgram({"-i" + Path("Y"), "-J8"}, opts);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("Y")));
#endif
}

} // namespace

namespace {

/* What a comparison of runs sees of one: its console bytes, status, record objects and
** what it left, each item with its mode. */
struct SEEN_RUN {
    std::string strOut;
    int iStatus;
    V aRecord;
    V aLeft;
};

} // namespace

/* A directory its owner cannot list or search, in every mode without the owner's read or
** search permission (and with the sticky bit), holding files and a subdirectory: as its
** owner, every way of watching the run (none, -J8, -l, -r, -l -r, -J8 -l -r, -b) removes it
** all and reports nothing, and the dry run foretells that and leaves it as it was. Where it
** holds something that cannot go (another owner's directory, as root makes it), it stays
** with the mode it was found with, and every way reports it alike. As another user, it is
** reported alike in every way too (0604 among the modes: another's that others may list
** but not search). The start directory itself, in each mode, goes as well. */
TEST_F(EndToEnd, owners_directories_it_cannot_list_or_search_go_and_stay_as_found) {
    const mode_t aModes[] = {0000, 0100, 0200, 0300, 0400, 0500, 0600, 0604, 01000, 01300, 01600};
    const std::vector<V> aWays = {{}, {"-J8"}, {"-l"}, {"-r"}, {"-l", "-r"}, {"-J8", "-l", "-r"}, {"-b"}, {"-n", "-l"}};
    enum SHAPE { GOES, START, STAYS, OTHERS };
    uid_t uidSelf = geteuid();
    for (SHAPE shape : {GOES, START, STAYS, OTHERS})
        for (mode_t mode : aModes) {
            SCOPED_TRACE(::testing::Message() << std::oct << mode
                                              << (shape == GOES ? " goes" : shape == START ? " the start"
                                                  : shape == STAYS ? " stays" : " another's"));
            if ((shape == STAYS || shape == OTHERS) && uidSelf != 0) {
                GTEST_SKIP() << "needs root, for items of another owner (the shapes where all goes ran)";
            }
            SEEN_RUN bare;
            V aRecordFirst;
            for (const V &aWay : aWays) {
                std::string strWay;
                for (const std::string &str : aWay) strWay += str + " ";
                SCOPED_TRACE(strWay);
                Make({"X/", "X/a", "X/R/", "X/R/f", "X/R/S/", "X/R/S/g"});
                if (shape == STAYS) Make({"X/R/K/", "X/R/K/k"});
                RUNOPTS opts;
                opts.uid = UserForModes(strRoot);
                if (uidSelf == 0 && opts.uid == 0) GTEST_SKIP() << "needs chown to give the tree to a user of its own";
                if (shape == STAYS) {
                    ASSERT_EQ(system(("chown -R 0:0 '" + Path("X/R/K") + "'").c_str()), 0);
                }
                if (shape == OTHERS) {
                    ASSERT_EQ(system(("chown -R 0:0 '" + Path("X/R") + "'").c_str()), 0);
                }
                const std::string strR = Path(shape == START ? "X" : "X/R");
                ASSERT_EQ(chmod(strR.c_str(), mode), 0);
                V aBefore;
                for (const std::string &str : Snapshot(Path("X")))
                    aBefore.push_back(std::regex_replace(str, std::regex(" mtime [0-9.]+"), ""));
                V aArgs = {"-i" + Path("X")};
                for (const std::string &str : aWay)
                    aArgs.push_back(str == "-l" ? "-l" + Path("run.log") : str == "-r" ? "-r" + Path("run.json") : str);
                RUN run = RunProgram(aArgs, opts);
                struct stat st;
                bool fThere = lstat(strR.c_str(), &st) == 0;
                SEEN_RUN seen{run.strOut, run.iStatus, RecordObjects(Path("run.json")), {}};
                /* Twin trees differ in their times alone. */
                if (Exists(Path("X")))
                    for (const std::string &str : Snapshot(Path("X")))
                        seen.aLeft.push_back(std::regex_replace(str, std::regex(" mtime [0-9.]+"), ""));
                unlink(Path("run.log").c_str());
                unlink(Path("run.json").c_str());
                chmod(strR.c_str(), 0755); /* for a user, whom no mode lets through */
                RemoveAll(Path("X"));
                /* What stays of R is as it was found; a read-only one it could list and
                ** search (0500) is made writable to be emptied, as any read-only directory
                ** is, and stays so, but in a dry run. */
                if (fThere) {
                    bool fWritten = mode == 0500 && shape != OTHERS && aWay != V{"-n", "-l"};
                    EXPECT_EQ(st.st_mode & 07777, fWritten ? 0700u : mode);
                }
                if (shape == GOES || shape == START) {
                    EXPECT_EQ(seen.strOut, "");
                    EXPECT_EQ(seen.iStatus, 0);
                }
                if (aWay.empty()) {
                    bare = seen;
                    if (shape == GOES || shape == START) {
                        EXPECT_FALSE(fThere);
                    }
                    continue;
                }
                if (aWay[0] == "-n") {
                    EXPECT_TRUE(fThere);
                    EXPECT_EQ(seen.aLeft, aBefore) << "the dry run changed the tree";
                } else if (aWay[0] == "-b") {
                    /* The first failure ends the run: the bare run's first report. */
                    EXPECT_EQ(seen.strOut, FirstReport(bare.strOut));
                    EXPECT_EQ(seen.iStatus, bare.strOut.empty() ? 0 : 1);
                    continue;
                } else {
                    EXPECT_EQ(seen.aLeft, bare.aLeft);
                }
                EXPECT_EQ(seen.strOut, bare.strOut);
                EXPECT_EQ(seen.iStatus, bare.iStatus);
                if (strWay == "-r ") {
                    aRecordFirst = seen.aRecord;
                } else if (!seen.aRecord.empty()) {
                    EXPECT_EQ(seen.aRecord, aRecordFirst);
                }
            }
        }
}
