/* report.cpp: the run state, the log writer and the failure reporter.
**
** Layout: the run state; the log's writes; kept output; the log line; the console and the
** failure report; trace lines. Paths as messages show them are in shown.cpp. */
#include "report.h"

#include "progress.h"

#include "doscalls.h"
#include "run.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

thread_local char chError[CCH_ERROR];
int32_t fBypassErrors = 1;
char chLoggingFile[CCH_MAXPATH];
FILE *fpLogging = nullptr;
bool fLogLineOpen = false;
bool fConsoleLost = false;
std::atomic<int> iStopSignal{0};

namespace {

/* The second message of each failure code; %u is the file system's code where it has one. */
const char *const apszFailure[] = {
    nullptr,
    "Emsg6 - Memory Allocation Error",
    "Emsg7 - Find First Failed, Error = %u",
    "Emsg8 - Find Close Failed, Error = %u",
    "Emsg9 - Unknown Error",
    "Emsg11 - Directory Delete Failed, Error = %u",
    "Emsg12 - Query Path Info Failed, Error = %u",
    "Emsg13 - Set Path Info Failed, Error = %u",
    "Emsg14 - Delete File Failed, Error = %u",
    "Emsg15 - Find Next Failed, Error = %u",
};

/* The time stamp is formatted once per second: a run writes many lines in each. */
thread_local time_t tStamp = -1;
thread_local char achStamp[64]; /* 18 used: "MM/DD/YY HH:MM:SS " */

} // namespace

namespace {

/* Lines waiting for the next change, with room for a line break before them should the
** log's last line have been cut short. */
constexpr size_t CB_PENDING = 64 * 1024;
char achPending[1 + CB_PENDING];
size_t cbPending = 0;

void WriteLines(char *pch, size_t cb) { AppendLines(fileno(fpLogging), fLogLineOpen, pch, cb); }

} // namespace

bool fLogBatch = false;

thread_local KEPT *pKept = nullptr;

namespace {

/* Put one complete log line (cbLine bytes, its line break included) on record. */
void PutLogLine(const char *pchLine, size_t cbLine) {
    if (fLogBatch) {
        /* The line waits for the next change, or for the buffer to fill. */
        if (cbPending + cbLine > CB_PENDING) LogFlush();
        memcpy(achPending + 1 + cbPending, pchLine, cbLine);
        cbPending += cbLine;
        return;
    }
    char achLine[1 + 2080];
    memcpy(achLine + 1, pchLine, cbLine);
    WriteLines(achLine + 1, cbLine);
}

/* ---------------------------------------------------------------- the outputs */

/* Each output of the run is a sink: how a line of it goes out when its turn has come, what
** ends a batch of them, its open file, which no removal may take, and how it is closed. What
** a unit keeps is marked with its sink's number; a new output is a row here, held and closed
** with the rest. */
struct SINK {
    void (*pfnPut)(const char *pch, size_t cb);
    void (*pfnAfter)(); /* after lines of it kept were put out; null: nothing */
    int (*pfnFile)();   /* its file, -1 when none is open; null: none of the run's to hold */
    void (*pfnClose)(); /* null: nothing to close */
};

enum SINKNO : uint8_t { SINK_CONSOLE, SINK_LOG, SINK_RECORD };

void PutConsole(const char *psz, size_t) {
    if (!ProgressConsolePut(psz)) fConsoleLost = true;
}
void AfterConsole() {
    if (fflush(stdout) != 0) fConsoleLost = true;
}
void PutLog(const char *pch, size_t cb) {
    if (fpLogging) PutLogLine(pch, cb);
}
int LogFile() { return fpLogging ? fileno(fpLogging) : -1; }
void CloseLog() {
    if (fpLogging) fclose(fpLogging);
    fpLogging = nullptr;
}
int RecordFile() { return fdJson; }

const SINK aSinks[] = {
    /* SINK_CONSOLE: standard output, kept with its terminator */
    {PutConsole, AfterConsole, nullptr, nullptr},
    /* SINK_LOG */
    {PutLog, nullptr, LogFile, CloseLog},
    /* SINK_RECORD */
    {JsonPut, nullptr, RecordFile, JsonClose},
};

/* Keep one line for sink (cb bytes at pch) in pKept. Where there is no memory to keep it,
** its keeper waits for its turn: true, and the caller writes it now, when the turn came;
** false when the record ended first, whose output is never put out, this line with it. */
bool KeepLine(SINKNO sink, const char *pch, size_t cb, bool *pfNow) {
    KEPT &k = *pKept;
    *pfNow = false;
    static_assert(CB_KEPT_HEAD == 1 + sizeof cb);
    if (!KeptMakeRoom(k, CB_KEPT_HEAD + cb)) {
        if (k.pfnAwaitTurn) k.pfnAwaitTurn();
        *pfNow = pKept != &k;
        return *pfNow;
    }
    k.p[k.cb] = static_cast<char>(sink);
    memcpy(k.p + k.cb + 1, &cb, sizeof cb);
    memcpy(k.p + k.cb + CB_KEPT_HEAD, pch, cb);
    k.cb += CB_KEPT_HEAD + cb;
    k.fSinks |= static_cast<uint8_t>(1u << sink);
    return true;
}

} // namespace

