/* report.cpp: the run's outputs, the log writer and the failure reporter.
**
** Layout: this thread's keeping; the log's writes; the outputs; kept output; the log line;
** the console and the failure report; trace lines. Paths as messages show them, and the
** failures' messages, are in shown.cpp; the files appended to and the record's objects in
** output.cpp. Neither calls back here. */
#include "report.h"

#include "progress.h"

#include "doscalls.h"
#include "run.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

/* What this thread keeps for its unit's turn (Keep()), or null: its output goes out as it
** comes. Per thread: under -j each thread runs its own unit. */
thread_local KEPT *pKept = nullptr;

/* The time stamp is formatted once per second: a run writes many lines in each. Per thread:
** lines are composed on every thread of a run. */
struct STAMP {
    time_t t = -1;
    char ach[64] = {}; /* 18 used: "MM/DD/YY HH:MM:SS " */
};
thread_local STAMP stamp;

/* Put one complete log line (cbLine bytes, its line break included) on record. */
void PutLogLine(TWKRUN &run, const char *pchLine, size_t cbLine) {
    PLATLINES &pl = run.log.lines;
    if (run.log.fBatch) {
        /* The line waits for the next change, or for the buffer to fill. */
        if (pl.cb + cbLine > CB_PENDING) LogFlush(run);
        memcpy(pl.p + pl.cb, pchLine, cbLine);
        pl.cb += cbLine;
        return;
    }
    char achLine[1 + 2080];
    memcpy(achLine + 1, pchLine, cbLine);
    PlatAppendLines(pl.fd, pl.fLineOpen, achLine + 1, cbLine);
}

/* ---------------------------------------------------------------- the outputs */

/* Each output of the run is a sink: how a line of it goes out when its turn has come, what
** ends a batch of them, its open file, which no removal may take, and how it is closed. What
** a unit keeps is marked with its sink's number; a new output is a case of each here, held
** and closed with the rest. A skipped failure is kept as data, and shown when it goes out. */
enum SINKNO : uint8_t { SINK_CONSOLE, SINK_LOG, SINK_RECORD, C_SINKS, KEPT_REPORT = C_SINKS };

void ShowReport(TWKRUN &run, const FAILURE &f, bool fEnds, bool fFlush);

/* A skipped failure kept as data: its code, the file system's code, the errno, whether it
** names an item, then that name and its terminator. */
constexpr size_t CB_REPORT_HEAD = 3 * sizeof(uint32_t) + 1;

void PutReport(TWKRUN &run, const char *pch) {
    FAILURE f;
    memcpy(&f.fCode, pch, sizeof f.fCode);
    memcpy(&f.fDosErr, pch + 4, sizeof f.fDosErr);
    memcpy(&f.iErrno, pch + 8, sizeof f.iErrno);
    f.pchName = pch[12] ? pch + CB_REPORT_HEAD : nullptr;
    /* The console is flushed once, after all that was kept (SinkAfter()). */
    ShowReport(run, f, false, false);
}

void SinkPut(TWKRUN &run, SINKNO sink, const char *pch, size_t cb) {
    switch (sink) {
    case KEPT_REPORT:
        PutReport(run, pch);
        break;
    case SINK_CONSOLE: /* kept with its terminator */
        if (!ProgressConsolePut(run.status, pch)) run.fConsoleLost = true;
        break;
    case SINK_LOG:
        if (run.log.lines.fd >= 0) PutLogLine(run, pch, cb);
        break;
    default:
        JsonPut(run.record, pch, cb);
    }
}

void SinkAfter(TWKRUN &run, SINKNO sink) {
    if (sink == SINK_CONSOLE && fflush(stdout) != 0) run.fConsoleLost = true;
}

int SinkFile(const TWKRUN &run, SINKNO sink) {
    return sink == SINK_LOG ? run.log.lines.fd : sink == SINK_RECORD ? run.record.fd : -1;
}

void SinkClose(TWKRUN &run, SINKNO sink) {
    if (sink == SINK_LOG) {
        if (run.log.lines.fd >= 0) close(run.log.lines.fd);
        run.log.lines.fd = -1;
    } else if (sink == SINK_RECORD) {
        JsonClose(run.record);
    }
}

