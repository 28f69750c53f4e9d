/* engine.cpp: discovery, file removal and bottom-up deletion.
**
** Layout: the failure helper; TwkBuildTree (the first pass); TwkDeleteFiles and
** TwkDoDelete (the second pass); TwkFreeTree; the public entry points. */
#include "engine.h"

#include "doscalls.h"
#include "report.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

DIRTREE *pdtRoot = nullptr;

namespace {

/* The one place that decides between "report and skip" and "end the run": the failure
** is recorded against pchName; with fBypassErrors 1 it is shown and 0 returned, so the
** caller goes on with the next item; otherwise fCode is returned. */
uint32_t TwkFailure(uint32_t fCode, const char *pchName) {
    pchErrorName = pchName;
    if (fBypassErrors == 1) {
        RecordError(fCode, pchName);
        return 0;
    }
    return fCode;
}

bool IsDotOrDotDot(const char *pch) {
    return pch[0] == '.' && (pch[1] == '\0' || (pch[1] == '.' && pch[2] == '\0'));
}

bool EndsInSep(const std::string &str) { return !str.empty() && str.back() == PLAT_SEP; }

/* The search pattern of the pass and the path of the file being handled. Long-lived, so
** that pchErrorName may point into them after a failure, and so that their storage is
** reused from one directory to the next. */
std::string chFileSpec;
std::string chPathName;

} // namespace

static uint32_t TwkBuildTreePass(const char *pchStartDir) {
    static std::string chPattern;
    FILEFINDBUF3 ffb;
    ULONG cFound;
    HDIR hdir;

    PlatBeginTree(pchStartDir);

    /* 1. The root node holds the start directory exactly as given. */
    DIRTREE *pdt = static_cast<DIRTREE *>(calloc(1, sizeof(DIRTREE)));
    if (!pdt) return FAIL_MEMORY;
    pdtRoot = pdt;
    size_t cchStart = strlen(pchStartDir);
    pdt->pchName = static_cast<char *>(malloc(cchStart + 1));
    if (!pdt->pchName) return FAIL_MEMORY;
    memcpy(pdt->pchName, pchStartDir, cchStart + 1);
    TRACE("Root Directory is %s", PathText(pchStartDir));

    DIRTREE *pdtCur = pdtRoot;
    for (;;) {
        /* 2. Search the current directory for every subdirectory, hidden and system ones
        **    included: a directory left out would keep all above it from being deleted. */
        chPattern.assign(pdtCur->pchName);
        if (!EndsInSep(chPattern)) chPattern += PLAT_SEP;
        size_t cchPrefix = chPattern.size();
        chPattern += "*.*";
        TRACE("Doing Find First for %s", PathText(chPattern.c_str()));
        hdir = HDIR_SYSTEM;
        cFound = 1;
        fDosErr = DosFindFirst(chPattern.c_str(), &hdir,
                               MUST_HAVE_DIRECTORY | FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM,
                               &ffb, sizeof ffb, &cFound, FIL_STANDARD);
        DIRTREE *pdtLast = nullptr;
        if (fDosErr) {
            TRACE("Find First Returned %u", fDosErr);
            if (fDosErr == ERROR_FILE_NOT_FOUND || fDosErr == ERROR_PATH_NOT_FOUND) {
                /* Nothing to delete: the start directory, or one of the tree, is gone. */
                TwkFreeTree();
                fDosErr = 0;
                return 0;
            }
            if (fDosErr != ERROR_NO_MORE_FILES) return FAIL_FIND_FIRST;
            fDosErr = 0;
        } else {
            /* 3. Record each subdirectory, in the order found; only "." and ".." are not
            **    directories of the tree. */
            for (;;) {
                if (!IsDotOrDotDot(ffb.achName)) {
                    DIRTREE *pdtNew = static_cast<DIRTREE *>(calloc(1, sizeof(DIRTREE)));
                    if (!pdtNew) return FAIL_MEMORY;
                    size_t cchName = strlen(ffb.achName);
                    pdtNew->pchName = static_cast<char *>(malloc(cchPrefix + cchName + 1));
                    if (!pdtNew->pchName) {
                        free(pdtNew);
                        return FAIL_MEMORY;
                    }
                    memcpy(pdtNew->pchName, chPattern.data(), cchPrefix);
                    memcpy(pdtNew->pchName + cchPrefix, ffb.achName, cchName + 1);
                    TRACE("Found Directory %s", PathText(pdtNew->pchName));
                    if (!pdtLast) {
                        pdtNew->pdtParent = pdtCur;
                        if (!pdtCur->pdtChild) pdtCur->pdtChild = pdtNew;
                    } else {
                        pdtNew->pdtParent = pdtLast->pdtParent;
                        pdtLast->pdtNext = pdtNew;
                        pdtNew->pdtPrev = pdtLast;
                    }
                    pdtLast = pdtNew;
                }
                cFound = 1;
                fDosErr = DosFindNext(hdir, &ffb, sizeof ffb, &cFound);
                if (fDosErr) {
                    TRACE("Find Next Returned %u", fDosErr);
                    if (fDosErr != ERROR_NO_MORE_FILES) return FAIL_FIND_NEXT;
                    fDosErr = 0;
                    fDosErr = DosFindClose(hdir);
                    if (fDosErr) return FAIL_FIND_CLOSE;
                    break;
                }
            }
        }

        /* 4. Next: the last subdirectory found, else the nearest earlier sibling of this
        **    directory or of one above it; none left means the tree is complete. */
        if (pdtLast)
            pdtCur = pdtLast;
        else {
            while (!pdtCur->pdtPrev) {
                pdtCur = pdtCur->pdtParent;
                if (!pdtCur) return 0;
            }
            pdtCur = pdtCur->pdtPrev;
        }
    }
}

