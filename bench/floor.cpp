/* floor.cpp: the least work the job can be done with, to measure the program against.
**
** Walks the tree fd-relative, in one pass, and makes per item exactly the calls the job
** must make: each directory is read twice (once to find its subdirectories, once for its
** files), each file gets one status, one read of user.DOSATTRIB and one unlink, each
** directory one removal. With -l LOG it also writes the lines the program's log would
** hold for the same tree, in the same words: the lines due before a change in one write()
** just before it, as the log needs them on record then and no sooner.
**
** With -2 it keeps the job's own order as well: every directory is found before anything
** is removed (a first pass that reads each directory, holding the directories' names),
** each listing is taken in byte order, and the second pass removes the tree bottom-up,
** the last subdirectory first. The calls are the same kinds and as many, less the rewinds
** and plus one open and close a directory.
**
**     twk_floor [-2] [-l LOG] DIR
**
** It clears no attribute (on Linux nothing of an item stops the removal of its name) and
** reports nothing: it is a measure, not a tool. */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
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

std::string strDue; /* the lines written before the next change */

void Log(const std::string &strText) {
    if (fdLog < 0) return;
    time_t t = time(nullptr);
    if (t != tStamp) {
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(achStamp, sizeof achStamp, "%m/%d/%y %H:%M:%S ", &tm);
        tStamp = t;
    }
    strDue.append(achStamp).append(strText).append("\n");
}

/* Before each removal, and at the end: the lines due go out in one write. */
void Flush() {
    if (strDue.empty()) return;
    if (write(fdLog, strDue.data(), strDue.size()) < 0) {}
    strDue.clear();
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
    char achPath[4200];
    snprintf(achPath, sizeof achPath, "/proc/self/fd/%d/%s", fdDir, pszName);
    lgetxattr(achPath, "user.DOSATTRIB", ach, sizeof ach);
}

/* fn(name, type) for each name ReadDir() put into vNames. */
template <typename F> void ForEachName(const std::vector<char> &vNames, F fn) {
    for (size_t i = 0; i < vNames.size();) {
        const char *pszName = vNames.data() + i;
        size_t cch = strlen(pszName);
        unsigned char type = static_cast<unsigned char>(vNames[i + cch + 1]);
        i += cch + 2;
        fn(pszName, type);
    }
}

/* The names ReadDir() put into vNames, each with its NUL and type, in byte order. */
void SortNames(std::vector<char> &vNames) {
    const char *pBase = vNames.data();
    std::vector<uint32_t> vOff;
    ForEachName(vNames, [&](const char *pszName, unsigned char) { vOff.push_back(static_cast<uint32_t>(pszName - pBase)); });
    std::sort(vOff.begin(), vOff.end(), [pBase](uint32_t a, uint32_t b) { return strcmp(pBase + a, pBase + b) < 0; });
    std::vector<char> vSorted;
    vSorted.reserve(vNames.size());
    for (uint32_t off : vOff) vSorted.insert(vSorted.end(), pBase + off, pBase + off + strlen(pBase + off) + 2);
    vNames.swap(vSorted);
}

bool fInOrder = false; /* -2 */

/* The names of the directory open on fd, each followed by its NUL and its type, into
** vNames. Rewinds first, except with -2, where every handle is read fresh and the names
** are put in byte order. No allocation once the buffers have grown. */
void ReadDir(int fd, std::vector<char> &vNames) {
    static char achBuf[256 * 1024];
    vNames.clear();
    if (!fInOrder) lseek(fd, 0, SEEK_SET);
    for (;;) {
        long cb = syscall(SYS_getdents64, fd, achBuf, sizeof achBuf);
        if (cb <= 0) break;
        for (long off = 0; off < cb;) {
            unsigned short cbRec;
            memcpy(&cbRec, achBuf + off + 16, sizeof cbRec);
            const char *pszName = achBuf + off + 19;
            char type = achBuf[off + 18];
            off += cbRec;
            if (!strcmp(pszName, ".") || !strcmp(pszName, "..")) continue;
            vNames.insert(vNames.end(), pszName, pszName + strlen(pszName) + 1);
            vNames.push_back(type);
        }
    }
    if (fInOrder) SortNames(vNames);
}

/* The files of the directory open on fd, at strPath (kept only for the log): a status, a
** read of user.DOSATTRIB and an unlink each. vNames is the caller's, to be reused. */
void RemoveFiles(int fd, std::string &strPath, std::vector<char> &vNames) {
    bool fLog = fdLog >= 0;
    size_t cchPath = strPath.size();
    if (fLog) {
        Log("Starting File Delete for Directory " + strPath);
        Log("Doing Find First for " + strPath + "/*.*");
    }
    ReadDir(fd, vNames);
    ForEachName(vNames, [&](const char *pszName, unsigned char type) {
        if (type == DT_DIR) return;
        struct statx stx;
        statx(fd, pszName, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx);
        if (S_ISREG(stx.stx_mode)) ReadDosAttrib(fd, pszName);
        if (fLog) {
            strPath.resize(cchPath);
            strPath.append("/").append(pszName);
            Log("File " + strPath + " Attributes are 20");
            Log("Deleting File " + strPath);
        }
        Flush();
        unlinkat(fd, pszName, 0);
    });
    strPath.resize(cchPath);
    if (fLog) Log("Find Next Returned 18");
}

