/* fuzz_messages.cpp: message composition, fuzzed: ReportFailure() with any code, error value
** and name, PathText() and LogLine() with any text. No message buffer may ever be
** overrun, a path's text must fit a message and hold no control character, and every log
** line must be one line. */
#include "report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb) {
    static int fdLog = -1;
    if (fdLog < 0) {
        int fdNull = open("/dev/null", O_WRONLY);
        dup2(fdNull, 1);
        close(fdNull);
        /* The log is a file, written with one write() per line, as the program's is. */
        char ach[] = "/tmp/twk-fuzz-log.XXXXXX";
        fdLog = mkstemp(ach);
        if (fdLog < 0) abort();
        unlink(ach);
    }
    if (cb < 8) return 0;
    uint32_t fCode, fErr;
    memcpy(&fCode, pb, 4);
    memcpy(&fErr, pb + 4, 4);
    std::string strName(reinterpret_cast<const char *>(pb + 8), cb - 8);
    strName = strName.c_str(); /* a name ends at its first NUL */

    /* The escaped text holds no control character and fits a message. */
    const char *pszText = PathText(strName.c_str());
    size_t cchText = strlen(pszText);
    if (cchText > CCH_PATH_SHOWN) abort();
    for (size_t i = 0; i < cchText; i++)
        if (static_cast<unsigned char>(pszText[i]) < 0x20 || pszText[i] == 0x7F) abort();

    /* Both messages of a report, into the log, emptied first. */
    if (ftruncate(fdLog, 0) != 0 || lseek(fdLog, 0, SEEK_SET) != 0) abort();
    TWKRUN run;
    run.log.lines.fd = dup(fdLog);
    if (run.log.lines.fd < 0) abort();
    FAILURE f{fCode, fErr, 0, (fCode & 1) ? strName.c_str() : nullptr};
    ReportFailure(run, f);
    char achSecond[CCH_ERROR];
    FailureMessage(f, achSecond);
    if (strnlen(achSecond, sizeof achSecond) >= sizeof achSecond) abort();
    LogLine(run, strName.data());
    close(run.log.lines.fd);
    off_t cbFile = lseek(fdLog, 0, SEEK_END);
    if (cbFile < 0) abort();
    size_t cbLog = static_cast<size_t>(cbFile);
    char *pchLog = static_cast<char *>(malloc(cbLog + 1));
    if (!pchLog || pread(fdLog, pchLog, cbLog, 0) != static_cast<ssize_t>(cbLog)) abort();
    /* Two report lines, then the raw text, which may hold line breaks of its own: the
    ** lines that ReportFailure wrote must be exactly two, each with its stamp. */
    size_t cLines = 0;
    for (size_t i = 0; i < cbLog; i++)
        if (pchLog[i] == '\n') cLines++;
    std::string strLogged = strName;
    if (!strLogged.empty() && strLogged.back() == '\n') strLogged.pop_back();
    strLogged.resize(std::min(strLogged.size(), CCH_LOG_TEXT));
    size_t cRaw = 0;
    for (char c : strLogged) cRaw += c == '\n';
    if (cLines != 3 + cRaw) abort();
    if (cbLog < 18 || pchLog[2] != '/' || pchLog[17] != ' ') abort();
    free(pchLog);
    return 0;
}
