/* testutil.h: what the tests share: temporary trees, running the program (as a process or
** in this one), what it writes (its reports, its log, its record) composed and read back,
** and the fault plans that make platform calls fail. */
#pragma once

#include "doscalls.h"
#include "run.h"
#include "syscalls.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

/* A directory made by mkdtemp() under /tmp for one test, removed with all it holds (write
** bits restored first) when the test ends. Every path a test hands the program lies in it. */
class TempTree : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    /* Make the items of aItems under root: a name ending in '/' is a directory, any other a
    ** file holding its own name. */
    void Make(const std::vector<std::string> &aItems) const;
    std::string Path(const std::string &strRel) const { return strRoot + "/" + strRel; }
    /* Skip the test where the file system of the tree holds no user extended attributes. */
    void RequireUserXattrs() const;
    std::string strRoot;
};

/* Make strDir and below it a chain of cLevels directories named by 40 copies of one
** letter, a file "file" in each; made by descriptor, so it may pass PATH_MAX. */
void MakeChain(const std::string &strDir, int cLevels, mode_t modeDir, mode_t modeFile);

/* Make a FIFO, a bound Unix socket and a character device (a copy of /dev/null) at the
** three paths. Returns whether the device could be made (it needs root); the FIFO and the
** socket must be. */
bool MakeSpecialFiles(const std::string &strFifo, const std::string &strSocket,
                      const std::string &strDevice);

/* Remove pszDir and all below it, whatever its modes; refuses anything outside /tmp/twk-. */
void RemoveAll(const std::string &strDir);

/* Every item below strDir (relative paths, directories with a trailing '/', links as
** "name -> target"), sorted, with mode and content: two equal snapshots mean nothing
** changed. */
std::vector<std::string> Snapshot(const std::string &strDir);
bool Exists(const std::string &strPath);

/* How many descriptors this process has open: a run must leave as many as it found. */
int OpenDescriptors();

/* The result of one run of the program. */
struct RUN {
    int iStatus = -1;    /* exit status, or 128 + signal */
    std::string strOut;  /* standard output, byte for byte */
    std::string strErr;  /* standard error */
};

/* The longest any run of the program in a test may take: a run that never ends is killed
** by SIGALRM then, and fails its test instead of stalling the suite. */
constexpr unsigned C_RUN_SECONDS_MAX = 300;

struct RUNOPTS {
    uid_t uid = 0;          /* nonzero: the child drops to this user and its group first */
    long cFilesLimit = 0;   /* nonzero: RLIMIT_NOFILE */
    long cbStackLimit = 0;  /* nonzero: RLIMIT_STACK */
    long cbAddressLimit = 0; /* nonzero: RLIMIT_AS */
    std::string strCwd;     /* nonempty: the child's working directory */
    unsigned cAlarmSeconds = C_RUN_SECONDS_MAX; /* the child is killed by SIGALRM after so long */
    bool fCloseStdout = false;  /* the child starts with descriptor 1 closed */
    bool fStdoutNoReader = false; /* descriptor 1 is a pipe whose reader went away */
    std::string strStdout;      /* nonempty: the child's standard output is this file */
};

/* Run the built program with aArgs, after checking that every path argument lies in a
** temporary directory of the tests. */
RUN RunProgram(const std::vector<std::string> &aArgs, const RUNOPTS &opts = {});

/* What fnBody writes to standard output. */
std::string CaptureStdout(const std::function<void()> &fnBody);

/* Run the program's main in this process (so that the fault seams apply), standard output
** captured; the run state is reset first, the seams are left as the test set them. */
RUN RunInProcess(const std::vector<std::string> &aArgs);

/* Put every shared state of the program back to its initial value, seams included. */
void ResetRunState();

/* ------------------------------------------------------------------ the formats
** What the program writes, composed and read back in this one place, so that a change to a
** message is made here and every test follows. Composing gives exact bytes; reading is as
** strict: what does not parse is handed back for the test to fail on, never skipped. */

/* The name a report shows for a failure that names no item: "Name=Null". */
extern const std::string NO_NAME;

/* The second message of a failure report of class fCode, without a line break: for 1 to 9
** its own, showing the file system's code iError (but for the two that show none), for any
** other class Emsg10, showing fCode itself. The texts are a table in testutil.cpp. */
std::string SecondMessage(unsigned fCode, unsigned iError = 0);
/* The first message, Emsg2, naming the class and strName, without its line break. */
std::string FirstMessage(unsigned fCode, const std::string &strName);
/* A failure report as the console shows it: the first message, a line break, the second. */
std::string Report(unsigned fCode, const std::string &strName, unsigned iError = 0);
/* The same report as the log holds it: its two messages, a line each. */
std::vector<std::string> ReportLines(unsigned fCode, const std::string &strName, unsigned iError = 0);

