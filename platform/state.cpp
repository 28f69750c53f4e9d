/* state.cpp: the run's value and each thread's part of it (state.h), defined once. */
#include "layer.h"

constinit START start;
constinit thread_local PART part;
