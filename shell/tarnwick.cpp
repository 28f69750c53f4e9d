/* tarnwick.cpp: the run sequence.
**
** The command line is read in full (command.cpp) before anything on disk is touched or the
** log opened; then the log is opened, the tree under the start directory is discovered, and
** deleted deepest first. A failure that ends the run is reported here, once. */
#include "tarnwick.h"

#include "command.h"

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

#ifndef TWK_VERSION
#define TWK_VERSION "5.00.21"
#endif

std::atomic<int> iStopSignal{0};

namespace {

/* Does pszLog name the record open on fdJson? Its lines would make the record no JSON a
** reader can parse. */
bool IsRecordFile(int fdJson, const char *pszLog) {
    struct stat stLog, stJson;
    return *pszLog && stat(pszLog, &stLog) == 0 && fstat(fdJson, &stJson) == 0 && stLog.st_dev == stJson.st_dev &&
           stLog.st_ino == stJson.st_ino;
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
** ends by the same signal, so that the shell and a script's loop see it. A second one, once
** the first was taken, ends it at once. */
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
bool TreeTooLarge(TWKRUN &run, uint64_t cMost) {
    uint64_t cDirs = run.counts.cDirsFound.load() + 1;
    if (!cMost || cDirs <= cMost) return false;
    char ach[CCH_ERROR];
    ComposeLine(ach, "Emsg16 - Too Many Directories = %llu, Most Allowed = %llu, Nothing Deleted\n",
                static_cast<unsigned long long>(cDirs), static_cast<unsigned long long>(cMost));
    ConsoleWrite(run, ach);
    LogLine(run, ach);
    ConsoleFlush(run);
    JsonRefusal(run.record, cDirs, cMost);
    return true;
}

/* Open the log, run both passes over the run PlatBeginRun() began, report a failure that
** ended the run, close the log. The tree is the caller's. */
int RunSequence(TWKRUN &run, TREE &tree) {
    const OPTIONS &opt = run.opt;
    const char *pchRootDir = opt.pszRoot;
    bool fDryRun = opt.fDryRun;
    unsigned cThreads = opt.cThreads;
    /* With no trace to write, nothing needs an item's attributes before its removal: only
    ** one that fails is looked at, to clear them and try again. A dry run foretells from
    ** looks. */
    if (!OutputsOpen(run) && !fDryRun) {
        PlatLookWhenNeeded(true);
        /* Where a failure ends the run, nothing after it may have gone. */
        PlatRemoveAhead(opt.fBypass);
    }
    char ach[CCH_ERROR];
    snprintf(ach, sizeof ach, "Morlune = Version %s", TWK_VERSION);
    LogLine(run, ach);
    if (fDryRun) {
        /* So that no reader of the log takes the steps that follow for deletions. */
        snprintf(ach, sizeof ach, "Dry Run: Nothing Is Deleted or Changed");
        LogLine(run, ach);
        PlatDryRun();
    }

    /* -B must leave everything after the first failure as it was, and a dry run foretells
    ** each change from the ones before it: both go one directory at a time. */
    bool fParallel = cThreads > 1 && opt.fBypass && !fDryRun;
    unsigned cRunThreads = 1;
    if (fParallel) {
        cpu_set_t set;
        int cCpus = 1;
        if (cThreads == C_THREADS_CHOSEN && sched_getaffinity(0, sizeof set, &set) == 0)
            cCpus = CPU_COUNT(&set);
        cRunThreads =
            PlatThreadsFor(ThreadsWanted(cThreads, cCpus < 1 ? 1u : static_cast<unsigned>(cCpus),
                                         PlatStartWaits(), PlatStartAtOnce()));
    }
    if (cRunThreads > 1) PlatReadAheadFrom(C_READ_AHEAD_MIN_PARALLEL);
    bool fShown = ProgressBegin(run.status, run.counts, opt.fQuiet, fDryRun);
    run.fCounting = fShown || opt.fPartly || run.record.fd >= 0 || opt.cDirsMost;
    FAILURE f = TwkBuildTreeParallel(run, tree, pchRootDir, cRunThreads);
    bool fRefused = !f.fCode && tree.pdtRoot && TreeTooLarge(run, opt.cDirsMost);
    /* A first pass stopped short leaves the second not begun: what a stop says then is of
    ** the directories being found. */
    if (!f.fCode) ProgressDeleting(run.status);
    if (!f.fCode && tree.pdtRoot && !fRefused)
        f = cRunThreads > 1 ? TwkDoDeleteParallel(run, tree, cRunThreads) : TwkDoDelete(run, tree);
    if (cRunThreads > 1) PlatReadAheadFrom(C_READ_AHEAD_MIN);
    /* A run stopped on request has nothing to report: it did not fail. */
    bool fStopped = f.fCode == FAIL_UNKNOWN && StopAsked(run);
    if (f.fCode && !fStopped) ReportFailure(run, f, true);

    /* A change held back is made now: its lines go first. */
    LogFlush(run);
    PlatEndRun();
    ConsoleFlush(run);
    int iSignal = fStopped ? StopAsked(run) : 0;
    /* Reports that could not be shown, on the console or in the record, make no successful
    ** run. */
    auto status = [&]() {
        return iSignal ? 128 + iSignal
               : f.fCode || fRefused || run.fConsoleLost || JsonLost(run.record) ? 1
               : opt.fPartly && run.counts.cFailures.load()                       ? 2
                                                                                  : 0;
    };
    JsonSummary(run.record, run.counts, status(), fDryRun, iSignal);
    int iStatus = status();
    OutputsClose(run);
    ProgressEnd(run.status, iSignal);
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

unsigned ThreadsWanted(unsigned cThreads, unsigned cCpus, bool fFileSystemWaits, unsigned cAtOnce) {
    if (cThreads == C_THREADS_CHOSEN) return ThreadsForProcessors(cCpus, fFileSystemWaits, cAtOnce);
    /* Where more threads than the file system takes at once are slower than one (XFS's
    ** flat tree: 8 threads 1.16 x the serial run, 2 of them 0.64 x), a number asked for
    ** gains nothing by being kept. */
    return cAtOnce ? std::min(cThreads, cAtOnce) : cThreads;
}

int TarnwickMain(int argc, char **argv, void (*pfnEnd)(int iStatus)) {
    OpenMissingStandardFiles();
    /* A reader that went away (`| head`, `| grep -q`) is a console that cannot be written,
    ** as a full disk is: the run goes on to its end and says so by its status. The signal
    ** would end it half done. */
    signal(SIGPIPE, SIG_IGN);
    iStopSignal.store(0);
    COMMAND cmd = ReadCommandLine(argc, argv);
    BeginRuns(argv, cmd);
    /* The run's one value: its options are read-only from here on. */
    TWKRUN run(cmd.opt, &iStopSignal);
    if (cmd.ask == ASK_HELP) return ShowUsage(run, true);
    if (cmd.ask == ASK_VERSION) {
        ConsoleWrite(run, "tarnwick " TWK_VERSION "\n");
        ConsoleFlush(run);
        return run.fConsoleLost ? 1 : 0;
    }
    if (cmd.ask != ASK_RUN) return RefuseCommand(run, cmd);
    if (!cmd.opt.pszRoot[0]) return ShowUsage(run, false);
    if (*cmd.opt.pszJson && (!JsonOpen(run.record, cmd.opt.pszJson) || IsRecordFile(run.record.fd, cmd.opt.pszLog))) {
        JsonClose(run.record);
        cmd.ask = ASK_BAD_RECORD;
        cmd.pszBad = cmd.opt.pszJson;
        return RefuseCommand(run, cmd);
    }
    JsonStart(run.record, cmd.opt.pszRoot, argc - 1, argv + 1);
    CatchStopSignals(true);
    TREE tree;
    int iStatus = RunSequence(run, tree);
    CatchStopSignals(false);
    /* The process ends here, its memory still held: a walk over every node to let it go would
    ** only make the end later. */
    if (pfnEnd) pfnEnd(iStatus);
    TwkFreeTree(tree);
    return iStatus;
}