void JsonWrite(const char *pch, size_t cb) {
    bool fNow = !pKept;
    if (pKept) KeepLine(SINK_RECORD, pch, cb, &fNow);
    if (fNow) JsonPut(pch, cb);
}

void KeptTrim(KEPT &k) {
    /* Room for a line or two is kept for the next use; more is given back. */
    constexpr size_t CB_SLACK = 1024;
    if (k.cbCap - k.cb <= CB_SLACK) return;
    size_t cbCap = k.cb ? k.cb : 0;
    if (cbCap == 0) {
        KeptFree(k);
        return;
    }
    if (char *pNew = static_cast<char *>(realloc(k.p, cbCap))) {
        k.p = pNew;
        k.cbCap = cbCap;
    }
}

bool KeptMakeRoom(KEPT &k, size_t cb) {
    if (k.cb + cb <= k.cbCap) return true;
    size_t cbCap = k.cbCap ? k.cbCap : 4096;
    while (cbCap < k.cb + cb) cbCap *= 2;
    char *pNew = static_cast<char *>(realloc(k.p, cbCap));
    if (!pNew) return false;
    k.p = pNew;
    k.cbCap = cbCap;
    return true;
}

namespace {

std::atomic<uint64_t> &Counter(COUNTNO c) {
    switch (c) {
    case COUNT_DIRS_FOUND: return prog.cDirsFound;
    case COUNT_DIRS_DONE: return prog.cDirsDone;
    case COUNT_FILES_REMOVED: return prog.cFilesRemoved;
    case COUNT_DIRS_REMOVED: return prog.cDirsRemoved;
    case COUNT_ITEMS_LEFT: return prog.cItemsLeft;
    default: return prog.cFailures;
    }
}

} // namespace

void CountOnRecord(COUNTNO c, uint64_t n) {
    if (!fCounting || !n) return;
    if (pKept) pKept->acCounts[c] += n;
    else Counter(c).fetch_add(n, std::memory_order_relaxed);
}

void KeptPut(KEPT &k) {
    for (uint8_t c = 0; c < C_COUNTS; c++) {
        if (k.acCounts[c]) Counter(static_cast<COUNTNO>(c)).fetch_add(k.acCounts[c], std::memory_order_relaxed);
        k.acCounts[c] = 0;
    }
    for (size_t off = 0; off < k.cb;) {
        size_t cb;
        memcpy(&cb, k.p + off + 1, sizeof cb);
        aSinks[static_cast<uint8_t>(k.p[off])].pfnPut(k.p + off + CB_KEPT_HEAD, cb);
        off += CB_KEPT_HEAD + cb;
    }
    for (size_t i = 0; i < sizeof aSinks / sizeof aSinks[0]; i++)
        if ((k.fSinks >> i & 1) && aSinks[i].pfnAfter) aSinks[i].pfnAfter();
    k.cb = 0;
    k.fSinks = 0;
}

void KeptFree(KEPT &k) {
    free(k.p);
    k = KEPT{};
}

void LogFlush() {
    if (pKept) return;
    if (!fpLogging || cbPending == 0) return;
    WriteLines(achPending + 1, cbPending);
    cbPending = 0;
}

