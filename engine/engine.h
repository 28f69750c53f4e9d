/* engine.h: the tree removal engine: discovery of the directory tree, removal of the files
** of one directory, and deletion of the tree deepest first. Every pass returns report.h's
** FAILURE: what ended it, with the call's code and the item, or none (code 0). */
#pragma once

#include <cstddef>
#include <cstdint>

#include "report.h"

/* One directory of the tree. The children of a directory form a doubly linked list in the
** order the search returned them, entered through the parent's pdtChild. */
struct DIRTREE {
    char *pchName;       /* the directory's own name, a heap string of exactly the needed
                         ** length; the root keeps the start directory as given. A path is
                         ** built from the names only where it is needed, so the tree's
                         ** memory grows with its names, not with its depth squared. */
    DIRTREE *pdtParent;  /* null for the root */
    DIRTREE *pdtPrev;    /* the sibling found before this one */
    DIRTREE *pdtNext;    /* the sibling found after this one */
    DIRTREE *pdtChild;   /* the first subdirectory found */
    uint64_t ino;        /* its number when the first pass listed it; 0 not known */
};

/* A path that grows and shrinks at its end. Its storage is kept from one use to the next;
** a failed allocation is told by the result, never thrown. */
struct PATHBUF : STR {
    size_t cchSame = 0; /* leading characters unchanged since the layer last saw the path */
};

/* The tree of one run, owned by the caller of the passes: its root (null when there is
** none), whether the start directory was given with a trailing separator, which its
** children's paths share, and the path of the run's own thread, where a failure a pass
** returns names its item until the next pass. */
struct TREE {
    DIRTREE *pdtRoot = nullptr;
    bool fRootEndsInSep = false;
    PATHBUF path;
};

/* Each pass works for run (its options, its outputs, its stop request) on tree.
**
** TwkBuildTree: search pchStartDir and every directory below it for subdirectories and
** record them under tree.pdtRoot, depth first, each directory before its subdirectories and
** the subdirectories of one directory from the last found to the first. Files are not
** looked at and nothing is changed on disk.
** Returns 0 with tree.pdtRoot set when the tree is complete, or 0 with it null when the
** start directory, or a directory of the tree when its turn came, was not found.
** Otherwise FAIL_MEMORY, FAIL_FIND_FIRST, FAIL_FIND_NEXT or FAIL_FIND_CLOSE, which always
** end the run, naming no item. */
FAILURE TwkBuildTree(TWKRUN &run, TREE &tree, const char *pchStartDir);

/* TwkBuildTreeParallel: as TwkBuildTree(), with cThreads threads searching directories at
** once and each search's log lines put out in the order TwkBuildTree() gives them, so
** that the log and the tree are the same. At most C_AHEAD searches done wait for their
** turn in the log at a time. A failure ends the scan where TwkBuildTree() would end it. */
FAILURE TwkBuildTreeParallel(TWKRUN &run, TREE &tree, const char *pchStartDir, unsigned cThreads);

/* TwkDoDelete: empty and delete every directory of the tree under tree.pdtRoot, each after all
** of its subdirectories, the start directory last. A directory that cannot be deleted is
** reported and left when the run skips failures. Returns 0 when the walk reached its end, or
** the failure of emptying a directory (remove.cpp's TwkDeleteFiles() tells which),
** FAIL_QUERY_PATH_INFO or FAIL_SET_PATH_INFO (naming no item), FAIL_DELETE_DIR (naming
** the directory) or FAIL_MEMORY. Only the root's trailing separator is changed in the
** tree. Called only when tree.pdtRoot is set. */
FAILURE TwkDoDelete(TWKRUN &run, TREE &tree);

/* TwkDoDeleteParallel: as TwkDoDelete(), with cThreads threads deleting directories whose
** subdirectories are gone at once, and each directory's log lines and reports put out in
** the order TwkDoDelete() gives them, so that a run that reaches its end writes the same
** (time stamps aside) and leaves the same tree. At most C_AHEAD directories from the one
** whose steps are being put on record are under way at a time. A failure that ends the
** run ends it as TwkDoDelete() would, after what the directories before it put out; the
** directories under way after it stop at their next file, and what they did is not on
** record. Only for a run that skips failures. */
constexpr unsigned C_AHEAD = 256;
/* A directory under way keeps up to this much of its lines and reports before it waits for
** its turn in the record, so that what the run keeps stays bounded. */
constexpr size_t CB_OUT_KEPT = 64 * 1024;
FAILURE TwkDoDeleteParallel(TWKRUN &run, TREE &tree, unsigned cThreads);

/* TwkFreeTree: release every node of tree, and its path. */
void TwkFreeTree(TREE &tree);
