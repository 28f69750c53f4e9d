/* pathword.cpp: the caller's word on the paths it gives (PlatPathHint()), and what the
** layer keeps of a path that a later call must tell again. Uses nothing of the layer.
**
** A caller that keeps its path in one buffer, changed only at its end, says how much of
** each path is as in the call before: on a deep tree that is nearly all of every path,
** which then is neither measured nor compared again. */
#include "layer.h"

#include <cstring>
#include <initializer_list>

void FreePathState() {
    for (KEPTPATH *pkp : {&part.kpQueried, &part.kpSearch, &part.kpHeld}) pkp->str.Free();
}

void PlatPathHint(PCSZ pch, size_t cch, size_t cchSame) {
    part.word.given = GIVEN{pch, cch, cchSame < cch ? cchSame : cch, ++part.word.seqGiven};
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

