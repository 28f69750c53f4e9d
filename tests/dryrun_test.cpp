/* dryrun_test.cpp: a dry run (-N) compared with the real run on the same tree. The dry run
** goes first: the tree must be exactly as it was after it (every item's type, mode, owner,
** size, write and change times, attributes, inode flags and extended attributes), and then
** the real run on that very tree must print the same bytes, end with the same status and
** log the same lines, the dry run's own line aside. */
#include "testutil.h"

#include <atomic>

#include <algorithm>
#include <sys/wait.h>
#include <random>
#include <csignal>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <linux/fs.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using V = std::vector<std::string>;

/* Everything a run could change of the tree below strDir, item by item; strSkip (the log)
** aside. Access times are left out: a dry run reads. */
void Describe(const std::string &strDir, const std::string &strRel, const std::string &strSkip, V &a) {
    std::string strPath = strRel.empty() ? strDir : strDir + "/" + strRel;
    if (strPath == strSkip) return;
    struct statx stx;
    if (statx(AT_FDCWD, strPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &stx) != 0) {
        a.push_back(strRel + " gone");
        return;
    }
    char ach[512];
    snprintf(ach, sizeof ach, " %o %u:%u %llu m%lld.%09u c%lld.%09u a%llx", stx.stx_mode, stx.stx_uid,
             stx.stx_gid, static_cast<unsigned long long>(stx.stx_size),
             static_cast<long long>(stx.stx_mtime.tv_sec), stx.stx_mtime.tv_nsec,
             static_cast<long long>(stx.stx_ctime.tv_sec), stx.stx_ctime.tv_nsec,
             static_cast<unsigned long long>(stx.stx_attributes));
    std::string str = strRel + ach;
    char achNames[4096];
    ssize_t cb = llistxattr(strPath.c_str(), achNames, sizeof achNames);
    for (ssize_t off = 0; off < cb; off += static_cast<ssize_t>(strlen(achNames + off)) + 1) {
        char achValue[4096];
        ssize_t cbValue = lgetxattr(strPath.c_str(), achNames + off, achValue, sizeof achValue);
        str += std::string(" ") + (achNames + off) + "=" +
               (cbValue >= 0 ? std::string(achValue, static_cast<size_t>(cbValue)) : "?");
    }
    a.push_back(str);
    if (!S_ISDIR(stx.stx_mode)) return;
    DIR *pdir = opendir(strPath.c_str());
    if (!pdir) return;
    V aNames;
    while (struct dirent *pde = readdir(pdir))
        if (strcmp(pde->d_name, ".") && strcmp(pde->d_name, "..")) aNames.push_back(pde->d_name);
    closedir(pdir);
    std::sort(aNames.begin(), aNames.end());
    for (const std::string &strName : aNames) Describe(strDir, strRel.empty() ? strName : strRel + "/" + strName, strSkip, a);
}

V Picture(const std::string &strDir, const std::string &strSkip) {
    V a;
    Describe(strDir, "", strSkip, a);
    return a;
}

/* The messages of one run in the log: from its version line to the next. */
V RunInLog(const V &aLog, int iRun) {
    V a;
    int i = -1;
    for (const std::string &str : aLog) {
        if (str == VERSION_LINE) i++;
        if (i == iRun) a.push_back(str);
    }
    return a;
}

class DryRun : public TempTree {
  protected:
    const uid_t uidUser = 65534;
    void TearDown() override {
        for (const std::string &str : aMounts) umount2(str.c_str(), MNT_DETACH);
        for (const std::string &str : aFrozen) {
            SetInodeFlag(str, FS_IMMUTABLE_FL, false);
            SetInodeFlag(str, FS_APPEND_FL, false);
        }
        TempTree::TearDown();
    }
    V aMounts, aFrozen;

