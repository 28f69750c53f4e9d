/* runstate.cpp: the program's shared state back to its initial values. */
#include "runstate.h"

#include "doscalls.h"
#include "run.h"

void ResetProgramState() {
    /* A run's state is its own value, gone with it; what the layer keeps across runs is not. */
    PlatLinesBeforeChange(nullptr);
    PlatEndRun();
}
