/* platform_test.cpp: the seven calls on real temporary directories. */
#include "testutil.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

class Platform : public TempTree {
  protected:
    /* Every name a search returns, in order, or the code that ended it early. */
    std::vector<std::string> Search(const std::string &strPattern, ULONG flAttr) {
        std::vector<std::string> a;
        FILEFINDBUF3 ffb;
        HDIR hdir = HDIR_SYSTEM;
        ULONG c = 1;
        APIRET rc = DosFindFirst(strPattern.c_str(), &hdir, flAttr, &ffb, sizeof ffb, &c, FIL_STANDARD);
        while (rc == NO_ERROR) {
            EXPECT_EQ(c, 1u);
            EXPECT_EQ(ffb.cchName, strlen(ffb.achName));
            a.push_back(ffb.achName);
            c = 1;
            rc = DosFindNext(hdir, &ffb, sizeof ffb, &c);
        }
        EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
        if (!a.empty()) {
            EXPECT_EQ(DosFindClose(hdir), NO_ERROR);
        }
        EXPECT_EQ(DosFindClose(hdir), ERROR_INVALID_HANDLE) << "no search may stay open";
        return a;
    }
    ULONG Attr(const std::string &strPath) {
        FILESTATUS3 fs;
        EXPECT_EQ(DosQueryPathInfo(strPath.c_str(), FIL_STANDARD, &fs, sizeof fs), NO_ERROR) << strPath;
        return fs.attrFile;
    }
    APIRET SetAttr(const std::string &strPath, ULONG attr) {
        FILESTATUS3 fs;
        APIRET rc = DosQueryPathInfo(strPath.c_str(), FIL_STANDARD, &fs, sizeof fs);
        if (rc) return rc;
        fs.attrFile = attr;
        return DosSetPathInfo(strPath.c_str(), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
    }
};

TEST_F(Platform, searches_return_dots_first_then_names_in_byte_order_as_the_mask_says) {
    RequireUserXattrs();
    Make({"T/", "T/b", "T/a", "T/.h", "T/B", "T/D/", "T/C/", "T/.g/", "T/sys", "T/sysd/"});
    ASSERT_EQ(symlink("D", Path("T/L").c_str()), 0);
    ASSERT_TRUE(SetDosAttrib(Path("T/sys"), "0x4"));
    ASSERT_TRUE(SetDosAttrib(Path("T/sysd"), "0x14"));
    ASSERT_TRUE(SetDosAttrib(Path("T/a"), "0x20"));
    PlatBeginRun(Path("T").c_str());
    std::string strPat = Path("T/*.*");
    using V = std::vector<std::string>;
    /* Files of every attribute, no directories; a link is a file whatever it points to. */
    EXPECT_EQ(Search(strPat, FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY),
              (V{".h", "B", "L", "a", "b", "sys"}));
    EXPECT_EQ(Search(strPat, FILE_ARCHIVED | FILE_READONLY), (V{"B", "L", "a", "b"}));
    EXPECT_EQ(Search(strPat, MUST_HAVE_ARCHIVED | FILE_ARCHIVED), (V{"a"}));
    /* Directories only; hidden and system ones when asked for. */
    EXPECT_EQ(Search(strPat, MUST_HAVE_DIRECTORY | FILE_DIRECTORY), (V{".", "..", "C", "D"}));
    EXPECT_EQ(Search(strPat, MUST_HAVE_DIRECTORY | FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM),
              (V{".", "..", ".g", "C", "D", "sysd"}));
    EXPECT_EQ(Search(Path("T/*"), FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM).size(), 12u);
    PlatEndRun();
    /* The same outside any start directory. */
    EXPECT_EQ(Search(strPat, MUST_HAVE_DIRECTORY | FILE_DIRECTORY), (V{".", "..", "C", "D"}));
}

/* "." stands for the directory searched as it is when searched, also where its parent's
** search saw it a moment before: a change in between shows. */
TEST_F(Platform, dot_is_the_searched_directory_as_it_is_when_searched) {
    RequireUserXattrs();
    Make({"T/", "T/A/", "T/A/S/", "T/B/"});
    /* Hidden, system, read-only and archive, with a creation time of its own. */
    ASSERT_TRUE(SetDosAttrib(Path("T/A"),
                             "\x00\x00\x05\x00\x05\x00\x00\x00\x11\x00\x00\x00\x27\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01"s));
    ASSERT_TRUE(SetDosAttrib(Path("T/B"), "0x10"));
    auto entries = [](const std::string &strPattern) {
        std::map<std::string, FILEFINDBUF3> m;
        FILEFINDBUF3 ffb;
        HDIR hdir = HDIR_SYSTEM;
        ULONG c = 1;
        APIRET rc = DosFindFirst(strPattern.c_str(), &hdir, MUST_HAVE_DIRECTORY | FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM,
                                 &ffb, sizeof ffb, &c, FIL_STANDARD);
        for (; rc == NO_ERROR; rc = DosFindNext(hdir, &ffb, sizeof ffb, &c)) m[ffb.achName] = ffb;
        EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
        DosFindClose(hdir);
        return m;
    };
    auto dates = [](const FILEFINDBUF3 &ffb) { /* creation and last write, as four words */
        USHORT aw[4];
        memcpy(&aw[0], &ffb.fdateCreation, 2);
        memcpy(&aw[1], &ffb.ftimeCreation, 2);
        memcpy(&aw[2], &ffb.fdateLastWrite, 2);
        memcpy(&aw[3], &ffb.ftimeLastWrite, 2);
        return std::vector<USHORT>(aw, aw + 4);
    };
    PlatBeginRun(Path("T").c_str());
    auto mTop = entries(Path("T/*.*"));
    ASSERT_EQ(mTop.size(), 4u);
    EXPECT_EQ(mTop["A"].attrFile, 0x37u);
    /* B changes between its parent's search and its own. */
    ASSERT_TRUE(SetDosAttrib(Path("T/B"), "0x14"));
    auto mB = entries(Path("T/B/*.*"));
    EXPECT_EQ(mB["."].attrFile, 0x14u);
    EXPECT_EQ(mB[".."].attrFile, 0x14u);
    /* A did not: "." is A as its parent's search gave it, creation date and all. */
    auto mA = entries(Path("T/A/*.*"));
    ASSERT_EQ(mA.size(), 3u);
    EXPECT_EQ(mA["."].attrFile, 0x37u);
    EXPECT_EQ(dates(mA["."]), dates(mTop["A"]));
    EXPECT_EQ(dates(mA[".."]), dates(mTop["A"]));
    PlatEndRun();
}

TEST_F(Platform, entries_carry_real_sizes_dates_and_attributes) {
    Make({"T/"});
    WriteFile(Path("T/f"), std::string(5000, 'z'));
    struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}}; /* 2023-11-14 22:13:20 UTC */
    ASSERT_EQ(utimensat(AT_FDCWD, Path("T/f").c_str(), ts, 0), 0);
    ASSERT_EQ(chmod(Path("T/f").c_str(), 0444), 0);
    FILEFINDBUF3 ffb;
    HDIR hdir = HDIR_SYSTEM;
    ULONG c = 1;
    ASSERT_EQ(DosFindFirst(Path("T/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, FIL_STANDARD), 0u);
    EXPECT_STREQ(ffb.achName, "f");
    EXPECT_EQ(ffb.cbFile, 5000u);
    EXPECT_GE(ffb.cbFileAlloc, 4096u);
    EXPECT_EQ(ffb.attrFile, FILE_READONLY);
    time_t t = 1700000000;
    struct tm tm;
    localtime_r(&t, &tm);
    EXPECT_EQ(ffb.fdateLastWrite.year + 1980, tm.tm_year + 1900);
    EXPECT_EQ(ffb.fdateLastWrite.month, tm.tm_mon + 1);
    EXPECT_EQ(ffb.fdateLastWrite.day, tm.tm_mday);
    EXPECT_EQ(ffb.ftimeLastWrite.hours, tm.tm_hour);
    EXPECT_EQ(ffb.ftimeLastWrite.minutes, tm.tm_min);
    EXPECT_EQ(ffb.ftimeLastWrite.twosecs, tm.tm_sec / 2);
    EXPECT_EQ(DosFindClose(hdir), 0u);

    /* Dates outside what FDATE holds are clamped. */
    struct timespec tsOld[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("T/f").c_str(), tsOld, 0), 0);
    FILESTATUS3 fs;
    ASSERT_EQ(DosQueryPathInfo(Path("T/f").c_str(), FIL_STANDARD, &fs, sizeof fs), 0u);
    EXPECT_EQ(fs.fdateLastWrite.year, 0);
    EXPECT_EQ(fs.fdateLastWrite.month, 1);
    EXPECT_EQ(fs.fdateLastWrite.day, 1);
}

TEST_F(Platform, attributes_map_onto_mode_name_and_dosattrib) {
    RequireUserXattrs();
    struct ROW {
        const char *pszName;
        bool fDir;
        mode_t mode;
        const char *pszXattr; /* null: none */
        size_t cbXattr;
        ULONG attr;
    };
    const ROW aRows[] = {
        {"plain", false, 0644, nullptr, 0, 0x00},
        {"ro", false, 0444, nullptr, 0, 0x01},
        {"ro-group-write", false, 0464, nullptr, 0, 0x01},
        {"arch", false, 0644, "0x20", 4, 0x20},
        {"rha", false, 0444, "0x22", 4, 0x23},
        {"xattr-ro", false, 0644, "0x21", 4, 0x21},
        {"upper", false, 0644, "0X6", 3, 0x06},
        {"junk", false, 0644, "hidden", 6, 0x00},
        {".dot", false, 0644, nullptr, 0, 0x02},
        {"dir", true, 0755, nullptr, 0, 0x10},
        {"rodir", true, 0555, nullptr, 0, 0x11},
        {"sambadir", true, 0755, "0x10", 4, 0x10},
        {".hdir", true, 0755, nullptr, 0, 0x12},
    };
    for (const ROW &r : aRows) {
        std::string strPath = Path(r.pszName);
        if (r.fDir) ASSERT_EQ(mkdir(strPath.c_str(), 0755), 0);
        else WriteFile(strPath, "x");
        if (r.pszXattr) {
            ASSERT_EQ(lsetxattr(strPath.c_str(), "user.DOSATTRIB", r.pszXattr, r.cbXattr, 0), 0);
        }
        ASSERT_EQ(chmod(strPath.c_str(), r.mode), 0);
    }
    ASSERT_EQ(symlink("plain", Path("link").c_str()), 0);
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.pszName);
        EXPECT_EQ(Attr(Path(r.pszName)), r.attr);
    }
    EXPECT_EQ(Attr(Path("link")), 0u);

    /* Clearing makes each item plain but for what it is: a directory, a dot name. */
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.pszName);
        ULONG attrPlain = r.fDir ? FILE_DIRECTORY : FILE_NORMAL;
        EXPECT_EQ(SetAttr(Path(r.pszName), attrPlain), NO_ERROR);
        EXPECT_EQ(Attr(Path(r.pszName)), attrPlain | (r.pszName[0] == '.' ? FILE_HIDDEN : 0));
    }
    struct stat st;
    ASSERT_EQ(stat(Path("ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(Path("xattr-ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    /* Setting: read-only through the mode, the others through user.DOSATTRIB. */
    EXPECT_EQ(SetAttr(Path("plain"), FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED), 0u);
    EXPECT_EQ(Attr(Path("plain")), 0x27u);
    ASSERT_EQ(stat(Path("plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    /* A link has no attributes to set, and that is not an error. */
    EXPECT_EQ(SetAttr(Path("link"), FILE_NORMAL), 0u);
}

/* Values as Samba's own encoder (ndr_pack of xattr_DOSATTRIB) and Wine write them, each
** read through the calls and cleared: the four bits go, every other bit and field stays,
** versions 1 to 3 get a text that matches, and a value that does not decode is left. */
TEST_F(Platform, dosattrib_values_of_every_form_are_read_and_cleared_without_damage) {
    RequireUserXattrs();
    struct ROW {
        const char *pszName;
        bool fDir;
        mode_t mode;
        std::string strValue;
        ULONG attr;
        std::string strAfter; /* empty: left as it was */
        bool fCreateTime;
    };
    const std::string strV5 = "\x00\x00\x05\x00\x05\x00\x00\x00\x11\x00\x00\x00\x27\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01"s;
    const std::vector<ROW> aRows = {
        {"samba-v5-rhsa", false, 0744, strV5, 0x27,
         "\x00\x00\x05\x00\x05\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01"s, true},
        {"samba-v4", false, 0744,
         "\x00\x00\x04\x00\x04\x00\x00\x00\x51\x00\x00\x00\x22\x08\x00\x00\x1c\xd3\xb3\x54\xf7\x8e\xdd\x01\x13\xd3\xb3\x54\xf7\x8e\xdd\x01"s,
         0x22,
         "\x00\x00\x04\x00\x04\x00\x00\x00\x51\x00\x00\x00\x00\x08\x00\x00\x1c\xd3\xb3\x54\xf7\x8e\xdd\x01\x13\xd3\xb3\x54\xf7\x8e\xdd\x01"s,
         true},
        {"samba-v3-dir", true, 0755,
         "\x30\x78\x31\x37\x00\x00\x03\x00\x03\x00\x00\x00\x11\x00\x00\x00\x17\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x18\xd3\xb3\x54\xf7\x8e\xdd\x01"s,
         0x17,
         "\x30\x78\x31\x30\x00\x00\x03\x00\x03\x00\x00\x00\x11\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x18\xd3\xb3\x54\xf7\x8e\xdd\x01"s,
         true},
        /* The text shrinks from "0x21" to "0x0": the binary part moves to its new alignment. */
        {"samba-v1", false, 0744,
         "\x30\x78\x32\x31\x00\x00\x01\x00\x01\x00\x00\x00\x21\x00\x00\x00\x07\x00\x00\x00\x88\x13\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00\x00\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x14\xd3\xb3\x54\xf7\x8e\xdd\x01"s,
         0x21,
         "\x30\x78\x30\x00\x01\x00\x01\x00\x00\x00\x00\x00\x07\x00\x00\x00\x88\x13\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00\x00\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x14\xd3\xb3\x54\xf7\x8e\xdd\x01"s,
         true},
        {"samba-v2", false, 0744,
         "\x30\x78\x32\x36\x00\x00\x02\x00\x02\x00\x00\x00\x00\x00\x00\x00\x26\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x6e\x00"s,
         0x26,
         "\x30\x78\x30\x00\x02\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x13\xd3\xb3\x54\xf7\x8e\xdd\x01\x6e\x00"s,
         false},
        {"samba-text", false, 0744, "0x22\0"s, 0x22, "0x0\0"s, false},
        {"wine-hidden-ro", false, 0444, "0x6", 0x07, "0x0", false},
        {"bad-switch", false, 0644, strV5.substr(0, 4) + "\x04"s + strV5.substr(5), 0x00, "", false},
        {"truncated", false, 0644, strV5.substr(0, 19), 0x00, "", false},
        {"unknown-version", false, 0644, "\x00\x00\x09\x00\x09\x00\x00\x00"s + std::string(16, '\x27'), 0x00, "", false},
        {"junk", false, 0644, "hidden", 0x00, "", false},
    };
    for (const ROW &r : aRows) {
        std::string strPath = Path(r.pszName);
        if (r.fDir) ASSERT_EQ(mkdir(strPath.c_str(), r.mode), 0);
        else WriteFile(strPath, "x");
        ASSERT_EQ(lsetxattr(strPath.c_str(), "user.DOSATTRIB", r.strValue.data(), r.strValue.size(), 0), 0);
        ASSERT_EQ(chmod(strPath.c_str(), r.mode), 0);
    }
    /* The create_time of these values, 2026-12-18 13:54:42 UTC, in local time. */
    time_t tCreate = static_cast<time_t>(0x01dd8ef754b3d313ULL / 10000000 - 11644473600ULL);
    struct tm tm;
    localtime_r(&tCreate, &tm);
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.pszName);
        std::string strPath = Path(r.pszName);
        FILESTATUS3 fs;
        ASSERT_EQ(DosQueryPathInfo(strPath.c_str(), FIL_STANDARD, &fs, sizeof fs), 0u);
        EXPECT_EQ(fs.attrFile, r.attr | (r.fDir ? FILE_DIRECTORY : 0));
        bool fCreateSeen = fs.fdateCreation.year + 1980 == tm.tm_year + 1900 &&
                           fs.fdateCreation.month == tm.tm_mon + 1 && fs.fdateCreation.day == tm.tm_mday &&
                           fs.ftimeCreation.hours == tm.tm_hour && fs.ftimeCreation.minutes == tm.tm_min;
        EXPECT_EQ(fCreateSeen, r.fCreateTime);
        fs.attrFile = r.fDir ? FILE_DIRECTORY : FILE_NORMAL;
        ASSERT_EQ(DosSetPathInfo(strPath.c_str(), FIL_STANDARD, &fs, sizeof fs, 0), 0u);
        /* The change waits for the next call; then the creation date is read back from the
        ** new value. */
        FILESTATUS3 fsAfter;
        ASSERT_EQ(DosQueryPathInfo(strPath.c_str(), FIL_STANDARD, &fsAfter, sizeof fsAfter), 0u);
        char ach[256];
        ssize_t cb = lgetxattr(strPath.c_str(), "user.DOSATTRIB", ach, sizeof ach);
        ASSERT_GE(cb, 0);
        EXPECT_EQ(std::string(ach, static_cast<size_t>(cb)), r.strAfter.empty() ? r.strValue : r.strAfter);
        struct stat st;
        ASSERT_EQ(stat(strPath.c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IWUSR);
        EXPECT_EQ(fsAfter.attrFile, r.strAfter.empty() ? fs.attrFile : (r.fDir ? FILE_DIRECTORY : FILE_NORMAL));
        EXPECT_EQ(memcmp(&fsAfter.fdateCreation, &fs.fdateCreation, 4), 0);
    }
}

/* Only root may write a user attribute on an item it cannot write; so this runs as an
** ordinary owner (in a child that drops to one, when the tests run as root), through
** every order of read-only and the other attributes. */
TEST_F(Platform, an_unprivileged_owner_sets_and_clears_every_attribute) {
    RequireUserXattrs();
    Make({"T/", "T/f", "T/d/"});
    uid_t uid = geteuid() == 0 ? 65534 : geteuid();
    for (const char *psz : {"", "T", "T/f", "T/d"})
        ASSERT_EQ(lchown(*psz ? Path(psz).c_str() : strRoot.c_str(), uid, uid), 0);
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(afd[0]);
        if (geteuid() == 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
        struct STEP {
            const char *pszName;
            ULONG attrSet;
            ULONG attrWant;
        };
        const STEP aSteps[] = {
            {"T/f", 0x27, 0x27}, /* read-only set with the others */
            {"T/f", 0x21, 0x21}, /* read-only stays, hidden and system go */
            {"T/f", 0x25, 0x25}, /* read-only stays, system comes back */
            {"T/f", 0x00, 0x00}, /* all cleared at once */
            {"T/d", 0x17, 0x17},
            {"T/d", 0x10, 0x10},
        };
        std::string strErrors;
        for (const STEP &st : aSteps) {
            FILESTATUS3 fs;
            std::string strPath = Path(st.pszName);
            APIRET rc = DosQueryPathInfo(strPath.c_str(), FIL_STANDARD, &fs, sizeof fs);
            fs.attrFile = st.attrSet;
            if (!rc) rc = DosSetPathInfo(strPath.c_str(), FIL_STANDARD, &fs, sizeof fs, 0);
            if (!rc) rc = DosQueryPathInfo(strPath.c_str(), FIL_STANDARD, &fs, sizeof fs);
            if (rc || fs.attrFile != st.attrWant) {
                char ach[128];
                snprintf(ach, sizeof ach, "%s set %X: code %u, attributes %X; ", st.pszName,
                         st.attrSet, rc, fs.attrFile);
                strErrors += ach;
            }
        }
        if (write(afd[1], strErrors.data(), strErrors.size()) < 0) _exit(3);
        _exit(strErrors.empty() ? 0 : 1);
    }
    close(afd[1]);
    char ach[4096];
    ssize_t cb = read(afd[0], ach, sizeof ach);
    close(afd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << std::string(ach, static_cast<size_t>(cb > 0 ? cb : 0));
}

TEST_F(Platform, setting_attributes_keeps_time_stamps_to_the_nanosecond) {
    Make({"f"});
    ASSERT_EQ(chmod(Path("f").c_str(), 0444), 0);
    struct timespec ts[2] = {{1600000001, 123456789}, {1600000003, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("f").c_str(), ts, 0), 0);
    EXPECT_EQ(SetAttr(Path("f"), FILE_NORMAL), 0u);
    EXPECT_EQ(Attr(Path("f")), FILE_NORMAL); /* the next call makes the change */
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000001);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000003);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

    /* A block that carries another date does set it. */
    FILESTATUS3 fs;
    ASSERT_EQ(DosQueryPathInfo(Path("f").c_str(), FIL_STANDARD, &fs, sizeof fs), 0u);
    fs.fdateLastWrite.year = 30; /* 2010 */
    ASSERT_EQ(DosSetPathInfo(Path("f").c_str(), FIL_STANDARD, &fs, sizeof fs, 0), 0u);
    PlatEndRun(); /* so does the end of the run */
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    struct tm tm;
    localtime_r(&st.st_mtim.tv_sec, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2010);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
}

TEST_F(Platform, codes_for_missing_items_empty_searches_and_bad_arguments) {
    Make({"T/", "T/f", "E/"});
    FILESTATUS3 fs;
    FILEFINDBUF3 ffb;
    HDIR hdir = HDIR_SYSTEM;
    ULONG c = 1;
    for (bool fBelow : {false, true}) {
        SCOPED_TRACE(fBelow ? "below the start" : "outside");
        if (fBelow) PlatBeginRun(strRoot.c_str());
        EXPECT_EQ(DosQueryPathInfo(Path("T/nope").c_str(), FIL_STANDARD, &fs, sizeof fs), 2u);
        EXPECT_EQ(DosQueryPathInfo(Path("nope/f").c_str(), FIL_STANDARD, &fs, sizeof fs), 3u);
        EXPECT_EQ(DosQueryPathInfo(Path("T/f/x").c_str(), FIL_STANDARD, &fs, sizeof fs), 3u);
        EXPECT_EQ(DosDelete(Path("T/nope").c_str()), 2u);
        EXPECT_EQ(DosDeleteDir(Path("nope/d").c_str()), 3u);
        EXPECT_EQ(DosDeleteDir(Path("T").c_str()), 145u);
        EXPECT_EQ(DosDelete(Path("T").c_str()), 5u);
        c = 1;
        EXPECT_EQ(DosFindFirst(Path("nope/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 3u);
        EXPECT_EQ(DosFindFirst(Path("E/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 18u);
        EXPECT_EQ(DosFindNext(hdir, &ffb, sizeof ffb, &c), ERROR_INVALID_HANDLE);
        /* 18 after the last entry, and the search stays open until closed. */
        EXPECT_EQ(DosFindFirst(Path("T/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 0u);
        EXPECT_EQ(DosFindNext(hdir, &ffb, sizeof ffb, &c), 18u);
        EXPECT_EQ(c, 0u);
        c = 1;
        EXPECT_EQ(DosFindNext(hdir, &ffb, sizeof ffb, &c), 18u);
        c = 1;
        EXPECT_EQ(DosFindClose(hdir), 0u);
    }
    /* The lengths of the structures are checked, never overrun. */
    c = 1;
    EXPECT_EQ(DosFindFirst(Path("T/*.*").c_str(), &hdir, 0x27, &ffb, 285, &c, 1), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(DosQueryPathInfo(Path("T/f").c_str(), FIL_STANDARD, &fs, 23), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(DosSetPathInfo(Path("T/f").c_str(), FIL_STANDARD, &fs, 23, 0), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(DosQueryPathInfo(Path("T/f").c_str(), 2, &fs, sizeof fs), ERROR_INVALID_LEVEL);
    HDIR hdirOther = 2;
    EXPECT_EQ(DosFindFirst(Path("T/*.*").c_str(), &hdirOther, 0x27, &ffb, sizeof ffb, &c, 1),
              ERROR_INVALID_HANDLE);
    c = 0;
    EXPECT_EQ(DosFindFirst(Path("T/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1),
              ERROR_INVALID_PARAMETER);
    /* A new search on HDIR_SYSTEM replaces one left open. */
    c = 1;
    ASSERT_EQ(DosFindFirst(Path("T/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 0u);
    ASSERT_EQ(DosFindFirst(Path("*.*").c_str(), &hdir, 0x10, &ffb, sizeof ffb, &c, 1), 0u);
    EXPECT_STREQ(ffb.achName, ".");
    EXPECT_EQ(DosFindClose(hdir), 0u);
}

TEST_F(Platform, links_are_removed_never_followed) {
    Make({"out/", "out/canary", "out/sub/", "out/sub/canary", "T/", "T/d/"});
    ASSERT_EQ(chmod(Path("out/canary").c_str(), 0444), 0);
    std::vector<std::string> aOut = Snapshot(Path("out"));
    ASSERT_EQ(symlink(Path("out").c_str(), Path("T/todir").c_str()), 0);
    ASSERT_EQ(symlink(Path("out/canary").c_str(), Path("T/tofile").c_str()), 0);
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("T/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop2", Path("T/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", Path("T/loop2").c_str()), 0);
    ASSERT_EQ(symlink(Path("out").c_str(), Path("T/d/up").c_str()), 0);
    PlatBeginRun(Path("T").c_str());
    EXPECT_EQ(Search(Path("T/*.*"), 0x1016), (std::vector<std::string>{".", "..", "d"}));
    for (const char *psz : {"todir", "tofile", "dangling", "loop1", "d/up"}) {
        SCOPED_TRACE(psz);
        EXPECT_EQ(Attr(Path("T/") + psz), 0u);
        EXPECT_EQ(SetAttr(Path("T/") + psz, FILE_READONLY), 0u);
    }
    /* A path through a link is no path below the start. */
    FILESTATUS3 fs;
    EXPECT_EQ(DosQueryPathInfo(Path("T/todir/canary").c_str(), FIL_STANDARD, &fs, sizeof fs), 3u);
    EXPECT_EQ(DosDelete(Path("T/todir/canary").c_str()), 3u);
    EXPECT_EQ(DosDelete(Path("T/d/up/canary").c_str()), 3u);
    FILEFINDBUF3 ffb;
    HDIR hdir = HDIR_SYSTEM;
    ULONG c = 1;
    EXPECT_EQ(DosFindFirst(Path("T/todir/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 3u);
    EXPECT_EQ(DosDeleteDir(Path("T/todir/sub").c_str()), 3u);
    for (const char *psz : {"todir", "tofile", "dangling", "loop1", "loop2", "d/up"}) {
        SCOPED_TRACE(psz);
        EXPECT_EQ(DosDelete((Path("T/") + psz).c_str()), 0u);
    }
    EXPECT_EQ(Snapshot(Path("out")), aOut);
    /* Only the directory d is left, empty. */
    std::vector<std::string> aLeft = Snapshot(Path("T"));
    ASSERT_EQ(aLeft.size(), 1u);
    EXPECT_EQ(aLeft[0].rfind("d/ ", 0), 0u) << aLeft[0];
}

TEST_F(Platform, a_directory_swapped_for_a_link_between_calls_leads_nowhere) {
    Make({"out/", "out/canary", "T/", "T/a/", "T/a/f", "T/b/"});
    std::vector<std::string> aOut = Snapshot(Path("out"));
    PlatBeginRun(Path("T").c_str());
    FILEFINDBUF3 ffb;
    HDIR hdir = HDIR_SYSTEM;
    ULONG c = 1;
    ASSERT_EQ(DosFindFirst(Path("T/a/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 0u);
    ASSERT_EQ(DosFindClose(hdir), 0u);
    /* The cursor moves on, and a is replaced by a link to the outside. */
    ASSERT_EQ(DosFindFirst(Path("T/b/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 18u);
    ASSERT_EQ(rename(Path("T/a").c_str(), Path("T/a.moved").c_str()), 0);
    ASSERT_EQ(symlink(Path("out").c_str(), Path("T/a").c_str()), 0);
    FILESTATUS3 fs = {};
    EXPECT_EQ(DosFindFirst(Path("T/a/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 3u);
    EXPECT_EQ(DosQueryPathInfo(Path("T/a/canary").c_str(), FIL_STANDARD, &fs, sizeof fs), 3u);
    EXPECT_EQ(DosSetPathInfo(Path("T/a/canary").c_str(), FIL_STANDARD, &fs, sizeof fs, 0), 3u);
    EXPECT_EQ(DosDelete(Path("T/a/canary").c_str()), 3u);
    EXPECT_EQ(Snapshot(Path("out")), aOut);

    /* Deep enough that the way back up goes through "..", which must lead back to the
    ** directory the walk came down through: here the cursor's own directory is moved out,
    ** so its ".." is outside, where a directory of the same name waits. */
    Make({"D/", "D/1/", "D/1/2/", "D/1/2/3/", "D/1/2/3/4/", "D/1/2/3/4/5/", "D/1/2/3/4/5/6/",
          "D/1/2/3/4/5/6/f", "D/1/2/3/4/5/x/", "D/1/2/3/4/5/x/g", "out/x/", "out/x/g"});
    aOut = Snapshot(Path("out"));
    PlatBeginRun(Path("D").c_str());
    ASSERT_EQ(DosFindFirst(Path("D/1/2/3/4/5/6/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 0u);
    ASSERT_EQ(DosFindClose(hdir), 0u);
    ASSERT_EQ(rename(Path("D/1/2/3/4/5/6").c_str(), Path("out/6").c_str()), 0);
    EXPECT_EQ(DosDelete(Path("D/1/2/3/4/5/x/g").c_str()), 0u);
    EXPECT_FALSE(Exists(Path("D/1/2/3/4/5/x/g")));
    ASSERT_EQ(rename(Path("out/6").c_str(), Path("D/6").c_str()), 0);
    EXPECT_EQ(Snapshot(Path("out")), aOut);
}

TEST_F(Platform, a_file_with_other_names_keeps_its_inode_as_it_is) {
    RequireUserXattrs();
    Make({"out/", "out/shared", "T/"});
    ASSERT_TRUE(SetDosAttrib(Path("out/shared"), "0x27"));
    ASSERT_EQ(chmod(Path("out/shared").c_str(), 0444), 0);
    ASSERT_EQ(link(Path("out/shared").c_str(), Path("T/name").c_str()), 0);
    std::vector<std::string> aOut = Snapshot(Path("out"));
    PlatBeginRun(Path("T").c_str());
    EXPECT_EQ(Search(Path("T/*.*"), 0x27), (std::vector<std::string>{"name"}));
    EXPECT_EQ(SetAttr(Path("T/name"), FILE_NORMAL), 0u);
    EXPECT_EQ(DosDelete(Path("T/name").c_str()), 0u);
    EXPECT_EQ(Snapshot(Path("out")), aOut);
    char ach[16];
    ssize_t cb = lgetxattr(Path("out/shared").c_str(), "user.DOSATTRIB", ach, sizeof ach);
    EXPECT_EQ(std::string(ach, static_cast<size_t>(cb > 0 ? cb : 0)), "0x27");
}

TEST_F(Platform, special_files_are_files_deleted_without_being_opened) {
    Make({"T/"});
    bool fDevice = MakeSpecialFiles(Path("T/fifo"), Path("T/sock"), Path("T/null"));
    PlatBeginRun(Path("T").c_str());
    std::vector<std::string> aWant = {"fifo", "sock"};
    if (fDevice) aWant = {"fifo", "null", "sock"};
    EXPECT_EQ(Search(Path("T/*.*"), 0x27), aWant);
    for (const std::string &str : aWant) {
        EXPECT_EQ(SetAttr(Path("T/" + str), FILE_NORMAL), 0u);
        EXPECT_EQ(DosDelete(Path("T/" + str).c_str()), 0u);
    }
    EXPECT_EQ(DosDeleteDir(Path("T").c_str()), 0u);
}

TEST_F(Platform, a_mount_point_below_the_start_is_neither_offered_nor_entered) {
    Make({"T/", "T/mnt/", "T/d/"});
    if (mount("none", Path("T/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "needs root, to mount a tmpfs: " << strerror(errno);
    WriteFile(Path("T/mnt/canary"), "x");
    PlatBeginRun(Path("T").c_str());
    EXPECT_EQ(Search(Path("T/*.*"), 0x1016), (std::vector<std::string>{".", "..", "d"}));
    FILEFINDBUF3 ffb;
    HDIR hdir = HDIR_SYSTEM;
    ULONG c = 1;
    EXPECT_EQ(DosFindFirst(Path("T/mnt/*.*").c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1),
              ERROR_NOT_SAME_DEVICE);
    EXPECT_EQ(DosDelete(Path("T/mnt/canary").c_str()), ERROR_NOT_SAME_DEVICE);
    EXPECT_EQ(DosDeleteDir(Path("T/mnt").c_str()), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Exists(Path("T/mnt/canary")));
    PlatEndRun();
    EXPECT_EQ(umount(Path("T/mnt").c_str()), 0);
}

TEST_F(Platform, an_append_only_directory_refuses_even_root) {
    Make({"T/", "T/f"});
    if (!SetInodeFlag(Path("T"), FS_APPEND_FL, true)) GTEST_SKIP() << "needs root and a /tmp that keeps inode flags (chattr +i, +a)";
    PlatBeginRun(Path("T").c_str());
    EXPECT_EQ(DosDelete(Path("T/f").c_str()), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(Path("T/f")));
    PlatEndRun();
    ASSERT_TRUE(SetInodeFlag(Path("T"), FS_APPEND_FL, false));
}

int cChmods = 0;
int CountingFchmodat(int fd, const char *psz, mode_t mode, int flags) {
    cChmods++;
    SYSCALLS sys = sysCur;
    PlatResetSysCalls();
    int r = sysCur.pfnFchmodat(fd, psz, mode, flags);
    sysCur = sys;
    return r;
}

/* Clearing a file the search has just returned, then removing it: the mode change waits
** for the removal, which makes it moot; when the removal fails, the file still ends up
** cleared; and where the change itself could fail, it is made at once. */
TEST_F(Platform, a_change_held_back_for_a_removal_is_made_when_the_removal_fails) {
    RequireUserXattrs();
    Make({"T/", "T/gone", "T/hooked", "T/stays", "T/frozen"});
    for (const char *psz : {"T/gone", "T/hooked", "T/stays", "T/frozen"}) {
        ASSERT_TRUE(SetDosAttrib(Path(psz), "0x21"));
        ASSERT_EQ(chmod(Path(psz).c_str(), 0444), 0);
    }
    PlatBeginRun(Path("T").c_str());
    sysCur.pfnFchmodat = CountingFchmodat;
    auto clearAndDelete = [&](const char *pszName) {
        FILEFINDBUF3 ffb;
        HDIR hdir = HDIR_SYSTEM;
        ULONG c = 1;
        std::string strPattern = Path("T/") + pszName;
        EXPECT_EQ(DosFindFirst(strPattern.c_str(), &hdir, 0x27, &ffb, sizeof ffb, &c, 1), 0u);
        FILESTATUS3 fs;
        EXPECT_EQ(DosQueryPathInfo(strPattern.c_str(), FIL_STANDARD, &fs, sizeof fs), 0u);
        EXPECT_EQ(fs.attrFile, 0x21u);
        fs.attrFile = FILE_NORMAL;
        APIRET rcSet = DosSetPathInfo(strPattern.c_str(), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
        APIRET rcDelete = rcSet ? rcSet : DosDelete(strPattern.c_str());
        DosFindClose(hdir);
        return rcDelete;
    };
    EXPECT_EQ(clearAndDelete("gone"), 0u);
    EXPECT_EQ(cChmods, 0);
    EXPECT_FALSE(Exists(Path("T/gone")));

    /* A removal that the fault plan fails never reached the layer: the next call, here the
    ** search's close, makes the change held back. */
    ArmFault(CALL_DELETE, "/hooked", 1, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(clearAndDelete("hooked"), ERROR_SHARING_VIOLATION);
    DisarmFault();
    EXPECT_EQ(cChmods, 1);
    struct stat stHooked;
    ASSERT_EQ(stat(Path("T/hooked").c_str(), &stHooked), 0);
    EXPECT_EQ(stHooked.st_mode & 0777, 0644u);

    if (!SetInodeFlag(Path("T"), FS_APPEND_FL, true)) GTEST_SKIP() << "needs root and a /tmp that keeps inode flags (chattr +i, +a)";
    EXPECT_EQ(clearAndDelete("stays"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(cChmods, 2);
    struct stat st;
    ASSERT_EQ(stat(Path("T/stays").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    char ach[16];
    ssize_t cb = lgetxattr(Path("T/stays").c_str(), "user.DOSATTRIB", ach, sizeof ach);
    EXPECT_EQ(std::string(ach, static_cast<size_t>(cb > 0 ? cb : 0)), "0x0");
    ASSERT_TRUE(SetInodeFlag(Path("T"), FS_APPEND_FL, false));

    /* An immutable file refuses the change itself, which is then told as the change's. */
    ASSERT_TRUE(SetInodeFlag(Path("T/frozen"), FS_IMMUTABLE_FL, true));
    EXPECT_EQ(clearAndDelete("frozen"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(cChmods, 3);
    ASSERT_TRUE(SetInodeFlag(Path("T/frozen"), FS_IMMUTABLE_FL, false));
    PlatEndRun();
}

TEST_F(Platform, the_fault_seam_fails_the_chosen_call_and_nothing_else) {
    Make({"T/", "T/a", "T/b"});
    PlatBeginRun(Path("T").c_str());
    ArmFault(CALL_DELETE, "/b", 1, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(DosDelete(Path("T/a").c_str()), 0u);
    EXPECT_EQ(DosDelete(Path("T/b").c_str()), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(faultPlan.cHits, 1);
    EXPECT_TRUE(Exists(Path("T/b")));
    DisarmFault();

    /* The system-call table: the first unlinkat() fails, the layer reports it. */
    FailUnlinkat(1, EIO);
    EXPECT_EQ(DosDelete(Path("T/b").c_str()), ERROR_GEN_FAILURE);
    EXPECT_EQ(cUnlinkatFaults, 1);
    EXPECT_EQ(DosDelete(Path("T/b").c_str()), 0u);
}

TEST_F(Platform, the_threads_a_descriptor_limit_allows_grow_with_it) {
    /* (limit - 16) / 8 of the 8 wanted, at least one: each thread needs 8 descriptors, and
    ** what is left keeps more levels open. Each limit is tried in a child of its own. */
    Make({"X/"});
    unsigned cLast = 0;
    for (rlim_t cLimit : {rlim_t(20), rlim_t(24), rlim_t(32), rlim_t(40), rlim_t(50), rlim_t(63), rlim_t(64),
                          rlim_t(80), rlim_t(100), rlim_t(200), rlim_t(1024)}) {
        SCOPED_TRACE(cLimit);
        int afd[2];
        ASSERT_EQ(pipe(afd), 0);
        pid_t pid = fork();
        if (pid == 0) {
            struct rlimit rl = {cLimit, cLimit};
            unsigned c = setrlimit(RLIMIT_NOFILE, &rl) == 0 && PlatBeginRun(Path("X").c_str()) == 0 ? PlatThreadsFor(8) : 0;
            _exit(write(afd[1], &c, sizeof c) == sizeof c ? 0 : 1);
        }
        close(afd[1]);
        unsigned c = 0;
        ASSERT_EQ(read(afd[0], &c, sizeof c), static_cast<ssize_t>(sizeof c));
        close(afd[0]);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(c, std::min<unsigned>(8, std::max<unsigned>(1, static_cast<unsigned>((cLimit - 16) / 8))));
        EXPECT_GE(c, cLast);
        cLast = c;
    }
}

TEST_F(Platform, errno_maps_to_one_code_each) {
    struct ROW {
        int err;
        bool fLast;
        APIRET rc;
    };
    const ROW aRows[] = {
        {ENOENT, true, 2},   {ENOENT, false, 3},  {ENOTDIR, true, 3},  {ELOOP, false, 3},
        {EACCES, true, 5},   {EPERM, true, 5},    {EISDIR, true, 5},   {EBUSY, true, 32},
        {ETXTBSY, true, 32}, {ENOTEMPTY, true, 145}, {EEXIST, true, 145}, {EROFS, true, 19},
        {ENAMETOOLONG, true, 206}, {ENOMEM, true, 8}, {EINVAL, true, 87}, {EMFILE, true, 4},
        {EXDEV, false, 17},  {ENOSPC, true, 112}, {EOPNOTSUPP, true, 50}, {EIO, true, 31},
    };
    for (const ROW &r : aRows) {
        SCOPED_TRACE(strerror(r.err));
        EXPECT_EQ(ApiretFromErrno(r.err, r.fLast), r.rc);
    }
}

} // namespace

/* The store a run reads is chosen from the start directory's file system and its answers
** to a look or two: each row through the system-call table, on one fixture (".f", mode
** 0444, user.DOSATTRIB "0x4"), with what that row reads, shows and writes, byte for byte. */
namespace store {
SYSCALLS sysReal;
long fsType;
int errNtfs, errDos; /* what a read of that value answers; 0: the volume's own value */
const char *pszMount;
std::vector<std::string> vRead;
std::vector<std::string> vWritten; /* each as name=value, a byte not printable as \xNN */
/* The values a fake volume keeps itself, on every item: "archive", and a bit of the file
** system's own (0x100, temporary) that clearing keeps, in its byte. */
const struct {
    const char *pszAttr;
    std::string strValue;
} aOwnValues[] = {{"system.ntfs_attrib_be", std::string("\0\0\x01\x20", 4)}};

int Fstatfs(int fd, struct statfs *p) {
    int r = sysReal.pfnFstatfs(fd, p);
    if (r == 0) p->f_type = fsType;
    return r;
}
int MountType(int, char *pszType, size_t cb) {
    snprintf(pszType, cb, "%s", pszMount);
    return 0;
}
ssize_t Getxattrat(int fd, const char *pszName, int atFlags, const char *pszAttr, void *pv, size_t cb) {
    vRead.push_back(pszAttr);
    for (const auto &own : aOwnValues) {
        if (strcmp(pszAttr, own.pszAttr) != 0) continue;
        if (errNtfs) return errno = errNtfs, -1;
        if (cb == 0) return static_cast<ssize_t>(own.strValue.size());
        if (cb < own.strValue.size()) return errno = ERANGE, -1;
        memcpy(pv, own.strValue.data(), own.strValue.size());
        return static_cast<ssize_t>(own.strValue.size());
    }
    if (errDos) return errno = errDos, -1;
    return sysReal.pfnGetxattrat(fd, pszName, atFlags, pszAttr, pv, cb);
}
int Setxattrat(int fd, const char *pszName, int atFlags, const char *pszAttr, const void *pv, size_t cb) {
    /* Taken, not written: a volume's values are the fake's to keep, and the fixture's own
    ** rules (a user may not write an attribute of his read-only file) are no volume's. */
    (void)fd, (void)pszName, (void)atFlags;
    std::string str = std::string(pszAttr) + "=";
    for (size_t i = 0; i < cb; i++) {
        unsigned char c = static_cast<const unsigned char *>(pv)[i];
        char ach[8];
        snprintf(ach, sizeof ach, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
        str += ach;
    }
    vWritten.push_back(str);
    return 0;
}
/* The fake volume in the table: of type fsTypeNow, mounted as pszMountNow. */
void Install(long fsTypeNow, const char *pszMountNow, int errNtfsNow, int errDosNow) {
    sysReal = sysCur;
    fsType = fsTypeNow;
    pszMount = pszMountNow;
    errNtfs = errNtfsNow;
    errDos = errDosNow;
    sysCur.pfnFstatfs = Fstatfs;
    sysCur.pfnMountType = MountType;
    sysCur.pfnGetxattrat = Getxattrat;
    sysCur.pfnSetxattrat = Setxattrat;
}
} // namespace store

TEST_F(Platform, each_store_is_chosen_by_its_file_system_and_reads_and_writes_its_own_way) {
    RequireUserXattrs();
    constexpr long EXT4 = 0xEF53, VFAT = 0x4d44, FUSE = 0x65735546, NTFS3 = 0x7366746e;
    struct ROW {
        const char *pszCase;
        long fsType;
        const char *pszMount;
        int errNtfs, errDos;
        ULONG attr;               /* what .f shows */
        const char *pszRead;      /* the values its look reads, in order */
        mode_t modeCleared;       /* .f's mode after clearing */
        const char *pszWritten;   /* the values clearing writes, in order */
    };
    const ROW aRows[] = {
        {"ext4: user.DOSATTRIB", EXT4, "ext4", 0, 0, 0x07, "user.DOSATTRIB", 0644, "user.DOSATTRIB=0x0"},
        {"FUSE passing attributes on", FUSE, "fuse.slowfs", EOPNOTSUPP, 0, 0x07, "user.DOSATTRIB", 0644,
         "user.DOSATTRIB=0x0"},
        {"ntfs3 with no value", NTFS3, "ntfs3", ENODATA, 0, 0x07, "user.DOSATTRIB", 0644, "user.DOSATTRIB=0x0"},
        /* the word binary as it was read, the text beside it text */
        {"NTFS through FUSE", FUSE, "fuseblk", 0, 0, 0x20, "system.ntfs_attrib_be", 0444,
         "user.DOSATTRIB=0x0 system.ntfs_attrib_be=\\x00\\x00\\x01\\x00"},
        {"no user attributes: the mode", VFAT, "vfat", 0, EOPNOTSUPP, 0x03, "", 0644, ""},
        {"exFAT through FUSE: none", FUSE, "fuseblk", EOPNOTSUPP, EOPNOTSUPP, 0x02, "", 0444, ""},
        {"FAT through FUSE: none", FUSE, "fuse.fusefat", EOPNOTSUPP, EOPNOTSUPP, 0x02, "", 0444, ""},
        /* no attributes at all, but the real modes: the mode still counts */
        {"sshfs", FUSE, "fuse.sshfs", EOPNOTSUPP, EOPNOTSUPP, 0x03, "", 0644, ""},
        /* a share through smbnetfs: the mode alone, never asked for an attribute */
        {"smbnetfs", FUSE, "fuse.smbnetfs", 0, 0, 0x01, "", 0644, ""},
        /* no type known (fstatfs failed): no row of a type's, whatever a mount table says */
        {"no file-system type", 0, "fuse.smbnetfs", 0, 0, 0x07, "user.DOSATTRIB", 0644, "user.DOSATTRIB=0x0"},
        /* through gvfs: read-only in the mode, which is never changed; no attribute asked for */
        {"gvfs", FUSE, "fuse.gvfsd-fuse", EIO, EIO, 0x03, "", 0444, ""},
    };
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.pszCase);
        RemoveAll(Path("T"));
        Make({"T/", "T/.f"});
        ASSERT_EQ(lsetxattr(Path("T/.f").c_str(), "user.DOSATTRIB", "0x4", 3, 0), 0);
        ASSERT_EQ(chmod(Path("T/.f").c_str(), 0444), 0);
        store::Install(r.fsType, r.pszMount, r.errNtfs, r.errDos);
        ASSERT_EQ(PlatBeginRun(Path("T").c_str()), NO_ERROR);
        store::vRead.clear();
        store::vWritten.clear();
        EXPECT_EQ(Attr(Path("T/.f")), r.attr);
        std::string strRead;
        for (const std::string &s : store::vRead) strRead += (strRead.empty() ? "" : " ") + s;
        EXPECT_EQ(strRead, r.pszRead);
        EXPECT_EQ(SetAttr(Path("T/.f"), FILE_NORMAL), NO_ERROR);
        PlatEndRun(); /* makes the change held back */
        PlatResetSysCalls();
        std::string strWritten;
        for (const std::string &s : store::vWritten) strWritten += (strWritten.empty() ? "" : " ") + s;
        EXPECT_EQ(strWritten, r.pszWritten);
        struct stat st;
        ASSERT_EQ(lstat(Path("T/.f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, r.modeCleared);
    }
}

/* Through smbnetfs the mode carries the server's attributes: read-only the write
** permission missing; on a file, archive, system and hidden the owner's, group's and
** others' execute permission. Each is read so, and cleared by one change of mode that
** keeps the rest; an item with none is not changed. */
TEST_F(Platform, through_an_smb_client_the_mode_carries_the_attributes_both_ways) {
    constexpr long FUSE = 0x65735546;
    struct ROW {
        const char *pszName; /* a trailing '/' makes a directory */
        mode_t mode;
        ULONG attr;
        mode_t modeCleared;
    };
    const ROW aRows[] = {
        {"none", 0644, 0x00, 0644},     {"a", 0744, 0x20, 0644},        {"s", 0654, 0x04, 0644},
        {"h", 0645, 0x02, 0644},        {"r", 0444, 0x01, 0644},        {"rhsa", 0555, 0x27, 0644},
        {"group_write", 0664, 0x00, 0664}, {".dot", 0644, 0x00, 0644}, {"d/", 0755, 0x10, 0755},
        {"d_r/", 0555, 0x11, 0755},
    };
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.pszName);
        RemoveAll(Path("T"));
        Make({"T/", std::string("T/") + r.pszName});
        std::string strItem = Path(std::string("T/") + r.pszName);
        ASSERT_EQ(chmod(strItem.c_str(), r.mode), 0);
        struct stat st;
        ASSERT_EQ(lstat(strItem.c_str(), &st), 0);
        struct timespec tsChange = st.st_ctim;
        store::Install(FUSE, "fuse.smbnetfs", EIO, EIO); /* were one asked, the look would fail */
        ASSERT_EQ(PlatBeginRun(Path("T").c_str()), NO_ERROR);
        store::vRead.clear();
        store::vWritten.clear();
        EXPECT_EQ(Attr(strItem), r.attr);
        EXPECT_EQ(SetAttr(strItem, r.attr & FILE_DIRECTORY), NO_ERROR);
        PlatEndRun();
        PlatResetSysCalls();
        EXPECT_TRUE(store::vRead.empty() && store::vWritten.empty());
        ASSERT_EQ(lstat(strItem.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.modeCleared);
        if (r.mode == r.modeCleared) {
            EXPECT_TRUE(st.st_ctim.tv_sec == tsChange.tv_sec && st.st_ctim.tv_nsec == tsChange.tv_nsec)
                << "changed, with nothing to clear";
        }
    }
}

/* Through gvfs no change of mode is carried, and the server refuses with EINVAL to remove
** what it holds read-only: such a removal is told as the change it needs, unsupported (50),
** a file's as its change held back, and no change is tried. A dry run foretells it where the
** mode shows read-only (a file's), and cannot where it does not (a directory's). */
namespace gvfs {
int cChmods;
int Fchmodat(int, const char *, mode_t, int) { return cChmods++, errno = EOPNOTSUPP, -1; }
int Unlinkat(int fdDir, const char *pszName, int flags) {
    /* The server holds the file ro and the directory d_ro read-only; gvfs shows only the file's. */
    if (!strcmp(pszName, "ro") || !strcmp(pszName, "d_ro")) return errno = EINVAL, -1;
    return store::sysReal.pfnUnlinkat(fdDir, pszName, flags);
}
} // namespace gvfs

TEST_F(Platform, through_gvfs_a_removal_that_needs_a_change_is_told_as_unsupported) {
    constexpr long FUSE = 0x65735546;
    for (bool fDry : {false, true}) {
        SCOPED_TRACE(fDry ? "dry run" : "real run");
        RemoveAll(Path("T"));
        Make({"T/", "T/ro", "T/rw", "T/d_ro/"});
        ASSERT_EQ(chmod(Path("T/ro").c_str(), 0444), 0);
        store::Install(FUSE, "fuse.gvfsd-fuse", EIO, EIO);
        sysCur.pfnFchmodat = gvfs::Fchmodat;
        sysCur.pfnUnlinkat = gvfs::Unlinkat;
        gvfs::cChmods = 0;
        ASSERT_EQ(PlatBeginRun(Path("T").c_str()), NO_ERROR);
        if (fDry) PlatDryRun();
        EXPECT_EQ(SetAttr(Path("T/ro"), FILE_NORMAL), NO_ERROR);
        EXPECT_EQ(DosDelete(Path("T/ro").c_str()), ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(PlatHeldChangeFailed()) << "told as the change held back";
        EXPECT_EQ(PlatErrnoOf(ERROR_NOT_SUPPORTED), EOPNOTSUPP);
        EXPECT_EQ(SetAttr(Path("T/rw"), FILE_NORMAL), NO_ERROR);
        EXPECT_EQ(DosDelete(Path("T/rw").c_str()), NO_ERROR);
        EXPECT_EQ(SetAttr(Path("T/d_ro"), FILE_DIRECTORY), NO_ERROR);
        EXPECT_EQ(DosDeleteDir(Path("T/d_ro").c_str()), fDry ? NO_ERROR : ERROR_NOT_SUPPORTED);
        EXPECT_FALSE(PlatHeldChangeFailed()) << "a directory that shows nothing to change";
        EXPECT_EQ(gvfs::cChmods, 0) << "a change of mode tried";
        PlatEndRun();
        PlatResetSysCalls();
        EXPECT_EQ(Exists(Path("T/ro")), true);
        EXPECT_EQ(Exists(Path("T/rw")), fDry);
        EXPECT_EQ(Exists(Path("T/d_ro")), true);
    }
}

/* What the start directory's file system takes at once: XFS, half its allocation groups;
** anything else, nothing known, and XFS is not asked on it. */
namespace atonce {
int cGroups, cAsked;
int AllocationGroups(int) { return cAsked++, cGroups; }
} // namespace atonce

TEST_F(Platform, xfs_takes_half_its_allocation_groups_at_once_and_nothing_else_is_asked) {
    constexpr long XFS = 0x58465342, EXT4 = 0xEF53;
    struct ROW {
        long fsType;
        int cGroups;
        unsigned cAtOnce;
        int cAsked;
    };
    const ROW aRows[] = {{XFS, 16, 8, 1}, {XFS, 8, 4, 1}, {XFS, 5, 2, 1}, {XFS, 4, 2, 1}, {XFS, 3, 1, 1},
                         {XFS, 2, 1, 1},  {XFS, 1, 1, 1}, {XFS, -1, 0, 1}, {EXT4, 16, 0, 0}};
    Make({"T/"});
    for (const ROW &r : aRows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.fsType << std::dec << " " << r.cGroups << " groups");
        store::sysReal = sysCur;
        store::fsType = r.fsType;
        sysCur.pfnFstatfs = store::Fstatfs;
        sysCur.pfnAllocationGroups = atonce::AllocationGroups;
        atonce::cGroups = r.cGroups;
        atonce::cAsked = 0;
        ASSERT_EQ(PlatBeginRun(Path("T").c_str()), NO_ERROR);
        EXPECT_EQ(PlatStartAtOnce(), r.cAtOnce);
        EXPECT_EQ(atonce::cAsked, r.cAsked);
        PlatEndRun();
        PlatResetSysCalls();
    }
    EXPECT_EQ(PlatStartAtOnce(), 0u) << "no run begun";
}

/* The files the run holds (its log, its record): room for four, refused with 32 by every
** removal; one more than that is not held. Below, at and above the room. They are that
** run's: the next run, their handles still open, removes them. */
TEST_F(Platform, the_run_holds_up_to_four_files_that_no_removal_takes) {
    for (int cFiles : {3, 4, 5}) {
        SCOPED_TRACE(::testing::Message() << cFiles << " files held");
        Make({"T/"});
        std::vector<int> vFds;
        for (int i = 0; i < cFiles; i++) {
            std::string strFile = "T/out" + std::to_string(i);
            Make({strFile});
            vFds.push_back(open(Path(strFile).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            ASSERT_GE(vFds.back(), 0);
        }
        ASSERT_EQ(PlatBeginRun(Path("T").c_str()), NO_ERROR);
        for (int fd : vFds) PlatHoldLog(fd);
        for (int i = 0; i < cFiles; i++) {
            std::string strFile = Path("T/out" + std::to_string(i));
            EXPECT_EQ(DosDelete(strFile.c_str()), i < 4 ? ERROR_SHARING_VIOLATION : NO_ERROR) << strFile;
            EXPECT_EQ(Exists(strFile), i < 4) << strFile;
        }
        PlatEndRun();
        ASSERT_EQ(PlatBeginRun(Path("T").c_str()), NO_ERROR);
        for (int i = 0; i < cFiles && i < 4; i++) {
            std::string strFile = Path("T/out" + std::to_string(i));
            EXPECT_EQ(DosDelete(strFile.c_str()), NO_ERROR) << strFile << ", held by the run before";
        }
        PlatEndRun();
        for (int fd : vFds) close(fd);
        RemoveAll(Path("T"));
    }
}

namespace {

/* The nth mode change or value write (as the row names it) fails with EIO, once. */
struct HALFWAY {
    bool fFailValue;
    int nth;
    int cSeen = 0, cHits = 0;
    SYSCALLS sysBefore;
} halfway;

int HalfwayFchmodat(int fd, const char *pszName, mode_t mode, int flags) {
    if (!halfway.fFailValue && ++halfway.cSeen == halfway.nth) {
        halfway.cHits++;
        errno = EIO;
        return -1;
    }
    return halfway.sysBefore.pfnFchmodat(fd, pszName, mode, flags);
}

int HalfwaySetxattrat(int fd, const char *pszName, int flags, const char *pszAttr, const void *p, size_t cb) {
    if (halfway.fFailValue && ++halfway.cSeen == halfway.nth) {
        halfway.cHits++;
        errno = EIO;
        return -1;
    }
    return halfway.sysBefore.pfnSetxattrat(fd, pszName, flags, pszAttr, p, cb);
}

} // namespace

/* A change made in two writes, or three (a mode, a value, and the mode back), that fails
** at a later one puts the earlier ones back: an item the run could not change is left as
** it was found. Each write of each shape fails in turn. */
TEST_F(Platform, a_change_that_fails_halfway_puts_back_what_it_wrote) {
    RequireUserXattrs();
    struct ROW {
        const char *pszWhat;
        mode_t mode;
        const char *pszValue; /* null: none */
        ULONG attrWant;
        bool fFailValue;
        int nth;
    };
    const ROW aRows[] = {
        {"read-only cleared, then the value: the value fails", 0444, "0x21", FILE_NORMAL, true, 1},
        {"read-only cleared, then the value: the mode fails", 0444, "0x21", FILE_NORMAL, false, 1},
        {"the value, then read-only set: the mode fails", 0644, "0x20", FILE_READONLY | FILE_HIDDEN, false, 1},
        {"a new value, then read-only set: the mode fails", 0644, nullptr, FILE_READONLY | FILE_SYSTEM, false, 1},
        {"read-only stays, the value between: the value fails", 0444, "0x21", FILE_READONLY | FILE_HIDDEN, true, 1},
        {"read-only stays, the value between: the mode back fails", 0444, "0x21", FILE_READONLY | FILE_HIDDEN, false, 2},
    };
    for (const ROW &r : aRows) {
        SCOPED_TRACE(r.pszWhat);
        Make({"T/", "T/f"});
        if (r.pszValue) {
            ASSERT_TRUE(SetDosAttrib(Path("T/f"), r.pszValue));
        }
        ASSERT_EQ(chmod(Path("T/f").c_str(), r.mode), 0);
        PlatBeginRun(Path("T").c_str());
        halfway = HALFWAY{};
        halfway.fFailValue = r.fFailValue;
        halfway.nth = r.nth;
        halfway.sysBefore = sysCur;
        sysCur.pfnFchmodat = HalfwayFchmodat;
        sysCur.pfnSetxattrat = HalfwaySetxattrat;
        /* The change is held back, and made (and fails, EIO being 31) by the next call. */
        FILESTATUS3 fs;
        APIRET rc = SetAttr(Path("T/f"), r.attrWant);
        if (!rc) rc = DosQueryPathInfo(Path("T/f").c_str(), FIL_STANDARD, &fs, sizeof fs);
        EXPECT_EQ(rc, 31u);
        PlatEndRun();
        PlatResetSysCalls();
        EXPECT_EQ(halfway.cHits, 1);
        struct stat st;
        ASSERT_EQ(lstat(Path("T/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.mode);
        char ach[64];
        ssize_t cb = lgetxattr(Path("T/f").c_str(), "user.DOSATTRIB", ach, sizeof ach);
        EXPECT_EQ(cb < 0 ? std::string("none") : std::string(ach, static_cast<size_t>(cb)),
                  r.pszValue ? r.pszValue : "none");
        chmod(Path("T/f").c_str(), 0644);
        RemoveAll(Path("T"));
    }
}

/* The walk to the run's own files follows the caller's links outside the tree up to the
** kernel's own bound (40, then ELOOP), and tells a directory outside the tree up to
** C_OWN_FILE_LEVELS_MAX levels below the root; a deeper one counts as in the tree, where no
** link is followed. At, below and above each bound. */
TEST_F(Platform, the_walk_to_the_runs_own_file_keeps_its_bounds) {
    Make({"T/", "out/"});
    ASSERT_EQ(PlatBeginRun(Path("T").c_str()), 0u);
    for (unsigned cLinks : {C_OWN_FILE_LINKS_MAX - 1, C_OWN_FILE_LINKS_MAX, C_OWN_FILE_LINKS_MAX + 1}) {
        SCOPED_TRACE(::testing::Message() << cLinks << " links");
        for (unsigned i = 1; i <= cLinks; i++) {
            std::string strTo = i == cLinks ? Path("out") : Path("l" + std::to_string(i + 1));
            ASSERT_EQ(symlink(strTo.c_str(), Path("l" + std::to_string(i)).c_str()), 0);
        }
        int fd = PlatOpenOwnFile((Path("l1") + "/x.log").c_str());
        int err = errno;
        EXPECT_EQ(fd >= 0, cLinks <= C_OWN_FILE_LINKS_MAX);
        if (fd >= 0) close(fd);
        else EXPECT_EQ(err, ELOOP);
        EXPECT_EQ(Exists(Path("out/x.log")), cLinks <= C_OWN_FILE_LINKS_MAX);
        unlink(Path("out/x.log").c_str());
        for (unsigned i = 1; i <= cLinks; i++) unlink(Path("l" + std::to_string(i)).c_str());
    }

    /* Directories below the temporary directory down to the levels around the bound. */
    char achReal[PATH_MAX];
    ASSERT_NE(realpath(Path("").c_str(), achReal), nullptr);
    unsigned cBase = static_cast<unsigned>(std::count(achReal, achReal + strlen(achReal), '/'));
    std::string strBase = achReal;
    if (strBase.back() == '/') cBase--;
    ASSERT_EQ(mkdir(Path("deep").c_str(), 0755), 0);
    int fdCwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = open(Path("deep").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    unsigned cLevel = cBase + 1; /* deep's */
    for (unsigned cWanted : {C_OWN_FILE_LEVELS_MAX - 1, C_OWN_FILE_LEVELS_MAX, C_OWN_FILE_LEVELS_MAX + 1}) {
        for (; cLevel < cWanted; cLevel++) {
            ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
            int fdDown = openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fdDown, 0);
            close(fd);
            fd = fdDown;
        }
        SCOPED_TRACE(::testing::Message() << "a working directory " << cLevel << " levels below the root");
        ASSERT_EQ(fchdir(fd), 0);
        ASSERT_EQ(symlinkat(Path("out").c_str(), fd, "L"), 0);
        int fdLog = PlatOpenOwnFile("L/y.log");
        int err = errno;
        bool fOutside = cLevel <= C_OWN_FILE_LEVELS_MAX;
        EXPECT_EQ(fdLog >= 0, fOutside);
        if (fdLog >= 0) close(fdLog);
        else EXPECT_EQ(err, ELOOP);
        EXPECT_EQ(Exists(Path("out/y.log")), fOutside);
        unlink(Path("out/y.log").c_str());
        unlinkat(fd, "L", 0);
        ASSERT_EQ(fchdir(fdCwd), 0);
    }
    close(fd);
    close(fdCwd);
    PlatEndRun();
    RemoveAll(Path("deep"));
}
