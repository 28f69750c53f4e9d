/* array.h: the growable array and string that every part of the program uses.
**
** The program may run where memory is short, and throwing std::bad_alloc needs memory too:
** under a small enough limit the throw itself ends the process. So nothing here throws.
** Every call that may allocate says by its result whether it could, and leaves the array as
** it was when it could not. T is a plain type that may be copied byte by byte.
**
** An array frees nothing by itself: much of the program's state is per thread, and a
** thread_local with a destructor costs the thread an allocation on its first use, which
** fails, and ends the process, exactly when memory runs out. State that lives as long as a
** thread is freed by name; a local array is an OWNED one. */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

template <typename T> struct ARRAY {
    T *p = nullptr;
    size_t c = 0;
    size_t cCap = 0;

    ARRAY() = default;
    ARRAY(const ARRAY &) = delete;
    ARRAY &operator=(const ARRAY &) = delete;

    void Free() {
        free(p);
        p = nullptr;
        c = cCap = 0;
    }

    /* Room for cNeed elements in all. */
    bool Reserve(size_t cNeed) {
        if (cNeed <= cCap) return true;
        if (cNeed > SIZE_MAX / 4 / sizeof(T)) return false;
        size_t cNew = cCap ? cCap : 16;
        while (cNew < cNeed) cNew *= 2;
        T *pNew = static_cast<T *>(realloc(p, cNew * sizeof(T)));
        if (!pNew) return false;
        p = pNew;
        cCap = cNew;
        return true;
    }
    bool Append(const T *pv, size_t cv) {
        if (!Reserve(c + cv)) return false;
        if (cv) memcpy(p + c, pv, cv * sizeof(T));
        c += cv;
        return true;
    }
    bool Push(const T &v) { return Append(&v, 1); }
    T &Back() { return p[c - 1]; }
    void Pop() { c--; }
    void Cut(size_t cKeep) { c = cKeep; }
    void Clear() { c = 0; }
    /* Trade contents with o: a hand-over that needs no memory. */
    void Swap(ARRAY &o) {
        T *pO = o.p;
        size_t cO = o.c, cCapO = o.cCap;
        o.p = p;
        o.c = c;
        o.cCap = cCap;
        p = pO;
        c = cO;
        cCap = cCapO;
    }
    /* Give the storage back when it grew past cMax, so that one huge directory does not keep
    ** its memory for the rest of the run. */
    void Trim(size_t cMax) {
        if (cCap > cMax) Free();
    }
};

/* A string: an ARRAY of char that always holds its terminator after its c characters. */
struct STR : ARRAY<char> {
    const char *Sz() const { return p ? p : ""; }
    /* The first cchKeep characters, then cch more from pch. */
    bool Put(size_t cchKeep, const char *pch, size_t cch) {
        if (cch > SIZE_MAX / 4 || cchKeep > SIZE_MAX / 4 || !Reserve(cchKeep + cch + 1)) return false;
        memmove(p + cchKeep, pch, cch);
        c = cchKeep + cch;
        p[c] = '\0';
        return true;
    }
    bool Assign(const char *pch, size_t cch) { return Put(0, pch, cch); }
    bool Assign(const char *psz) { return Put(0, psz, strlen(psz)); }
    bool Add(const char *pch, size_t cch) { return Put(c, pch, cch); }
    bool Add(char ch) { return Put(c, &ch, 1); }
    void Cut(size_t cchKeep) {
        c = cchKeep;
        if (p) p[c] = '\0';
    }
    bool Equals(const char *pch, size_t cch) const { return c == cch && (cch == 0 || memcmp(p, pch, cch) == 0); }
};

/* An array, string or item that frees what it holds when it goes out of scope. */
template <typename T> struct OWNED : T {
    OWNED() = default;
    ~OWNED() { this->Free(); }
};
