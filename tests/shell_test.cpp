/* shell_test.cpp: the command line, through the built program, and the reporting module. */
#include "testutil.h"

#include "report.h"
#include "syscalls.h"

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command.h"
#include "tarnwick.h"

namespace {

const std::string strUsage =
    "Tarnwick is designed to remove the Desktop Directory Structure by deleting\n"
    "the Desktop Directory, all Subdirectories, and all Files in all Directories.\n\n"
    "Tarnwick is not normally designed to be run as a stand alone program. However,\n"
    "it can be run to remove any Directory with it's Subdirectories and all files\n"
    "in all Directories by passing the starting Directory as the only parameter.\n\n"
    "For example, to delete the OS2 Directory from drive C, all Subdirectories of\n"
    "the OS2 Directory and all Files in the OS2 Directory and all Subdirectories\n"
    "run Tarnwick as shown below:\n"
    "   Tarnwick -iC:\\OS2\n\n"
    "WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING\n\n"
    "DO NOT RUN this program unless you are sure you know what you want to delete.\n"
    "Once the program is started, it will delete all Directories and Files without\n"
    "requiring or asking for any additional input.\n\n"
    "WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING";

/* --help: the usage text, ended, a line for each switch, and examples. */
const std::string strHelp = strUsage +
    "\n"
    "  -i<dir>     the start directory to remove, 4 to 64 bytes, glued to the -i\n"
    "  -l<file>    append a time-stamped trace of every step to this log file\n"
    "  -b          the first failure ends the run\n"
    "  -n          a dry run: print and log what a run would, change nothing\n"
    "  -j[<n>]     n threads at once, 1 to 64, on XFS at most half its allocation\n"
    "              groups; -j alone: 2 a processor, 16 at least, 64 on a network or\n"
    "              FUSE file system\n"
    "  -q          no progress line at a terminal (one is shown on standard error)\n"
    "  -s          exit status 2 when the run ended but something it tried to remove\n"
    "              is left (a failure reported); 0 when nothing is, and also when\n"
    "              the start is not there or is a file: nothing was removed\n"
    "  -r<file>    append a JSON Lines record of the run: its start, each report and\n"
    "              its summary; the log's and the record's files are never reached\n"
    "              through a link in their last part, nor below the start directory\n"
    "              through a link or a mount\n"
    "  -m<count>   delete nothing when more than count directories (the start\n"
    "              directory counted) are found\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Examples:\n"
    "  tarnwick -s -i/srv/build; [ $? -eq 2 ] && echo something is left\n"
    "  tarnwick -i/srv/build -r/var/log/build.json   (jq -c . reads it)\n"
    "  tarnwick -n -i/srv/build -r/tmp/count.json    (its dirs_found, for -m)\n"
    "  tarnwick -m2000 -i/srv/build\n";

class CommandLine : public TempTree {};

/* Each case: the arguments ("@" stands for the canary tree's start directory, "%" for the
** temporary directory), the exact standard output, and the exit status. Nothing may change
** on disk and no log may appear. */
struct CASE {
    std::vector<std::string> aArgs;
    std::string strOut;
    int iStatus;
};

std::string Subst(const std::string &str, const std::string &strRoot) {
    std::string strOut;
    for (char c : str) {
        if (c == '@') strOut += strRoot + "/X";
        else if (c == '%') strOut += strRoot;
        else strOut += c;
    }
    return strOut;
}

TEST_F(CommandLine, refuses_or_shows_usage_and_touches_nothing) {
    Make({"X/", "X/A.TXT", "X/S/", "X/S/B.TXT"});
    ASSERT_EQ(symlink("/", Path("rootlink").c_str()), 0);
    ASSERT_EQ(symlink("X", Path("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
    ASSERT_EQ(symlink("X/A.TXT", Path("filelink").c_str()), 0);
    std::string strLong(300, 'L');
    std::string strLong2(301, 'M');
    std::string str64 = strRoot + "/" + std::string(64 - strRoot.size() - 1, 'p');
    std::string str65 = str64 + "q";
    ASSERT_EQ(str64.size(), 64u);
    std::string strE33;
    for (int i = 0; i < 33; i++) strE33 += "\xc3\xa9";
    const std::vector<CASE> aCases = {
        {{}, strUsage, 0},
        {{"-B"}, strUsage, 0},
        {{"-n"}, strUsage, 0},
        {{"-l%/log"}, strUsage, 0},
        {{"-L%/log", "-b"}, strUsage, 0},
        {{"-iC:\\"}, Emsg3("C:\\"), 1},
        {{"-i"}, Emsg3(""), 1},
        {{"-i" + str65}, Emsg3(str65), 1},
        {{"-xC:\\X"}, Emsg1("-xC:\\X"), 1},
        {{"-"}, Emsg1("-"), 1},
        {{"-i@", "C:\\Y"}, Emsg4And5(), 1},
        {{"C:\\X"}, Emsg4And5(), 1},
        {{""}, Emsg4And5(), 1},
        {{"-l" + strLong, "-i@"}, Emsg29(strLong), 1},
        {{"-l" + strLong}, Emsg29(strLong), 1},
        /* An unknown letter after a refused -L: its message is the one shown. */
        {{"-l" + strLong, "-x"}, Emsg1("-x"), 1},
        {{"-l" + strLong, "-l" + strLong2, "-i@"},
         Emsg29(strLong2), 1},
        {{"-l" + strLong, "C:\\Y"}, Emsg4And5(), 1},
        {{"-i@", "-xB"}, Emsg1("-xB"), 1},
        /* The root of the file system, under spellings the length limit lets through. */
        {{"-i////"}, Emsg3("////"), 1},
        {{"-i/./../"}, Emsg3("/./../"), 1},
        {{"-i/tmp/.."}, Emsg3("/tmp/.."), 1},
        {{"-i%/rootlink"}, Emsg3("%/rootlink"), 1},
        {{"-i%/rootlink/"}, Emsg3("%/rootlink/"), 1},
        /* A link as the start, whatever it leads to, and a last part that names another
        ** directory by a name of no item: each would empty a directory and leave it. */
        {{"-i%/link"}, Emsg3("%/link"), 1},
        {{"-i%/link//"}, Emsg3("%/link//"), 1},
        {{"-i%/dangling"}, Emsg3("%/dangling"), 1},
        {{"-i%/filelink"}, Emsg3("%/filelink"), 1},
        {{"-i@/."}, Emsg3("@/."), 1},
        {{"-i@/S/.."}, Emsg3("@/S/.."), 1},
        {{"-i@/S/../"}, Emsg3("@/S/../"), 1},
        {{"-i@/./"}, Emsg3("@/./"), 1},
        /* The limits count bytes: 33 two-byte letters are 66. */
        {{"-i/" + strE33}, Emsg3("/" + strE33), 1},
        /* The two words every Linux user tries first; any other long word is refused. */
        {{"--help"}, strHelp, 0},
        {{"-i@", "--help"}, strHelp, 0},
        {{"--version"}, "tarnwick 5.00.21\n", 0},
        {{"--version", "-i@"}, "tarnwick 5.00.21\n", 0},
        {{"--helpme"}, Emsg1("--helpme"), 1},
        {{"-h"}, Emsg1("-h"), 1},
        /* -J takes a count of threads from 1, or none at all. */
        {{"-J"}, strUsage, 0},
        {{"-j4"}, strUsage, 0},
        {{"-J0", "-i@"}, Emsg1("-J0"), 1},
        {{"-J-2", "-i@"}, Emsg1("-J-2"), 1},
        {{"-J8x", "-i@"}, Emsg1("-J8x"), 1},
        {{"-i@", "-J 8"}, Emsg1("-J 8"), 1},
        /* No spelling of a preview deletes: switches run together are refused where one of
        ** them would be the dry run, and text after -B that is no n is ignored, as before. */
        {{"-i@", "-bn"}, Emsg1("-bn"), 1},
        {{"-Bn", "-i@"}, Emsg1("-Bn"), 1},
        {{"-i@", "-bN4"}, Emsg1("-bN4"), 1},
        {{"-i@", "-nb"}, Emsg1("-nb"), 1},
        {{"-Nx", "-i@"}, Emsg1("-Nx"), 1},
        {{"-ni@"}, Emsg1("-ni@"), 1},
        {{"-i@", "-nj4"}, Emsg1("-nj4"), 1},
        {{"-Bjunk", "-n", "-i@"}, "", 0},
        /* Switches run together after -b: switch letters, '-' and digits with an n among
        ** them are a preview; any other text after -b is still ignored. */
        {{"-i@", "-bqn"}, Emsg1("-bqn"), 1},
        {{"-bjn", "-i@"}, Emsg1("-bjn"), 1},
        {{"-i@", "-b-n"}, Emsg1("-b-n"), 1},
        {{"-i@", "-BQN"}, Emsg1("-BQN"), 1},
        {{"-i@", "-bj4n"}, Emsg1("-bj4n"), 1},
        {{"-i@", "-bqi-n"}, Emsg1("-bqi-n"), 1},
        {{"-i@", "-bq", "-n"}, "", 0},
        {{"-i@", "-bj4", "-n"}, "", 0},
        {{"-i@", "-bnope", "-n"}, Emsg1("-bnope"), 1},
        {{"-Bunknown", "-n", "-i@"}, "", 0},
        {{"-i@", "-qn"}, Emsg1("-qn"), 1},
        /* After -l and -r: switch letters, '-' and digits holding an n, and after -r an f
        ** too (rm's reflex), are switches run together, not a file's name; any other name
        ** stays one. Nothing is written, so no log or record appears. */
        {{"-i@", "-rn"}, Emsg1("-rn"), 1},
        {{"-ln", "-i@"}, Emsg1("-ln"), 1},
        {{"-rf", "-i@"}, Emsg1("-rf"), 1},
        {{"-RF", "-i@"}, Emsg1("-RF"), 1},
        {{"-i@", "-rfi"}, Emsg1("-rfi"), 1},
        {{"-i@", "-lqn"}, Emsg1("-lqn"), 1},
        {{"-i@", "-l-N"}, Emsg1("-l-N"), 1},
        {{"-i@", "-rj4n"}, Emsg1("-rj4n"), 1},
        {{"-i@", "-l" + std::string(300, 'n')}, Emsg1("-l" + std::string(300, 'n')), 1},
        /* -lf is a name: rm's reflex has no -l. */
        {{"-q", "-lf"}, strUsage, 0},
        {{"-q", "-l4"}, strUsage, 0},
        {{"-q", "-lnope"}, strUsage, 0},
        {{"-q", "-rn.json"}, strUsage, 0},
        {{"-q", "-r%/n"}, strUsage, 0},
        {{"-q", "-l./n"}, strUsage, 0},
        /* -q takes no text either. */
        {{"-q"}, strUsage, 0},
        {{"-i@", "-qx"}, Emsg1("-qx"), 1},
        {{"-q", "-n", "-i@"}, "", 0},
    };
    std::vector<std::string> aBefore = Snapshot(strRoot);
    RUNOPTS opts;
    opts.strCwd = strRoot;
    for (const CASE &c : aCases) {
        std::vector<std::string> aArgs;
        for (const std::string &str : c.aArgs) aArgs.push_back(Subst(str, strRoot));
        SCOPED_TRACE(::testing::PrintToString(aArgs));
        RUN run = RunProgram(aArgs, opts);
        EXPECT_EQ(run.strOut, Subst(c.strOut, strRoot));
        EXPECT_EQ(run.iStatus, c.iStatus);
        EXPECT_EQ(run.strErr, "");
        EXPECT_EQ(Snapshot(strRoot), aBefore);
        EXPECT_FALSE(Exists(Path("log")));
    }
}

TEST_F(CommandLine, help_names_every_switch_within_80_columns) {
    RUN run = RunProgram({"--help"});
    ASSERT_EQ(run.iStatus, 0);
    ASSERT_FALSE(run.strOut.empty());
    EXPECT_EQ(run.strOut.back(), '\n');
    std::istringstream in(run.strOut);
    std::string strLine;
    std::set<std::string> setNamed;
    while (std::getline(in, strLine)) {
        EXPECT_LE(strLine.size(), 80u) << strLine;
        if (strLine.rfind("  -", 0) == 0) setNamed.insert(strLine.substr(2, strLine.find_first_of(" <[", 2) - 2));
    }
    EXPECT_EQ(setNamed, (std::set<std::string>{"-i", "-l", "-b", "-n", "-j", "-q", "-s", "-r", "-m", "--help", "--version"}));
}

TEST(ThreadsAlone, two_a_processor_from_16_to_64_and_64_where_each_call_waits) {
    struct CASE {
        unsigned cCpus, cThreads;
    };
    for (const CASE &c : {CASE{0, 16}, CASE{1, 16}, CASE{2, 16}, CASE{7, 16}, CASE{8, 16}, CASE{9, 18},
                          CASE{15, 30}, CASE{31, 62}, CASE{32, 64}, CASE{33, 64}, CASE{1024, 64}, CASE{~0u, 64}}) {
        EXPECT_EQ(ThreadsForProcessors(c.cCpus, false), c.cThreads) << c.cCpus << " processors";
        EXPECT_EQ(ThreadsForProcessors(c.cCpus, true), 64u) << c.cCpus << " processors, each call waiting";
    }
    /* What the file system takes at once bounds them (XFS: half its allocation groups). */
    struct ATONCE {
        unsigned cCpus, cAtOnce, cThreads;
    };
    for (const ATONCE &c : {ATONCE{15, 1, 1}, ATONCE{15, 2, 2}, ATONCE{15, 8, 8}, ATONCE{15, 29, 29},
                            ATONCE{15, 30, 30}, ATONCE{15, 31, 30}, ATONCE{1, 8, 8}, ATONCE{1, 40, 16}})
        EXPECT_EQ(ThreadsForProcessors(c.cCpus, false, c.cAtOnce), c.cThreads) << c.cCpus << " " << c.cAtOnce;
}

TEST(ThreadsAsked, a_number_asked_for_is_kept_but_where_the_file_system_takes_fewer_at_once) {
    struct CASE {
        unsigned cAsked, cAtOnce;
        bool fWaits;
        unsigned cThreads;
    };
    for (const CASE &c : {CASE{8, 0, false, 8}, CASE{8, 0, true, 8}, CASE{64, 0, false, 64}, CASE{8, 2, false, 2},
                          CASE{3, 2, false, 2}, CASE{2, 2, false, 2}, CASE{1, 2, false, 1}, CASE{8, 1, false, 1},
                          CASE{8, 8, false, 8}, CASE{8, 9, false, 8}, CASE{C_THREADS_CHOSEN, 0, false, 30},
                          CASE{C_THREADS_CHOSEN, 2, false, 2}, CASE{C_THREADS_CHOSEN, 0, true, 64}})
        EXPECT_EQ(ThreadsWanted(c.cAsked, 15, c.fWaits, c.cAtOnce), c.cThreads)
            << c.cAsked << " asked, " << c.cAtOnce << " at once, waits " << c.fWaits;
}

TEST_F(CommandLine, accepts_start_directories_of_4_to_64_characters) {
    /* Accepted start directories that do not exist: a normal end, nothing shown. */
    std::string str64 = strRoot + "/" + std::string(64 - strRoot.size() - 1, 'p');
    RUNOPTS opts;
    opts.strCwd = strRoot;
    for (const std::string &str : {std::string("-iC:\\A"), std::string("-IC:\\X"), "-i" + str64}) {
        SCOPED_TRACE(str);
        RUN run = RunProgram({str}, opts);
        EXPECT_EQ(run.strOut, "");
        EXPECT_EQ(run.iStatus, 0);
    }
}

TEST_F(CommandLine, links_before_the_last_part_of_the_start_are_followed) {
    Make({"X/", "X/S/", "X/S/f", "X/keep"});
    ASSERT_EQ(symlink("X", Path("link").c_str()), 0);
    RUN run = RunProgram({"-i" + Path("link/S")});
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_FALSE(Exists(Path("X/S")));
    EXPECT_TRUE(Exists(Path("X/keep")));
    EXPECT_TRUE(Exists(Path("link")));
}

TEST_F(CommandLine, later_switches_override_earlier_ones) {
    Make({"X/", "X/A.TXT"});
    /* -B with a value is still -B; the run reads the switch in this process. */
    RUN run = RunInProcess({"-I" + Path("missing"), "-Bjunk"});
    EXPECT_EQ(run.iStatus, 0);
    std::string strRoot = "-I" + Path("missing");
    char achB[] = "-Bjunk";
    char *argvB[] = {const_cast<char *>("tarnwick"), strRoot.data(), achB, nullptr};
    EXPECT_FALSE(ReadCommandLine(3, argvB).opt.fBypass);

    /* An empty -L after a named log means no log at all. */
    run = RunProgram({"-l" + Path("log"), "-l", "-i" + Path("X")});
    EXPECT_EQ(run.iStatus, 0);
    EXPECT_EQ(run.strOut, "");
    EXPECT_FALSE(Exists(Path("X")));
    EXPECT_FALSE(Exists(Path("log")));
}

/* The start directory is a link that another process turns to "/" between the moment the
** program looks at it and the moment it opens it. The root is refused on the handle the run
** then works from, so the swap is caught. The child runs in a chroot of this test's own
** directory: were the swap missed, "/" would be only that. */
std::string strSwapLink;
SYSCALLS sysBeforeSwap;
int OpenSwappingToRoot(const char *pszPath, int flags) {
    if (strSwapLink == pszPath) {
        unlink(pszPath);
        if (symlink("/", pszPath) != 0) _exit(3);
        strSwapLink.clear();
    }
    return sysBeforeSwap.pfnOpen(pszPath, flags);
}

TEST_F(CommandLine, a_start_directory_swapped_to_the_root_is_refused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a chroot";
    Make({"jail/", "jail/d/", "jail/d/canary", "jail/keep"});
    ASSERT_EQ(symlink("/d", Path("jail/start").c_str()), 0);
    std::vector<std::string> aBefore = Snapshot(Path("jail/d"));
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(afd[0]);
        if (chroot(Path("jail").c_str()) != 0 || chdir("/") != 0) _exit(2);
        ResetRunState();
        strSwapLink = "/start";
        sysBeforeSwap = sysCur;
        sysCur.pfnOpen = OpenSwappingToRoot;
        dup2(afd[1], 1);
        char achProg[] = "tarnwick", achArg[] = "-i/start";
        char *argv[] = {achProg, achArg, nullptr};
        _exit(TarnwickMain(2, argv));
    }
    close(afd[1]);
    std::string strOut;
    char ach[256];
    ssize_t cb;
    while ((cb = read(afd[0], ach, sizeof ach)) > 0) strOut.append(ach, static_cast<size_t>(cb));
    close(afd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(strOut, Emsg3("/start"));
    EXPECT_EQ(Snapshot(Path("jail/d")), aBefore);
    EXPECT_TRUE(Exists(Path("jail/keep")));
}

/* ------------------------------------------------------------------ reporting */

class Reporting : public TempTree {
  protected:
    TWKRUN twk; /* the run value the reporter writes for */
    void OpenLog() {
        twk.log.lines.fd = open(Path("run.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(twk.log.lines.fd, 0);
    }
    std::vector<std::string> CloseLog() {
        close(twk.log.lines.fd);
        twk.log.lines.fd = -1;
        return LogMessages(Path("run.log"));
    }
    ~Reporting() override { JsonClose(twk.record); }
};

TEST_F(Reporting, every_failure_code_gives_its_two_messages) {
    /* Codes 1 to 9 their own messages, 0 and above 9 Emsg10 showing the code itself; the
    ** file system's code 77 where a message shows one. */
    for (uint32_t fCode : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u, 4294967295u}) {
        SCOPED_TRACE(fCode);
        unlink(Path("run.log").c_str());
        OpenLog();
        std::string strOut = CaptureStdout([&] { ReportFailure(twk, FAILURE{fCode, 77, 0, "/t/A.TXT"}); });
        EXPECT_EQ(strOut, Report(fCode, "/t/A.TXT", 77));
        char achSecond[CCH_ERROR];
        FailureMessage(FAILURE{fCode, 77, 0, "/t/A.TXT"}, achSecond);
        EXPECT_EQ(std::string(achSecond), SecondMessage(fCode, 77));
        EXPECT_EQ(CloseLog(), ReportLines(fCode, "/t/A.TXT", 77));
    }
}

TEST_F(Reporting, names_are_shown_literally_and_null_as_Null) {
    OpenLog();
    std::string strOut = CaptureStdout([&] {
        ReportFailure(twk, FAILURE{FAIL_DELETE_FILE, 5, 0, nullptr});
        ReportFailure(twk, FAILURE{FAIL_DELETE_FILE, 5, 0, "/t/%s%n%d 100%"});
    });
    EXPECT_EQ(strOut, Report(8, NO_NAME, 5) + Report(8, "/t/%s%n%d 100%", 5));
    std::vector<std::string> aWant = ReportLines(8, NO_NAME, 5);
    for (const std::string &str : ReportLines(8, "/t/%s%n%d 100%", 5)) aWant.push_back(str);
    EXPECT_EQ(CloseLog(), aWant);
}

/* A trace line is composed as snprintf() composes it, into the one message buffer: every
** conversion a trace uses, the largest values, and a text too long for the buffer. */
TEST_F(Reporting, trace_lines_are_composed_as_printf_composes_them) {
    OpenLog();
    const std::string strLong(CCH_ERROR + 100, 'p');
    char achWant[CCH_ERROR], ach[CCH_ERROR];
    for (const char *pszText : {"", "/t/a b", strLong.c_str()})
        for (unsigned u : {0u, 7u, 10u, 0x10u, 0xABCDEFu, 4294967295u}) {
            TraceText(ach, "File %s Attributes are %X", pszText, u);
            snprintf(achWant, sizeof achWant, "File %s Attributes are %X", pszText, u);
            EXPECT_STREQ(ach, achWant);
            TraceText(ach, "Find Next Returned %u", u);
            snprintf(achWant, sizeof achWant, "Find Next Returned %u", u);
            EXPECT_STREQ(ach, achWant);
            TraceText(ach, "100%% of %s%s, %u%%", pszText, pszText, u);
            snprintf(achWant, sizeof achWant, "100%% of %s%s, %u%%", pszText, pszText, u);
            EXPECT_STREQ(ach, achWant);
            /* A conversion of another kind is the general formatter's. */
            TraceText(ach, "%s [%5u] %x", pszText, u, u);
            snprintf(achWant, sizeof achWant, "%s [%5u] %x", pszText, u, u);
            EXPECT_STREQ(ach, achWant);
        }
    CloseLog();
}

TEST_F(Reporting, control_characters_and_backslashes_in_names_are_escaped) {
    EXPECT_EQ(std::string(PathText("a\nb\tc\x7f" "d\x01\\e\xc3\xa9")),
              "a\\x0Ab\\x09c\\x7Fd\\x01\\\\e\xc3\xa9");
    /* A line break and the four characters that spell its escape are two names. */
    EXPECT_EQ(std::string(PathText("a\\x0Ab")), "a\\\\x0Ab");
    /* A value quoted by a parameter message keeps its backslashes as typed. */
    EXPECT_EQ(std::string(ValueText("C:\\X\n")), "C:\\X\\x0A");
    const char *psz = "plain name";
    EXPECT_EQ(PathText(psz), psz);
    /* Each byte at each place of a path longer than one word: only the controls and the
    ** backslash change; their neighbours in value stay as they are. */
    for (unsigned ch : {0x00u, 0x01u, 0x1Fu, 0x7Fu, 0x20u, 0x5Bu, 0x5Cu, 0x5Du, 0x7Eu, 0x80u, 0x9Fu, 0xDCu, 0xFFu})
        for (size_t k = 0; k < 24; k++) {
            std::string str(24, 'a');
            str[k] = static_cast<char>(ch);
            bool fControl = ch < 0x20 || ch == 0x7F;
            char achHex[8];
            snprintf(achHex, sizeof achHex, "\\x%02X", ch);
            std::string strWant = fControl ? str.substr(0, k) + achHex + str.substr(k + 1)
                                  : ch == '\\' ? str.substr(0, k) + "\\\\" + str.substr(k + 1)
                                                 : str;
            EXPECT_EQ(std::string(PathTextN(str.data(), str.size())), strWant) << ch << " at " << k;
        }
    OpenLog();
    std::string strOut = CaptureStdout([&] { ReportFailure(twk, FAILURE{FAIL_DELETE_DIR, 0, 0, "/t/two\nlines"}); });
    EXPECT_EQ(strOut, Report(5, "/t/two\\x0Alines", 0));
    EXPECT_EQ(CloseLog().size(), 2u);
}

TEST_F(Reporting, without_a_log_nothing_is_written_and_the_buffer_is_kept) {
    std::string strOut = CaptureStdout([&] { ReportFailure(twk, FAILURE{FAIL_MEMORY, 0, 0, "/t/x"}); });
    EXPECT_EQ(strOut, Report(1, "/t/x"));
    char ach[CCH_ERROR];
    snprintf(ach, sizeof ach, "kept\n");
    LogLine(twk, ach);
    EXPECT_STREQ(ach, "kept\n");
}

TEST_F(Reporting, log_lines_are_stamped_capped_and_lose_one_line_break) {
    OpenLog();
    time_t tBefore = time(nullptr);
    char ach[CCH_ERROR];
    snprintf(ach, sizeof ach, "first\n");
    LogLine(twk, ach);
    EXPECT_STREQ(ach, "first");
    std::string strLong(1039, 'x');
    memcpy(ach, strLong.c_str(), strLong.size() + 1);
    LogLine(twk, ach);
    char achBig[3000];
    memset(achBig, 'y', sizeof achBig - 1);
    achBig[sizeof achBig - 1] = '\0';
    LogLine(twk, achBig);
    time_t tAfter = time(nullptr);
    std::vector<std::string> a = CloseLog();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], "first");
    EXPECT_EQ(a[1], strLong);
    EXPECT_EQ(a[2], std::string(1560, 'y'));

    /* The stamp is the local time of the write, MM/DD/YY HH:MM:SS. */
    std::string strLog = ReadFile(Path("run.log"));
    bool fMatched = false;
    for (time_t t = tBefore; t <= tAfter; t++) {
        struct tm tm;
        localtime_r(&t, &tm);
        char ach[32];
        strftime(ach, sizeof ach, "%m/%d/%y %H:%M:%S first\n", &tm);
        fMatched = fMatched || strLog.compare(0, strlen(ach), ach) == 0;
    }
    EXPECT_TRUE(fMatched) << strLog.substr(0, 24);
}

/* A path longer than a message can hold keeps its start and its end, its last component
** whole, and says how much of its middle was left out; the message still ends its line. */
/* Is str well-formed UTF-8? */
bool IsUtf8(const std::string &str) {
    for (size_t i = 0; i < str.size();) {
        unsigned char ch = static_cast<unsigned char>(str[i]);
        size_t cch = ch < 0x80 ? 1 : ch >= 0xC2 && ch <= 0xDF ? 2 : ch >= 0xE0 && ch <= 0xEF ? 3
                   : ch >= 0xF0 && ch <= 0xF4 ? 4 : 0;
        if (cch == 0 || i + cch > str.size()) return false;
        for (size_t k = 1; k < cch; k++)
            if ((static_cast<unsigned char>(str[i + k]) & 0xC0) != 0x80) return false;
        i += cch;
    }
    return true;
}

TEST_F(Reporting, a_path_longer_than_a_message_keeps_its_start_and_its_item) {
    std::string strDeep = "/t";
    for (int i = 0; i < 200; i++) strDeep += "/" + std::string(40, static_cast<char>('a' + i % 26));
    std::string strName = strDeep + "/leaf.txt";
    std::string strOut = CaptureStdout([&] { ReportFailure(twk, FAILURE{FAIL_DELETE_FILE, 0, 0, strName.c_str()}); });
    size_t iBreak = strOut.find('\n');
    ASSERT_NE(iBreak, std::string::npos);
    EXPECT_LE(iBreak, CCH_ERROR - 2);
    std::string strLine = strOut.substr(0, iBreak);
    EXPECT_EQ(strLine.rfind(FirstMessage(8, "/t/aaaa"), 0), 0u) << strLine;
    EXPECT_EQ(strLine.substr(strLine.size() - 9), "/leaf.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(strLine, m, std::regex(R"(\[\.\.\. ([0-9]+) bytes \.\.\.\])")));
    /* What is shown and what was left out add up to the whole path. */
    EXPECT_EQ(strLine.size() - FirstMessage(8, "").size() - m[0].length() + std::stoul(m[1]),
              strName.size());
    EXPECT_EQ(strOut.substr(iBreak + 1), SecondMessage(8, 0));

    /* Two items deep in chains of one name, one level apart, give different lines. */
    std::string strA = CaptureStdout([&] { ReportFailure(twk, FAILURE{FAIL_DELETE_DIR, 0, 0, (strDeep + "/d").c_str()}); });
    std::string strB = CaptureStdout([&] { ReportFailure(twk, FAILURE{FAIL_DELETE_DIR, 0, 0, (strDeep + "/d/d").c_str()}); });
    EXPECT_NE(strA, strB);

    /* Cuts fall between the characters of a UTF-8 path, wherever they would land in one
    ** of two, three or four bytes; N still counts the bytes left out. */
    for (const char *pszChar : {"\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80"})
        for (size_t cchShift = 0; cchShift < 4; cchShift++) {
            std::string strPath = "/t" + std::string(cchShift, 's');
            for (int i = 0; i < 40; i++) {
                strPath += "/";
                for (int k = 0; k < 12; k++) strPath += pszChar;
            }
            strPath += "/f";
            SCOPED_TRACE(::testing::Message() << strlen(pszChar) << " bytes, shifted " << cchShift);
            std::string strShown = PathText(strPath.c_str());
            EXPECT_TRUE(IsUtf8(strShown)) << strShown;
            ASSERT_TRUE(std::regex_search(strShown, m, std::regex(R"(\[\.\.\. ([0-9]+) bytes \.\.\.\])")));
            EXPECT_EQ(strShown.size() - m[0].length() + std::stoul(m[1]), strPath.size());
            EXPECT_EQ(strShown.rfind("/t" + std::string(cchShift, 's') + "/", 0), 0u);
            EXPECT_EQ(strShown.substr(strShown.size() - 2), "/f");
        }

    /* A last component longer than the room (a FUSE name) is cut from its start. */
    std::string strHuge = "/t/" + std::string(5000, 'n');
    strOut = CaptureStdout([&] { ReportFailure(twk, FAILURE{FAIL_DELETE_FILE, 0, 0, strHuge.c_str()}); });
    iBreak = strOut.find('\n');
    ASSERT_NE(iBreak, std::string::npos);
    EXPECT_LE(iBreak, CCH_ERROR - 2);
    EXPECT_EQ(strOut.substr(iBreak + 1), SecondMessage(8, 0));
}

} // namespace

/* The record's strings: valid UTF-8 as it is, JSON's escapes, and every byte that is no
** UTF-8 (strictly, as Python decodes) as \udcXX, so that surrogateescape gives it back. */
TEST(Record, a_string_keeps_valid_utf8_and_escapes_every_other_byte) {
    struct CASE {
        const char *pchIn;
        size_t cch;
        const char *pszOut;
    };
    const CASE aCases[] = {
        {"plain/a b", 9, "\"plain/a b\""},
        {"q\"b\\", 4, "\"q\\\"b\\\\\""},
        {"\x01\n\x1f\x7f", 4, "\"\\u0001\\u000a\\u001f\\u007f\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 9, "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xf4\x8f\xbf\xbf", 4, "\"\xf4\x8f\xbf\xbf\""},                     /* U+10FFFF */
        {"\xff\xfe", 2, "\"\\udcff\\udcfe\""},                                 /* never UTF-8 */
        {"\xc0\x80", 2, "\"\\udcc0\\udc80\""},                                 /* overlong */
        {"\xe0\x9f\xbf", 3, "\"\\udce0\\udc9f\\udcbf\""},                     /* overlong */
        {"\xed\xa0\x80", 3, "\"\\udced\\udca0\\udc80\""},                     /* a surrogate */
        {"\xf4\x90\x80\x80", 4, "\"\\udcf4\\udc90\\udc80\\udc80\""},          /* above U+10FFFF */
        {"a\xe2\x82", 3, "\"a\\udce2\\udc82\""},                               /* cut at the end */
        {"\xe2\x82x", 3, "\"\\udce2\\udc82x\""},                               /* cut before a byte */
        {"\x80", 1, "\"\\udc80\""},                                            /* a stray */
        {"a\0b", 3, "\"a\\u0000b\""},
        /* line breaks to a reader that splits as Python's str.splitlines() does */
        {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9", 11, "\"a\\u0085b\\u2028c\\u2029\""},
        {"\xc2\x84\xe2\x80\xa7\xe2\x80\xaa", 8, "\"\xc2\x84\xe2\x80\xa7\xe2\x80\xaa\""}, /* their neighbours */
    };
    for (const CASE &c : aCases) {
        STR str;
        ASSERT_TRUE(JsonString(str, c.pchIn, c.cch));
        EXPECT_EQ(std::string(str.p, str.c), c.pszOut) << std::string(c.pchIn, c.cch);
        str.Free();
    }
}

/* Each report in the record: its messages' numbers, the code where its message shows one,
** with the errno it came from, and the item or null. */
namespace {

/* The record's text with each object's run, which names this process and the moment, as
** "R"; every run named must have the form "<pid>@<UTC time>". */
std::string RunsAsR(const std::string &str) {
    static const std::regex reRun("\"run\":\"([^\"]*)\"");
    static const std::regex reForm("[0-9]+@[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z");
    for (std::sregex_iterator it(str.begin(), str.end(), reRun), itEnd; it != itEnd; ++it)
        EXPECT_TRUE(std::regex_match((*it)[1].str(), reForm)) << (*it)[1].str();
    return std::regex_replace(str, reRun, "\"run\":\"R\"");
}

} // namespace

TEST_F(Reporting, each_report_goes_to_the_record_with_its_numbers_and_its_errno) {
    ASSERT_TRUE(JsonOpen(twk.record, Path("rec.json").c_str()));
    APIRET rc = ApiretFromErrno(EPERM, true);
    CaptureStdout([&] { ReportFailure(twk, Failed(FAIL_DELETE_FILE, rc, "/t/a\"b")); });
    /* no call gave it: no errno, no name */
    CaptureStdout([&] { ReportFailure(twk, Failed(FAIL_FIND_NEXT, 77, nullptr)); });
    CaptureStdout([&] { ReportFailure(twk, FAILURE{FAIL_MEMORY, 77, 0, nullptr}, true); });
    CaptureStdout([&] { ReportFailure(twk, FAILURE{12, 77, 0, "/t/x"}); });
    JsonClose(twk.record);
    EXPECT_EQ(RunsAsR(ReadFile(Path("rec.json"))),
              "{\"v\":1,\"kind\":\"report\",\"run\":\"R\",\"failure\":8,\"emsg\":[2,14],\"code\":5,\"code_name\":\"ERROR_ACCESS_DENIED\","
              "\"errno\":1,\"errno_name\":\"EPERM\",\"path\":\"/t/a\\\"b\",\"class\":\"skipped\"}\n"
              "{\"v\":1,\"kind\":\"report\",\"run\":\"R\",\"failure\":9,\"emsg\":[2,15],\"code\":77,\"code_name\":null,"
              "\"errno\":null,\"errno_name\":null,\"path\":null,\"class\":\"skipped\"}\n"
              "{\"v\":1,\"kind\":\"report\",\"run\":\"R\",\"failure\":1,\"emsg\":[2,6],\"code\":null,\"code_name\":null,"
              "\"errno\":null,\"errno_name\":null,\"path\":null,\"class\":\"ended_run\"}\n"
              "{\"v\":1,\"kind\":\"report\",\"run\":\"R\",\"failure\":12,\"emsg\":[2,10],\"code\":null,\"code_name\":null,"
              "\"errno\":null,\"errno_name\":null,\"path\":\"/t/x\",\"class\":\"skipped\"}\n");
    /* The run's first object: where it began and how it was called, escaped as paths are. */
    ASSERT_TRUE(JsonOpen(twk.record, Path("start.json").c_str()));
    char achArg0[] = "-i/t/\xff", achArg1[] = "-rx\ny";
    char *apszArgs[] = {achArg0, achArg1};
    JsonStart(twk.record, "/t/\xff", 2, apszArgs);
    JsonClose(twk.record);
    std::string strStart = RunsAsR(ReadFile(Path("start.json")));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(strStart, m, std::regex("\\{\"v\":1,\"kind\":\"start\",\"run\":\"R\",\"time\":\"([^\"]*)\","
                                                         "\"pid\":([0-9]+),\"dir\":\"/t/\\\\udcff\","
                                                         "\"args\":\\[\"-i/t/\\\\udcff\",\"-rx\\\\u000ay\"\\]\\}\n")))
        << strStart;
    EXPECT_EQ(m[2].str(), std::to_string(getpid()));
    EXPECT_NE(ReadFile(Path("start.json")).find("\"run\":\"" + m[2].str() + "@" + m[1].str() + "\""), std::string::npos);
}

/* Nothing a record holds is ever rewritten or taken away: other runs may be appending to
** it. A last line cut short (a kill, a full disk) is ended by a line break, one bad line a
** reader skips, however far back its line began (the tail is read in blocks of 4,096
** bytes, so below, at and above one block); blanks after the last line break, where a
** write was cut at a page's end, are blanks the next line begins with. */
TEST_F(Reporting, a_line_cut_short_stays_in_the_record_and_is_ended) {
    const std::string strWhole = "{\"v\":1,\"kind\":\"report\"}\n{\"v\":1,\"kind\":\"summary\"}\n";
    struct CASE {
        std::string strTail;
        bool fEnded; /* a line break before the next line */
    };
    std::vector<CASE> aCases;
    for (size_t cchTail : {1u, 4095u, 4096u, 4097u, 8193u}) {
        aCases.push_back({"{\"v\":1," + std::string(cchTail, 'x'), true});
        aCases.push_back({std::string(cchTail, ' '), false});
        aCases.push_back({"x" + std::string(cchTail, ' '), true});
    }
    aCases.push_back({"", false});
    for (const CASE &c : aCases) {
        for (bool fWholeBefore : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.strTail.size() << " bytes cut short, " << c.strTail.substr(0, 8)
                                              << (fWholeBefore ? "" : ", alone"));
            std::string strBefore = (fWholeBefore ? strWhole : "") + c.strTail;
            WriteFile(Path("rec.json"), strBefore);
            ASSERT_TRUE(JsonOpen(twk.record, Path("rec.json").c_str()));
            JsonPut(twk.record, "{}\n", 3);
            JsonPut(twk.record, "{}\n", 3);
            JsonClose(twk.record);
            /* The first line then lies within a page, as every line does. */
            std::string strAfter = strBefore + (c.fEnded ? "\n" : "");
            size_t offIn = strAfter.size() % 4096;
            if (offIn > 4096 - 3) strAfter += std::string(4096 - offIn, ' ');
            EXPECT_EQ(ReadFile(Path("rec.json")), strAfter + "{}\n{}\n");
            EXPECT_FALSE(JsonLost(twk.record));
        }
    }
}

/* A line that would cross a 4,096-byte page of the record begins the next page, blanks
** before it on its own line up to the page's end, all in one write: a kill, which cuts a
** write only between pages, then leaves no object cut short, and nothing written before is
** touched. At, below and above the page's end. */
TEST_F(Reporting, a_line_that_would_cross_a_page_of_the_record_begins_the_next) {
    for (size_t cbNext : {95u, 96u, 97u, 4096u, 4097u}) {
        SCOPED_TRACE(::testing::Message() << cbNext << " bytes after 4,000");
        std::string strFirst = "{\"v\":1,\"x\":\"" + std::string(4000 - 15, 'a') + "\"}\n";
        ASSERT_EQ(strFirst.size(), 4000u);
        WriteFile(Path("rec.json"), strFirst);
        std::string strNext = "{\"y\":\"" + std::string(cbNext - 9, 'b') + "\"}\n";
        ASSERT_TRUE(JsonOpen(twk.record, Path("rec.json").c_str()));
        JsonPut(twk.record, strNext.data(), strNext.size());
        JsonClose(twk.record);
        /* Within the page, or longer than any page: as it comes. */
        bool fPads = cbNext > 96 && cbNext <= 4096;
        std::string strGot = ReadFile(Path("rec.json"));
        EXPECT_EQ(strGot, strFirst + std::string(fPads ? 96 : 0, ' ') + strNext);
        if (fPads) {
            EXPECT_EQ(strGot.find(strNext), 4096u);
        }
    }
}

/* A record whose lines cannot be written (a full disk) says so: JsonLost(), which makes
** the exit status 1. */
TEST_F(Reporting, a_record_that_cannot_be_written_is_lost_and_says_so) {
    ASSERT_TRUE(JsonOpen(twk.record, "/dev/full"));
    EXPECT_FALSE(JsonLost(twk.record));
    JsonPut(twk.record, "{}\n", 3);
    EXPECT_TRUE(JsonLost(twk.record));
    JsonClose(twk.record);
    ASSERT_TRUE(JsonOpen(twk.record, Path("ok.json").c_str()));
    EXPECT_FALSE(JsonLost(twk.record));
    JsonClose(twk.record);
}
