/* testutil.cpp: temporary trees, program runs, log reading and fault plans. */
#include "testutil.h"

#include "runstate.h"

#include "engine.h"
#include "report.h"
#include "tarnwick.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Both the check on what may be removed and the check on what the program may be run on compare
// against this prefix. The templates in SetUp and CaptureStdout spell it out again, so a change
// here must be made there too.
const char *const TEMP_PREFIX = "/tmp/twk-test.";

// A path passes only if it begins with the prefix and holds no "/..", so "/tmp/twk-test.ab/../x"
// is turned down although its start matches. The test is on the text alone; no link is resolved
// here.
bool IsOurTemp(const std::string &str) {
    return str.compare(0, strlen(TEMP_PREFIX), TEMP_PREFIX) == 0 &&
           str.find("/..") == std::string::npos;
}

} // namespace

/* ------------------------------------------------------------------ trees */

void TempTree::SetUp() {
    ResetRunState();
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char ach[] = "/tmp/twk-test.XXXXXX";
    ASSERT_NE(mkdtemp(ach), nullptr) << strerror(errno);
    strRoot = ach;
    ASSERT_TRUE(IsOurTemp(strRoot));
}

void TempTree::RequireUserXattrs() const {
    if (!UserXattrsWork(strRoot)) GTEST_SKIP() << "needs a /tmp that keeps user extended attributes (tmpfs from Linux 6.6, ext4, xfs)";
}

void TempTree::TearDown() {
    ResetRunState();
    // gtest calls TearDown even after a fatal failure in SetUp; strRoot is still empty if
    // mkdtemp() failed, and then there is nothing to remove.
    if (!strRoot.empty()) RemoveAll(strRoot);
}

// Items are made in the order given and mkdir() makes one level only, so a directory must stand
// before what it holds: {"d/", "d/f"} works and leaves "d/f" as the text of the file. An item must
// not be empty, since its last character is looked at.
void TempTree::Make(const std::vector<std::string> &aItems) const {
    for (const std::string &str : aItems) {
        std::string strPath = Path(str);
        if (str.back() == '/') {
            ASSERT_EQ(mkdir(strPath.c_str(), 0755), 0) << strPath << ": " << strerror(errno);
        } else {
            WriteFile(strPath, str);
        }
    }
}

// Works from one open directory to the next, so no path grows with the depth: at 41 bytes a level,
// 100 levels already need 4100 bytes, more than PATH_MAX. With cLevels 3 there are three
// directories below strDir; strDir and the first two of them get a "file", the deepest gets none.
void MakeChain(const std::string &strDir, int cLevels, mode_t modeDir, mode_t modeFile) {
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0) << strDir;
    int fdCur = open(strDir.c_str(), O_RDONLY | O_DIRECTORY);
    std::string strName(40, 'd');
    /* Each directory gets its mode once its own entries are made, so that an ordinary user
    ** can build a read-only chain too. */
    for (int i = 0; i < cLevels; i++) {
        close(openat(fdCur, "file", O_CREAT | O_WRONLY, modeFile));
        ASSERT_EQ(mkdirat(fdCur, strName.c_str(), 0755), 0);
        int fdNext = openat(fdCur, strName.c_str(), O_RDONLY | O_DIRECTORY);
        // strDir itself keeps 0755 (when cLevels is above 0), so the chain can still be entered
        // and removed from its top. fchmod() also sets the mode exactly, whatever the umask is.
        if (i > 0) fchmod(fdCur, modeDir);
        close(fdCur);
        fdCur = fdNext;
    }
    fchmod(fdCur, modeDir);
    close(fdCur);
}

