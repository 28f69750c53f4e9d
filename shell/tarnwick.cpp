/* tarnwick.cpp: the command line, the usage text and the run sequence.
**
** The command line is read in full before anything on disk is touched or the log opened;
** then the log is opened, the tree under the start directory is discovered, and deleted
** deepest first. A failure that ends the run is reported here, once. */
#include "tarnwick.h"

#include "doscalls.h"
#include "run.h"
#include "engine.h"
#include "progress.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TWK_VERSION
#define TWK_VERSION "5.00.21"
#endif

namespace {

const char *const pchDescribe[] = {
    "Tarnwick is designed to remove the Desktop Directory Structure by deleting\n",
    "the Desktop Directory, all Subdirectories, and all Files in all Directories.\n\n",
    "Tarnwick is not normally designed to be run as a stand alone program. However,\n",
    "it can be run to remove any Directory with it's Subdirectories and all files\n",
    "in all Directories by passing the starting Directory as the only parameter.\n\n",
    "For example, to delete the OS2 Directory from drive C, all Subdirectories of\n",
    "the OS2 Directory and all Files in the OS2 Directory and all Subdirectories\n",
    "run Tarnwick as shown below:\n",
    "   Tarnwick -iC:\\OS2\n\n",
    "WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING\n\n",
    "DO NOT RUN this program unless you are sure you know what you want to delete.\n",
    "Once the program is started, it will delete all Directories and Files without\n",
    "requiring or asking for any additional input.\n\n",
    "WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING",
};

/* The value of -J: C_THREADS_CHOSEN when empty, decided once the start directory is
** known; else a decimal number from 1, more than C_THREADS_MAX counting as that many. 0
** when it is no such number. */
constexpr unsigned C_THREADS_MAX = 64;
constexpr unsigned C_THREADS_CHOSEN = ~0u;
unsigned ThreadsFromValue(const char *psz) {
    if (!*psz) return C_THREADS_CHOSEN;
    unsigned long n = 0;
    for (const char *pch = psz; *pch; pch++) {
        if (*pch < '0' || *pch > '9') return 0;
        n = n * 10 + static_cast<unsigned long>(*pch - '0');
        if (n > C_THREADS_MAX) n = C_THREADS_MAX;
    }
    return static_cast<unsigned>(n);
}

/* The value of -M: a decimal number from 1; 0 when it is no such number, or too large. */
uint64_t CountFromValue(const char *psz) {
    if (!*psz) return 0;
    uint64_t n = 0;
    for (const char *pch = psz; *pch; pch++) {
        if (*pch < '0' || *pch > '9') return 0;
        uint64_t d = static_cast<uint64_t>(*pch - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

/* ch upper-cased, ASCII letters only: switch letters are compared so. */
char AsciiUpper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

/* Does the text after -B ask for a preview? It does when it begins with an n, and when it
** is made of switch letters, '-' and digits only and holds an n anywhere (-bqn, -bj4n,
** -b-n): switches run together. Other text (-Bjunk) is ignored, as it always was. */
bool HoldsPreview(const char *pszValue) {
    if (AsciiUpper(*pszValue) == 'N') return true;
    bool fPreview = false;
    for (const char *pch = pszValue; *pch; pch++) {
        char ch = AsciiUpper(*pch);
        if (ch == 'N') fPreview = true;
        else if (!strchr("BILJQSRM-0123456789", ch)) return false;
    }
    return fPreview;
}

constexpr size_t CCH_ROOT_MIN = 4;
constexpr size_t CCH_ROOT_MAX = 64;

/* What --help adds to the usage text: a line for each switch, within 80 columns. */
const char *const pchSwitches[] = {
    "\n",
    "  -i<dir>     the start directory to remove, 4 to 64 bytes, glued to the -i\n",
    "  -l<file>    append a time-stamped trace of every step to this log file\n",
    "  -b          the first failure ends the run\n",
    "  -n          a dry run: print and log what a run would, change nothing\n",
    "  -j[<n>]     n threads at once, 1 to 64; -j alone: 2 a processor, 16 at least,\n",
    "              64 on a network or FUSE file system, half XFS's allocation groups\n",
    "  -q          no progress line at a terminal (one is shown on standard error)\n",
    "  -s          exit status 2 when the run ended but something it tried to remove\n",
    "              is left (a failure reported); 0 only when all is gone\n",
    "  -r<file>    append a JSON Lines record of each report and the run's summary\n",
    "  -m<count>   delete nothing when more than count directories (the start\n",
    "              directory counted) are found\n",
    "  --help      show this text\n",
    "  --version   show the version\n",
    "\n",
    "Examples:\n",
    "  tarnwick -s -i/srv/build; [ $? -eq 2 ] && echo something is left\n",
    "  tarnwick -i/srv/build -r/var/log/build.json   (jq -c . reads it)\n",
    "  tarnwick -n -i/srv/build -r/tmp/count.json    (its dirs_removed, for -m)\n",
    "  tarnwick -m2000 -i/srv/build\n",
};

/* Show the usage text, and with fSwitches the line of each switch; status 0, unless it
** could not be written. */
int ShowUsage(bool fSwitches) {
    PlatEndRun();
    for (const char *pch : pchDescribe) ConsoleWrite(pch);
    if (fSwitches)
        for (const char *pch : pchSwitches) ConsoleWrite(pch);
    ConsoleFlush();
    return fConsoleLost ? 1 : 0;
}

/* Show the last parameter message and end with status 1. The log is never open here,
** so LogLine() does nothing; it is called as for every other message. */
int ParameterExit() {
    PlatEndRun();
    ConsoleWrite(chError);
    LogLine(chError);
    ConsoleFlush();
    return 1;
}

/* Refuse the switch pchArg with Emsg1. A person at a terminal is also told, on standard
** error, where the switches are listed; standard output is the same either way. */
int RefuseSwitch(const char *pchArg) {
    ComposeLine("Emsg1 - Invalid Parameter Identifier %s\n", ValueText(pchArg));
    if (PersonAtStderr()) {
        static const char achHint[] = "tarnwick: tarnwick --help lists the switches\n";
        ssize_t r = write(2, achHint, sizeof achHint - 1);
        (void)r;
    }
    return ParameterExit();
}

/* What the command line asks for, read without touching anything: the options of a run,
** or the text to show, or the parameter that is refused. */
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

enum ASK {
    ASK_RUN,          /* run, or show the usage text when no start directory is named */
    ASK_HELP,         /* --help */
    ASK_VERSION,      /* --version */
    ASK_BAD_SWITCH,   /* Emsg1 for pszBad, the switch */
    ASK_BAD_ROOT,     /* Emsg3 for pszBad, the value of -I */
    ASK_BAD_PARAMETER, /* Emsg29 for pszBad, the value of -L, or Emsg4 (pszBad null); then Emsg5 */
    ASK_BAD_RECORD     /* Emsg30 for pszBad, the value of -R; then Emsg5 */
};

struct COMMAND {
    ASK ask = ASK_RUN;
    const char *pszBad = nullptr;
    int iEnd = 1; /* argv[1] .. argv[iEnd - 1] were read as switches */
    OPTIONS opt;
};

/* Read the switches of argv as far as the first that ends the command line. Reading stops
** at --help, --version and every refusal but the two that are shown after the rest has
** been read: a log name too long and an argument without an initial '-'. */
COMMAND ReadCommandLine(int argc, char **argv) {
    COMMAND cmd;
    const char *pszLogTooLong = nullptr;
    const char *pszJsonBad = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *pchArg = argv[i];
        cmd.iEnd = i;
        /* The two words every user of this system tries first; each ends the command line
        ** at once, as a refused switch does, but with status 0. */
        if (!strcmp(pchArg, "--help")) return cmd.ask = ASK_HELP, cmd;
        if (!strcmp(pchArg, "--version")) return cmd.ask = ASK_VERSION, cmd;
        char chLetter = AsciiUpper(pchArg[1]);
        const char *pchValue = chLetter ? pchArg + 2 : pchArg + 1;
        size_t cchValue = strlen(pchValue);
        bool fRefused = false;
        switch (chLetter) {
        case 'B':
            /* Text after -B is ignored, but not a preview in it: -bn, -bqn and -b-n are read
            ** as -b -n by every user of short switches, and dropping the n would turn a
            ** preview into a deletion. */
            fRefused = HoldsPreview(pchValue);
            cmd.opt.fBypass = false;
            break;
        case 'N':
            /* -nb, -ni<dir>: no text after -N is ignored, so no spelling of a preview runs
            ** without it. */
            fRefused = *pchValue != '\0';
            cmd.opt.fDryRun = true;
            break;
        case 'Q':
            fRefused = *pchValue != '\0';
            cmd.opt.fQuiet = true;
            break;
        case 'J':
            cmd.opt.cThreads = ThreadsFromValue(pchValue);
            fRefused = cmd.opt.cThreads == 0;
            break;
        case 'I':
            /* The length limit keeps the root of a drive out; on this system the root has
            ** spellings of every length, so it is also refused by what it is, when the run
            ** is begun on it (BeginRuns()). */
            if (cchValue < CCH_ROOT_MIN || cchValue > CCH_ROOT_MAX) {
                cmd.ask = ASK_BAD_ROOT;
                cmd.pszBad = pchValue;
                return cmd;
            }
            cmd.opt.pszRoot = pchValue;
            break;
        case 'L':
            if (cchValue > sizeof chLoggingFile - 1) pszLogTooLong = pchValue;
            else cmd.opt.pszLog = pchValue;
            break;
        case 'S':
            fRefused = *pchValue != '\0';
            cmd.opt.fPartly = true;
            break;
        case 'R':
            /* A record asked for and not made would leave its reader with nothing: no name,
            ** or one too long, is refused, as the log's is. */
            if (cchValue == 0 || cchValue > sizeof chLoggingFile - 1) pszJsonBad = pchValue;
            else cmd.opt.pszJson = pchValue;
            break;
        case 'M':
            cmd.opt.cDirsMost = CountFromValue(pchValue);
            fRefused = cmd.opt.cDirsMost == 0;
            break;
        default:
            fRefused = true;
        }
        if (fRefused) {
            cmd.ask = ASK_BAD_SWITCH;
            cmd.pszBad = pchArg;
            return cmd;
        }
    }
    cmd.iEnd = i;
    if (i < argc || pszLogTooLong) {
        cmd.ask = ASK_BAD_PARAMETER;
        cmd.pszBad = i < argc ? nullptr : pszLogTooLong;
    } else if (pszJsonBad) {
        cmd.ask = ASK_BAD_RECORD;
        cmd.pszBad = pszJsonBad;
    }
    return cmd;
}

/* Begin the run on each start directory the command line named before its reading
** stopped, in turn, a later one beginning it anew; the root is refused by what it is,
** decided on the very handle the run then works from. The first refused ends the command
** line as it is read: cmd asks for its Emsg3. */
void BeginRuns(char **argv, COMMAND &cmd) {
    for (int i = 1; i < cmd.iEnd; i++) {
        const char *pchArg = argv[i];
        if (pchArg[1] == '-' || AsciiUpper(pchArg[1]) != 'I') continue;
        if (PlatBeginRun(pchArg + 2)) {
            cmd.ask = ASK_BAD_ROOT;
            cmd.pszBad = pchArg + 2;
            return;
        }
    }
}

/* Does pszLog name the record open on fdJson? Its lines would make the record no JSON a
** reader can parse. */
bool IsRecordFile(const char *pszLog) {
    struct stat stLog, stJson;
    return *pszLog && stat(pszLog, &stLog) == 0 && fstat(fdJson, &stJson) == 0 && stLog.st_dev == stJson.st_dev &&
           stLog.st_ino == stJson.st_ino;
}

/* The parameter message cmd asks for, and status 1. */
int RefuseCommand(const COMMAND &cmd) {
    switch (cmd.ask) {
    case ASK_BAD_SWITCH:
        return RefuseSwitch(cmd.pszBad);
    case ASK_BAD_RECORD:
        ComposeLine("Emsg30 - Invalid Record File %s\n", ValueText(cmd.pszBad));
        ConsoleWrite(chError);
        snprintf(chError, sizeof chError, "Emsg5- Program Terminated Due to Parameter Error");
        return ParameterExit();
    case ASK_BAD_ROOT:
        snprintf(chError, sizeof chError, "Emsg3 - Invalid or Missing Root Directory %s", ValueText(cmd.pszBad));
        return ParameterExit();
    default:
        if (cmd.pszBad) ComposeLine("Emsg29 - Invalid Logging File %s\n", ValueText(cmd.pszBad));
        else snprintf(chError, sizeof chError, "Emsg4 - Parameter Without Initial '-'");
        ConsoleWrite(chError);
        snprintf(chError, sizeof chError, "Emsg5- Program Terminated Due to Parameter Error");
        return ParameterExit();
    }
}

/* Descriptors 0, 1 and 2 that are closed get a device, before anything else is opened:
** otherwise the log, or a directory, would take the place of standard output, and the
** messages would land in it. A closed standard output gets /dev/full, which refuses what
** is written to it: a report due on a closed console is a report that could not be shown,
** as on a full disk, and the status says so. */
void OpenMissingStandardFiles() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int fdGot = fd == 1 ? open("/dev/full", O_WRONLY) : -1;
        if (fdGot < 0) fdGot = open("/dev/null", O_RDWR);
        if (fdGot != fd) break;
    }
}

/* Ctrl-C, a hang-up or a polite kill is a request: the run stops at its next item, writes
** what its log holds, clears its status line and says what is left (ProgressEnd()), and
** ends by the same signal, so that the shell and a script's loop see it. A second one ends
** it at once. */
void OnStopSignal(int iSignal) {
    int iNone = 0;
    if (!iStopSignal.compare_exchange_strong(iNone, iSignal)) {
        signal(iSignal, SIG_DFL);
        raise(iSignal);
    }
}

constexpr int aStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void CatchStopSignals(bool fCatch) {
    struct sigaction sa = {};
    sa.sa_handler = fCatch ? OnStopSignal : SIG_DFL;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int iSignal : aStopSignals) {
        struct sigaction saWas;
        /* One ignored when the run began (nohup, a background job of a shell without job
        ** control) stays ignored. */
        if (sigaction(iSignal, nullptr, &saWas) == 0 && saWas.sa_handler == SIG_IGN) continue;
        sigaction(iSignal, &sa, nullptr);
    }
}

