/* runstate.cpp: the program's shared state back to its initial values. */
#include "runstate.h"

#include "doscalls.h"
#include "run.h"
#include "engine.h"
#include "report.h"

#include <cstdio>

void ResetProgramState() {
    if (fpLogging) fclose(fpLogging);
    fpLogging = nullptr;
    fLogLineOpen = false;
    fLogBatch = false;
    PlatBeforeChange(nullptr);
    fConsoleLost = false;
    chError[0] = '\0';
    chLoggingFile[0] = '\0';
    fBypassErrors = 1;
    TwkFreeTree();
    PlatEndRun();
}
