/* shown.cpp: paths and values as messages show them: every byte a line can hold, control
** characters and, in paths, backslashes escaped, so that a line is one line and reads one
** way; a text longer than a message's room cut at a character's start. And each failure's
** second message. */
#include "report.h"

#include "doscalls.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char achHex[] = "0123456789ABCDEF";

bool IsControl(unsigned char ch) { return ch < 0x20 || ch == 0x7F; }

/* How many characters the byte ch takes once escaped: a control character as \xHH, and,
** where fBackslash, a backslash as \\, so that no escape can be read two ways. */
size_t ShownWidth(unsigned char ch, bool fBackslash) {
    if (IsControl(ch)) return 4;
    return fBackslash && ch == '\\' ? 2 : 1;
}

/* Whether any of the cch bytes at pch needs an escape. Every line of the log shows a path,
** so the common case, none at all, is told eight bytes at a time. */
bool NeedsEscape(const char *pch, size_t cch, bool fBackslash) {
    constexpr uint64_t ONES = 0x0101010101010101u, HIGHS = 0x8080808080808080u;
    size_t k = 0;
    for (; k + 8 <= cch; k += 8) {
        uint64_t x;
        memcpy(&x, pch + k, 8);
        /* A byte below 0x20, equal to 0x7F or to a backslash: each test is exact for bytes
        ** below 0x80, a byte of 0x80 or more is none of them, and a borrow can only follow
        ** a byte that is one. */
        uint64_t xDel = (x ^ (0x7F * ONES)) - ONES;
        uint64_t xBack = fBackslash ? (x ^ ('\\' * ONES)) - ONES : 0;
        if (((x - 0x20 * ONES) | xDel | xBack) & ~x & HIGHS) return true;
    }
    for (; k < cch; k++)
        if (ShownWidth(static_cast<unsigned char>(pch[k]), fBackslash) > 1) return true;
    return false;
}

/* Escape cch bytes of pch into pchOut, which has room. Returns the characters written. */
size_t Escape(const char *pch, size_t cch, char *pchOut, bool fBackslash) {
    size_t i = 0;
    for (size_t k = 0; k < cch; k++) {
        unsigned char ch = static_cast<unsigned char>(pch[k]);
        if (IsControl(ch)) {
            pchOut[i++] = '\\';
            pchOut[i++] = 'x';
            pchOut[i++] = achHex[ch >> 4];
            pchOut[i++] = achHex[ch & 0xF];
        } else {
            if (fBackslash && ch == '\\') pchOut[i++] = '\\';
            pchOut[i++] = static_cast<char>(ch);
        }
    }
    return i;
}

bool IsContinuation(unsigned char ch) { return (ch & 0xC0) == 0x80; }

/* Where the character holding byte i of pch (cch bytes) begins: a cut at i falls inside a
** well-formed UTF-8 sequence when its lead byte lies up to three bytes before and every
** byte up to its end is a continuation. Anything else is cut where it stands. */
size_t CharStart(const char *pch, size_t cch, size_t i) {
    if (i == 0 || i >= cch || !IsContinuation(static_cast<unsigned char>(pch[i]))) return i;
    for (size_t k = 1; k <= 3 && k <= i; k++) {
        unsigned char chLead = static_cast<unsigned char>(pch[i - k]);
        if (IsContinuation(chLead)) continue;
        size_t cchChar = chLead >= 0xC2 && chLead <= 0xDF ? 2 : chLead >= 0xE0 && chLead <= 0xEF ? 3
                       : chLead >= 0xF0 && chLead <= 0xF4 ? 4 : 0;
        if (cchChar <= k || i - k + cchChar > cch) return i;
        for (size_t j = i + 1; j < i - k + cchChar; j++)
            if (!IsContinuation(static_cast<unsigned char>(pch[j]))) return i;
        return i - k;
    }
    return i;
}