/* The guard of -M: more directories found than cMost (the start directory counted) end the
** run before its second pass, with nothing deleted, and say so. */
bool TreeTooLarge(uint64_t cMost) {
    uint64_t cDirs = prog.cDirsFound.load() + 1;
    if (!cMost || cDirs <= cMost) return false;
    ComposeLine("Emsg16 - Too Many Directories = %llu, Most Allowed = %llu, Nothing Deleted\n",
                static_cast<unsigned long long>(cDirs), static_cast<unsigned long long>(cMost));
    ConsoleWrite(chError);
    LogLine(chError);
    ConsoleFlush();
    JsonRefusal(cDirs, cMost);
    return true;
}

/* Open the log, run both passes over the run PlatBeginRun() began, report a failure that
** ended the run, close the log. */
int RunSequence(const OPTIONS &opt) {
    const char *pchRootDir = opt.pszRoot;
    bool fDryRun = opt.fDryRun;
    unsigned cThreads = opt.cThreads;
    /* With no trace to write, nothing needs an item's attributes before its removal: only
    ** one that fails is looked at, to clear them and try again. A dry run foretells from
    ** looks. */
    if (!OutputsOpen(chLoggingFile) && !fDryRun) PlatLookWhenNeeded(true);
    snprintf(chError, sizeof chError, "Morlune = Version %s", TWK_VERSION);
    LogLine(chError);
    if (fDryRun) {
        /* So that no reader of the log takes the steps that follow for deletions. */
        snprintf(chError, sizeof chError, "Dry Run: Nothing Is Deleted or Changed");
        LogLine(chError);
        PlatDryRun();
    }

    /* -B must leave everything after the first failure as it was, and a dry run foretells
    ** each change from the ones before it: both go one directory at a time. */
    bool fParallel = cThreads > 1 && fBypassErrors == 1 && !fDryRun;
    unsigned cWanted = cThreads;
    if (cThreads == C_THREADS_CHOSEN) {
        cpu_set_t set;
        int cCpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        cWanted = ThreadsForProcessors(cCpus < 1 ? 1u : static_cast<unsigned>(cCpus), PlatStartWaits(),
                                       PlatStartAtOnce());
    }
    unsigned cRunThreads = fParallel ? PlatThreadsFor(cWanted) : 1;
    if (cRunThreads > 1) PlatReadAheadFrom(C_READ_AHEAD_MIN_PARALLEL);
    ProgressBegin(opt.fQuiet, fDryRun, opt.fPartly || fdJson >= 0 || opt.cDirsMost);
    FAILURE f = TwkBuildTreeParallel(pchRootDir, cRunThreads);
    bool fRefused = !f.fCode && pdtRoot && TreeTooLarge(opt.cDirsMost);
    ProgressDeleting();
    if (!f.fCode && pdtRoot && !fRefused) f = cRunThreads > 1 ? TwkDoDeleteParallel(cRunThreads) : TwkDoDelete();
    if (cRunThreads > 1) PlatReadAheadFrom(C_READ_AHEAD_MIN);
    /* A run stopped on request has nothing to report: it did not fail. */
    bool fStopped = f.fCode == FAIL_UNKNOWN && iStopSignal.load();
    if (f.fCode && !fStopped) RecordError(f, true);

    /* A change held back is made now: its lines go first. */
    LogFlush();
    PlatEndRun();
    ConsoleFlush();
    int iSignal = fStopped ? iStopSignal.load() : 0;
    /* Reports that could not be shown make no successful run. */
    int iStatus = iSignal ? 128 + iSignal : f.fCode || fRefused || fConsoleLost ? 1 : opt.fPartly && prog.cFailures.load() ? 2 : 0;
    JsonSummary(iStatus, fDryRun, iSignal);
    OutputsClose();
    ProgressEnd(iSignal);
    return iStatus;
}

} // namespace

