/* output.cpp: the files the run appends to, the log and the record, and the record's
** objects.
**
** Layout: a file appended to; the record's file; its strings; its objects. */
#include "report.h"

#include "doscalls.h"
#include "run.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

/* ---------------------------------------------------------------- a file appended to */

namespace {

/* A second descriptor of the very file open on fd, for reading (or as flags say): the
** files appended to are open for appending only. -1 when it cannot be had. */
int OpenToRead(int fd, int flags = O_RDONLY) {
    char achSelf[32];
    snprintf(achSelf, sizeof achSelf, "/proc/self/fd/%d", fd);
    return open(achSelf, flags | O_CLOEXEC);
}

} // namespace

int OpenAppending(const char *pszName, bool *pfLineOpen) {
    /* Without blocking: a FIFO that no one reads is a file that cannot be opened. */
    int fd = PlatOpenOwnFile(pszName);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!pfLineOpen) return fd;
    struct stat st;
    *pfLineOpen = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        int fdRead = OpenToRead(fd);
        char chLast;
        *pfLineOpen = fdRead >= 0 && pread(fdRead, &chLast, 1, st.st_size - 1) == 1 && chLast != '\n';
        if (fdRead >= 0) close(fdRead);
    }
    return fd;
}

/* ---------------------------------------------------------------- the record's file */

namespace {

/* The record's state is the run's (RECORDFILE): its name on each of its objects, its
** process and the moment it opened the record, "<pid>@<UTC time>", so that runs sharing
** one record are told apart; how the record ends, as this run knows it: with a whole line;
** with blanks after the last line break, which the next line may begin with (a write cut
** short at a page's end, see JsonPut()); or with a line cut short (a kill, a full disk),
** which a line break ends before the next line, so that it stays one bad line a reader
** skips; the record once more, open for reading its end (the record itself is open for
** appending only; -1 where the record is no regular file); a line not written whole. */

/* A write of the kernel's is cut short by a kill only between the pages it copies: a line
** that lies within one page of the file is written whole or not at all. */
constexpr off_t CB_PAGE = 4096;

/* How the regular file of cbFile bytes open on fdRead ends. */
TAIL TailOf(int fdRead, off_t cbFile) {
    char chLast;
    if (cbFile == 0) return TAIL_WHOLE;
    if (pread(fdRead, &chLast, 1, cbFile - 1) != 1) return TAIL_CUT;
    if (chLast == '\n') return TAIL_WHOLE;
    /* Back from the end: blanks alone up to a line break, or the file's beginning, are
    ** blanks a line may begin with. */
    TAIL t = TAIL_BLANKS;
    bool fDone = false;
    char ach[4096];
    for (off_t offEnd = cbFile; offEnd > 0 && !fDone;) {
        off_t offBegin = offEnd > static_cast<off_t>(sizeof ach) ? offEnd - static_cast<off_t>(sizeof ach) : 0;
        ssize_t cbRead = pread(fdRead, ach, static_cast<size_t>(offEnd - offBegin), offBegin);
        if (cbRead != offEnd - offBegin) {
            t = TAIL_CUT;
            break;
        }
        for (ssize_t i = cbRead; i > 0 && !fDone; i--) {
            if (ach[i - 1] == ' ') continue;
            t = ach[i - 1] != '\n' ? TAIL_CUT : offBegin + i == cbFile ? TAIL_WHOLE : TAIL_BLANKS;
            fDone = true;
        }
        offEnd = offBegin;
    }
    return t;
}

/* Runs that share a record take turns at it: each holds the file's advisory lock (flock,
** which a kill lets go) while it looks at the end and writes its line, so that it never
** takes another run's line half written for one cut short, and places its own within a
** page knowing every line before it. A program that does not take the lock is not waited
** for. */
struct TURN {
    int fd;
    bool fHeld;
    explicit TURN(const RECORDFILE &rf) : fd(rf.fd), fHeld(rf.fRegular) {
        while (fHeld && flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) fHeld = false;
    }
    ~TURN() {
        if (fHeld) flock(fd, LOCK_UN);
    }
};

} // namespace

