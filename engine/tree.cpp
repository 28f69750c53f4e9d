/* tree.cpp: the tree of directories, and the one path a walk keeps through it.
**
** Layout: the path buffer; the nodes; the walk. The order of each pass is in internal.h,
** where both its runs (on one thread and on several) take it from.
**
** The tree keeps each directory's own name only; a thread's path is built as its walk moves,
** so that the tree's memory grows with its names and not with its depth squared, and no
** step copies a whole path. */
#include "internal.h"

#include <cstdlib>
#include <cstring>

/* ---------------------------------------------------------------- the path */

bool PathPut(PATHBUF &pb, size_t cchKeep, const char *pch, size_t cch) {
    const char *pchWas = pb.p;
    if (!pb.Put(cchKeep, pch, cch)) return false;
    /* Moved: the layer's copy of what stayed no longer lies where it was. */
    if (pb.p != pchWas) pb.cchSame = 0;
    if (cchKeep < pb.cchSame) pb.cchSame = cchKeep;
    return true;
}

void PathCut(PATHBUF &pb, size_t cch) {
    if (cch < pb.cchSame) pb.cchSame = cch;
    pb.Cut(cch);
}

const char *ForCall(PATHBUF &pb) {
    PlatPathHint(pb.p, pb.c, pb.cchSame);
    pb.cchSame = pb.c;
    return pb.p;
}

size_t PutPattern(PATHBUF &pb, size_t cchDir) {
    size_t cchPrefix = cchDir > 0 && pb.p[cchDir - 1] == PLAT_SEP ? cchDir : cchDir + 1;
    if ((cchPrefix > cchDir && !PathPut(pb, cchDir, &PLAT_SEP, 1)) || !PathPut(pb, cchPrefix, "*.*", 3))
        return 0;
    return cchPrefix;
}

FAILURE NoMemory() { return FAILURE{FAIL_MEMORY}; }

FAILURE Stopped() { return FAILURE{FAIL_UNKNOWN}; }

/* ---------------------------------------------------------------- the nodes */

FAILURE MakeRoot(TREE &tree, const char *pchStartDir) {
    DIRTREE *pdt = static_cast<DIRTREE *>(calloc(1, sizeof(DIRTREE)));
    if (!pdt) return NoMemory();
    tree.pdtRoot = pdt;
    size_t cchStart = strlen(pchStartDir);
    pdt->pchName = static_cast<char *>(malloc(cchStart + 1));
    if (!pdt->pchName) return NoMemory();
    memcpy(pdt->pchName, pchStartDir, cchStart + 1);
    tree.fRootEndsInSep = cchStart > 0 && pchStartDir[cchStart - 1] == PLAT_SEP;
    if (!PathPut(tree.path, 0, pchStartDir, cchStart)) return NoMemory();
    return FAILURE{};
}

DIRTREE *AddNode(DIRTREE *pdtParent, DIRTREE *pdtLast, const char *pchName, size_t cchName) {
    DIRTREE *pdt = static_cast<DIRTREE *>(calloc(1, sizeof(DIRTREE)));
    if (!pdt) return nullptr;
    pdt->pchName = static_cast<char *>(malloc(cchName + 1));
    if (!pdt->pchName) {
        free(pdt);
        return nullptr;
    }
    memcpy(pdt->pchName, pchName, cchName);
    pdt->pchName[cchName] = '\0';
    pdt->pdtParent = pdtParent;
    if (!pdtLast) {
        pdtParent->pdtChild = pdt;
    } else {
        pdtLast->pdtNext = pdt;
        pdt->pdtPrev = pdtLast;
    }
    return pdt;
}

void UnlinkNode(DIRTREE *pdt) {
    if (pdt->pdtPrev) pdt->pdtPrev->pdtNext = pdt->pdtNext;
    else pdt->pdtParent->pdtChild = pdt->pdtNext;
    if (pdt->pdtNext) pdt->pdtNext->pdtPrev = pdt->pdtPrev;
    free(pdt->pchName);
    free(pdt);
}

void TwkFreeTree(TREE &tree) {
    /* Post-order without recursion: the tree may be deeper than the stack allows. */
    DIRTREE *pdt = tree.pdtRoot;
    while (pdt) {
        if (pdt->pdtChild) {
            pdt = pdt->pdtChild;
            continue;
        }
        DIRTREE *pdtNext = pdt->pdtNext ? pdt->pdtNext : pdt->pdtParent;
        if (pdt->pdtParent && pdt->pdtParent->pdtChild == pdt) pdt->pdtParent->pdtChild = pdt->pdtNext;
        free(pdt->pchName);
        free(pdt);
        pdt = pdtNext;
    }
    tree.pdtRoot = nullptr;
    tree.path.Free();
    tree.path.cchSame = 0;
}

/* ---------------------------------------------------------------- the walk */

namespace {

/* wk's path holds the path of pdt's parent: make it pdt's. A start directory given with a
** trailing separator shares it with its children's paths (no second one is added). */
bool WalkDown(WORKER &wk, const DIRTREE *pdt) {
    size_t cch = wk.path.c;
    if (!(pdt->pdtParent == wk.tree.pdtRoot && wk.tree.fRootEndsInSep) && !PathPut(wk.path, cch++, &PLAT_SEP, 1))
        return false;
    return PathPut(wk.path, cch, pdt->pchName, strlen(pdt->pchName));
}

/* wk's path holds the path of pdt, not the root: make it its parent's. */
void WalkUp(WORKER &wk, const DIRTREE *pdt) {
    size_t cch = wk.path.c - strlen(pdt->pchName);
    if (!(pdt->pdtParent == wk.tree.pdtRoot && wk.tree.fRootEndsInSep)) cch--;
    PathCut(wk.path, cch);
}

} // namespace

bool WalkFromRoot(WORKER &wk) {
    wk.w.pdt = wk.tree.pdtRoot;
    wk.w.depth = 0;
    return PathPut(wk.path, 0, wk.tree.pdtRoot->pchName, strlen(wk.tree.pdtRoot->pchName));
}

bool WalkTo(WORKER &wk, const DIRTREE *pdt, uint32_t depth) {
    WALKER &w = wk.w;
    /* The nearest common directory first, without moving: should memory run out, w and
    ** the path stay as they were, and a later walk from there goes where it must. */
    const DIRTREE *pdtUp = w.pdt;
    uint32_t dUp = w.depth;
    w.vDown.Clear();
    for (; depth > dUp; depth--, pdt = pdt->pdtParent)
        if (!w.vDown.Push(pdt)) return false;
    for (; dUp > depth; dUp--) pdtUp = pdtUp->pdtParent;
    for (; pdtUp != pdt; pdtUp = pdtUp->pdtParent, pdt = pdt->pdtParent)
        if (!w.vDown.Push(pdt)) return false;
    /* Up to it, then down; w always says where the path stands. */
    for (; w.pdt != pdtUp; w.depth--) {
        WalkUp(wk, w.pdt);
        w.pdt = w.pdt->pdtParent;
    }
    while (w.vDown.c > 0) {
        const DIRTREE *p = w.vDown.Back();
        w.vDown.Pop();
        if (!WalkDown(wk, p)) return false;
        w.pdt = p;
        w.depth++;
    }
    return true;
}
