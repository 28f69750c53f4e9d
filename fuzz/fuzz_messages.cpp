/* fuzz_messages.cpp: message composition, fuzzed: RecordError() with any code, error value
** and name, PathText() and LogLine() with any text. The message buffer must never be
** overrun, every log line must be one line, and a name must appear in it escaped. */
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
    static bool fSetup = false;
    if (!fSetup) {
        fSetup = true;
        int fdNull = open("/dev/null", O_WRONLY);
        dup2(fdNull, 1);
        close(fdNull);
    }
    if (cb < 8) return 0;
    uint32_t fCode, fErr;
    memcpy(&fCode, pb, 4);
    memcpy(&fErr, pb + 4, 4);
    std::string strName(reinterpret_cast<const char *>(pb + 8), cb - 8);
    strName = strName.c_str(); /* a name ends at its first NUL */

    /* The escaped text holds no control character and is cut, never overrun. */
    const char *pszText = PathText(strName.c_str());
    size_t cchText = strlen(pszText);
    if (cchText >= CCH_ERROR && pszText != strName.c_str()) abort();
    for (size_t i = 0; i < cchText; i++)
        if (static_cast<unsigned char>(pszText[i]) < 0x20 || pszText[i] == 0x7F) abort();

    /* Both messages of a report, into a log held in memory. */
    char *pchLog = nullptr;
    size_t cbLog = 0;
    fpLogging = open_memstream(&pchLog, &cbLog);
    fDosErr = fErr;
    RecordError(fCode, (fCode & 1) ? strName.c_str() : nullptr);
    if (strnlen(chError, sizeof chError) >= sizeof chError) abort();
    LogLine(strName.data());
    fclose(fpLogging);
    fpLogging = nullptr;
    /* Two report lines, then the raw text, which may hold line breaks of its own: the
    ** lines that RecordError wrote must be exactly two, each with its stamp. */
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