bool JsonOpen(RECORDFILE &rf, const char *pszName) {
    /* How it ends is looked at before each line (JsonPut()), not here. */
    int fd = OpenAppending(pszName, nullptr);
    if (fd < 0) return false;
    struct stat st;
    rf.fRegular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    /* Nothing in the record is ever rewritten or taken away: other runs, and other programs,
    ** may append to it at the same time; how it ends is looked at before each line. */
    rf.fdRead = rf.fRegular ? OpenToRead(fd) : -1;
    if (rf.fRegular && rf.fdRead < 0) {
        close(fd);
        return false;
    }
    rf.tail = TAIL_WHOLE;
    rf.fLost = false;
    rf.fd = fd;
    clock_gettime(CLOCK_MONOTONIC, &rf.tsOpened);
    timespec tsNow;
    clock_gettime(CLOCK_REALTIME, &tsNow);
    struct tm tm;
    gmtime_r(&tsNow.tv_sec, &tm);
    snprintf(rf.achRunTime, sizeof rf.achRunTime, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tsNow.tv_nsec / 1000);
    snprintf(rf.achRun, sizeof rf.achRun, "%ld@%s", static_cast<long>(getpid()), rf.achRunTime);
    return true;
}

void JsonClose(RECORDFILE &rf) {
    if (rf.fd >= 0) close(rf.fd);
    if (rf.fdRead >= 0) close(rf.fdRead);
    rf.fd = rf.fdRead = -1;
}

bool JsonLost(const RECORDFILE &rf) { return rf.fLost; }

void JsonPut(RECORDFILE &rf, const char *pch, size_t cb) {
    if (rf.fd < 0) return;
    /* What goes before the line, in the same write: a line break after a line cut short,
    ** and, where the line would cross a page of the file, blanks up to the page's end, so
    ** that the line itself lies within the next page. The blanks lead the line, still the
    ** same object: nothing written before is touched. */
    TURN turn(rf);
    struct stat st;
    bool fSized = rf.fRegular && fstat(rf.fd, &st) == 0;
    if (fSized) rf.tail = TailOf(rf.fdRead, st.st_size);
    char achLead[1 + CB_PAGE];
    size_t cbLead = 0;
    if (rf.tail == TAIL_CUT) achLead[cbLead++] = '\n';
    if (fSized && cb <= static_cast<size_t>(CB_PAGE)) {
        off_t offIn = (st.st_size + static_cast<off_t>(cbLead)) % CB_PAGE;
        if (offIn && offIn + static_cast<off_t>(cb) > CB_PAGE) {
            memset(achLead + cbLead, ' ', static_cast<size_t>(CB_PAGE - offIn));
            cbLead += static_cast<size_t>(CB_PAGE - offIn);
        }
    }
    struct iovec aiov[2] = {{achLead, cbLead}, {const_cast<char *>(pch), cb}};
    ssize_t cbDone;
    do cbDone = writev(rf.fd, aiov, 2);
    while (cbDone < 0 && errno == EINTR);
    size_t cbWritten = cbDone > 0 ? static_cast<size_t>(cbDone) : 0;
    /* Written in part (a full disk): the rest is tried once more, and what stays unwritten
    ** leaves a line cut short. */
    if (cbWritten < cbLead + cb) {
        if (cbWritten < cbLead) {
            cbWritten += PlatWriteAll(rf.fd, achLead + cbWritten, cbLead - cbWritten);
            if (cbWritten == cbLead) cbWritten += PlatWriteAll(rf.fd, pch, cb);
        } else {
            cbWritten += PlatWriteAll(rf.fd, pch + (cbWritten - cbLead), cb - (cbWritten - cbLead));
        }
    }
    if (cbWritten == cbLead + cb) {
        rf.tail = TAIL_WHOLE;
        return;
    }
    rf.fLost = true;
    if (cbWritten > cbLead) rf.tail = TAIL_CUT;
    else if (cbWritten > 0) rf.tail = achLead[cbWritten - 1] == '\n' ? TAIL_WHOLE : TAIL_BLANKS;
}

/* ---------------------------------------------------------------- its strings */