    /* Run -N, then the real run, on strStart; compare. */
    void Compare(const std::string &strStart, const std::string &strLog, bool fStop, uid_t uid) {
        V aArgs = {"-i" + strStart, "-l" + strLog};
        if (fStop) aArgs.push_back("-B");
        RUNOPTS opts;
        opts.uid = uid;
        /* The log is made first: making it inside the tree would change its directory. */
        unlink(strLog.c_str());
        WriteFile(strLog, "");
        if (uid) {
            ASSERT_EQ(lchown(strLog.c_str(), uid, uid), 0);
        }
        V aBefore = Picture(Path("X"), strLog);
        V aDryArgs = aArgs;
        aDryArgs.push_back("-N");
        RUN runDry = RunProgram(aDryArgs, opts);
        EXPECT_EQ(Picture(Path("X"), strLog), aBefore) << "the dry run changed the tree";
        RUN runReal = RunProgram(aArgs, opts);
        EXPECT_EQ(runDry.strOut, runReal.strOut);
        EXPECT_EQ(runDry.iStatus, runReal.iStatus);
        V aLog = LogMessages(strLog);
        V aDry = RunInLog(aLog, 0), aReal = RunInLog(aLog, 1);
        ASSERT_GE(aDry.size(), 2u);
        EXPECT_EQ(aDry[1], DRY_RUN_LINE);
        aDry.erase(aDry.begin() + 1);
        EXPECT_EQ(aDry, aReal);
        cCompared++;
    }
    int cCompared = 0;
};

/* Each row puts one kind of obstacle into a tree of ordinary items; the tree is then run
** on as root and as an ordinary user who owns it, with and without -B. */
struct ROW {
    const char *pszName;
    bool fUserOnly; /* it is an obstacle only to an ordinary user */
    std::function<void(class DryRunRows &)> fnMake;
};

class DryRunRows : public DryRun {
  public:
    using DryRun::aMounts;
    using TempTree::Path;
    void MakeBase(uid_t uid) {
        Make({"X/", "X/a", "X/b", "X/.hidden", "X/E/", "X/S/", "X/S/c", "X/S/T/", "X/S/T/d", "X/S/T/U/",
              "X/R/", "X/R/e", "X/R/f", "X/W/", "X/W/g"});
        ASSERT_EQ(chmod(Path("X/b").c_str(), 0444), 0);
        ASSERT_TRUE(SetDosAttrib(Path("X/a"), "0x27"));
        ASSERT_TRUE(SetDosAttrib(Path("X/S/T"), "0x13"));
        ASSERT_EQ(symlink("../a", Path("X/S/link").c_str()), 0);
        for (const std::string &str : Picture(Path("X"), "")) {
            std::string strRel = str.substr(0, str.find(' '));
            std::string strPath = strRel.empty() ? Path("X") : Path("X/" + strRel);
            ASSERT_EQ(lchown(strPath.c_str(), uid, uid), 0);
        }
        ASSERT_EQ(lchown(strRoot.c_str(), uid, uid), 0);
        ASSERT_EQ(chmod(Path("X/R").c_str(), 0555), 0);
    }
    /* As root, an item the other user does not own. */
    void Foreign(const std::string &strRel) { ASSERT_EQ(lchown(Path(strRel).c_str(), 0, 0), 0); }
    void Freeze(const std::string &strRel, long fl) {
        if (!SetInodeFlag(Path(strRel), fl, true)) GTEST_SKIP() << "needs root and a /tmp that keeps inode flags (chattr +i, +a)";
        aFrozen.push_back(Path(strRel));
    }
    std::string strStart, strLog;
};

