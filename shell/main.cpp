#include "tarnwick.h"

#include <csignal>
#include <cstdlib>

namespace {

/* A run stopped on request ends by the signal that asked, as if it had not been caught:
** the shell then tells it so (status 128 + the signal), and an interrupted script stops. */
[[noreturn]] void EndProcess(int iStatus) {
    int iSignal = iStopSignal.load();
    if (iSignal && iStatus == 128 + iSignal) {
        signal(iSignal, SIG_DFL);
        raise(iSignal);
    }
    exit(iStatus);
}

} // namespace

int main(int argc, char **argv) { EndProcess(TarnwickMain(argc, argv, EndProcess)); }
