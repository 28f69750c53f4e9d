/* pathword.cpp: the caller's word on the paths it gives (PlatPathHint()), and what the
** layer keeps of a path that a later call must tell again. Uses nothing of the layer.
**
** A caller that keeps its path in one buffer, changed only at its end, says how much of
** each path is as in the call before: on a deep tree that is nearly all of every path,
** which then is neither measured nor compared again. */
#include "layer.h"

#include <cstring>
#include <initializer_list>

thread_local AGREE agreeCursor;
thread_local KEPTPATH kpSearch, kpHeld, kpQueried;

namespace {

/* The caller's word on the next call's path, and on the calls before it. */
struct GIVEN {
    PCSZ pch;
    size_t cch;
    size_t cchSame;
    uint64_t seq;
};
thread_local GIVEN given = {nullptr, 0, 0, 0};
thread_local uint64_t seqGiven = 0, seqTaken = 0;
thread_local PCSZ pchTaken = nullptr;
thread_local PATHHINT hintNow = {nullptr, 0, 0};

void ShrinkAgree(AGREE &agree, PCSZ pch, bool fChained, size_t cchSame) {
    if (!fChained) agree.pch = nullptr;
    else if (agree.pch == pch && agree.cchEnd > cchSame) agree.cchEnd = cchSame;
}

} // namespace

void TakeHint() {
    if (!given.pch) {
        hintNow.pch = nullptr;
        return;
    }
    bool fChained = given.seq == seqTaken + 1 && given.pch == pchTaken;
    seqTaken = given.seq;
    pchTaken = given.pch;
    hintNow = PATHHINT{given.pch, given.cch, fChained ? given.cchSame : 0};
    for (AGREE *pa : {&agreeCursor, &kpSearch.agree, &kpHeld.agree, &kpQueried.agree})
        ShrinkAgree(*pa, given.pch, fChained, given.cchSame);
    given.pch = nullptr;
}

void EndHint() { hintNow.pch = nullptr; }


void FreePathState() {
    for (KEPTPATH *pkp : {&kpQueried, &kpSearch, &kpHeld}) pkp->str.Free();
}

void PlatPathHint(PCSZ pch, size_t cch, size_t cchSame) {
    given = GIVEN{pch, cch, cchSame < cch ? cchSame : cch, ++seqGiven};
}

const PATHHINT *HintFor(PCSZ psz) { return hintNow.pch && hintNow.pch == psz ? &hintNow : nullptr; }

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