namespace {

/* Clear the attributes of the file chPathName and delete it. Returns 0, also after a
** failure that was reported and skipped, or the code that ends the run. */
uint32_t TwkDeleteOneFile() {
    FILESTATUS3 fs;
    fDosErr = DosQueryPathInfo(chPathName.c_str(), FIL_STANDARD, &fs, sizeof fs);
    if (fDosErr) return TwkFailure(FAIL_QUERY_PATH_INFO, chPathName.c_str());
    TRACE("File %s Attributes are %X", PathText(chPathName.c_str()), fs.attrFile);

    fs.attrFile = FILE_NORMAL;
    fDosErr = DosSetPathInfo(chPathName.c_str(), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
    if (fDosErr) return TwkFailure(FAIL_SET_PATH_INFO, chPathName.c_str());

    TRACE("Deleting File %s", PathText(chPathName.c_str()));
    fDosErr = DosDelete(chPathName.c_str());
    if (fDosErr) return TwkFailure(FAIL_DELETE_FILE, chPathName.c_str());
    return 0;
}

} // namespace

static uint32_t TwkDeleteFilesPass(const char *pchDir) {
    uint32_t fResult = FAIL_UNKNOWN;
    FILEFINDBUF3 ffb;
    ULONG cFound = 1;
    HDIR hdir = HDIR_SYSTEM;

    chFileSpec.assign(pchDir);
    if (!EndsInSep(chFileSpec)) chFileSpec += PLAT_SEP;
    size_t cchPrefix = chFileSpec.size();
    chPathName.assign(chFileSpec);
    chFileSpec += "*.*";

    /* 1. Search for the files of every attribute; directories are not returned. */
    TRACE("Doing Find First for %s", PathText(chFileSpec.c_str()));
    fDosErr = DosFindFirst(chFileSpec.c_str(), &hdir,
                           FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY, &ffb,
                           sizeof ffb, &cFound, FIL_STANDARD);
    if (fDosErr) {
        TRACE("Find First Returned %u", fDosErr);
        if (fDosErr == ERROR_NO_MORE_FILES) return 0;
        return TwkFailure(FAIL_FIND_FIRST, chFileSpec.c_str());
    }

    /* 2. Each file alike, the first included: clear its attributes, then delete it. */
    for (;;) {
        chPathName.resize(cchPrefix);
        chPathName += ffb.achName;
        fResult = TwkDeleteOneFile();
        if (fResult) return fResult;

        cFound = 1;
        fDosErr = DosFindNext(hdir, &ffb, sizeof ffb, &cFound);
        if (fDosErr) {
            TRACE("Find Next Returned %u", fDosErr);
            if (fDosErr == ERROR_NO_MORE_FILES) {
                fDosErr = DosFindClose(hdir);
                if (fDosErr) {
                    /* Never skipped: the search cannot be trusted to be gone. */
                    pchErrorName = nullptr;
                    return FAIL_FIND_CLOSE;
                }
                return 0;
            }
            /* The rest of this directory stays; the next search replaces this one. */
            return TwkFailure(FAIL_FIND_NEXT, nullptr);
        }
    }
}

static uint32_t TwkDoDeletePass() {
    uint32_t fResult = FAIL_UNKNOWN;
    FILESTATUS3 fs;
    int fDescended = 0;
    int fAscended = 0;

    /* The walk starts at the root's last child, or the root when it has none. */
    DIRTREE *pdt = pdtRoot;
    if (pdt->pdtChild) {
        pdt = pdt->pdtChild;
        while (pdt->pdtNext) pdt = pdt->pdtNext;
    }
    for (;;) {
        /* 1. Just stepped down: the last of these siblings comes first. */
        if (fDescended) {
            fDescended = 0;
            while (pdt->pdtNext) pdt = pdt->pdtNext;
        }
        if (pdt->pdtChild && !fAscended) {
            /* 2. Its subdirectories go before it. */
            pdt = pdt->pdtChild;
            fDescended = 1;
        } else {
            /* 3. Its subdirectories are gone: empty it. */
            fAscended = 0;
            TRACE("Starting File Delete for Directory %s", PathText(pdt->pchName));
            fResult = TwkDeleteFiles(pdt->pchName);
            if (fResult) return fResult;

            /* 4. Make the directory itself plain, so that a read-only one goes too. */
            size_t cch = strlen(pdt->pchName);
            if (cch > 0 && pdt->pchName[cch - 1] == PLAT_SEP) pdt->pchName[cch - 1] = '\0';
            fDosErr = DosQueryPathInfo(pdt->pchName, FIL_STANDARD, &fs, sizeof fs);
            if (fDosErr) {
                pchErrorName = nullptr;
                return FAIL_QUERY_PATH_INFO;
            }
            TRACE("Directory %s Attributes are %X", PathText(pdt->pchName), fs.attrFile);
            fs.attrFile = FILE_DIRECTORY;
            fDosErr = DosSetPathInfo(pdt->pchName, FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
            if (fDosErr) {
                pchErrorName = nullptr;
                return FAIL_SET_PATH_INFO;
            }

            /* 5. Remove it. A refusal is reported and skipped, or ends the run under -B. */
            TRACE("Deleting Directory %s", PathText(pdt->pchName));
            fDosErr = DosDeleteDir(pdt->pchName);
            if (fDosErr) {
                fResult = TwkFailure(FAIL_DELETE_DIR, pdt->pchName);
                if (fResult) return fResult;
            }

            /* 6. On to the sibling found before it, or up to the parent. */
            if (pdt->pdtPrev)
                pdt = pdt->pdtPrev;
            else {
                pdt = pdt->pdtParent;
                fAscended = 1;
            }
        }
        if (!pdt) return 0;
    }
}

void TwkFreeTree() {
    /* Post-order without recursion: the tree may be deeper than the stack allows. */
    DIRTREE *pdt = pdtRoot;
    while (pdt) {
        if (pdt->pdtChild) {
            pdt = pdt->pdtChild;
            continue;
        }
        DIRTREE *pdtNext = pdt->pdtNext ? pdt->pdtNext : pdt->pdtParent;
        if (pdt->pdtParent && pdt->pdtParent->pdtChild == pdt)
            pdt->pdtParent->pdtChild = pdt->pdtNext;
        free(pdt->pchName);
        free(pdt);
        pdt = pdtNext;
    }
    pdtRoot = nullptr;
}

/* The public entry points. The strings this engine keeps may fail to allocate; that is a
** memory failure like any other, never the end of the process. */
namespace {

template <typename F> uint32_t Guarded(F pass) {
    try {
        return pass();
    } catch (const std::bad_alloc &) {
        pchErrorName = nullptr;
        return FAIL_MEMORY;
    }
}

} // namespace

uint32_t TwkBuildTree(const char *pchStartDir) {
    return Guarded([&] { return TwkBuildTreePass(pchStartDir); });
}

uint32_t TwkDeleteFiles(const char *pchDir) {
    return Guarded([&] { return TwkDeleteFilesPass(pchDir); });
}

uint32_t TwkDoDelete() {
    return Guarded([] { return TwkDoDeletePass(); });
}