/* Keep one line for sink (cb bytes at pch) in pKept. Where there is no memory to keep it,
** its keeper waits for its turn: true, and the caller writes it now, when the turn came;
** false when the record ended first, whose output is never put out, this line with it. */
bool KeepLine(SINKNO sink, const char *pch, size_t cb, bool *pfNow) {
    KEPT &k = *pKept;
    *pfNow = false;
    static_assert(CB_KEPT_HEAD == 1 + sizeof cb);
    if (!KeptMakeRoom(k, CB_KEPT_HEAD + cb)) {
        if (k.pfnAwaitTurn) k.pfnAwaitTurn(k.pvTurn);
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

void Keep(TWKRUN &run, KEPT *pk) {
    pKept = pk;
    /* Only a thread whose output goes out writes the log's waiting lines before its changes. */
    PlatLinesBeforeChange(!pk && run.log.fBatch ? &run.log.lines : nullptr);
}

KEPT *Kept() { return pKept; }

void JsonWrite(TWKRUN &run, const char *pch, size_t cb) {
    bool fNow = !pKept;
    if (pKept) KeepLine(SINK_RECORD, pch, cb, &fNow);
    if (fNow) JsonPut(run.record, pch, cb);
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

std::atomic<uint64_t> &Counter(PROGRESS &counts, COUNTNO c) {
    switch (c) {
    case COUNT_DIRS_FOUND: return counts.cDirsFound;
    case COUNT_DIRS_DONE: return counts.cDirsDone;
    case COUNT_FILES_REMOVED: return counts.cFilesRemoved;
    case COUNT_DIRS_REMOVED: return counts.cDirsRemoved;
    case COUNT_ITEMS_LEFT: return counts.cItemsLeft;
    default: return counts.cFailures;
    }
}

} // namespace

void CountOnRecord(TWKRUN &run, COUNTNO c, uint64_t n) {
    if (!run.fCounting || !n) return;
    if (pKept) pKept->acCounts[c] += n;
    else Counter(run.counts, c).fetch_add(n, std::memory_order_relaxed);
}

void KeptPut(TWKRUN &run, KEPT &k) {
    for (uint8_t c = 0; c < C_COUNTS; c++) {
        if (k.acCounts[c]) Counter(run.counts, static_cast<COUNTNO>(c)).fetch_add(k.acCounts[c], std::memory_order_relaxed);
        k.acCounts[c] = 0;
    }
    for (size_t off = 0; off < k.cb;) {
        size_t cb;
        memcpy(&cb, k.p + off + 1, sizeof cb);
        SinkPut(run, static_cast<SINKNO>(k.p[off]), k.p + off + CB_KEPT_HEAD, cb);
        off += CB_KEPT_HEAD + cb;
    }
    for (uint8_t i = 0; i < C_SINKS; i++)
        if (k.fSinks >> i & 1) SinkAfter(run, static_cast<SINKNO>(i));
    k.cb = 0;
    k.fSinks = 0;
}

void KeptFree(KEPT &k) {
    free(k.p);
    k = KEPT{};
}

void LogFlush(TWKRUN &run) {
    if (pKept) return;
    PlatFlushLines(run.log.lines);
}

void LogLine(TWKRUN &run, char *pchMessage) {
    PLATLINES &pl = run.log.lines;
    if (pl.fd < 0) return;
    /* Room for a line break before the line, should the last one have been cut short. */
    char achLine[1 + 2080];
    char *pchLine = achLine + 1;
    time_t t = time(nullptr);
    if (t != stamp.t) {
        struct tm tm;
        localtime_r(&t, &tm);
        snprintf(stamp.ach, sizeof stamp.ach, "%02d/%02d/%02d %02d:%02d:%02d ", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        stamp.t = t;
    }
    size_t cch = strlen(pchMessage);
    if (cch > 0 && pchMessage[cch - 1] == '\n') pchMessage[--cch] = '\0';
    if (cch > CCH_LOG_TEXT) cch = CCH_LOG_TEXT;
    size_t cbLine = 18 + cch + 1;
    bool fKeep = pKept != nullptr;
    if (run.log.fBatch && !fKeep) {
        /* The line waits for the next change, or for the buffer to fill. */
        if (pl.cb + cbLine > CB_PENDING) LogFlush(run);
        pchLine = pl.p + pl.cb;
        pl.cb += cbLine;
    }
    memcpy(pchLine, stamp.ach, 18);
    memcpy(pchLine + 18, pchMessage, cch);
    pchLine[18 + cch] = '\n';
    bool fNow;
    if (fKeep) {
        if (KeepLine(SINK_LOG, pchLine, cbLine, &fNow) && fNow) PutLogLine(run, pchLine, cbLine);
    } else if (!run.log.fBatch) {
        PlatAppendLines(pl.fd, pl.fLineOpen, pchLine, cbLine);
    }
}

bool OpenLog(TWKRUN &run, const char *pchName) {
    run.log.lines.fd = OpenAppending(pchName, &run.log.lines.fLineOpen);
    return run.log.lines.fd >= 0;
}

bool OutputsOpen(TWKRUN &run) {
    /* A log that cannot be opened means a run without one, and no message. The record was
    ** opened before the run, which it may refuse. */
    bool fLog = *run.opt.pszLog && OpenLog(run, run.opt.pszLog);
    for (uint8_t i = 0; i < C_SINKS; i++)
        if (SinkFile(run, static_cast<SINKNO>(i)) >= 0) PlatHoldLog(SinkFile(run, static_cast<SINKNO>(i)));
    if (!fLog) return false;
    /* The log's lines wait for the change they come before: one write for each, not one for
    ** each line. The layer writes them before the change; without room for them, each line
    ** is written as it comes, which is before its change too. */
    char *pch = static_cast<char *>(malloc(1 + CB_PENDING));
    if (!pch) return true;
    run.log.lines.p = pch + 1;
    run.log.lines.cb = 0;
    run.log.fBatch = true;
    Keep(run, nullptr);
    return true;
}

void OutputsClose(TWKRUN &run) {
    LogFlush(run);
    PlatLinesBeforeChange(nullptr);
    if (run.log.fBatch) free(run.log.lines.p - 1);
    run.log.lines.p = nullptr;
    run.log.fBatch = false;
    for (uint8_t i = 0; i < C_SINKS; i++) SinkClose(run, static_cast<SINKNO>(i));
}

void ConsoleWrite(TWKRUN &run, const char *psz) {
    /* Kept with its terminator, as it is then written. */
    bool fNow = !pKept;
    if (pKept) KeepLine(SINK_CONSOLE, psz, strlen(psz) + 1, &fNow);
    if (fNow && !ProgressConsolePut(run.status, psz)) run.fConsoleLost = true;
}

void ConsoleFlush(TWKRUN &run) {
    if (pKept) return;
    if (fflush(stdout) != 0) run.fConsoleLost = true;
}

void ComposeLine(char (&ach)[CCH_ERROR], const char *pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    int cch = vsnprintf(ach, sizeof ach, pszFormat, args);
    va_end(args);
    if (cch >= static_cast<int>(sizeof ach)) ach[sizeof ach - 2] = '\n';
}

FAILURE Failed(uint32_t fCode, uint32_t rc, const char *pchName) {
    return FAILURE{fCode, rc, PlatErrnoOf(rc), pchName};
}

void ReportFailure(TWKRUN &run, const FAILURE &f, bool fEnds) { ShowReport(run, f, fEnds, true); }

void ReportSkipped(TWKRUN &run, const FAILURE &f) {
    if (!pKept) return ReportFailure(run, f);
    /* Kept as what it is, not as the lines it makes: they are made when it goes out. */
    KEPT &k = *pKept;
    size_t cchName = f.pchName ? strlen(f.pchName) : 0;
    size_t cb = CB_REPORT_HEAD + (f.pchName ? cchName + 1 : 0);
    if (!KeptMakeRoom(k, CB_KEPT_HEAD + cb)) {
        /* No memory to keep it: it waits for its turn, and goes out then, or never. */
        if (k.pfnAwaitTurn) k.pfnAwaitTurn(k.pvTurn);
        if (pKept != &k) ReportFailure(run, f);
        return;
    }
    char *pch = k.p + k.cb;
    pch[0] = static_cast<char>(KEPT_REPORT);
    memcpy(pch + 1, &cb, sizeof cb);
    pch += CB_KEPT_HEAD;
    memcpy(pch, &f.fCode, 4);
    memcpy(pch + 4, &f.fDosErr, 4);
    memcpy(pch + 8, &f.iErrno, 4);
    pch[12] = f.pchName != nullptr;
    if (f.pchName) memcpy(pch + CB_REPORT_HEAD, f.pchName, cchName + 1);
    k.cb += CB_KEPT_HEAD + cb;
    /* What it shows on the console is flushed when it goes out. */
    k.fSinks |= static_cast<uint8_t>(1u << SINK_CONSOLE);
}

namespace {

/* The report of f: both messages on the console and in the log, and its object in the
** record; the console flushed unless the caller does that after more. */
void ShowReport(TWKRUN &run, const FAILURE &f, bool fEnds, bool fFlush) {
    uint32_t fCode = f.fCode;
    const char *pchName = f.pchName;
    /* A report of a removal that failed, or of what a removal needed, names an item left. */
    CountOnRecord(run, COUNT_REPORTS);
    if (fCode >= FAIL_DELETE_DIR && fCode <= FAIL_DELETE_FILE) CountOnRecord(run, COUNT_ITEMS_LEFT);
    char ach[CCH_ERROR];
    ComposeLine(ach, "Emsg2 - Logic Error=%u Name=%s\n", fCode, pchName ? PathText(pchName) : "Null");
    ConsoleWrite(run, ach);
    LogLine(run, ach);
    FailureMessage(f, ach);
    LogLine(run, ach);
    ConsoleWrite(run, ach);
    if (fFlush) ConsoleFlush(run);
    if (run.record.fd < 0) return;
    STR str;
    if (JsonReport(run.record, str, f, fEnds)) JsonWrite(run, str.p, str.c);
    else run.record.fLost = true;
    str.Free();
}

} // namespace

namespace {

/* vsnprintf() into ach for the conversions a trace line uses, %s, %u and %X, without
** flags or widths, and %%: a line a step, and most of a traced run's own time went into
** the general formatter. Returns false, having written nothing that counts, for any other
** conversion. */
bool FormatTrace(char (&ach)[CCH_ERROR], const char *pszFormat, va_list args) {
    constexpr size_t CCH_MAX = CCH_ERROR - 1;
    size_t i = 0;
    auto put = [&](const char *pch, size_t cch) {
        size_t cchFit = cch < CCH_MAX - i ? cch : CCH_MAX - i;
        memcpy(ach + i, pch, cchFit);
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
            char achNum[16];
            size_t k = sizeof achNum;
            unsigned uBase = chConv == 'u' ? 10 : 16;
            do {
                achNum[--k] = "0123456789ABCDEF"[u % uBase];
                u /= uBase;
            } while (u);
            put(achNum + k, sizeof achNum - k);
        } else if (chConv == '%') {
            put("%", 1);
        } else {
            return false;
        }
        pch = pchPct + 2;
    }
    ach[i] = '\0';
    return true;
}

/* A trace line into ach: by FormatTrace(), or the general formatter where it cannot. */
void TraceV(char (&ach)[CCH_ERROR], const char *pszFormat, va_list args) {
    va_list argsAgain;
    va_copy(argsAgain, args);
    if (!FormatTrace(ach, pszFormat, args)) vsnprintf(ach, sizeof ach, pszFormat, argsAgain);
    va_end(argsAgain);
}

} // namespace

void TraceText(char (&ach)[CCH_ERROR], const char *pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    TraceV(ach, pszFormat, args);
    va_end(args);
}

void Trace(TWKRUN &run, const char *pszFormat, ...) {
    if (run.log.lines.fd < 0) return;
    char ach[CCH_ERROR];
    va_list args;
    va_start(args, pszFormat);
    TraceV(ach, pszFormat, args);
    va_end(args);
    LogLine(run, ach);
}
