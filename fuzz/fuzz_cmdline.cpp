/* fuzz_cmdline.cpp: the command line, fuzzed. The input is split at NUL bytes into
** arguments. Nothing may be deleted or written outside a scratch directory: every
** file-system call of the layer is made to answer "path not found" (so the run sequence
** finds nothing to delete), the working directory is a scratch directory while the program
** runs, and in the value of every -l and -r each '/' is replaced by an 'x', so that a log or
** a record is only ever made there: a name of one part is the scratch directory's. The
** parser's limits depend on lengths, and its refusals on the letters, which this keeps. */
#include "doscalls.h"
#include "report.h"
#include "runstate.h"
#include "tarnwick.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* Every one of the seven calls answers "path not found". */
constexpr DOSCALLS dosNothingThere = {
    [](PCSZ, PHDIR, ULONG, PVOID, ULONG, PULONG, ULONG) { return ERROR_PATH_NOT_FOUND; },
    [](HDIR, PVOID, ULONG, PULONG) { return ERROR_PATH_NOT_FOUND; },
    [](HDIR) { return ERROR_PATH_NOT_FOUND; },
    [](PCSZ, ULONG, PVOID, ULONG) { return ERROR_PATH_NOT_FOUND; },
    [](PCSZ, ULONG, PVOID, ULONG, ULONG) { return ERROR_PATH_NOT_FOUND; },
    [](PCSZ) { return ERROR_PATH_NOT_FOUND; },
    [](PCSZ) { return ERROR_PATH_NOT_FOUND; },
};

int fdScratch = -1, fdHome = -1;
char achScratch[] = "/tmp/twk-fuzz.XXXXXX";

/* The logs and records the runs made are files of one part each in the scratch directory:
** they go with it when the fuzzer ends. */
void RemoveScratch() {
    if (DIR *pdir = fdopendir(dup(fdScratch))) {
        while (struct dirent *pde = readdir(pdir))
            if (strcmp(pde->d_name, ".") && strcmp(pde->d_name, "..")) unlinkat(dirfd(pdir), pde->d_name, 0);
        closedir(pdir);
    }
    rmdir(achScratch);
}

void Setup() {
    if (fdScratch >= 0) return;
    if (!mkdtemp(achScratch)) abort();
    fdScratch = open(achScratch, O_RDONLY | O_DIRECTORY);
    atexit(RemoveScratch);
    fdHome = open(".", O_RDONLY | O_DIRECTORY);
    int fdNull = open("/dev/null", O_WRONLY);
    dup2(fdNull, 1);
    close(fdNull);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb) {
    Setup();
    std::vector<std::string> aArgs;
    std::string strCur;
    for (size_t i = 0; i < cb && aArgs.size() < 16; i++) {
        if (pb[i] == 0) {
            aArgs.push_back(strCur);
            strCur.clear();
        } else {
            strCur += static_cast<char>(pb[i]);
        }
    }
    if (!strCur.empty() && aArgs.size() < 16) aArgs.push_back(strCur);
    for (std::string &str : aArgs)
        if (str.size() > 2 && str[0] == '-' && strchr("lLrR", str[1]))
            for (size_t i = 2; i < str.size(); i++)
                if (str[i] == '/') str[i] = 'x';

    std::vector<char *> argv = {const_cast<char *>("tarnwick")};
    for (std::string &str : aArgs) argv.push_back(str.data());
    argv.push_back(nullptr);
    dosCur = dosNothingThere;
    /* libFuzzer reads its corpus by relative paths between runs: leave the scratch
    ** directory again after each. */
    if (fchdir(fdScratch) != 0) abort();
    int iStatus = TarnwickMain(static_cast<int>(argv.size() - 1), argv.data());
    if (fchdir(fdHome) != 0) abort();
    if (iStatus != 0 && iStatus != 1) abort();

    ResetProgramState();
    return 0;
}