TEST_F(DryRunRows, every_obstacle_is_foretold_as_the_real_run_meets_it) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a second owner, inode flags and mounts";
    RequireUserXattrs();
    const std::vector<ROW> aRows = {
        {"no obstacle", false, [](DryRunRows &) {}},
        {"an immutable file", false, [](DryRunRows &t) { t.Freeze("X/S/T/d", FS_IMMUTABLE_FL); }},
        {"an append-only directory", false, [](DryRunRows &t) { t.Freeze("X/S", FS_APPEND_FL); }},
        {"an immutable directory", false, [](DryRunRows &t) { t.Freeze("X/W", FS_IMMUTABLE_FL); }},
        {"an immutable empty directory", false, [](DryRunRows &t) { t.Freeze("X/E", FS_IMMUTABLE_FL); }},
        {"another owner's file in a sticky directory", true,
         [](DryRunRows &t) {
             ASSERT_EQ(chmod(t.Path("X/W").c_str(), 01777), 0);
             t.Foreign("X/W/g");
         }},
        {"another owner's directory with files", true,
         [](DryRunRows &t) {
             t.Foreign("X/W");
             t.Foreign("X/W/g");
         }},
        {"another owner's read-only directory with files", true,
         [](DryRunRows &t) {
             t.Foreign("X/R");
             t.Foreign("X/R/e");
         }},
        {"another owner's read-only file with attributes", true,
         [](DryRunRows &t) {
             ASSERT_TRUE(SetDosAttrib(t.Path("X/S/c"), "0x21"));
             ASSERT_EQ(chmod(t.Path("X/S/c").c_str(), 0444), 0);
             t.Foreign("X/S/c");
             t.Freeze("X/S", FS_APPEND_FL);
         }},
        {"a file bind-mounted into the tree", false,
         [](DryRunRows &t) {
             WriteFile(t.Path("canary"), "x");
             if (mount(t.Path("canary").c_str(), t.Path("X/S/c").c_str(), nullptr, MS_BIND, nullptr) != 0)
                 GTEST_SKIP() << "needs root, to bind-mount";
             t.aMounts.push_back(t.Path("X/S/c"));
         }},
        {"a mounted directory", false,
         [](DryRunRows &t) {
             ASSERT_EQ(mkdir(t.Path("X/S/mnt").c_str(), 0755), 0);
             if (mount("none", t.Path("X/S/mnt").c_str(), "tmpfs", 0, "size=64k") != 0)
                 GTEST_SKIP() << "needs root, to mount a tmpfs";
             t.aMounts.push_back(t.Path("X/S/mnt"));
             WriteFile(t.Path("X/S/mnt/canary"), "x");
         }},
        {"the log inside the tree", false, [](DryRunRows &t) { t.strLog = t.Path("X/S/run.log"); }},
        {"a read-only file system", false,
         [](DryRunRows &t) {
             ASSERT_EQ(mkdir(t.Path("ro").c_str(), 0755), 0);
             if (mount(t.Path("X").c_str(), t.Path("ro").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 mount(nullptr, t.Path("ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                 GTEST_SKIP() << "needs root, to make a read-only bind mount";
             t.aMounts.push_back(t.Path("ro"));
             t.strStart = t.Path("ro");
         }},
    };
    for (const ROW &r : aRows)
        for (uid_t uid : {uid_t(0), uidUser})
            for (bool fStop : {false, true}) {
                if (r.fUserOnly && uid == 0) continue;
                SCOPED_TRACE(::testing::Message() << r.pszName << (uid ? ", as a user" : ", as root")
                                                  << (fStop ? ", -B" : ""));
                MakeBase(uid);
                strStart = Path("X");
                strLog = Path("run.log");
                r.fnMake(*this);
                if (IsSkipped()) return;
                Compare(strStart, strLog, fStop, uid);
                for (const std::string &str : aMounts) umount2(str.c_str(), MNT_DETACH);
                aMounts.clear();
                for (const std::string &str : aFrozen) {
                    SetInodeFlag(str, FS_IMMUTABLE_FL, false);
                    SetInodeFlag(str, FS_APPEND_FL, false);
                }
                aFrozen.clear();
                RemoveAll(Path("X"));
                unlink(Path("run.log").c_str());
                unlink(Path("canary").c_str());
                rmdir(Path("ro").c_str());
            }
    EXPECT_GE(cCompared, 40);
}

/* Copies of two system trees, with obstacles in them: as root, immutable files and an
** append-only directory; as their unprivileged owner, read-only directories, read-only
** files and a directory of root's that holds files. */
TEST_F(DryRun, copies_of_system_trees_are_foretold_exactly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a second owner and inode flags";
    for (const char *pszSource : {"/usr/share/doc", "/usr/include"})
        for (uid_t uid : {uid_t(0), uidUser}) {
            SCOPED_TRACE(::testing::Message() << pszSource << (uid ? ", as its owner" : ", as root"));
            struct stat st;
            if (stat(pszSource, &st) != 0) GTEST_SKIP() << pszSource << " is not here";
            ASSERT_EQ(system(("cp -a '" + std::string(pszSource) + "' '" + Path("X") + "'").c_str()), 0);
            std::vector<std::string> aFiles, aDirs;
            for (const std::string &str : Snapshot(Path("X"))) {
                std::string strRel = str.substr(0, str.find(' '));
                if (strRel.find(" -> ") != std::string::npos || str.find(" -> ") != std::string::npos) continue;
                (strRel.back() == '/' ? aDirs : aFiles).push_back(strRel);
            }
            ASSERT_GT(aFiles.size(), 100u);
            if (uid) {
                ASSERT_EQ(system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + Path("X") + "'").c_str()), 0);
                ASSERT_EQ(lchown(strRoot.c_str(), uid, uid), 0);
                for (size_t i = 0; i < aFiles.size(); i += 13) chmod(Path("X/" + aFiles[i]).c_str(), 0444);
                for (size_t i = 3; i < aDirs.size(); i += 29) chmod(Path("X/" + aDirs[i]).c_str(), 0555);
                std::string strDir = Path("X/" + aDirs[aDirs.size() / 2]);
                if (strDir.back() == '/') strDir.pop_back();
                ASSERT_EQ(lchown(strDir.c_str(), 0, 0), 0);
                chmod(strDir.c_str(), 0755);
            } else {
                for (size_t i = 0; i < aFiles.size(); i += 97)
                    if (SetInodeFlag(Path("X/" + aFiles[i]), FS_IMMUTABLE_FL, true)) aFrozen.push_back(Path("X/" + aFiles[i]));
                std::string strDir = Path("X/" + aDirs[aDirs.size() / 3]);
                if (SetInodeFlag(strDir, FS_APPEND_FL, true)) aFrozen.push_back(strDir);
            }
            Compare(Path("X"), Path("run.log"), false, uid);
            EXPECT_TRUE(Exists(Path("X")));
            for (const std::string &str : aFrozen) {
                SetInodeFlag(str, FS_IMMUTABLE_FL, false);
                SetInodeFlag(str, FS_APPEND_FL, false);
            }
            aFrozen.clear();
            RemoveAll(Path("X"));
            unlink(Path("run.log").c_str());
            ASSERT_EQ(lchown(strRoot.c_str(), 0, 0), 0);
        }
    EXPECT_EQ(cCompared, 4);
}

/* Killed at any moment of its second pass, a dry run's log is its record cut at a foretold
** change: the lines before each are written before it, as the real run writes them, so the
** log shows where it stopped. */
TEST_F(DryRun, killed_its_log_ends_where_a_change_would_be_made) {
    Make({"X/"});
    for (int d = 0; d < 60; d++) {
        Make({"X/d" + std::to_string(d) + "/"});
        for (int i = 0; i < 20; i++) Make({"X/d" + std::to_string(d) + "/f" + std::to_string(i)});
    }
    V aArgs = {"-i" + Path("X"), "-l" + Path("run.log"), "-n"};
    auto t0 = std::chrono::steady_clock::now();
    RUN run = RunProgram(aArgs);
    long usRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(run.iStatus, 0);
    V aRecord = LogMessages(Path("run.log"));
    ASSERT_GT(aRecord.size(), 2400u);
    std::mt19937 rng(20261219);
    int cCut = 0;
    /* The moments are drawn between a kill that came too early (before the second pass) and
    ** one that came too late (the run had ended): a run that is faster or slower than the
    ** one timed above (a sanitizer's start, a warm cache) moves them. */
    long usEarly = 0, usLate = 2 * usRun;
    for (int iKill = 0; iKill < 300 && cCut < 10; iKill++) {
        unlink(Path("run.log").c_str());
        std::vector<char *> argv = {const_cast<char *>(TARNWICK_BIN)};
        for (const std::string &str : aArgs) argv.push_back(const_cast<char *>(str.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(TARNWICK_BIN, argv.data());
            _exit(127);
        }
        long usKill = std::uniform_int_distribution<long>(usEarly, usLate)(rng);
        usleep(static_cast<useconds_t>(usKill));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        LOGSHAPE shape = ReadLogShape(Path("run.log"));
        ASSERT_LE(shape.aMessages.size(), aRecord.size());
        for (size_t i = 0; i < shape.aMessages.size(); i++) ASSERT_EQ(shape.aMessages[i], aRecord[i]) << i;
        if (!WIFSIGNALED(status) || shape.aMessages.size() == aRecord.size()) {
            usLate = std::max(usEarly + 1, usKill);
            continue;
        }
        /* Cut in the second pass: its last line is the one before a foretold removal. */
        if (std::find(shape.aMessages.begin(), shape.aMessages.end(), "Starting File Delete for Directory " + Path("X/d59")) ==
            shape.aMessages.end()) {
            usEarly = std::min(usLate - 1, usKill);
            continue;
        }
        if (shape.cFragments) continue;
        const std::string &strLast = shape.aMessages.back();
        EXPECT_TRUE(strLast.rfind("Deleting File ", 0) == 0 || strLast.rfind("Deleting Directory ", 0) == 0) << strLast;
        cCut++;
    }
    EXPECT_GE(cCut, 10);
    EXPECT_TRUE(Exists(Path("X/d0/f0")));
}

/* Whether the file system is read-only is asked once a mount, not once a change: through
** a client of a network share each look waits for the server. Counted through the table,
** serially and on eight threads; where the mount is read-only, every change is still
** foretold to fail with 19, as the real run meets it. */
std::atomic<int> cFstatfs{0};
SYSCALLS sysBeforeFstatfs;
int FstatfsCounted(int fd, struct statfs *p) {
    cFstatfs++;
    return sysBeforeFstatfs.pfnFstatfs(fd, p);
}

TEST_F(DryRun, the_file_system_is_asked_once_a_mount_whether_it_is_read_only) {
    V aItems = {"X/"};
    for (int d = 0; d < 12; d++) {
        aItems.push_back("X/d" + std::to_string(d) + "/");
        for (int f = 0; f < 3; f++) aItems.push_back("X/d" + std::to_string(d) + "/f" + std::to_string(f));
    }
    Make(aItems);
    ASSERT_EQ(chmod(Path("X/d0/f0").c_str(), 0444), 0);
    V aBefore = Snapshot(Path("X"));
    struct ROW {
        V aExtra;
        int cMost; /* the start directory's look, and one a thread */
    };
    for (const ROW &r : {ROW{{}, 2}, ROW{{"-j8"}, 9}}) {
        SCOPED_TRACE(r.aExtra.empty() ? "serial" : r.aExtra[0]);
        sysBeforeFstatfs = sysCur;
        sysCur.pfnFstatfs = FstatfsCounted;
        cFstatfs = 0;
        V aArgs = {"-i" + Path("X"), "-n"};
        aArgs.insert(aArgs.end(), r.aExtra.begin(), r.aExtra.end());
        RUN run = RunInProcess(aArgs);
        PlatResetSysCalls();
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.iStatus, 0);
        EXPECT_GE(cFstatfs.load(), 2);
        EXPECT_LE(cFstatfs.load(), r.cMost) << "for 49 removals and a change";
        EXPECT_EQ(Snapshot(Path("X")), aBefore);
    }
    ASSERT_EQ(mkdir(Path("ro").c_str(), 0755), 0);
    if (mount(Path("X").c_str(), Path("ro").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, Path("ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "needs root, to make a read-only bind mount";
    aMounts.push_back(Path("ro"));
    RUN runDry = RunInProcess({"-i" + Path("ro"), "-n"});
    RUN runReal = RunInProcess({"-i" + Path("ro")});
    EXPECT_NE(runReal.strOut.find("Error = 19"), std::string::npos) << runReal.strOut;
    EXPECT_EQ(runDry.strOut, runReal.strOut);
    EXPECT_EQ(runDry.iStatus, runReal.iStatus);
}

/* The README's recipe for how many files a dry run says would go, taken from the README
** itself and run on the log of a dry run with failures in it: it gives the number of files
** the real run then removes. */
TEST_F(DryRun, the_readmes_count_of_files_that_would_go_is_the_real_count) {
    std::string strReadme = ReadFile(TWK_SOURCE_DIR "/README.md");
    size_t iFrom = strReadme.find("    awk '{ m = substr($0, 19) }");
    ASSERT_NE(iFrom, std::string::npos) << "the README gives no recipe";
    size_t iTo = strReadme.find("/tmp/preview.log\n", iFrom);
    ASSERT_NE(iTo, std::string::npos);
    std::string strRecipe = strReadme.substr(iFrom, iTo - iFrom) + "'" + Path("run.log") + "'";
    /* The manual page gives the same, its spacing aside. */
    if (system("command -v man >/dev/null 2>&1") == 0) {
        FILE *pfMan = popen("MANWIDTH=80 man -l " TWK_SOURCE_DIR "/doc/tarnwick.1 2>/dev/null", "r");
        ASSERT_NE(pfMan, nullptr);
        std::string strMan;
        char achMan[4096];
        size_t cb;
        while ((cb = fread(achMan, 1, sizeof achMan, pfMan)) > 0) strMan.append(achMan, cb);
        pclose(pfMan);
        auto squeeze = [](const std::string &str) {
            std::string strOut;
            for (char c : str)
                if (!isspace(static_cast<unsigned char>(c))) strOut += c;
            return strOut;
        };
        size_t iManFrom = strMan.find("awk '{"), iManTo = strMan.find("/tmp/preview.log", iManFrom);
        ASSERT_NE(iManTo, std::string::npos) << "the manual page gives no recipe";
        EXPECT_EQ(squeeze(strMan.substr(iManFrom, iManTo - iManFrom)), squeeze(strReadme.substr(iFrom, iTo - iFrom)));
    }
    Make({"X/", "X/a", "X/b", "X/S/", "X/S/c", "X/S/d", "X/S/e", "X/T/", "X/T/f", "X/T/g", "X/U/", "X/U/h"});
    uid_t uid = geteuid() == 0 ? uidUser : 0;
    bool fFailures = false;
    if (uid) {
        /* As a user: root's files in a directory of root's, and a read-only one of root's
        ** with a DOS attribute in a directory that goes. */
        ASSERT_EQ(system(("chown -R 65534:65534 '" + strRoot + "'").c_str()), 0);
        ASSERT_EQ(system(("chown -R 0:0 '" + Path("X/T") + "'").c_str()), 0);
        fFailures = true;
    } else if (SetInodeFlag(Path("X/S/d"), FS_IMMUTABLE_FL, true)) {
        aFrozen.push_back(Path("X/S/d"));
        if (SetInodeFlag(Path("X/U"), FS_APPEND_FL, true)) aFrozen.push_back(Path("X/U"));
        fFailures = true;
    }
    if (!fFailures) GTEST_SKIP() << "needs root, to make a file that cannot go (an immutable one, or another owner's)";
    V aBefore = Snapshot(Path("X"));
    RUNOPTS opts;
    opts.uid = uid;
    RUN runDry = RunProgram({"-i" + Path("X"), "-l" + Path("run.log"), "-n"}, opts);
    ASSERT_NE(runDry.strOut, "");
    FILE *pf = popen(strRecipe.c_str(), "r");
    ASSERT_NE(pf, nullptr);
    char ach[64] = {};
    ASSERT_NE(fgets(ach, sizeof ach, pf), nullptr);
    pclose(pf);
    int cForetold = atoi(ach);
    RunProgram({"-i" + Path("X")}, opts);
    int cLeft = 0;
    for (const std::string &str : Snapshot(Path("X")))
        if (str[str.find(' ') - 1] != '/') cLeft++;
    int cFiles = 0;
    for (const std::string &str : aBefore)
        if (str[str.find(' ') - 1] != '/') cFiles++;
    EXPECT_EQ(cForetold, cFiles - cLeft);
    EXPECT_GT(cLeft, 0);
    EXPECT_LT(cForetold, 8);
}

/* A git clone of this source tree, as its owner: read-only objects in read-only
** directories, packs, hooks, a work tree. */
TEST_F(DryRun, a_git_clone_is_foretold_exactly) {
    if (system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    std::string strCmd = "git clone -q --no-hardlinks '" TWK_SOURCE_DIR "' '" + Path("X") + "' 2>/dev/null";
    if (system(strCmd.c_str()) != 0) GTEST_SKIP() << "needs the source as a git checkout, to clone it: cannot clone " TWK_SOURCE_DIR;
    uid_t uid = geteuid() == 0 ? uidUser : 0;
    if (uid) {
        ASSERT_EQ(system(("chown -R 65534:65534 '" + strRoot + "'").c_str()), 0);
        ASSERT_EQ(system(("chmod -R a-w '" + Path("X/.git/objects") + "'").c_str()), 0);
    }
    Compare(Path("X"), Path("run.log"), false, uid);
    EXPECT_FALSE(Exists(Path("X")));
}

} // namespace
