/* tarnwick.h: the program's main module. */
#pragma once

#include <atomic>

/* The signal (SIGINT, SIGTERM, SIGHUP) that asked the run to stop, or 0: the one flag the
** shell's signal handler sets, which is all a handler may safely touch. The run value is
** handed it to read (TWKRUN's piStop); main() reads it to end by that signal. */
extern std::atomic<int> iStopSignal;

/* TarnwickMain: the whole program. Reads the command line, shows the usage text or the
** parameter messages, or runs the two passes over the start directory. Returns the exit
** status: 0 after a run that ended normally (skipped failures included) or the usage
** text; 1 after a parameter message or a failure that ended the run. main() is this call;
** it is a function of its own so that tests can run the program in their own process.
** pfnEnd (unless null) ends the process with the status of a run, in place of the return,
** while the run's tree is still held: the process's end lets it go at once. */
int TarnwickMain(int argc, char **argv, void (*pfnEnd)(int iStatus) = nullptr);

/* ThreadsForProcessors: how many threads -j alone deletes with on cCpus processors: 2 for
** each, no fewer than 16 and no more than 64; 64 where fFileSystemWaits, the start
** directory's file system serving each call from another process or machine; no more
** than cAtOnce where that is not 0, what the file system takes at once to advantage. */
unsigned ThreadsForProcessors(unsigned cCpus, bool fFileSystemWaits, unsigned cAtOnce = 0);

/* ThreadsWanted: the threads a run of -j<cThreads> asks for: cThreads, no more than
** cAtOnce where that is not 0; -j alone (C_THREADS_CHOSEN) as ThreadsForProcessors says. */
unsigned ThreadsWanted(unsigned cThreads, unsigned cCpus, bool fFileSystemWaits, unsigned cAtOnce);
