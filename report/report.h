/* report.h: the run value every floor above is handed (TWKRUN), and the routines through
** which the program speaks: LogLine() appends one time-stamped line to the optional log,
** ReportFailure() turns a failure code into its two numbered messages. */
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "array.h"
#include "progress.h"
#include "run.h"

#include <ctime>

/* Failure codes, returned by the engine and passed to ReportFailure(); 0 is success. */
constexpr uint32_t FAIL_MEMORY = 1;
constexpr uint32_t FAIL_FIND_FIRST = 2;
constexpr uint32_t FAIL_FIND_CLOSE = 3;
constexpr uint32_t FAIL_UNKNOWN = 4; /* the result of an engine function not yet decided */
constexpr uint32_t FAIL_DELETE_DIR = 5;
constexpr uint32_t FAIL_QUERY_PATH_INFO = 6;
constexpr uint32_t FAIL_SET_PATH_INFO = 7;
constexpr uint32_t FAIL_DELETE_FILE = 8;
constexpr uint32_t FAIL_FIND_NEXT = 9;

/* A failure, as one value: what failed (a FAIL_ code; 0: nothing did), the file system's
** code of the call that failed and the errno that code came from (0: none), and the item
** it names, or null. The name lies in the path of the thread that met the failure, where it
** stays until that thread's walk moves on. */
struct FAILURE {
    uint32_t fCode = 0;
    uint32_t fDosErr = 0;
    int iErrno = 0;
    const char *pchName = nullptr;
};

/* Failed: the failure fCode of the call that just returned rc on this thread, naming
** pchName (null: no item). */
FAILURE Failed(uint32_t fCode, uint32_t rc, const char *pchName);

constexpr size_t CCH_ERROR = 1040;   /* a message's buffer */
constexpr size_t CCH_MAXPATH = 260;  /* a log or record name the command line takes is shorter */
constexpr size_t CCH_LOG_TEXT = 1560; /* at most this much of a message reaches a log line */

/* What the command line asks of a run, read without touching anything; read-only once the
** run is made. */
struct OPTIONS {
    bool fBypass = true;        /* no -B: a failure is reported and skipped */
    bool fDryRun = false;       /* -N: walk and report as the real run would, change nothing */
    bool fQuiet = false;        /* -Q: no status line at a terminal either */
    unsigned cThreads = 1;      /* -J: how many threads delete at once; 1 is the serial run */
    const char *pszRoot = "";   /* -I: the last start directory named */
    const char *pszLog = "";    /* -L: the last log named; "" none */
    bool fPartly = false;       /* -S: status 2 when something tried is left */
    const char *pszJson = "";   /* -R: the last record named; "" none */
    uint64_t cDirsMost = 0;     /* -M: the most directories the run may find; 0 no guard */
};

/* The log: its descriptor (-1: none), the line a write cut short, and its lines waiting
** for the next change (with fBatch), which the layer writes before the change itself. */
constexpr size_t CB_PENDING = 64 * 1024;
struct LOGFILE {
    PLATLINES lines;
    bool fBatch = false;
};

/* The record's file (output.cpp): how it ends as this run knows it (TAIL), its second
** descriptor for reading that end, a line that could not be written whole, and the run's
** name on each object. */
enum TAIL : uint8_t { TAIL_WHOLE, TAIL_BLANKS, TAIL_CUT };
struct RECORDFILE {
    int fd = -1;
    int fdRead = -1;
    TAIL tail = TAIL_WHOLE;
    bool fRegular = false;
    bool fLost = false;
    timespec tsOpened = {};
    char achRun[96] = "";
    char achRunTime[64] = "";
};

/* The run: one value, made by the shell from the command line and handed to every pass and
** to the reporter. It owns the options, the outputs (the console, the log, the record, the
** status line), the counts and the stop request; nothing of a run lives anywhere else.
** piStop: the stop signal asked for, set by the shell's handler, which only an async-signal-
** safe flag of its own can reach (null: never). */
struct TWKRUN {
    const OPTIONS opt;
    const std::atomic<int> *const piStop;
    bool fConsoleLost = false; /* a message could not be written to standard output */
    LOGFILE log;
    RECORDFILE record;
    PROGRESS counts;
    bool fCounting = false;    /* the counts are wanted (see progress.h) */
    STATUSLINE status;
    explicit TWKRUN(const OPTIONS &o = OPTIONS{}, const std::atomic<int> *pi = nullptr) : opt(o), piStop(pi) {}
    TWKRUN(const TWKRUN &) = delete;
    TWKRUN &operator=(const TWKRUN &) = delete;
};

/* The signal (SIGINT, SIGTERM, SIGHUP) that asked the run to stop, or 0; the engine stops
** at its next item when it is set. */
inline int StopAsked(const TWKRUN &run) { return run.piStop ? run.piStop->load(std::memory_order_relaxed) : 0; }

/* OpenLog: open pchName for appending as run's log, created when missing, without waiting
** for a reader (a FIFO that no one reads cannot be opened). Returns whether it is open.
** A log whose last line was cut short gets its line break before the next line. */
bool OpenLog(TWKRUN &run, const char *pchName);

