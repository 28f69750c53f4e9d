/* runstate.h: put the program's shared state back to what a new process starts with, so
** that one process can run the program many times (the tests, the fuzzers). Leaves the
** seams of the file-system layer as they are. */
#pragma once

void ResetProgramState();