/* The command line's messages, as the console shows them (with the line break each has). */
std::string Emsg1(const std::string &strArg);   /* an unknown switch */
std::string Emsg3(const std::string &strValue); /* a start directory refused */
std::string Emsg4And5();                        /* an argument that is not a switch */
std::string Emsg29(const std::string &strValue); /* a log name refused, Emsg5 after it */

/* One failure report read back: its class, its name (NO_NAME where it names none), the
** number of its second message and the code that message shows (-1 where it shows none). */
struct REPORTREAD {
    unsigned fCode = 0;
    std::string strName;
    int iEmsg = 0;
    long iError = -1;
    bool operator==(const REPORTREAD &) const = default;
};
/* The failure reports that make up strOut, in order. Reading stops at the first byte that
** does not begin a report as Report() composes it; what is left from there is put in
** *pstrRest (empty when strOut is reports alone). */
std::vector<REPORTREAD> ParseReports(const std::string &strOut, std::string *pstrRest);
/* The first report of strOut, byte for byte (all of strOut where it begins with none): what
** a run that stops at its first failure shows. */
std::string FirstReport(const std::string &strOut);

/* The first line of every run's log, and the line a dry run's log has after it. */
extern const std::string VERSION_LINE;
extern const std::string DRY_RUN_LINE;
/* The message of one log line ("MM/DD/YY HH:MM:SS message", no line break): its stamp a
** real date and time, taken off. False where the line has no such stamp. */
bool LogLineMessage(const std::string &strLine, std::string *pstrMessage);
/* The messages of the log strPath, each line whole and its time stamp checked and removed. */
std::vector<std::string> LogMessages(const std::string &strPath);
/* The same, by run: a run begins at its version line. A line before the first version line
** fails the test. */
std::vector<std::vector<std::string>> LogRuns(const std::string &strPath);

/* The objects of the record strPath that say what a run did, for comparing runs: each
** line's object with its "seconds" and "run" fields taken out, the "start" objects left
** out; each must be one whole object on a line. None when there is no record. */
std::vector<std::string> RecordObjects(const std::string &strPath);

/* What a log holds, line by line, where runs may have been cut short: whole lines
** ("MM/DD/YY HH:MM:SS text"), fragments (a line cut short, ended by the next run or by
** the program itself), and glued lines (a second time stamp inside a line, which must
** never happen). aMessages holds the whole lines' messages, in order. */
struct LOGSHAPE {
    std::vector<std::string> aMessages;
    int cFragments = 0;
    int cFragmentsBeforeVersion = 0; /* fragments followed by a run's first line, or last */
    int cGlued = 0;
    std::vector<std::string> aBad; /* the fragments and glued lines, for messages */
};
LOGSHAPE ReadLogShape(const std::string &strPath);

/* The seven calls, as a fault plan names them. */
enum PLATCALL {
    CALL_FIND_FIRST,
    CALL_FIND_NEXT,
    CALL_FIND_CLOSE,
    CALL_QUERY_PATH_INFO,
    CALL_SET_PATH_INFO,
    CALL_DELETE,
    CALL_DELETE_DIR
};

/* A fault plan at the level of the seven calls, installed in their table: the nth call of kind call whose path
** contains strPathPart (ends with it, when it ends in '$'; all calls of that kind when it
** is empty) fails with rc; with
** fPersistent every later matching call fails too. cHits counts the faults injected, so a
** test can tell its fault was reached. */
struct FAULTPLAN {
    PLATCALL call;
    std::string strPathPart;
    int nth = 1;
    APIRET rc = ERROR_ACCESS_DENIED;
    bool fPersistent = false;
    int cSeen = 0;
    int cHits = 0;
};
extern FAULTPLAN faultPlan;
void ArmFault(PLATCALL call, const std::string &strPathPart, int nth, APIRET rc,
              bool fPersistent = false);
void DisarmFault();

/* Counts every call of the seven, by kind, while armed. */
extern int acCalls[7];

/* A fault plan at the level of Linux calls: the nth unlinkat() fails with err. */
void FailUnlinkat(int nth, int err, bool fPersistent = false);
extern int cUnlinkatFaults;

/* Set user.DOSATTRIB, or report that the file system cannot hold it. */
bool SetDosAttrib(const std::string &strPath, const std::string &strValue);
bool UserXattrsWork(const std::string &strDir);
/* Set or clear an inode flag (FS_APPEND_FL, FS_IMMUTABLE_FL); false when not supported. */
bool SetInodeFlag(const std::string &strPath, long fl, bool fOn);

std::string ReadFile(const std::string &strPath);
void WriteFile(const std::string &strPath, const std::string &strText);