/* Remove everything below the directory open on fd, at strPath (kept only for the log);
** then the caller removes the directory itself. */
void Empty(int fd, std::string &strPath) {
    std::vector<char> vNames; /* one allocation a directory, as for any listing */
    bool fLog = fdLog >= 0;
    size_t cchPath = strPath.size();
    auto named = [&](const char *pszName) -> const std::string & {
        strPath.resize(cchPath);
        strPath.append("/").append(pszName);
        return strPath;
    };
    if (fLog) Log("Doing Find First for " + named("*.*"));
    ReadDir(fd, vNames);
    ForEachName(vNames, [&](const char *pszName, unsigned char type) {
        if (type != DT_DIR) return;
        if (fLog) Log("Found Directory " + named(pszName));
        int fdSub = openat(fd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fdSub < 0) return;
        named(pszName);
        Empty(fdSub, strPath);
        close(fdSub);
        if (fLog) {
            Log("Directory " + named(pszName) + " Attributes are 10");
            Log("Deleting Directory " + named(pszName));
        }
        Flush();
        unlinkat(fd, pszName, AT_REMOVEDIR);
    });
    strPath.resize(cchPath);
    if (fLog) Log("Find Next Returned 18");
    RemoveFiles(fd, strPath, vNames);
}

/* -2: a directory found in the first pass, with its subdirectories in byte order. */
struct NODE {
    std::string strName;
    std::vector<NODE> vSubs;
};

void Discover(int fd, NODE &node, std::string &strPath) {
    std::vector<char> vNames;
    bool fLog = fdLog >= 0;
    size_t cchPath = strPath.size();
    if (fLog) Log("Doing Find First for " + strPath + "/*.*");
    ReadDir(fd, vNames);
    ForEachName(vNames, [&](const char *pszName, unsigned char type) {
        if (type != DT_DIR) return;
        if (fLog) Log("Found Directory " + strPath + "/" + pszName);
        node.vSubs.push_back(NODE{pszName, {}});
    });
    if (fLog) Log("Find Next Returned 18");
    for (NODE &sub : node.vSubs) {
        int fdSub = openat(fd, sub.strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fdSub < 0) continue;
        strPath.append("/").append(sub.strName);
        Discover(fdSub, sub, strPath);
        strPath.resize(cchPath);
        close(fdSub);
    }
}

/* Remove what the first pass found below the directory open on fd, subdirectories first
** (the last found first), then its files; the caller removes the directory itself. */
void Purge(int fd, const NODE &node, std::string &strPath) {
    bool fLog = fdLog >= 0;
    size_t cchPath = strPath.size();
    for (auto it = node.vSubs.rbegin(); it != node.vSubs.rend(); ++it) {
        int fdSub = openat(fd, it->strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fdSub < 0) continue;
        strPath.append("/").append(it->strName);
        Purge(fdSub, *it, strPath);
        close(fdSub);
        if (fLog) {
            Log("Directory " + strPath + " Attributes are 10");
            Log("Deleting Directory " + strPath);
        }
        strPath.resize(cchPath);
        Flush();
        unlinkat(fd, it->strName.c_str(), AT_REMOVEDIR);
    }
    std::vector<char> vNames;
    RemoveFiles(fd, strPath, vNames);
}

} // namespace

int main(int argc, char **argv) {
    int i = 1;
    for (; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "-2")) fInOrder = true;
        else if (i + 2 < argc && !strcmp(argv[i], "-l"))
            fdLog = open(argv[++i], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        else break;
    }
    if (i != argc - 1) {
        fprintf(stderr, "usage: twk_floor [-2] [-l LOG] DIR\n");
        return 2;
    }
    std::string strRoot = argv[i];
    Log("Morlune = Version 5.00.21");
    Log("Root Directory is " + strRoot);
    int fd = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        Flush();
        return 1;
    }
    std::string strPath = strRoot;
    if (fInOrder) {
        NODE root;
        Discover(fd, root, strPath);
        lseek(fd, 0, SEEK_SET); /* the start directory, read again */
        Purge(fd, root, strPath);
    } else
        Empty(fd, strPath);
    close(fd);
    Log("Directory " + strRoot + " Attributes are 10");
    Log("Deleting Directory " + strRoot);
    Flush();
    return rmdir(strRoot.c_str()) == 0 ? 0 : 1;
}
