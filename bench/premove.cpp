/* premove.cpp: a plain parallel remover, to measure -J against.
**
** Workers take directories from one queue: each lists its directory once, unlinks every
** file, and queues every subdirectory; a directory whose listing is done and whose
** subdirectories are all gone is removed, and so, in turn, may its parent be. It keeps no
** order, clears no attribute, reads no stored attribute and writes no record: the least a
** parallel removal of a tree can be.
**
**     twk_premove [-t THREADS] DIR
**
** It reports nothing but a count of what it could not remove: it is a measure, not a tool. */
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct NODE {
    NODE *pParent;
    std::string strPath;
    std::atomic<int> cPending{1}; /* its own listing, then one for each subdirectory */
};

std::mutex mtx;
std::condition_variable cv;
std::deque<NODE *> queue;
bool fDone = false;
std::atomic<long> cFailed{0};

void Push(NODE *p) {
    std::lock_guard<std::mutex> lock(mtx);
    queue.push_back(p);
    cv.notify_one();
}

/* One of p's own tokens is done: remove what has nothing left under it, upwards. */
void Release(NODE *p) {
    while (p && p->cPending.fetch_sub(1) == 1) {
        if (rmdir(p->strPath.c_str()) != 0) cFailed++;
        NODE *pParent = p->pParent;
        if (!pParent) {
            std::lock_guard<std::mutex> lock(mtx);
            fDone = true;
            cv.notify_all();
        }
        delete p;
        p = pParent;
    }
}

void Work() {
    for (;;) {
        NODE *p;
        {
            std::unique_lock<std::mutex> lock(mtx);
            cv.wait(lock, [] { return fDone || !queue.empty(); });
            if (queue.empty()) return;
            p = queue.front();
            queue.pop_front();
        }
        int fd = open(p->strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *pdir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!pdir) {
            cFailed++;
            if (fd >= 0) close(fd);
        } else {
            while (struct dirent *pde = readdir(pdir)) {
                const char *psz = pde->d_name;
                if (psz[0] == '.' && (!psz[1] || (psz[1] == '.' && !psz[2]))) continue;
                bool fDir = pde->d_type == DT_DIR;
                if (pde->d_type == DT_UNKNOWN) {
                    struct stat st;
                    fDir = fstatat(fd, psz, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                if (fDir) {
                    NODE *pChild = new NODE{p, p->strPath + "/" + psz};
                    p->cPending++;
                    Push(pChild);
                } else if (unlinkat(fd, psz, 0) != 0) {
                    cFailed++;
                }
            }
            closedir(pdir);
        }
        Release(p);
    }
}

} // namespace

int main(int argc, char **argv) {
    unsigned cThreads = 8;
    int i = 1;
    if (i + 1 < argc && !strcmp(argv[i], "-t")) {
        cThreads = static_cast<unsigned>(atoi(argv[i + 1]));
        i += 2;
    }
    if (i + 1 != argc || cThreads < 1) {
        fprintf(stderr, "usage: twk_premove [-t THREADS] DIR\n");
        return 2;
    }
    Push(new NODE{nullptr, argv[i]});
    std::vector<std::thread> aThreads;
    for (unsigned k = 0; k < cThreads; k++) aThreads.emplace_back(Work);
    for (std::thread &th : aThreads) th.join();
    if (cFailed) fprintf(stderr, "%ld not removed\n", cFailed.load());
    return cFailed ? 1 : 0;
}