/* Removal waits on the file system more than it computes: on one processor 4 to 64
** threads take about a fifth less time than one, on 8 and on 15 processors 16 to 30 beat
** 64; where each call goes to another process or machine the most threads are fastest. */
constexpr unsigned C_THREADS_PER_CPU = 2;
constexpr unsigned C_THREADS_MIN = 16;
unsigned ThreadsForProcessors(unsigned cCpus, bool fFileSystemWaits, unsigned cAtOnce) {
    if (fFileSystemWaits) return C_THREADS_MAX;
    unsigned c = std::clamp(std::min(cCpus, C_THREADS_MAX) * C_THREADS_PER_CPU, C_THREADS_MIN, C_THREADS_MAX);
    return cAtOnce ? std::min(c, cAtOnce) : c;
}

int TarnwickMain(int argc, char **argv) {
    OpenMissingStandardFiles();
    /* A reader that went away (`| head`, `| grep -q`) is a console that cannot be written,
    ** as a full disk is: the run goes on to its end and says so by its status. The signal
    ** would end it half done. */
    signal(SIGPIPE, SIG_IGN);
    iStopSignal.store(0);
    COMMAND cmd = ReadCommandLine(argc, argv);
    BeginRuns(argv, cmd);
    if (cmd.ask == ASK_HELP) return ShowUsage(true);
    if (cmd.ask == ASK_VERSION) {
        ConsoleWrite("tarnwick " TWK_VERSION "\n");
        ConsoleFlush();
        return fConsoleLost ? 1 : 0;
    }
    if (cmd.ask != ASK_RUN) return RefuseCommand(cmd);
    if (!cmd.opt.pszRoot[0]) return ShowUsage(false);
    fBypassErrors = cmd.opt.fBypass ? 1 : 0;
    memcpy(chLoggingFile, cmd.opt.pszLog, strlen(cmd.opt.pszLog) + 1);
    if (*cmd.opt.pszJson && (!JsonOpen(cmd.opt.pszJson) || IsRecordFile(cmd.opt.pszLog))) {
        JsonClose();
        cmd.ask = ASK_BAD_RECORD;
        cmd.pszBad = cmd.opt.pszJson;
        return RefuseCommand(cmd);
    }
    CatchStopSignals(true);
    int iStatus = RunSequence(cmd.opt);
    CatchStopSignals(false);
    return iStatus;
}
