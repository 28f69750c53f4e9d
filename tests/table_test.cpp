/* table_test.cpp: the hash table every per-item lookup of a run goes through, against a
** plain map, across its growth (64 places, grown when more than half full) and with runs
** of keys that share their place, where a removal must move back what follows. */
#include "table.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

/* Keys whose hash is their value divided by cSame: cSame keys in a row share a place. */
struct KEY {
    uint64_t v;
    bool operator==(const KEY &o) const { return v == o.v; }
};
uint64_t cSame = 1;
uint64_t HashOf(const KEY &k) { return (k.v / cSame) << 20; }

TEST(Table, finds_what_a_map_finds_through_growth_and_removals) {
    for (uint64_t cSameNow : {1u, 7u, 100u}) {
        cSame = cSameNow;
        for (size_t cKeys : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 1000u, 5000u}) {
            SCOPED_TRACE(::testing::Message() << cKeys << " keys, " << cSame << " to a place");
            TABLE<KEY, uint64_t> tbl;
            std::map<uint64_t, uint64_t> ref;
            std::mt19937_64 rng(cKeys * 31 + cSame);
            for (size_t i = 0; i < cKeys * 3; i++) {
                uint64_t k = rng() % (cKeys * 2 + 1);
                if (rng() % 3 == 0) {
                    tbl.Remove(KEY{k});
                    ref.erase(k);
                } else {
                    uint64_t *pv = tbl.Put(KEY{k});
                    ASSERT_NE(pv, nullptr);
                    *pv = k * 10;
                    ref[k] = k * 10;
                }
            }
            EXPECT_EQ(tbl.Count(), ref.size());
            for (uint64_t k = 0; k <= cKeys * 2; k++) {
                uint64_t *pv = tbl.Find(KEY{k});
                auto it = ref.find(k);
                ASSERT_EQ(pv != nullptr, it != ref.end()) << k;
                if (pv) {
                    EXPECT_EQ(*pv, it->second);
                }
            }
            size_t cSeen = 0;
            tbl.ForEach([&](const KEY &k, uint64_t v) {
                EXPECT_EQ(ref.at(k.v), v);
                cSeen++;
            });
            EXPECT_EQ(cSeen, ref.size());
            /* Emptied, it is as a new one. */
            for (const auto &kv : ref) tbl.Remove(KEY{kv.first});
            EXPECT_EQ(tbl.Count(), 0u);
            for (uint64_t k = 0; k <= cKeys * 2; k++) EXPECT_FALSE(tbl.Has(KEY{k}));
            tbl.Free();
        }
    }
    cSame = 1;
}

TEST(Table, put_keeps_the_value_there_and_a_set_holds_inodes) {
    TABLE<KEY, int> tbl;
    *tbl.Put(KEY{5}, 1) += 1;
    EXPECT_EQ(*tbl.Put(KEY{5}, 100), 2);
    tbl.Free();
    SET<INODE> set;
    EXPECT_FALSE(set.Has(INODE{1, 2}));
    ASSERT_NE(set.Put(INODE{1, 2}), nullptr);
    EXPECT_TRUE(set.Has(INODE{1, 2}));
    EXPECT_FALSE(set.Has(INODE{2, 1}));
    set.Free();
}

} // namespace
