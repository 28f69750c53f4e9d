/* pathword.cpp: the caller's word on the paths it gives (PlatPathHint()), and what the
** layer keeps of a path that a later call must tell again. Uses nothing of the layer.
**
** A caller that keeps its path in one buffer, changed only at its end, says how much of
** each path is as in the call before: on a deep tree that is nearly all of every path,
** which then is neither measured nor compared again. */
#include "layer.h"

#include <cstring>
#include <initializer_list>

namespace {

void ShrinkAgree(AGREE &agree, PCSZ pch, bool fChained, size_t cchSame) {
    if (!fChained) agree.pch = nullptr;
    else if (agree.pch == pch && agree.cchEnd > cchSame) agree.cchEnd = cchSame;
}

} // namespace

void TakeHint() {
    CALLERWORD &word = part.word;
    if (!word.given.pch) {
        word.hintNow.pch = nullptr;
        return;
    }
    bool fChained = word.given.seq == word.seqTaken + 1 && word.given.pch == word.pchTaken;
    word.seqTaken = word.given.seq;
    word.pchTaken = word.given.pch;
    word.hintNow = PATHHINT{word.given.pch, word.given.cch, fChained ? word.given.cchSame : 0};
    for (AGREE *pa : {&part.agreeCursor, &part.kpSearch.agree, &part.kpHeld.agree, &part.kpQueried.agree})
        ShrinkAgree(*pa, word.given.pch, fChained, word.given.cchSame);
    word.given.pch = nullptr;
}

void EndHint() { part.word.hintNow.pch = nullptr; }


void FreePathState() {
    for (KEPTPATH *pkp : {&part.kpQueried, &part.kpSearch, &part.kpHeld}) pkp->str.Free();
}

void PlatPathHint(PCSZ pch, size_t cch, size_t cchSame) {
    part.word.given = GIVEN{pch, cch, cchSame < cch ? cchSame : cch, ++part.word.seqGiven};
}

const PATHHINT *HintFor(PCSZ psz) {
    const PATHHINT &hint = part.word.hintNow;
    return hint.pch && hint.pch == psz ? &hint : nullptr;
}

size_t PathLength(PCSZ psz) {
    const PATHHINT *ph = HintFor(psz);
    return ph ? ph->cch : strlen(psz);
}

size_t Agreed(const AGREE &agree, PCSZ psz) {
    return HintFor(psz) && agree.pch == psz ? agree.cchEnd : 0;
}

void Agree(AGREE &agree, PCSZ psz, size_t cchEnd) {
    agree.pch = HintFor(psz) ? psz : nullptr;
    agree.cchEnd = cchEnd;
}

bool KeepPath(KEPTPATH &kp, PCSZ psz, size_t cch) {
    kp.cch = cch;
    kp.str.Cut(0);
    Agree(kp.agree, psz, cch);
    return kp.agree.pch || kp.str.Assign(psz, cch);
}

bool StartsWithKept(const KEPTPATH &kp, PCSZ psz) {
    if (Agreed(kp.agree, psz) >= kp.cch) return true;
    return kp.str.c == kp.cch && memcmp(kp.str.Sz(), psz, kp.cch) == 0;
}

