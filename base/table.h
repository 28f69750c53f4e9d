/* table.h: the one hash table of the program, a map from keys to values, and a set as a
** map to nothing. Every lookup of an item in a run goes through one, at O(1) on average,
** whatever the size of the tree.
**
** Open addressing with linear probing, the length a power of two and at most half full; a
** removal moves back what follows it, so that no place is ever a tombstone and a table that
** is filled and emptied all run long stays as fast as a new one. Like array.h it never
** throws: a call that may allocate says whether it could, and leaves the table as it was
** when it could not. K and V are plain types that may be copied byte by byte; K has
** operator== and a HashOf(const K &) of its own. */
#pragma once

#include "array.h"

/* Mixes every bit of x into the high bits, which the table's places are taken from. */
inline uint64_t HashMix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x9E3779B97F4A7C15u;
    x ^= x >> 29;
    return x * 0xBF58476D1CE4E5B9u;
}

/* An item of a file system, by its device and inode number. */
struct INODE {
    uint64_t dev, ino;
    bool operator==(const INODE &o) const { return ino == o.ino && dev == o.dev; }
};
inline uint64_t HashOf(const INODE &k) { return HashMix(k.ino ^ HashMix(k.dev)); }

/* What a set maps its keys to. */
struct NOTHING {};

template <typename K, typename V> struct TABLE {
    struct SLOT {
        K k;
        V v;
        bool fUsed;
    };
    ARRAY<SLOT> vSlots; /* c is the table's length: a power of two, or 0 */
    size_t cUsed = 0;

    /* The value kept for k, or null. */
    V *Find(const K &k) {
        if (!cUsed) return nullptr;
        SLOT &s = vSlots.p[PlaceFor(k)];
        return s.fUsed ? &s.v : nullptr;
    }
    bool Has(const K &k) { return Find(k) != nullptr; }

    /* The value kept for k, made from vNew where there was none; null when out of memory. */
    V *Put(const K &k, const V &vNew = V{}) {
        size_t i = vSlots.c ? PlaceFor(k) : 0;
        if (vSlots.c && vSlots.p[i].fUsed) return &vSlots.p[i].v;
        if ((cUsed + 1) * 2 > vSlots.c) {
            if (!Grow()) return nullptr;
            i = PlaceFor(k);
        }
        vSlots.p[i] = SLOT{k, vNew, true};
        cUsed++;
        return &vSlots.p[i].v;
    }

    /* Forget k; whatever follows in its run moves back if its own place lies at or before
    ** the hole. */
    void Remove(const K &k) {
        if (!cUsed) return;
        size_t i = PlaceFor(k);
        if (!vSlots.p[i].fUsed) return;
        vSlots.p[i].fUsed = false;
        cUsed--;
        size_t m = vSlots.c - 1;
        for (size_t j = (i + 1) & m; vSlots.p[j].fUsed; j = (j + 1) & m) {
            size_t h = HomeOf(vSlots.p[j].k);
            if (((j - h) & m) >= ((j - i) & m)) {
                vSlots.p[i] = vSlots.p[j];
                vSlots.p[j].fUsed = false;
                i = j;
            }
        }
    }

    size_t Count() const { return cUsed; }

    /* fn(key, value) for each entry, in no order. */
    template <typename F> void ForEach(F fn) {
        for (size_t i = 0; i < vSlots.c; i++)
            if (vSlots.p[i].fUsed) fn(vSlots.p[i].k, vSlots.p[i].v);
    }

    void Free() {
        vSlots.Free();
        cUsed = 0;
    }

  private:
    size_t HomeOf(const K &k) const { return static_cast<size_t>(HashOf(k) >> 20) & (vSlots.c - 1); }

    /* Where k is, or the free place where it would go. */
    size_t PlaceFor(const K &k) const {
        size_t m = vSlots.c - 1;
        size_t i = HomeOf(k);
        while (vSlots.p[i].fUsed && !(vSlots.p[i].k == k)) i = (i + 1) & m;
        return i;
    }

    bool Grow() {
        size_t cNew = vSlots.c ? vSlots.c * 2 : 64;
        OWNED<ARRAY<SLOT>> vOld;
        vOld.Swap(vSlots);
        if (!vSlots.Reserve(cNew)) {
            vSlots.Swap(vOld);
            return false;
        }
        vSlots.c = cNew;
        memset(static_cast<void *>(vSlots.p), 0, cNew * sizeof(SLOT));
        for (size_t k = 0; k < vOld.c; k++)
            if (vOld.p[k].fUsed) vSlots.p[PlaceFor(vOld.p[k].k)] = vOld.p[k];
        return true;
    }
};

template <typename K> using SET = TABLE<K, NOTHING>;