/* OutputsOpen: open the run's outputs besides standard output: the log of its options
** ("": none), as OpenLog() does, its lines batched before each change; the file of every
** output open (the record's too) is held by the file-system layer, so that no removal
** takes it. Returns whether the log is open. OutputsClose: write what waits and close them
** all; the run's last change is made. */
bool OutputsOpen(TWKRUN &run);
void OutputsClose(TWKRUN &run);

/* LogLine: append "MM/DD/YY HH:MM:SS " and at most 1560 characters of pchMessage, and one
** line end, to the log, in one write (or, with the log's batch, with the lines before the
** next change). A trailing line break of pchMessage is removed, in the caller's buffer.
** Does nothing, and leaves pchMessage as it is, when no log is open. Errors of the log are
** ignored, but a line cut short is ended before the next. */
void LogLine(TWKRUN &run, char *pchMessage);

/* LogFlush: the lines the log's batch holds written now (the layer writes them before each
** change itself); nothing on a thread whose output is kept. */
void LogFlush(TWKRUN &run);

/* KEPT: the lines of every output (the log, the console, the record: report.cpp's sinks)
** of a thread whose steps come later in the record than steps still under way on other
** threads, kept in their order until those are all on record, and the skipped failures it
** met, as data, which the reporter shows when they go out. While a thread keeps (Keep()),
** LogLine(), ConsoleWrite(), JsonWrite(), ReportSkipped(), ConsoleFlush() and LogFlush()
** keep what they would write there, and nothing else; whoever set it decides when it goes
** out (KeptPut()). What is kept grows as it must: where memory runs out, pfnAwaitTurn
** (given pvTurn) waits for the keeper's turn, after which (no longer kept) the line is
** written as it comes; when the turn never comes, neither does the line. */
/* What the run's summary counts (the record's, the terminal's, the exit status of -s). Each
** is taken as its unit goes on record, never as its work is done: under -j a unit whose
** output never goes out (after a failure that ended the run) counts nothing, as its
** reports show nothing, and the counts are the serial run's. */
enum COUNTNO : uint8_t {
    COUNT_DIRS_FOUND, COUNT_DIRS_DONE, COUNT_FILES_REMOVED, COUNT_DIRS_REMOVED, COUNT_ITEMS_LEFT, COUNT_REPORTS,
    C_COUNTS
};

struct KEPT {
    char *p = nullptr;
    size_t cb = 0;
    size_t cbCap = 0;
    uint8_t fSinks = 0; /* a bit for each output a line is kept for */
    void (*pfnAwaitTurn)(void *) = nullptr;
    void *pvTurn = nullptr;
    uint64_t acCounts[C_COUNTS] = {}; /* counted by the unit, on record with its output */
};

/* Keep: what this thread writes for run is kept in pk from now on (null: written as it
** comes, the log's waiting lines this thread's to write before its changes). Kept: what
** this thread keeps into, or null. */
void Keep(TWKRUN &run, KEPT *pk);
KEPT *Kept();

/* CountOnRecord: n more of count c, now, or with this thread's kept output when it goes out
** (KeptPut()); nothing when the run does not count (see progress.h). */
void CountOnRecord(TWKRUN &run, COUNTNO c, uint64_t n = 1);

/* What each line or report kept costs beyond its own bytes: its kind and its length. */
constexpr size_t CB_KEPT_HEAD = 1 + sizeof(size_t);

/* KeptMakeRoom: room in k for cb more bytes; false when out of memory (k as it was).
** KeptPut: write what k keeps to the log and the console, in order, and empty it; the
** caller's turn has come. KeptTrim: k keeps what it holds, and gives back room it will not
** need. KeptFree: release what k holds. */
bool KeptMakeRoom(KEPT &k, size_t cb);
void KeptTrim(KEPT &k);
void KeptPut(TWKRUN &run, KEPT &k);
void KeptFree(KEPT &k);

/* ConsoleWrite, ConsoleFlush: write to standard output, noting in run's fConsoleLost when
** that fails, so that the run can say so by its exit status. */
void ConsoleWrite(TWKRUN &run, const char *psz);
void ConsoleFlush(TWKRUN &run);