/* The text of cch bytes at pch for a message (see PathTextN()). */
const char *ShowText(const char *pch, size_t cch, bool fBackslash) {
    thread_local static char achShown[CCH_ERROR];
    /* Short enough to show whole, once escaped: the common case, often with nothing to
    ** escape at all. */
    if (cch <= CCH_PATH_SHOWN) {
        if (pch[cch] == '\0' && !NeedsEscape(pch, cch, fBackslash)) return pch;
        size_t cchShown = 0;
        for (size_t k = 0; k < cch; k++) cchShown += ShownWidth(static_cast<unsigned char>(pch[k]), fBackslash);
        if (cchShown <= CCH_PATH_SHOWN) {
            achShown[Escape(pch, cch, achShown, fBackslash)] = '\0';
            return achShown;
        }
    }
    /* Too long: the start, a mark of what is left out, and as much of the end as fits,
    ** the last component whole. Only the parts shown are looked at, and neither cut falls
    ** inside a character. */
    constexpr size_t CCH_HEAD = 200;
    char achMark[48];
    size_t cchLast = 0;
    while (cchLast < cch && pch[cch - 1 - cchLast] != PLAT_SEP) cchLast++;
    /* The end: whole bytes back from the last, while they fit. */
    size_t cchRoomTail = CCH_PATH_SHOWN - CCH_HEAD - sizeof achMark;
    size_t cchTail = 0, cchTailShown = 0;
    while (cchTail < cch) {
        size_t w = ShownWidth(static_cast<unsigned char>(pch[cch - 1 - cchTail]), fBackslash);
        if (cchTailShown + w > cchRoomTail && cchTail >= cchLast) break;
        if (cchTailShown + w > CCH_PATH_SHOWN - sizeof achMark) break;
        cchTailShown += w;
        cchTail++;
    }
    /* A tail that begins inside a character loses that character's first bytes. */
    while (cchTail > 0 && cchTail < cch && CharStart(pch, cch, cch - cchTail) != cch - cchTail) {
        cchTailShown -= ShownWidth(static_cast<unsigned char>(pch[cch - cchTail]), fBackslash);
        cchTail--;
    }
    size_t cchRoomHead = CCH_PATH_SHOWN - sizeof achMark - cchTailShown;
    size_t cchHead = 0, cchHeadShown = 0;
    while (cchHead < cch - cchTail) {
        size_t w = ShownWidth(static_cast<unsigned char>(pch[cchHead]), fBackslash);
        if (cchHeadShown + w > cchRoomHead) break;
        cchHeadShown += w;
        cchHead++;
    }
    cchHead = CharStart(pch, cch, cchHead);
    size_t i = Escape(pch, cchHead, achShown, fBackslash);
    int cchMark = snprintf(achMark, sizeof achMark, "[... %zu bytes ...]", cch - cchHead - cchTail);
    memcpy(achShown + i, achMark, static_cast<size_t>(cchMark));
    i += static_cast<size_t>(cchMark);
    i += Escape(pch + cch - cchTail, cchTail, achShown + i, fBackslash);
    achShown[i] = '\0';
    return achShown;
}

} // namespace

const char *PathTextN(const char *pch, size_t cch) { return ShowText(pch, cch, true); }

const char *ValueText(const char *psz) { return ShowText(psz, strlen(psz), false); }

const char *PathText(const char *pch) { return PathTextN(pch, strlen(pch)); }

/* ---------------------------------------------------------------- the failures' messages */

namespace {

/* The second message of each failure code; %u is the file system's code where it has one. */
constexpr char aachFailure[][48] = {
    "",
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

} // namespace

void FailureMessage(const FAILURE &f, char (&ach)[CCH_ERROR]) {
    if (f.fCode >= 1 && f.fCode <= 9)
        snprintf(ach, sizeof ach, aachFailure[f.fCode], f.fDosErr);
    else
        snprintf(ach, sizeof ach, "Emsg10 - Invalid Error = %u", f.fCode);
}

unsigned FailureMessageNumber(uint32_t fCode) {
    return fCode >= 1 && fCode <= 9 ? static_cast<unsigned>(atoi(aachFailure[fCode] + 4)) : 10;
}

bool FailureShowsCode(uint32_t fCode) { return fCode >= 1 && fCode <= 9 && strstr(aachFailure[fCode], "%u"); }
