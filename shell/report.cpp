/* report.cpp: the run state, the log writer and the failure reporter. */
#include "report.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

// One buffer shared by ComposeLine(), RecordError() and Trace(): each overwrites it, so a message
// must be shown or logged before the next is composed.
char chError[CCH_ERROR];
int32_t fBypassErrors = 1;
uint32_t fDosErr = 0;
const char *pchErrorName = nullptr;
char chLoggingFile[CCH_MAXPATH];
FILE *fpLogging = nullptr;

namespace {

/* The second message of each failure code; %u is fDosErr where the message has one. */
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
time_t tStamp = -1;
char achStamp[64]; /* 18 used: "MM/DD/YY HH:MM:SS " */

} // namespace

// Does nothing while no log is open. Otherwise it shortens the caller's own text by its trailing
// newline, so a caller that also prints the text must print it first, as RecordError() does.
void LogLine(char *pchMessage) {
    if (!fpLogging) return;
    // The stamp takes 18 bytes and the newline one, so CCH_LOG_TEXT may be at most 2061.
    char achLine[2080] = {};
    time_t t = time(nullptr);
    if (t != tStamp) {
        struct tm tm;
        localtime_r(&t, &tm);
        snprintf(achStamp, sizeof achStamp, "%02d/%02d/%02d %02d:%02d:%02d ", tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        tStamp = t;
    }
    memcpy(achLine, achStamp, 18);
    size_t cch = strlen(pchMessage);
    if (cch > 0 && pchMessage[cch - 1] == '\n') pchMessage[--cch] = '\0';
    if (cch > CCH_LOG_TEXT) cch = CCH_LOG_TEXT;
    memcpy(achLine + 18, pchMessage, cch);
    achLine[18 + cch] = '\n';
    fwrite(achLine, 1, 18 + cch + 1, fpLogging);
    fflush(fpLogging);
}

void ComposeLine(const char *pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    int cch = vsnprintf(chError, sizeof chError, pszFormat, args);
    va_end(args);
    // vsnprintf() returns the length the whole text needed; when that did not fit, the last
    // character kept becomes the newline that was cut off.
    if (cch >= static_cast<int>(sizeof chError)) chError[sizeof chError - 2] = '\n';
}

void RecordError(uint32_t fCode, const char *pchName) {
    ComposeLine("Emsg2 - Logic Error=%u Name=%s\n", fCode, pchName ? PathText(pchName) : "Null");
    fputs(chError, stdout);
    if (fpLogging) LogLine(chError);
    // Entry 0 of the table is null, so code 0 must take the other branch. Code 5 with fDosErr 32
    // gives "Emsg11 - Directory Delete Failed, Error = 32".
    if (fCode >= 1 && fCode <= 9)
        snprintf(chError, sizeof chError, apszFailure[fCode], fDosErr);
    else
        snprintf(chError, sizeof chError, "Emsg10 - Invalid Error = %u", fCode);
    if (fpLogging) LogLine(chError);
    fputs(chError, stdout);
    fflush(stdout);
}

// Returns pch itself when nothing needs an escape, else a static buffer that holds only until the
// next call that escapes.
const char *PathText(const char *pch) {
    static char achEscaped[CCH_ERROR];
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pch);
    while (*p >= 0x20 && *p != 0x7F) p++;
    // The scan also stops at the terminator, which is below 0x20; reaching it means no control
    // character was found.
    if (!*p) return pch;
    static const char achHex[] = "0123456789ABCDEF";
    size_t i = 0;
    // Leaves room for a whole four-character escape and the terminator, so a long path is never
    // cut inside an escape. A newline becomes \x0A.
    for (p = reinterpret_cast<const unsigned char *>(pch); *p && i + 4 < sizeof achEscaped; p++) {
        if (*p < 0x20 || *p == 0x7F) {
            achEscaped[i++] = '\\';
            achEscaped[i++] = 'x';
            achEscaped[i++] = achHex[*p >> 4];
            achEscaped[i++] = achHex[*p & 0xF];
        } else
            achEscaped[i++] = static_cast<char>(*p);
    }
    achEscaped[i] = '\0';
    return achEscaped;
}

// Leaves chError untouched when no log is open. A cut text needs no newline restored, since
// LogLine() ends each line itself.
void Trace(const char *pszFormat, ...) {
    if (!fpLogging) return;
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(chError, sizeof chError, pszFormat, args);
    va_end(args);
    LogLine(chError);
}
