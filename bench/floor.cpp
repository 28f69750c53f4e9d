/* floor.cpp: the least work the job can be done with, to measure the program against.
**
** Walks the tree fd-relative, in one pass, and makes per item exactly the calls the job
** must make: each directory is read twice (once to find its subdirectories, once for its
** files), each file gets one status, one read of user.DOSATTRIB and one unlink, each
** directory one removal. With -l LOG it also writes the lines the program's log would
** hold for the same tree, each line one write() of its own, in the same words.
**
**     twk_floor [-l LOG] DIR
**
** It clears no attribute (on Linux nothing of an item stops the removal of its name) and
** reports nothing: it is a measure, not a tool. */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

namespace {

int fdLog = -1;
char achStamp[32];
time_t tStamp = -1;

void Log(const std::string &strText) {
    if (fdLog < 0) return;
    time_t t = time(nullptr);
    if (t != tStamp) {
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(achStamp, sizeof achStamp, "%m/%d/%y %H:%M:%S ", &tm);
        tStamp = t;
    }
    std::string strLine = achStamp + strText + "\n";
    if (write(fdLog, strLine.data(), strLine.size()) < 0) {}
}

struct XATTR_ARGS {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

bool fNoGetxattrat = false;

void ReadDosAttrib(int fdDir, const char *pszName) {
    char ach[256];
    if (!fNoGetxattrat) {
        XATTR_ARGS args = {reinterpret_cast<uintptr_t>(ach), sizeof ach, 0};
        long rc = syscall(SYS_getxattrat, fdDir, pszName, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
        if (rc >= 0 || errno != ENOSYS) return;
        fNoGetxattrat = true;
    }
    std::string str = "/proc/self/fd/" + std::to_string(fdDir) + "/" + pszName;
    lgetxattr(str.c_str(), "user.DOSATTRIB", ach, sizeof ach);
}

/* All names of the directory open on fd, with their types; rewinds first. */
std::vector<std::pair<std::string, unsigned char>> ReadDir(int fd) {
    std::vector<std::pair<std::string, unsigned char>> a;
    static char achBuf[256 * 1024];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        long cb = syscall(SYS_getdents64, fd, achBuf, sizeof achBuf);
        if (cb <= 0) break;
        for (long off = 0; off < cb;) {
            unsigned short cbRec;
            memcpy(&cbRec, achBuf + off + 16, sizeof cbRec);
            const char *pszName = achBuf + off + 19;
            unsigned char type = static_cast<unsigned char>(achBuf[off + 18]);
            off += cbRec;
            if (!strcmp(pszName, ".") || !strcmp(pszName, "..")) continue;
            a.emplace_back(pszName, type);
        }
    }
    return a;
}

/* Remove the directory open on fd, at strPath, and all below it; then the caller removes
** the directory itself. */
void Empty(int fd, const std::string &strPath) {
    Log("Doing Find First for " + strPath + "/*.*");
    auto aAll = ReadDir(fd);
    for (const auto &[strName, type] : aAll)
        if (type == DT_DIR) {
            Log("Found Directory " + strPath + "/" + strName);
            int fdSub = openat(fd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fdSub < 0) continue;
            Empty(fdSub, strPath + "/" + strName);
            close(fdSub);
            Log("Directory " + strPath + "/" + strName + " Attributes are 10");
            Log("Deleting Directory " + strPath + "/" + strName);
            unlinkat(fd, strName.c_str(), AT_REMOVEDIR);
        }
    Log("Find Next Returned 18");
    Log("Starting File Delete for Directory " + strPath);
    Log("Doing Find First for " + strPath + "/*.*");
    for (const auto &[strName, type] : ReadDir(fd)) {
        if (type == DT_DIR) continue;
        struct statx stx;
        statx(fd, strName.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx);
        if (S_ISREG(stx.stx_mode)) ReadDosAttrib(fd, strName.c_str());
        Log("File " + strPath + "/" + strName + " Attributes are 20");
        Log("Deleting File " + strPath + "/" + strName);
        unlinkat(fd, strName.c_str(), 0);
    }
    Log("Find Next Returned 18");
}

} // namespace

int main(int argc, char **argv) {
    int i = 1;
    if (i + 1 < argc && !strcmp(argv[i], "-l")) {
        fdLog = open(argv[i + 1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        i += 2;
    }
    if (i != argc - 1) {
        fprintf(stderr, "usage: twk_floor [-l LOG] DIR\n");
        return 2;
    }
    std::string strRoot = argv[i];
    Log("Morlune = Version 5.00.21");
    Log("Root Directory is " + strRoot);
    int fd = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 1;
    Empty(fd, strRoot);
    close(fd);
    Log("Directory " + strRoot + " Attributes are 10");
    Log("Deleting Directory " + strRoot);
    return rmdir(strRoot.c_str()) == 0 ? 0 : 1;
}
