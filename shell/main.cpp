#include "tarnwick.h"

#include <csignal>

int main(int argc, char **argv) {
    int iStatus = TarnwickMain(argc, argv);
    /* A run stopped on request ends by the signal that asked, as if it had not been caught:
    ** the shell then tells it so (status 128 + the signal), and an interrupted script stops. */
    int iSignal = iStopSignal.load();
    if (iSignal && iStatus == 128 + iSignal) {
        signal(iSignal, SIG_DFL);
        raise(iSignal);
    }
    return iStatus;
}