void LogLine(char *pchMessage) {
    if (!fpLogging) return;
    /* Room for a line break before the line, should the last one have been cut short. */
    char achLine[1 + 2080];
    char *pchLine = achLine + 1;
    time_t t = time(nullptr);
    if (t != tStamp) {
        struct tm tm;
        localtime_r(&t, &tm);
        snprintf(achStamp, sizeof achStamp, "%02d/%02d/%02d %02d:%02d:%02d ", tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        tStamp = t;
    }
    size_t cch = strlen(pchMessage);
    if (cch > 0 && pchMessage[cch - 1] == '\n') pchMessage[--cch] = '\0';
    if (cch > CCH_LOG_TEXT) cch = CCH_LOG_TEXT;
    size_t cbLine = 18 + cch + 1;
    bool fKeep = pKept != nullptr;
    if (fLogBatch && !fKeep) {
        /* The line waits for the next change, or for the buffer to fill. */
        if (cbPending + cbLine > CB_PENDING) LogFlush();
        pchLine = achPending + 1 + cbPending;
        cbPending += cbLine;
    }
    memcpy(pchLine, achStamp, 18);
    memcpy(pchLine + 18, pchMessage, cch);
    pchLine[18 + cch] = '\n';
    bool fNow;
    if (fKeep) {
        if (KeepLine(SINK_LOG, pchLine, cbLine, &fNow) && fNow) PutLogLine(pchLine, cbLine);
    } else if (!fLogBatch) {
        WriteLines(pchLine, cbLine);
    }
}

bool OpenLog(const char *pchName) {
    int fd = OpenAppending(pchName, &fLogLineOpen);
    if (fd < 0) return false;
    fpLogging = fdopen(fd, "a");
    if (!fpLogging) close(fd);
    return fpLogging != nullptr;
}

bool OutputsOpen(const char *pszLog) {
    /* A log that cannot be opened means a run without one, and no message. The record was
    ** opened before the run, which it may refuse. */
    bool fLog = *pszLog && OpenLog(pszLog);
    for (const SINK &s : aSinks)
        if (s.pfnFile && s.pfnFile() >= 0) PlatHoldLog(s.pfnFile());
    if (!fLog) return false;
    /* The log's lines wait for the change they come before: one write for each, not one for
    ** each line. */
    fLogBatch = true;
    PlatBeforeChange(LogFlush);
    return true;
}

void OutputsClose() {
    LogFlush();
    PlatBeforeChange(nullptr);
    fLogBatch = false;
    for (const SINK &s : aSinks)
        if (s.pfnClose) s.pfnClose();
}

void ConsoleWrite(const char *psz) {
    /* Kept with its terminator, as it is then written. */
    bool fNow = !pKept;
    if (pKept) KeepLine(SINK_CONSOLE, psz, strlen(psz) + 1, &fNow);
    if (fNow && !ProgressConsolePut(psz)) fConsoleLost = true;
}

void ConsoleFlush() {
    if (pKept) return;
    if (fflush(stdout) != 0) fConsoleLost = true;
}

void ComposeLine(const char *pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    int cch = vsnprintf(chError, sizeof chError, pszFormat, args);
    va_end(args);
    if (cch >= static_cast<int>(sizeof chError)) chError[sizeof chError - 2] = '\n';
}

unsigned FailureMessageNumber(uint32_t fCode) {
    return fCode >= 1 && fCode <= 9 ? static_cast<unsigned>(atoi(apszFailure[fCode] + 4)) : 10;
}

bool FailureShowsCode(uint32_t fCode) { return fCode >= 1 && fCode <= 9 && strstr(apszFailure[fCode], "%u"); }

FAILURE Failed(uint32_t fCode, uint32_t rc, const char *pchName) {
    return FAILURE{fCode, rc, PlatErrnoOf(rc), pchName};
}

void RecordError(const FAILURE &f, bool fEnds) {
    uint32_t fCode = f.fCode;
    const char *pchName = f.pchName;
    /* A report of a removal that failed, or of what a removal needed, names an item left. */
    CountOnRecord(COUNT_REPORTS);
    if (fCode >= FAIL_DELETE_DIR && fCode <= FAIL_DELETE_FILE) CountOnRecord(COUNT_ITEMS_LEFT);
    ComposeLine("Emsg2 - Logic Error=%u Name=%s\n", fCode, pchName ? PathText(pchName) : "Null");
    ConsoleWrite(chError);
    if (fpLogging) LogLine(chError);
    if (fCode >= 1 && fCode <= 9)
        snprintf(chError, sizeof chError, apszFailure[fCode], f.fDosErr);
    else
        snprintf(chError, sizeof chError, "Emsg10 - Invalid Error = %u", fCode);
    if (fpLogging) LogLine(chError);
    ConsoleWrite(chError);
    ConsoleFlush();
    if (fdJson >= 0) JsonReport(f, fEnds);
}

namespace {

/* vsnprintf() into chError for the conversions a trace line uses, %s, %u and %X, without
** flags or widths, and %%: a line a step, and most of a traced run's own time went into
** the general formatter. Returns false, having written nothing that counts, for any other
** conversion. */
bool FormatTrace(const char *pszFormat, va_list args) {
    constexpr size_t CCH_MAX = sizeof chError - 1;
    size_t i = 0;
    auto put = [&](const char *pch, size_t cch) {
        size_t cchFit = cch < CCH_MAX - i ? cch : CCH_MAX - i;
        memcpy(chError + i, pch, cchFit);
        i += cchFit;
    };
    for (const char *pch = pszFormat; *pch;) {
        const char *pchPct = strchr(pch, '%');
        if (!pchPct) {
            put(pch, strlen(pch));
            break;
        }
        put(pch, static_cast<size_t>(pchPct - pch));
        char chConv = pchPct[1];
        if (chConv == 's') {
            const char *psz = va_arg(args, const char *);
            put(psz, strlen(psz));
        } else if (chConv == 'u' || chConv == 'X') {
            unsigned u = va_arg(args, unsigned);
            char ach[16];
            size_t k = sizeof ach;
            unsigned uBase = chConv == 'u' ? 10 : 16;
            do {
                ach[--k] = "0123456789ABCDEF"[u % uBase];
                u /= uBase;
            } while (u);
            put(ach + k, sizeof ach - k);
        } else if (chConv == '%') {
            put("%", 1);
        } else {
            return false;
        }
        pch = pchPct + 2;
    }
    chError[i] = '\0';
    return true;
}

} // namespace

void Trace(const char *pszFormat, ...) {
    if (!fpLogging) return;
    va_list args, argsAgain;
    va_start(args, pszFormat);
    va_copy(argsAgain, args);
    if (!FormatTrace(pszFormat, args)) vsnprintf(chError, sizeof chError, pszFormat, argsAgain);
    va_end(argsAgain);
    va_end(args);
    LogLine(chError);
}
