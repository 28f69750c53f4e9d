/* command.h: the command line, as the run sequence sees it. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "report.h"

/* -J: at most this many threads; C_THREADS_CHOSEN (-J alone) is decided once the start
** directory is known. */
constexpr unsigned C_THREADS_MAX = 64;
constexpr unsigned C_THREADS_CHOSEN = ~0u;

/* What the command line asks for, read without touching anything: the options of a run
** (report.h's OPTIONS, which the run value keeps read-only), or the text to show, or the
** parameter that is refused. */
enum ASK {
    ASK_RUN,          /* run, or show the usage text when no start directory is named */
    ASK_HELP,         /* --help */
    ASK_VERSION,      /* --version */
    ASK_BAD_SWITCH,   /* Emsg1 for pszBad, the switch */
    ASK_BAD_ROOT,     /* Emsg3 for pszBad, the value of -I */
    ASK_BAD_PARAMETER, /* Emsg29 for pszBad, the value of -L, or Emsg4 (pszBad null); then Emsg5 */
    ASK_BAD_RECORD     /* Emsg30 for pszBad, the value of -R; then Emsg5 */
};

struct COMMAND {
    ASK ask = ASK_RUN;
    const char *pszBad = nullptr;
    int iEnd = 1; /* argv[1] .. argv[iEnd - 1] were read as switches */
    OPTIONS opt;
};

/* ReadCommandLine: read the switches of argv as far as the first that ends the command
** line; see command.cpp. BeginRuns: begin the run on each start directory cmd read, in
** turn; a refused one makes cmd ask for its Emsg3. RefuseCommand: the parameter message
** cmd asks for, on run's console, and status 1. ShowUsage: the usage text, with fSwitches the line of each
** switch; status 0 unless it could not be written. */
COMMAND ReadCommandLine(int argc, char **argv);
void BeginRuns(char **argv, COMMAND &cmd);
int RefuseCommand(TWKRUN &run, const COMMAND &cmd);
int ShowUsage(TWKRUN &run, bool fSwitches);