bool MakeSpecialFiles(const std::string &strFifo, const std::string &strSocket,
                      const std::string &strDevice) {
    EXPECT_EQ(mkfifo(strFifo.c_str(), 0644), 0) << strFifo;
    int fdSock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The path must fit sun_path with its terminator; a longer one would be cut here and the
    // socket bound under the shorter name.
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", strSocket.c_str());
    EXPECT_EQ(bind(fdSock, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun), 0) << strSocket;
    // Closing the descriptor leaves the bound name in the file system, which is all the tests need
    // of it.
    close(fdSock);
    return mknod(strDevice.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

// Goes down into the first subdirectory that rmdir will not take, empties it, climbs back and
// removes it by name, then reads the parent afresh. For a/b/f: a and b are entered (aNames is a,
// b), f is unlinked, b is removed from a, a from strDir, and with aNames empty the loop ends and
// strDir goes last.
void RemoveAll(const std::string &strDir) {
    if (!IsOurTemp(strDir)) {
        ADD_FAILURE() << "refusing to remove " << strDir;
        return;
    }
    /* By descriptor and without recursion, so that trees deeper than PATH_MAX go too;
    ** one descriptor at a time, climbing back through "..". */
    int fd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return;
    std::vector<std::string> aNames;
    for (;;) {
        // Entries can be unlinked only from a directory that is writable and searchable, and the
        // tests make read-only ones.
        fchmod(fd, 0700);
        std::string strSub;
        // closedir() closes the descriptor it was given, while fd is still needed for the openat()
        // calls that follow; so the stream gets a duplicate.
        int fdDup = dup(fd);
        DIR *pdir = fdopendir(fdDup);
        if (!pdir) close(fdDup);
        while (pdir) {
            struct dirent *pde = readdir(pdir);
            if (!pde) break;
            if (!strcmp(pde->d_name, ".") || !strcmp(pde->d_name, "..")) continue;
            struct stat st;
            if (fstatat(fd, pde->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(st.st_mode)) {
                unlinkat(fd, pde->d_name, 0);
            } else if (unlinkat(fd, pde->d_name, AT_REMOVEDIR) != 0) {
                strSub = pde->d_name;
                break;
            }
        }
        if (pdir) closedir(pdir);
        if (!strSub.empty()) {
            int fdSub = openat(fd, strSub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (fdSub < 0) {
                // An ordinary user cannot open a directory whose mode denies reading, so the
                // fchmod() at the top of the loop would never be reached for it; its mode is
                // changed by name first and the open tried again.
                if (fchmodat(fd, strSub.c_str(), 0700, 0) != 0) { /* the open below says so */ }
                fdSub = openat(fd, strSub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            }
            if (fdSub >= 0) {
                close(fd);
                fd = fdSub;
                aNames.push_back(strSub);
                continue;
            }
            /* Cannot enter it: leave it, rather than loop. */
        }
        // No names left means fd is strDir itself. Climbing further would leave the tree, so this
        // check must come before the open of "..".
        if (aNames.empty()) break;
        int fdParent = openat(fd, "..", O_RDONLY | O_DIRECTORY);
        close(fd);
        if (fdParent < 0) return;
        fd = fdParent;
        if (unlinkat(fd, aNames.back().c_str(), AT_REMOVEDIR) != 0) {
            /* Something below would not go (an inode flag the test left set): stop. */
            close(fd);
            return;
        }
        aNames.pop_back();
    }
    close(fd);
    rmdir(strDir.c_str());
}

// Walks the tree with a list of directories still to read instead of recursion. strDir itself gets
// no entry, and a directory that cannot be opened is listed without its contents. Modification
// times are part of each entry, so rewriting a file with the same text can still show as a change.
std::vector<std::string> Snapshot(const std::string &strDir) {
    std::vector<std::string> a;
    std::vector<std::string> aTodo = {""};
    while (!aTodo.empty()) {
        std::string strRel = aTodo.back();
        aTodo.pop_back();
        std::string strPath = strRel.empty() ? strDir : strDir + "/" + strRel;
        DIR *pdir = opendir(strPath.c_str());
        if (!pdir) continue;
        while (struct dirent *pde = readdir(pdir)) {
            if (!strcmp(pde->d_name, ".") || !strcmp(pde->d_name, "..")) continue;
            std::string strItem = strRel.empty() ? pde->d_name : strRel + "/" + pde->d_name;
            std::string strFull = strDir + "/" + strItem;
            struct stat st;
            if (lstat(strFull.c_str(), &st) != 0) continue;
            std::ostringstream os;
            os << strItem;
            if (S_ISDIR(st.st_mode)) {
                os << "/";
                aTodo.push_back(strItem);
            } else if (S_ISLNK(st.st_mode)) {
                char ach[4096];
                ssize_t cch = readlink(strFull.c_str(), ach, sizeof ach);
                // readlink() adds no terminator, so the length it returns sets the end of the
                // target; a failed call gives an empty one.
                os << " -> " << std::string(ach, cch > 0 ? static_cast<size_t>(cch) : 0);
            } else if (S_ISREG(st.st_mode)) {
                os << " [" << ReadFile(strFull) << "]";
            }
            // The mode is written in octal and the stream put back to decimal for the times. The
            // nanoseconds are not padded with zeros, so the text serves to compare for equality
            // and not as a decimal fraction.
            os << " mode " << std::oct << (st.st_mode & 07777) << std::dec << " mtime "
               << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
            a.push_back(os.str());
        }
        closedir(pdir);
    }
    // readdir() promises no order, so without the sort two snapshots of the same tree could
    // differ.
    std::sort(a.begin(), a.end());
    return a;
}

bool Exists(const std::string &strPath) {
    struct stat st;
    // lstat() does not follow a link, so a link whose target is gone still counts as existing.
    return lstat(strPath.c_str(), &st) == 0;
}

// The count takes in ".", ".." and the descriptor opendir() itself uses, three more than the rest
// of the process holds. The excess is the same in each call, so compare two results and do not
// read one as an absolute number. It is 0 if /proc cannot be read.
int OpenDescriptors() {
    int n = 0;
    DIR *pdir = opendir("/proc/self/fd");
    while (pdir && readdir(pdir)) n++;
    if (pdir) closedir(pdir);
    return n;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; a caller that
// must tell them apart asks Exists() first.
std::string ReadFile(const std::string &strPath) {
    std::ifstream is(strPath, std::ios::binary);
    std::ostringstream os;
    os << is.rdbuf();
    return os.str();
}

void WriteFile(const std::string &strPath, const std::string &strText) {
    std::ofstream os(strPath, std::ios::binary);
    os << strText;
    EXPECT_TRUE(os.good()) << strPath;
}

bool SetDosAttrib(const std::string &strPath, const std::string &strValue) {
    // The attribute is set on the item itself and not on a link's target; flags 0 creates it or
    // replaces the value it has.
    return lsetxattr(strPath.c_str(), "user.DOSATTRIB", strValue.data(), strValue.size(), 0) == 0;
}

// Finds out by trying: a probe file is made in strDir, given the attribute and removed again, so
// strDir must be writable and is left with the entries it had.
bool UserXattrsWork(const std::string &strDir) {
    std::string strProbe = strDir + "/.xattr-probe";
    WriteFile(strProbe, "");
    bool f = SetDosAttrib(strProbe, "0x0");
    unlink(strProbe.c_str());
    return f;
}

bool SetInodeFlag(const std::string &strPath, long fl, bool fOn) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOFOLLOW makes a link fail
    // rather than change its target.
    int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    long flags = 0;
    bool f = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (f) {
        // The flags are read first and only fl is changed, so the others the inode carries are
        // written back as they were.
        flags = fOn ? (flags | fl) : (flags & ~fl);
        f = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return f;
}

/* ------------------------------------------------------------------ runs */

namespace {

// Reads until end of file, which on a pipe comes only when each copy of its write end is closed. A
// read interrupted by a signal is tried again; any other error ends the text as end of file would.
std::string ReadAll(int fd) {
    std::string str;
    char ach[65536];
    for (;;) {
        ssize_t cb = read(fd, ach, sizeof ach);
        if (cb < 0 && errno == EINTR) continue;
        if (cb <= 0) break;
        str.append(ach, static_cast<size_t>(cb));
    }
    return str;
}

/* Every argument that names a path (after -i or -l) must lie in a temporary directory of
** the tests, or be a spelling of the root, which the program must refuse before any
** deletion, or not exist. */
void CheckArgsAreSafe(const std::vector<std::string> &aArgs) {
    for (const std::string &str : aArgs) {
        if (str.size() < 2 || str[0] != '-') continue;
        char c = static_cast<char>(toupper(str[1]));
        if (c != 'I') continue;
        std::string strValue = str.substr(2);
        if (strValue.size() < 4 || strValue.size() > 64) continue;
        char achReal[PATH_MAX];
        // Links are resolved first, so a link inside a test's directory that leads elsewhere is
        // judged by where it leads. A path that does not exist fails here and is let through.
        if (!realpath(strValue.c_str(), achReal)) continue;
        std::string strReal = achReal;
        if (strReal == "/") continue; /* the root is refused by the command line */
        if (!IsOurTemp(strReal + "/")) {
            ADD_FAILURE() << "refusing to run the program on " << strValue;
            // A recorded failure alone would let the caller go on and start the program; abort()
            // makes sure it never runs.
            abort();
        }
    }
}

} // namespace

// Forks, sets the child up as opts asks, and runs the built program with both outputs on pipes
// that the parent reads to their end before it waits. If the pipes cannot be made, the RUN comes
// back with iStatus still -1.
RUN RunProgram(const std::vector<std::string> &aArgs, const RUNOPTS &opts) {
    CheckArgsAreSafe(aArgs);
    RUN run;
    /* Made before the fork: another thread of the test may hold the allocator's lock,
    ** and the child would wait for it for ever. */
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(TARNWICK_BIN));
    for (const std::string &str : aArgs) argv.push_back(const_cast<char *>(str.c_str()));
    argv.push_back(nullptr);
    int afdOut[2], afdErr[2];
    if (pipe(afdOut) != 0 || pipe(afdErr) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(afdOut[1], 1);
        dup2(afdErr[1], 2);
        close(afdOut[0]);
        close(afdOut[1]);
        close(afdErr[0]);
        close(afdErr[1]);
        int fdNull = open("/dev/null", O_RDONLY);
        dup2(fdNull, 0);
        // If descriptor 0 was free, open() returned 0 itself, and closing it would take standard
        // input away again.
        if (fdNull > 0) close(fdNull);
        // Descriptors the test process has open would otherwise pass through exec and use up part
        // of a small cFilesLimit.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        if (opts.cFilesLimit) {
            struct rlimit rl = {static_cast<rlim_t>(opts.cFilesLimit),
                                static_cast<rlim_t>(opts.cFilesLimit)};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (opts.cbAddressLimit) {
            struct rlimit rl = {static_cast<rlim_t>(opts.cbAddressLimit),
                                static_cast<rlim_t>(opts.cbAddressLimit)};
            setrlimit(RLIMIT_AS, &rl);
        }
        if (opts.cbStackLimit) {
            struct rlimit rl = {static_cast<rlim_t>(opts.cbStackLimit),
                                static_cast<rlim_t>(opts.cbStackLimit)};
            setrlimit(RLIMIT_STACK, &rl);
        }
        // The steps from here on run in the child, where a failure can only be told by the exit
        // status: 123 for the pipe without a reader, 124 for the output file, 125 for the
        // directory, 126 for the user, 127 for exec. _exit() is used so that stdio buffers copied
        // by the fork are not written a second time.
        if (!opts.strCwd.empty() && chdir(opts.strCwd.c_str()) != 0) _exit(125);
        if (!opts.strStdout.empty()) {
            // The file must exist already, as it is neither created nor emptied, and a relative
            // name is looked up in strCwd because chdir() came first. What the program writes goes
            // there, so RUN::strOut stays empty.
            int fd = open(opts.strStdout.c_str(), O_WRONLY);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(124);
            close(fd);
        }
        if (opts.fCloseStdout) close(1);
        if (opts.fStdoutNoReader) {
            int afd[2];
            if (pipe(afd) != 0 || dup2(afd[1], 1) < 0) _exit(123);
            // With the read end closed in the only process that has it, the program's first write
            // to standard output raises SIGPIPE.
            close(afd[0]);
            close(afd[1]);
        }
        /* As a shell starts it: whatever this process does with the signal does not carry
        ** over (an ignored one would, through exec). */
        signal(SIGPIPE, SIG_DFL);
        // A pending alarm is kept through exec, so it goes on counting in the program itself.
        if (opts.cAlarmSeconds) alarm(opts.cAlarmSeconds);
        // The group goes first: once the user is no longer root, setgid() would be refused. The
        // directory and the output file were opened before this, with the rights of the test
        // process.
        if (opts.uid && (setgid(opts.uid) != 0 || setuid(opts.uid) != 0)) _exit(126);
        execv(TARNWICK_BIN, argv.data());
        _exit(127);
    }
    // The parent's copies of the write ends must be closed, or ReadAll() would never see the end
    // of either pipe.
    close(afdOut[1]);
    close(afdErr[1]);
    /* Standard error is small; read standard output first, then it. */
    run.strOut = ReadAll(afdOut[0]);
    run.strErr = ReadAll(afdErr[0]);
    close(afdOut[0]);
    close(afdErr[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by SIGALRM (signal 14) gives 128 + 14 = 142.
    run.iStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Redirects descriptor 1 itself, so output written past stdio is caught too. A file is used and
// not a pipe, because nobody reads while fnBody runs and a full pipe would block it. fnBody must
// return normally, or descriptor 1 stays redirected.
std::string CaptureStdout(const std::function<void()> &fnBody) {
    char achOut[] = "/tmp/twk-test.out.XXXXXX";
    int fdOut = mkstemp(achOut);
    // Text the test printed earlier may still be in the buffer; it must go to the old standard
    // output before the switch. The flush after fnBody does the same for the captured text.
    fflush(stdout);
    int fdSaved = dup(1);
    dup2(fdOut, 1);
    fnBody();
    fflush(stdout);
    dup2(fdSaved, 1);
    close(fdSaved);
    // The duplicates share one file offset, which fnBody's writes have moved to the end.
    lseek(fdOut, 0, SEEK_SET);
    std::string str = ReadAll(fdOut);
    close(fdOut);
    unlink(achOut);
    return str;
}

RUN RunInProcess(const std::vector<std::string> &aArgs) {
    CheckArgsAreSafe(aArgs);
    /* The run starts from a clean state, but with the seams the test has set. */
    DOSCALLS dos = dosCur;
    SYSCALLS sys = sysCur;
    ResetRunState();
    // ResetRunState() has just put the real calls back, so an armed plan would be lost without
    // this. The plan's counters are not touched by DisarmFault(), so they carry on from what
    // ArmFault() set.
    dosCur = dos;
    sysCur = sys;
    RUN run;
    // TarnwickMain() takes pointers to writable text, so it gets copies and the caller's strings
    // cannot change.
    std::vector<std::string> aCopy = aArgs;
    std::vector<char *> argv = {const_cast<char *>("tarnwick")};
    for (std::string &str : aCopy) argv.push_back(str.data());
    argv.push_back(nullptr);
    run.strOut = CaptureStdout(
        [&] { run.iStatus = TarnwickMain(static_cast<int>(argv.size() - 1), argv.data()); });
    return run;
}

void ResetRunState() {
    ResetProgramState();
    PlatResetSysCalls();
    DisarmFault();
}

namespace {

/* The whole lines of strText, their line breaks taken off; a last line that lacks its line
** break fails the test, naming pszWhat. */
std::vector<std::string> WholeLines(const std::string &strText, const char *pszWhat) {
    // "a\n\n" gives "a" and an empty line, an empty text gives no lines, and "a\nb" gives "a" and
    // a failure that shows "b".
    std::vector<std::string> a;
    size_t i = 0;
    while (i < strText.size()) {
        size_t j = strText.find('\n', i);
        if (j == std::string::npos) {
            ADD_FAILURE() << pszWhat << " ends inside a line: " << strText.substr(i);
            break;
        }
        a.push_back(strText.substr(i, j - i));
        i = j + 1;
    }
    return a;
}

} // namespace

/* ------------------------------------------------------------------ formats */

const std::string NO_NAME = "Null";
// LogRuns() starts a new run at a line equal to this, and ReadLogShape() looks for it after a
// fragment; text that differs from what the program logs would break both.
const std::string VERSION_LINE = "Morlune = Version 5.00.21";
const std::string DRY_RUN_LINE = "Dry Run: Nothing Is Deleted or Changed";

namespace {

/* The second messages by class, 1 to 9, then the one for any other class; "%u" is where
** the number goes. */
struct SECOND {
    // The number in the message text, which is not the class: class 5 has Emsg11.
    int iEmsg;
    const char *pszText;
};
// The position is the class less one, so entries must not be reordered or inserted before the
// last, which serves all other classes. ReadSecond() takes the first entry whose fixed text fits,
// so no text may be the beginning of a later one.
const SECOND A_SECOND[] = {
    {6, "Emsg6 - Memory Allocation Error"},
    {7, "Emsg7 - Find First Failed, Error = %u"},
    {8, "Emsg8 - Find Close Failed, Error = %u"},
    {9, "Emsg9 - Unknown Error"},
    {11, "Emsg11 - Directory Delete Failed, Error = %u"},
    {12, "Emsg12 - Query Path Info Failed, Error = %u"},
    {13, "Emsg13 - Set Path Info Failed, Error = %u"},
    {14, "Emsg14 - Delete File Failed, Error = %u"},
    {15, "Emsg15 - Find Next Failed, Error = %u"},
    {10, "Emsg10 - Invalid Error = %u"},
};
// Class 1 gives index 0 and class 9 index 8; 0 and anything from 10 up give index 9, the Emsg10
// entry.
const SECOND &SecondOf(unsigned fCode) { return A_SECOND[fCode >= 1 && fCode <= 9 ? fCode - 1 : 9]; }

std::string Emsg5() { return "Emsg5- Program Terminated Due to Parameter Error"; }

const char *const PSZ_FIRST = "Emsg2 - Logic Error=";
const char *const PSZ_NAME = " Name=";

/* The stamp a log line begins with: "MM/DD/YY HH:MM:SS ", a real date and time. */
const std::regex RE_STAMP(R"((0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01])/[0-9]{2} ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] )");
// Eight for the date, a blank, eight for the time and a blank. It must stay equal to the length
// RE_STAMP matches.
constexpr size_t CCH_STAMP = 18;

/* The digits at i of str as a number, i moved past them; -1 where none are there. */
long ReadNumber(const std::string &str, size_t *pi) {
    size_t i = *pi;
    // At most 18 digits are taken, so n cannot overflow a 64-bit long; further digits are left
    // unread at the new position. When there are none, the caller's position is not moved.
    long n = 0;
    while (i < str.size() && isdigit(static_cast<unsigned char>(str[i])) && i - *pi < 18) n = n * 10 + (str[i++] - '0');
    if (i == *pi) return -1;
    *pi = i;
    return n;
}

/* The second message at i of str: its number and the code it shows, i moved past it. */
bool ReadSecond(const std::string &str, size_t *pi, REPORTREAD *pr) {
    for (const SECOND &sec : A_SECOND) {
        std::string strText = sec.pszText;
        size_t iNumber = strText.find("%u");
        // Where the text has no "%u", iNumber is npos and the whole text is the fixed part. For
        // "Emsg7 - Find First Failed, Error = 5" the fixed part ends before the 5, and the result
        // is iEmsg 7 and iError 5.
        std::string strFixed = strText.substr(0, iNumber);
        if (str.compare(*pi, strFixed.size(), strFixed) != 0) continue;
        size_t i = *pi + strFixed.size();
        long n = -1;
        // The position moves in a local copy, so an entry whose number is missing leaves the
        // caller's position as it was for the next one. The message is not checked against
        // pr->fCode; a test compares fCode and iEmsg itself.
        if (iNumber != std::string::npos && (n = ReadNumber(str, &i)) < 0) continue;
        pr->iEmsg = sec.iEmsg;
        pr->iError = n;
        *pi = i;
        return true;
    }
    return false;
}

/* The first message at i of str, up to its line break (or the end of str), i moved past it. */
bool ReadFirst(const std::string &str, size_t *pi, REPORTREAD *pr) {
    size_t i = *pi;
    if (str.compare(i, strlen(PSZ_FIRST), PSZ_FIRST) != 0) return false;
    i += strlen(PSZ_FIRST);
    long n = ReadNumber(str, &i);
    // A larger number would be cut by the cast to unsigned below and pass for another class.
    if (n < 0 || n > 0xFFFFFFFFL || str.compare(i, strlen(PSZ_NAME), PSZ_NAME) != 0) return false;
    i += strlen(PSZ_NAME);
    // The name runs to the line break, whatever else it holds; with no line break it is the rest
    // of str.
    size_t iEnd = std::min(str.find('\n', i), str.size());
    pr->fCode = static_cast<unsigned>(n);
    pr->strName = str.substr(i, iEnd - i);
    *pi = iEnd;
    return true;
}

} // namespace

std::string SecondMessage(unsigned fCode, unsigned iError) {
    std::string str = SecondOf(fCode).pszText;
    size_t i = str.find("%u");
    if (i != std::string::npos)
        str.replace(i, 2, std::to_string(SecondOf(fCode).iEmsg == 10 ? fCode : iError));
    return str;
}

std::string FirstMessage(unsigned fCode, const std::string &strName) {
    return PSZ_FIRST + std::to_string(fCode) + PSZ_NAME + strName;
}

// There is no line break after the second message, so reports printed one after another stand
// directly together, and ParseReports() reads them that way.
std::string Report(unsigned fCode, const std::string &strName, unsigned iError) {
    return FirstMessage(fCode, strName) + "\n" + SecondMessage(fCode, iError);
}

std::vector<std::string> ReportLines(unsigned fCode, const std::string &strName, unsigned iError) {
    return {FirstMessage(fCode, strName), SecondMessage(fCode, iError)};
}

// Of the messages composed here only this one ends in a line break; the others must be compared
// without one.
std::string Emsg1(const std::string &strArg) { return "Emsg1 - Invalid Parameter Identifier " + strArg + "\n"; }
std::string Emsg3(const std::string &strValue) { return "Emsg3 - Invalid or Missing Root Directory " + strValue; }
std::string Emsg4And5() { return "Emsg4 - Parameter Without Initial '-'" + Emsg5(); }
std::string Emsg29(const std::string &strValue) { return "Emsg29 - Invalid Logging File " + strValue + "\n" + Emsg5(); }

// The position moves on only when both messages of a report were read, so a report that breaks off
// in the middle is left whole in *pstrRest. Anything between two reports, even a line break, also
// ends the reading there.
std::vector<REPORTREAD> ParseReports(const std::string &strOut, std::string *pstrRest) {
    std::vector<REPORTREAD> a;
    size_t i = 0;
    while (i < strOut.size()) {
        REPORTREAD r;
        size_t k = i;
        if (!ReadFirst(strOut, &k, &r) || k >= strOut.size()) break;
        k++; /* the first message's line break */
        if (!ReadSecond(strOut, &k, &r)) break;
        a.push_back(r);
        i = k;
    }
    *pstrRest = strOut.substr(i);
    return a;
}

std::string FirstReport(const std::string &strOut) {
    REPORTREAD r;
    size_t i = 0;
    // ++i steps over the line break between the two messages; the size check before it keeps that
    // within strOut.
    if (ReadFirst(strOut, &i, &r) && i < strOut.size() && (++i, ReadSecond(strOut, &i, &r))) return strOut.substr(0, i);
    return strOut;
}

bool LogLineMessage(const std::string &strLine, std::string *pstrMessage) {
    // match_continuous ties the match to the start of the line; a stamp further in does not count
    // here. *pstrMessage is left alone when the result is false.
    if (!std::regex_search(strLine, RE_STAMP, std::regex_constants::match_continuous)) return false;
    *pstrMessage = strLine.substr(CCH_STAMP);
    return true;
}

std::vector<std::string> LogMessages(const std::string &strPath) {
    std::vector<std::string> a;
    for (const std::string &strLine : WholeLines(ReadFile(strPath), "log")) {
        std::string strMessage;
        bool fStamped = LogLineMessage(strLine, &strMessage);
        EXPECT_TRUE(fStamped) << "bad log line: " << strLine;
        // A line without a good stamp has already failed the test; it is kept whole so that the
        // other messages keep their places in the list.
        a.push_back(fStamped ? strMessage : strLine);
    }
    return a;
}

std::vector<std::vector<std::string>> LogRuns(const std::string &strPath) {
    std::vector<std::vector<std::string>> aa;
    for (const std::string &str : LogMessages(strPath)) {
        // The version line is itself the first message of its run: version, a, version, b gives
        // two runs of two messages each.
        if (str == VERSION_LINE) aa.emplace_back();
        if (aa.empty()) {
            ADD_FAILURE() << "a log line before the first run's: " << str;
            continue;
        }
        aa.back().push_back(str);
    }
    return aa;
}

namespace {

/* The end of the JSON value that begins at i of str (a string, a number, a literal, an
** array or an object); npos where it does not end. */
size_t JsonValueEnd(const std::string &str, size_t i) {
    if (i >= str.size()) return std::string::npos;
    if (str[i] == '"') {
        for (size_t k = i + 1; k < str.size(); k++) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (str[k] == '\\') k++;
            else if (str[k] == '"') return k + 1;
        }
        return std::string::npos;
    }
    if (str[i] == '[' || str[i] == '{') {
        int cDepth = 0;
        for (size_t k = i; k < str.size(); k++) {
            if (str[k] == '"') {
                k = JsonValueEnd(str, k);
                if (k == std::string::npos) return k;
                // JsonValueEnd() returned the place after the closing quote and the loop adds one;
                // stepping back keeps that character from being missed. Strings are jumped over so
                // that brackets inside them do not change the depth.
                k--;
            } else if (str[k] == '[' || str[k] == '{') {
                cDepth++;
            } else if ((str[k] == ']' || str[k] == '}') && --cDepth == 0) {
                return k + 1;
            }
        }
        return std::string::npos;
    }
    // A number or literal has no closing mark: it ends before the next comma or closing bracket,
    // or at the end of str. In 12,"a" the value at 0 ends at 2.
    size_t k = i;
    while (k < str.size() && str[k] != ',' && str[k] != '}' && str[k] != ']') k++;
    return k;
}

} // namespace

std::vector<std::string> RecordObjects(const std::string &strPath) {
    std::vector<std::string> a;
    if (!Exists(strPath)) return a;
    for (std::string strLine : WholeLines(ReadFile(strPath), "record")) {
        /* Blanks that keep a line within a page of the record lead it. */
        strLine.erase(0, strLine.find_first_not_of(' '));
        EXPECT_TRUE(strLine.size() >= 2 && strLine.front() == '{' && strLine.back() == '}') << strLine;
        /* The object's members, those that differ between runs taken out. */
        std::string strKept = "{";
        bool fStart = false;
        // Each turn takes one key and its value, with no blanks allowed between key and colon, and
        // leaves k at the next key or at the closing brace. From {"kind":"end","run":3,"x":1} the
        // object {"kind":"end","x":1} is kept.
        for (size_t k = 1; k < strLine.size() && strLine[k] != '}';) {
            size_t eKey = JsonValueEnd(strLine, k);
            if (eKey == std::string::npos || eKey >= strLine.size() || strLine[eKey] != ':') {
                ADD_FAILURE() << "not a record object: " << strLine;
                break;
            }
            // The key keeps its quotes, which is why the comparisons below have them too.
            std::string strKey = strLine.substr(k, eKey - k);
            size_t eValue = JsonValueEnd(strLine, eKey + 1);
            if (eValue == std::string::npos) {
                ADD_FAILURE() << "not a record object: " << strLine;
                break;
            }
            std::string strValue = strLine.substr(eKey + 1, eValue - eKey - 1);
            if (strKey == "\"kind\"" && strValue == "\"start\"") fStart = true;
            if (strKey != "\"seconds\"" && strKey != "\"run\"")
                strKept += (strKept.size() > 1 ? "," : "") + strKey + ":" + strValue;
            k = eValue < strLine.size() && strLine[eValue] == ',' ? eValue + 1 : eValue;
        }
        if (!fStart) a.push_back(strKept + "}");
    }
    return a;
}

// Sorts each line of a log into whole, glued or fragment without failing the test. It splits the
// text itself because WholeLines() would report a last line without a line break as a failure, and
// here that is a result to count.
LOGSHAPE ReadLogShape(const std::string &strPath) {
    LOGSHAPE shape;
    std::string strLog = ReadFile(strPath);
    std::vector<std::string> aLines;
    size_t i = 0;
    while (i < strLog.size()) {
        size_t j = strLog.find('\n', i);
        if (j == std::string::npos) j = strLog.size();
        aLines.push_back(strLog.substr(i, j - i));
        i = j + 1;
    }
    for (size_t k = 0; k < aLines.size(); k++) {
        const std::string &str = aLines[k];
        std::string strRest;
        bool fStart = LogLineMessage(str, &strRest);
        if (!fStart) strRest = str;
        // The line's own stamp has been taken off if it had one, so any stamp found now is a
        // second one, or one that follows the remains of a cut line.
        if (std::regex_search(strRest, RE_STAMP)) {
            shape.cGlued++;
            shape.aBad.push_back(str);
        } else if (fStart && k + 1 < aLines.size()) {
            shape.aMessages.push_back(strRest);
        } else if (fStart && strLog.back() == '\n') {
            shape.aMessages.push_back(strRest);
        } else {
            /* Cut short: no time stamp whole, or the file ends inside the line. */
            shape.cFragments++;
            shape.aBad.push_back(str);
            bool fLast = k + 1 == aLines.size();
            std::string strNext;
            // A run that was killed leaves its fragment either last in the file or just before the
            // next run's version line. A fragment anywhere else is in cFragments only, so a test
            // can compare the two counts.
            if (fLast || (LogLineMessage(aLines[k + 1], &strNext) && strNext.rfind(VERSION_LINE, 0) == 0))
                shape.cFragmentsBeforeVersion++;
        }
    }
    return shape;
}

/* ------------------------------------------------------------------ faults */

FAULTPLAN faultPlan;
// Indexed by PLATCALL, so its size must follow that enum.
int acCalls[7];

namespace {

/* The real calls, under the wrappers the plan installs. */
DOSCALLS dosReal;
/* The pattern of the search open now, by which DosFindNext and DosFindClose are named. */
std::string strSearchPattern;

/* Does the plan make this call fail? Counts every call, by kind. */
APIRET Planned(PLATCALL call, PCSZ pszPath) {
    // Counted before the plan is looked at, so acCalls holds calls that match no plan too, while
    // faultPlan.cSeen holds only those of the right kind and path.
    acCalls[call]++;
    if (call != faultPlan.call) return NO_ERROR;
    const std::string &strPart = faultPlan.strPathPart;
    // With "/f$" the path "/tmp/x/f" matches and "/tmp/x/ff" does not; without the '$' both would.
    if (!strPart.empty() && strPart.back() == '$') {
        size_t cch = strlen(pszPath), cchPart = strPart.size() - 1;
        if (cch < cchPart || strPart.compare(0, cchPart, pszPath + cch - cchPart) != 0) return NO_ERROR;
    } else if (!strPart.empty() && !strstr(pszPath, strPart.c_str())) {
        return NO_ERROR;
    }
    faultPlan.cSeen++;
    // With nth 2 the first matching call goes through and the second fails; the third fails only
    // if fPersistent is set.
    if (faultPlan.cSeen == faultPlan.nth || (faultPlan.fPersistent && faultPlan.cSeen > faultPlan.nth)) {
        faultPlan.cHits++;
        return faultPlan.rc;
    }
    return NO_ERROR;
}

// The table that stands in for the real calls: each entry asks Planned() first and makes the real
// call only when that gives zero, so a planned failure has no effect on the file system, and a
// plan's rc must not be zero. The entries are given by position and must follow the order of
// DOSCALLS. Plain functions carry no state, so the plan, the real table and the search pattern are
// globals.
constexpr DOSCALLS dosPlanned = {
    [](PCSZ psz, PHDIR phdir, ULONG fl, PVOID pbuf, ULONG cb, PULONG pc, ULONG level) {
        // DosFindNext and DosFindClose get a handle and no path, so the pattern is kept from here
        // for the plan to match. It is set only after a search really opened, and there is room
        // for one open search at a time.
        strSearchPattern.clear();
        if (APIRET rc = Planned(CALL_FIND_FIRST, psz)) return rc;
        APIRET rc = dosReal.pfnFindFirst(psz, phdir, fl, pbuf, cb, pc, level);
        if (rc == NO_ERROR) strSearchPattern = psz;
        return rc;
    },
    [](HDIR hdir, PVOID pbuf, ULONG cb, PULONG pc) {
        if (APIRET rc = Planned(CALL_FIND_NEXT, strSearchPattern.c_str())) return rc;
        return dosReal.pfnFindNext(hdir, pbuf, cb, pc);
    },
    [](HDIR hdir) {
        // When the plan fails the close, the real search stays open and its pattern is kept, so a
        // second close is still matched by name.
        if (APIRET rc = Planned(CALL_FIND_CLOSE, strSearchPattern.c_str())) return rc;
        APIRET rc = dosReal.pfnFindClose(hdir);
        if (rc == NO_ERROR) strSearchPattern.clear();
        return rc;
    },
    [](PCSZ psz, ULONG level, PVOID pbuf, ULONG cb) {
        if (APIRET rc = Planned(CALL_QUERY_PATH_INFO, psz)) return rc;
        return dosReal.pfnQueryPathInfo(psz, level, pbuf, cb);
    },
    [](PCSZ psz, ULONG level, PVOID pbuf, ULONG cb, ULONG fl) {
        if (APIRET rc = Planned(CALL_SET_PATH_INFO, psz)) return rc;
        return dosReal.pfnSetPathInfo(psz, level, pbuf, cb, fl);
    },
    [](PCSZ psz) {
        if (APIRET rc = Planned(CALL_DELETE, psz)) return rc;
        return dosReal.pfnDelete(psz);
    },
    [](PCSZ psz) {
        if (APIRET rc = Planned(CALL_DELETE_DIR, psz)) return rc;
        return dosReal.pfnDeleteDir(psz);
    },
};

int nUnlinkatFault = 0, cUnlinkatSeen = 0, errUnlinkat = 0;
bool fUnlinkatPersistent = false;

// Follows the same counting rule as Planned(), but without a path: each unlinkat() made through
// sysCur counts. An injected failure sets errno and leaves the file in place.
int FaultyUnlinkat(int fdDir, const char *pszName, int flags) {
    cUnlinkatSeen++;
    if (cUnlinkatSeen == nUnlinkatFault || (fUnlinkatPersistent && cUnlinkatSeen > nUnlinkatFault)) {
        cUnlinkatFaults++;
        errno = errUnlinkat;
        return -1;
    }
    return unlinkat(fdDir, pszName, flags);
}

} // namespace

int cUnlinkatFaults = 0;

void ArmFault(PLATCALL call, const std::string &strPathPart, int nth, APIRET rc, bool fPersistent) {
    faultPlan = FAULTPLAN{call, strPathPart, nth, rc, fPersistent, 0, 0};
    memset(acCalls, 0, sizeof acCalls);
    // The real table must be back before it is saved. Arming twice would otherwise save the
    // wrappers as dosReal, and each would then call itself without end.
    PlatResetDosCalls();
    dosReal = dosCur;
    strSearchPattern.clear();
    dosCur = dosPlanned;
}

// Only the table is put back; faultPlan and acCalls keep their counts, so a test can read them
// afterwards until the next ArmFault().
void DisarmFault() { PlatResetDosCalls(); }

// Replaces one entry of sysCur and leaves the rest as they are. DisarmFault() does not undo it;
// ResetRunState() resets the Linux calls. RemoveAll() calls unlinkat() directly, so the clean-up
// of a test is not hit by this plan.
void FailUnlinkat(int nth, int err, bool fPersistent) {
    nUnlinkatFault = nth;
    cUnlinkatSeen = 0;
    cUnlinkatFaults = 0;
    errUnlinkat = err;
    fUnlinkatPersistent = fPersistent;
    sysCur.pfnUnlinkat = FaultyUnlinkat;
}
