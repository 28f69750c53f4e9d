/* output.cpp: the files the run appends to, the log and the record, and the record's
** objects.
**
** Layout: a file appended to; the record's file; its strings; its objects. */
#include "report.h"

#include "progress.h"

#include "doscalls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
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

/* Write cb bytes at pch to fd, tried on for the rest after a write cut short (a signal);
** returns how many went. */
size_t WriteAll(int fd, const char *pch, size_t cb) {
    size_t cbWritten = 0;
    while (cbWritten < cb) {
        ssize_t cbDone = write(fd, pch + cbWritten, cb - cbWritten);
        if (cbDone < 0 && errno == EINTR) continue;
        if (cbDone <= 0) break;
        cbWritten += static_cast<size_t>(cbDone);
    }
    return cbWritten;
}

} // namespace

int OpenAppending(const char *pszName, bool *pfLineOpen) {
    /* Without blocking: a FIFO that no one reads is a file that cannot be opened. */
    int fd = open(pszName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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

size_t AppendLines(int fd, bool &fLineOpen, char *pch, size_t cb) {
    if (fLineOpen) {
        *--pch = '\n';
        cb++;
    }
    size_t cbWritten = WriteAll(fd, pch, cb);
    if (cbWritten) fLineOpen = pch[cbWritten - 1] != '\n';
    return cbWritten;
}

/* ---------------------------------------------------------------- the record's file */

int fdJson = -1;

namespace {

timespec tsJsonOpened;

/* The record once more, open for reading and writing at a place, not appending: the end of
** its last line is rewritten there (PadToPage()). -1 where the record is no regular file. */
int fdJsonAt = -1;

/* A write of the kernel's is cut short by a kill only between the pages it copies: a line
** that lies within one page of the file is written whole or not at all. */
constexpr off_t CB_PAGE = 4096;

/* Before a line of cb bytes (at most a page) that would cross a page of the record: the
** line before it is lengthened with blanks, still the same object, up to the page's end,
** in one write within that page, so that the line begins the next page. */
void PadToPage(size_t cb) {
    struct stat st;
    if (fdJsonAt < 0 || cb > static_cast<size_t>(CB_PAGE) || fstat(fdJsonAt, &st) != 0) return;
    off_t offIn = st.st_size % CB_PAGE;
    if (offIn == 0 || offIn + static_cast<off_t>(cb) <= CB_PAGE) return;
    char chLast;
    if (pread(fdJsonAt, &chLast, 1, st.st_size - 1) != 1 || chLast != '\n') return;
    char achPad[CB_PAGE + 1];
    size_t cbPad = static_cast<size_t>(CB_PAGE - offIn) + 1; /* from the last line break */
    memset(achPad, ' ', cbPad - 1);
    achPad[cbPad - 1] = '\n';
    ssize_t r = pwrite(fdJsonAt, achPad, cbPad, st.st_size - 1);
    (void)r;
}

/* Where the last line break of the regular file fd ends, read through fdRead; 0 when it
** has none. */
off_t EndOfLastLine(int fdRead, off_t cbFile) {
    char ach[4096];
    for (off_t offEnd = cbFile; offEnd > 0;) {
        off_t offBegin = offEnd > static_cast<off_t>(sizeof ach) ? offEnd - static_cast<off_t>(sizeof ach) : 0;
        ssize_t cbRead = pread(fdRead, ach, static_cast<size_t>(offEnd - offBegin), offBegin);
        if (cbRead <= 0) return -1;
        for (ssize_t i = cbRead; i > 0; i--)
            if (ach[i - 1] == '\n') return offBegin + i;
        offEnd = offBegin;
    }
    return 0;
}

} // namespace

bool JsonOpen(const char *pszName) {
    bool fLineOpen;
    int fd = OpenAppending(pszName, &fLineOpen);
    if (fd < 0) return false;
    /* A line cut short by a kill or a full disk is no object a reader can parse: it goes,
    ** and the record holds whole lines again. */
    if (fLineOpen) {
        int fdRead = OpenToRead(fd);
        struct stat st;
        off_t offEnd = fdRead >= 0 && fstat(fd, &st) == 0 ? EndOfLastLine(fdRead, st.st_size) : -1;
        if (fdRead >= 0) close(fdRead);
        if (offEnd < 0 || ftruncate(fd, offEnd) != 0) {
            close(fd);
            return false;
        }
    }
    fdJson = fd;
    struct stat st;
    fdJsonAt = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? OpenToRead(fd, O_RDWR) : -1;
    clock_gettime(CLOCK_MONOTONIC, &tsJsonOpened);
    return true;
}

void JsonClose() {
    if (fdJson >= 0) close(fdJson);
    if (fdJsonAt >= 0) close(fdJsonAt);
    fdJson = fdJsonAt = -1;
}

void JsonPut(const char *pch, size_t cb) {
    if (fdJson < 0) return;
    PadToPage(cb);
    size_t cbWritten = WriteAll(fdJson, pch, cb);
    /* A line written in part (a full disk) is taken back: whole lines only. */
    struct stat st;
    if (cbWritten && cbWritten < cb && fstat(fdJson, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size >= static_cast<off_t>(cbWritten)) {
        int r = ftruncate(fdJson, st.st_size - static_cast<off_t>(cbWritten));
        (void)r;
    }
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

/* The line str holds, ended and put in the record; its room let go. */
void PutLine(STR &str, bool fOk) {
    if (fOk && str.Add("}\n", 2)) JsonWrite(str.p, str.c);
    str.Free();
}

/* "{"v":1,"kind":"<kind>"" */
bool Begin(STR &str, const char *pszKind) {
    char ach[64];
    int cch = snprintf(ach, sizeof ach, "{\"v\":%d,\"kind\":\"%s\"", JSON_VERSION, pszKind);
    return str.Add(ach, static_cast<size_t>(cch));
}

} // namespace

void JsonReport(const FAILURE &f, bool fEnds) {
    uint32_t fCode = f.fCode;
    const char *pchName = f.pchName;
    STR str;
    bool fOk = Begin(str, "report") && AddNumber(str, "failure", fCode);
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
    PutLine(str, fOk);
}

void JsonRefusal(uint64_t cDirs, uint64_t cMost) {
    if (fdJson < 0) return;
    STR str;
    bool fOk = Begin(str, "refusal") && AddText(str, ",\"emsg\":[16]") && AddNumber(str, "dirs_found", cDirs) &&
               AddNumber(str, "dirs_most", cMost);
    PutLine(str, fOk);
}

void JsonSummary(int iStatus, bool fDryRun, int iSignal) {
    if (fdJson < 0) return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double dSeconds = static_cast<double>(ts.tv_sec - tsJsonOpened.tv_sec) +
                      static_cast<double>(ts.tv_nsec - tsJsonOpened.tv_nsec) / 1e9;
    STR str;
    char ach[160];
    bool fOk = Begin(str, "summary") && AddText(str, fDryRun ? ",\"dry_run\":true" : ",\"dry_run\":false") &&
               AddNumber(str, "files_removed", prog.cFilesRemoved.load()) &&
               AddNumber(str, "dirs_removed", prog.cDirsRemoved.load()) &&
               AddNumber(str, "items_left", prog.cItemsLeft.load()) && AddNumber(str, "reports", prog.cFailures.load());
    char achSignal[16] = "null";
    if (iSignal) snprintf(achSignal, sizeof achSignal, "%d", iSignal);
    int cch = snprintf(ach, sizeof ach, ",\"seconds\":%.3f,\"status\":%d,\"stopped\":%s,\"signal\":%s", dSeconds,
                       iStatus, iSignal ? "true" : "false", achSignal);
    fOk = fOk && str.Add(ach, static_cast<size_t>(cch));
    PutLine(str, fOk);
}
