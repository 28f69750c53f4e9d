/* syscost.cpp: what one call of each kind the program makes per file costs on this machine,
** on N files of the directory given: statx, getxattrat, fchmodat2, unlinkat, and a null
** system call for the cost of entering the kernel at all. The floor of the program's
** ratio to rm -rf follows: (statx + getxattrat + unlinkat) / unlinkat per file. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct XATTR_ARGS {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <empty scratch directory> <files>\n", argv[0]);
        return 2;
    }
    int n = atoi(argv[2]);
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (fd < 0 || n <= 0) return 2;
    char ach[32];
    for (int i = 0; i < n; i++) {
        snprintf(ach, sizeof ach, "f%d", i);
        close(openat(fd, ach, O_CREAT | O_WRONLY, 0644));
    }
    double t = Now();
    for (int i = 0; i < n; i++) syscall(SYS_getppid);
    double tNull = (Now() - t) / n;
    struct statx stx;
    t = Now();
    for (int i = 0; i < n; i++) {
        snprintf(ach, sizeof ach, "f%d", i);
        statx(fd, ach, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx);
    }
    double tStatx = (Now() - t) / n;
    char achValue[64];
    XATTR_ARGS args = {reinterpret_cast<uintptr_t>(achValue), sizeof achValue, 0};
    t = Now();
    for (int i = 0; i < n; i++) {
        snprintf(ach, sizeof ach, "f%d", i);
        syscall(464 /* getxattrat */, fd, ach, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
    }
    double tXattr = (Now() - t) / n;
    t = Now();
    for (int i = 0; i < n; i++) {
        snprintf(ach, sizeof ach, "f%d", i);
        syscall(452 /* fchmodat2 */, fd, ach, 0644, AT_SYMLINK_NOFOLLOW);
    }
    double tChmod = (Now() - t) / n;
    t = Now();
    for (int i = 0; i < n; i++) {
        snprintf(ach, sizeof ach, "f%d", i);
        unlinkat(fd, ach, 0);
    }
    double tUnlink = (Now() - t) / n;
    printf("null %.2f us, statx %.2f us, getxattrat %.2f us, fchmodat2 %.2f us, unlinkat %.2f us; "
           "floor of the ratio to rm -rf: %.2f\n",
           tNull * 1e6, tStatx * 1e6, tXattr * 1e6, tChmod * 1e6, tUnlink * 1e6,
           (tStatx + tXattr + tUnlink) / tUnlink);
    return 0;
}