/* ComposeLine: compose a message that ends in a line break into ach; a message too long
** for the buffer is cut, and still ends its line. */
void ComposeLine(char (&ach)[CCH_ERROR], const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

/* ReportFailure: show "Emsg2 - Logic Error=<fCode> Name=<pchName or Null>\n" and then the
** code's own message (no line break, with the file system's code where it has one) on
** standard output, and log both when logging; put the report in the record when one is
** open, as a failure that fEnds the run or one that was skipped. Never fails and never
** ends the run. ReportSkipped: the failure f, met and skipped by the thread's unit, goes on
** record as ReportFailure() shows it: now, or, where the thread keeps, as data with what it
** keeps, shown when that goes out. */
void ReportFailure(TWKRUN &run, const FAILURE &f, bool fEnds = false);
void ReportSkipped(TWKRUN &run, const FAILURE &f);

/* FailureMessage: the second message of f, as ReportFailure() shows it, into ach.
** FailureMessageNumber: the number of fCode's second message (14 for "Emsg14 - ...").
** FailureShowsCode: that message shows the file system's code. */
void FailureMessage(const FAILURE &f, char (&ach)[CCH_ERROR]);
unsigned FailureMessageNumber(uint32_t fCode);
bool FailureShowsCode(uint32_t fCode);

/* ---------------------------------------------------------------- files appended to */

/* OpenAppending: open pszName for appending, created when missing, without waiting for a
** reader (a FIFO that no one reads cannot be opened), as PlatOpenOwnFile() does; -1 when
** it cannot be. *pfLineOpen (unless null): the file's last line lacks its line break (a
** run killed in mid-line). Its lines are written by PlatAppendLines(). */
int OpenAppending(const char *pszName, bool *pfLineOpen);

/* ---------------------------------------------------------------- the record (-r) */

/* The record for programs: JSON Lines, one object for the run's start, one for each
** report, one for a run the guard refused, and one for the run's summary at its end, each
** naming its run; whole lines only, each written in one write as its report is (under -j,
** in the console's order). The record is only ever appended to: several runs may share it.
** run.record.fd: the open record, or -1. */
constexpr int JSON_VERSION = 1;

/* JsonOpen: open pszName as OpenAppending() does, and name the run. A line cut short at its
** end (a kill, a full disk) is left as it is, ended by a line break before the next line.
** False when it cannot be opened. JsonClose: close it. JsonLost: a line of the record could
** not be written whole (a full disk, no memory), which the exit status says. */
bool JsonOpen(RECORDFILE &rf, const char *pszName);
void JsonClose(RECORDFILE &rf);
bool JsonLost(const RECORDFILE &rf);

/* JsonWrite: put the cb bytes of one whole line (its line break included) in the record,
** or keep them with the unit's output (Kept()). JsonPut: write them now. */
void JsonWrite(TWKRUN &run, const char *pch, size_t cb);
void JsonPut(RECORDFILE &rf, const char *pch, size_t cb);

/* JsonStart: the run's first object: its start directory pszRoot as given and its cArgs
** arguments. JsonReport: the line of the report ReportFailure() shows for f, into str
** (false: no memory). JsonRefusal: the guard found cDirs directories, more than cMost.
** JsonSummary: the run's end, from its counts. Each but JsonReport() writes its line now. */
void JsonStart(RECORDFILE &rf, const char *pszRoot, int cArgs, char **apszArgs);
bool JsonReport(const RECORDFILE &rf, STR &str, const FAILURE &f, bool fEnds);
void JsonRefusal(RECORDFILE &rf, uint64_t cDirs, uint64_t cMost);
void JsonSummary(RECORDFILE &rf, const PROGRESS &counts, int iStatus, bool fDryRun, int iSignal);

/* JsonString: pch (cch bytes) as a JSON string, quotes included, appended to str: every
** byte of valid UTF-8 as it is but the escapes JSON needs, each byte that is not
** (a stray, an overlong or cut sequence, a surrogate) as \udcXX, XX the byte: the
** "surrogateescape" of Python, so that str.encode("utf-8", "surrogateescape") gives back
** the very bytes. False when out of memory. */
bool JsonString(STR &str, const char *pch, size_t cch);

/* The most a path takes in a message: the message buffer less the longest text any message
** puts around a path ("Emsg2 - Logic Error=4294967295 Name=" and its line break). */
constexpr size_t CCH_PATH_SHOWN = 1000;

/* PathText, PathTextN: the path pch (of cch bytes) as it may appear in a message: every
** control character (below 0x20, and 0x7F) written as \xHH with two upper-case hex digits,
** a backslash as \\, every other byte as it is, so that two names never read the same. A
** path longer than CCH_PATH_SHOWN once escaped keeps its start and as much of its end as
** fits, its last component whole, and shows in between how many bytes were left out:
** "/tmp/x/aaa...[... 123456 bytes ...]...zzz/file"; neither cut falls inside a UTF-8
** character. Only the parts shown are looked at. Returns pch itself when nothing needs
** changing, else a buffer of this thread's that the next call overwrites. */
const char *PathTextN(const char *pch, size_t cch);
const char *PathText(const char *pch);

/* ValueText: a command-line value as a parameter message quotes it: as PathText(), but a
** backslash stands as it is, as it was typed (the message quotes one value only). */
const char *ValueText(const char *psz);

/* TraceText: compose a trace line into ach. Trace: compose one and log it. */
void TraceText(char (&ach)[CCH_ERROR], const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
void Trace(TWKRUN &run, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

/* TRACE: Trace() only when a log is open, so that a run without a log pays nothing for its
** trace, not even for the arguments (PathText() reads a whole path). */
#define TRACE(run, ...)                                                                    \
    do {                                                                                   \
        if ((run).log.lines.fd >= 0) Trace(run, __VA_ARGS__);                              \
    } while (0)