namespace {

/* The length of the valid UTF-8 sequence at pch (at most cch bytes), or 0: strict, as
** Python's decoder is (no overlong form, no surrogate, nothing above U+10FFFF). */
size_t Utf8Length(const unsigned char *pch, size_t cch) {
    unsigned char b = pch[0];
    size_t cNeed;
    unsigned uMin;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) cNeed = 1, uMin = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) cNeed = 2, uMin = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) cNeed = 3, uMin = 0x10000;
    else return 0;
    if (cch < cNeed + 1) return 0;
    unsigned u = b & (0x3F >> cNeed);
    for (size_t i = 1; i <= cNeed; i++) {
        if ((pch[i] & 0xC0) != 0x80) return 0;
        u = u << 6 | (pch[i] & 0x3F);
    }
    if (u < uMin || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return 0;
    return cNeed + 1;
}

} // namespace

bool JsonString(STR &str, const char *pch, size_t cch) {
    static const char achHex[] = "0123456789abcdef";
    if (!str.Add('"')) return false;
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(pch);
    for (size_t i = 0; i < cch;) {
        unsigned char b = pb[i];
        size_t cb = Utf8Length(pb + i, cch - i);
        char achEsc[8];
        const char *pchPut = pch + i;
        size_t cchPut = cb;
        if (cb == 0) {
            /* A byte that is no UTF-8: U+DC00 + the byte. */
            memcpy(achEsc, "\\udc", 4);
            achEsc[4] = achHex[b >> 4];
            achEsc[5] = achHex[b & 15];
            pchPut = achEsc, cchPut = 6, cb = 1;
        } else if (b == '"' || b == '\\') {
            achEsc[0] = '\\', achEsc[1] = static_cast<char>(b);
            pchPut = achEsc, cchPut = 2;
        } else if (b < 0x20 || b == 0x7F) {
            memcpy(achEsc, "\\u00", 4);
            achEsc[4] = achHex[b >> 4];
            achEsc[5] = achHex[b & 15];
            pchPut = achEsc, cchPut = 6;
        } else if ((cb == 2 && b == 0xC2 && pb[i + 1] == 0x85) ||
                   (cb == 3 && b == 0xE2 && pb[i + 1] == 0x80 && (pb[i + 2] == 0xA8 || pb[i + 2] == 0xA9))) {
            /* U+0085, U+2028 and U+2029 are valid in a JSON string, but a reader that splits
            ** lines as Python's str.splitlines() does would break the object there. */
            memcpy(achEsc, cb == 2 ? "\\u0085" : pb[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            pchPut = achEsc, cchPut = 6;
        }
        if (!str.Add(pchPut, cchPut)) return false;
        i += cb;
    }
    return str.Add('"');
}

/* ---------------------------------------------------------------- its objects */

namespace {

bool AddText(STR &str, const char *psz) { return str.Add(psz, strlen(psz)); }

bool AddNumber(STR &str, const char *pszField, uint64_t u) {
    char ach[64];
    int cch = snprintf(ach, sizeof ach, ",\"%s\":%llu", pszField, static_cast<unsigned long long>(u));
    return str.Add(ach, static_cast<size_t>(cch));
}

/* The line str holds, ended and put in the record now; its room let go. A line there was
** no memory to make is a line lost. */
void PutLine(RECORDFILE &rf, STR &str, bool fOk) {
    if (fOk && str.Add("}\n", 2)) JsonPut(rf, str.p, str.c);
    else rf.fLost = true;
    str.Free();
}

/* "{"v":1,"kind":"<kind>","run":"<run>"" */
bool Begin(const RECORDFILE &rf, STR &str, const char *pszKind) {
    char ach[256];
    int cch = snprintf(ach, sizeof ach, "{\"v\":%d,\"kind\":\"%s\",\"run\":\"%s\"", JSON_VERSION, pszKind, rf.achRun);
    return str.Add(ach, static_cast<size_t>(cch));
}

} // namespace

bool JsonReport(const RECORDFILE &rf, STR &str, const FAILURE &f, bool fEnds) {
    uint32_t fCode = f.fCode;
    const char *pchName = f.pchName;
    bool fOk = Begin(rf, str, "report") && AddNumber(str, "failure", fCode);
    char ach[64];
    snprintf(ach, sizeof ach, ",\"emsg\":[2,%u]", FailureMessageNumber(fCode));
    fOk = fOk && AddText(str, ach);
    if (FailureShowsCode(fCode)) {
        const char *pszCode = PlatCodeName(f.fDosErr);
        int err = f.iErrno;
        const char *pszErrno = err ? strerrorname_np(err) : nullptr;
        fOk = fOk && AddNumber(str, "code", f.fDosErr) && AddText(str, ",\"code_name\":");
        fOk = fOk && (pszCode ? JsonString(str, pszCode, strlen(pszCode)) : AddText(str, "null"));
        fOk = fOk && (err ? AddNumber(str, "errno", static_cast<unsigned>(err)) : AddText(str, ",\"errno\":null"));
        fOk = fOk && AddText(str, ",\"errno_name\":");
        fOk = fOk && (pszErrno ? JsonString(str, pszErrno, strlen(pszErrno)) : AddText(str, "null"));
    } else {
        fOk = fOk && AddText(str, ",\"code\":null,\"code_name\":null,\"errno\":null,\"errno_name\":null");
    }
    fOk = fOk && AddText(str, ",\"path\":");
    fOk = fOk && (pchName ? JsonString(str, pchName, strlen(pchName)) : AddText(str, "null"));
    fOk = fOk && AddText(str, fEnds ? ",\"class\":\"ended_run\"" : ",\"class\":\"skipped\"");
    return fOk && str.Add("}\n", 2);
}

void JsonStart(RECORDFILE &rf, const char *pszRoot, int cArgs, char **apszArgs) {
    if (rf.fd < 0) return;
    STR str;
    char ach[192];
    snprintf(ach, sizeof ach, ",\"time\":\"%s\",\"pid\":%ld,\"dir\":", rf.achRunTime, static_cast<long>(getpid()));
    bool fOk = Begin(rf, str, "start") && AddText(str, ach) && JsonString(str, pszRoot, strlen(pszRoot)) &&
               AddText(str, ",\"args\":[");
    for (int i = 0; i < cArgs && fOk; i++)
        fOk = (i == 0 || str.Add(',')) && JsonString(str, apszArgs[i], strlen(apszArgs[i]));
    fOk = fOk && str.Add(']');
    PutLine(rf, str, fOk);
}

void JsonRefusal(RECORDFILE &rf, uint64_t cDirs, uint64_t cMost) {
    if (rf.fd < 0) return;
    STR str;
    bool fOk = Begin(rf, str, "refusal") && AddText(str, ",\"emsg\":[16]") && AddNumber(str, "dirs_found", cDirs) &&
               AddNumber(str, "dirs_most", cMost);
    PutLine(rf, str, fOk);
}

void JsonSummary(RECORDFILE &rf, const PROGRESS &counts, int iStatus, bool fDryRun, int iSignal) {
    if (rf.fd < 0) return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double dSeconds = static_cast<double>(ts.tv_sec - rf.tsOpened.tv_sec) +
                      static_cast<double>(ts.tv_nsec - rf.tsOpened.tv_nsec) / 1e9;
    STR str;
    char ach[160];
    bool fOk = Begin(rf, str, "summary") && AddText(str, fDryRun ? ",\"dry_run\":true" : ",\"dry_run\":false") &&
               AddNumber(str, "files_removed", counts.cFilesRemoved.load()) &&
               AddNumber(str, "dirs_removed", counts.cDirsRemoved.load()) &&
               AddNumber(str, "dirs_found", counts.cDirsFound.load() + 1) &&
               AddNumber(str, "items_left", counts.cItemsLeft.load()) && AddNumber(str, "reports", counts.cFailures.load());
    char achSignal[16] = "null";
    if (iSignal) snprintf(achSignal, sizeof achSignal, "%d", iSignal);
    int cch = snprintf(ach, sizeof ach, ",\"seconds\":%.3f,\"status\":%d,\"stopped\":%s,\"signal\":%s", dSeconds,
                       iStatus, iSignal ? "true" : "false", achSignal);
    fOk = fOk && str.Add(ach, static_cast<size_t>(cch));
    PutLine(rf, str, fOk);
}
