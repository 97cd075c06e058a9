// The event order and the hot loop's containers.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "engine/interp/containers.hpp"
#include "engine/interp/event.hpp"

namespace vorn::engine::interp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Entry ev(std::uint64_t kind, double time, std::uint64_t ordinal, std::uint64_t key = 0) {
    return Entry{kind, key, 0, 0, time, ordinal};
}

struct OrderCase {
    const char* what;
    Entry first;
    Entry second;
};

TEST(EventOrder, RulesInTurn) {
    const OrderCase cases[] = {
        {"the earlier time first, whatever the ordinals", ev(kArrival, 1.0, 9), ev(kArrival, 2.0, 1)},
        {"-0 before +0", ev(kArrival, -0.0, 5), ev(kArrival, 0.0, 1)},
        {"+inf before a NaN", ev(kArrival, kInf, 5), ev(kArrival, kNaN, 1)},
        {"a negative NaN before -inf", ev(kArrival, -kNaN, 5), ev(kArrival, -kInf, 1)},
        {"a negative NaN before a NaN", ev(kArrival, -kNaN, 5), ev(kArrival, kNaN, 1)},
        {"NaNs of one sign by ordinal", ev(kCompletion, kNaN, 1), ev(kArrival, kNaN, 2)},
        {"an arrival at a NaN time before a tick at it", ev(kArrival, kNaN, 9), ev(kLeaseTick, kNaN, 1)},
        {"a completion pushed before an arrival comes first", ev(kCompletion, 3.0, 4), ev(kArrival, 3.0, 5)},
        {"an arrival pushed before a completion comes first", ev(kArrival, 3.0, 4), ev(kCompletion, 3.0, 5)},
        {"any other event before a lease tick", ev(kArrival, 3.0, 50), ev(kLeaseTick, 3.0, 1)},
        {"any other event before a queue tick", ev(kWarmupEnd, 3.0, 50), ev(kQueueTick, 3.0, 1, 0)},
        {"a lease expiry before a queue tick", ev(kLeaseExpiry, 3.0, 50), ev(kQueueTick, 3.0, 1, 0)},
        {"queue tick before lease tick of one pool", ev(kQueueTick, 3.0, 9, 0), ev(kLeaseTick, 3.0, 1, 0)},
        {"a lease tick of pool 0 before a queue tick of pool 1", ev(kLeaseTick, 3.0, 9, 0),
         ev(kQueueTick, 3.0, 1, 1)},
        {"ticks of a lower pool first", ev(kLeaseTick, 3.0, 9, 2), ev(kLeaseTick, 3.0, 1, 7)},
        {"warm-up end and iteration end by ordinal", ev(kIterationEnd, 3.0, 1), ev(kWarmupEnd, 3.0, 2)},
        {"a tick at an earlier time before any later event", ev(kLeaseTick, 2.0, 9), ev(kArrival, 3.0, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(entry_before(c.first, c.second)) << c.what;
        EXPECT_FALSE(entry_before(c.second, c.first)) << c.what;
    }
}

TEST(EventQueue, PopsInTheOrderOfTheRules) {
    std::mt19937_64 gen(7);
    std::vector<Entry> all;
    EventQueue q;
    std::uint64_t ordinal = 0;
    // Few distinct times, so that ties are common; every kind and a few pools.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 400; ++i) {
            const double t = static_cast<double>(gen() % 6) * 0.5;
            Entry e = ev(gen() % 8, t, ordinal++, gen() % 3);
            all.push_back(e);
            q.push(e);
        }
        // Pop a part between rounds, as a run does.
        std::vector<Entry> sorted = all;
        std::sort(sorted.begin(), sorted.end(), entry_before);
        for (int i = 0; i < 150; ++i) {
            ASSERT_EQ(q.pop(), sorted[static_cast<std::size_t>(i)]);
        }
        all.assign(sorted.begin() + 150, sorted.end());
    }
    std::sort(all.begin(), all.end(), entry_before);
    for (const Entry& e : all) ASSERT_EQ(q.pop(), e);
    EXPECT_TRUE(q.empty());
}

// A run mostly pushes an entry due before every pending one and takes it next; mixed with pushes
// anywhere in the order, pops at every step and ties, the queue gives what sorting gives.
TEST(EventQueue, InterleavedPushesAndPopsFollowTheRules) {
    std::mt19937_64 gen(11);
    std::vector<Entry> model;  // kept sorted by entry_before
    EventQueue q;
    std::uint64_t ordinal = 0;
    double now = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t pushes = gen() % 3;
        for (std::uint64_t k = 0; k < pushes; ++k) {
            // Soon (the usual iteration end), at the same time as now, or far ahead.
            const std::uint64_t way = gen() % 4;
            const double t = way == 0 ? now : way == 1 ? now + 0.25 : now + static_cast<double>(gen() % 40);
            const Entry e = ev(gen() % 8, t, ordinal++, gen() % 3);
            model.insert(std::upper_bound(model.begin(), model.end(), e, entry_before), e);
            q.push(e);
        }
        ASSERT_EQ(q.size(), model.size());
        if (model.empty()) continue;
        ASSERT_EQ(q.top(), model.front());
        const Entry got = q.pop();
        ASSERT_EQ(got, model.front());
        model.erase(model.begin());
        now = got.time;
    }
    while (!model.empty()) {
        ASSERT_EQ(q.pop(), model.front());
        model.erase(model.begin());
    }
    EXPECT_TRUE(q.empty());
}

TEST(Ring, BehavesAsADequeAcrossGrowthAndWrapping) {
    std::mt19937_64 gen(3);
    Ring<int> ring;
    std::deque<int> model;
    for (int i = 0; i < 20000; ++i) {
        switch (gen() % 5) {
            case 0:
            case 1: ring.push_back(i); model.push_back(i); break;
            case 2: ring.push_front(i); model.push_front(i); break;
            case 3:
                if (!model.empty()) {
                    ASSERT_EQ(ring.pop_front(), model.front());
                    model.pop_front();
                }
                break;
            case 4:
                if (!model.empty() && gen() % 8 == 0) {
                    const int victim = model[gen() % model.size()];
                    ring.erase_if([&](int x) { return x == victim; });
                    model.erase(std::remove(model.begin(), model.end(), victim), model.end());
                }
                break;
        }
        ASSERT_EQ(ring.size(), model.size());
    }
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ring[i], model[i]);
}

TEST(SerialMap, MatchesAMapUnderInsertionsAndErasures) {
    std::mt19937_64 gen(11);
    SerialMap map;
    std::unordered_map<std::uint64_t, std::uint64_t> model;
    std::uint64_t next = 0;
    for (int i = 0; i < 50000; ++i) {
        if (gen() % 3 != 0 || model.empty()) {
            // Serials grow like a run's; some are long lived.
            const std::uint64_t serial = next++;
            const std::uint64_t slot = gen() % 1000;
            map.insert(serial, slot);
            model[serial] = slot;
        } else {
            auto it = model.begin();
            std::advance(it, static_cast<long>(gen() % model.size()));
            ASSERT_TRUE(map.erase(it->first));
            model.erase(it);
        }
        if (i % 97 == 0) {
            for (const auto& [k, v] : model) ASSERT_EQ(map.find(k), v);
        }
    }
    ASSERT_EQ(map.size(), model.size());
    for (const auto& [k, v] : model) ASSERT_EQ(map.find(k), v);
    EXPECT_EQ(map.find(next + 5), SerialMap::kAbsent);
    EXPECT_FALSE(map.erase(next + 5));
}

TEST(JobTable, FindsTakesErasesAndIteratesInIdOrder) {
    std::mt19937_64 gen(5);
    JobTable<double> table;
    std::map<std::uint64_t, double> model;
    std::uint64_t id = 0;
    for (int i = 0; i < 30000; ++i) {
        if (gen() % 2 == 0 || model.empty()) {
            id += 1 + gen() % 3;
            table.insert(id, static_cast<double>(i));
            model[id] = static_cast<double>(i);
        } else {
            // Mostly the oldest (as a fifo stage completes), sometimes any.
            auto it = model.begin();
            if (gen() % 4 == 0) std::advance(it, static_cast<long>(gen() % model.size()));
            // Taken with its job, or erased without it.
            if (gen() % 2 == 0) {
                double out = 0;
                ASSERT_TRUE(table.take(it->first, out));
                ASSERT_EQ(out, it->second);
            } else {
                ASSERT_TRUE(table.erase(it->first));
                ASSERT_EQ(table.find(it->first), nullptr);
                ASSERT_FALSE(table.erase(it->first));
            }
            model.erase(it);
        }
        ASSERT_EQ(table.size(), model.size());
    }
    std::vector<std::pair<std::uint64_t, double>> seen;
    table.for_each([&](std::uint64_t k, double v) { seen.emplace_back(k, v); });
    const std::vector<std::pair<std::uint64_t, double>> expect(model.begin(), model.end());
    ASSERT_EQ(seen, expect);
    double out = 0;
    EXPECT_FALSE(table.take(id + 1, out));
    EXPECT_FALSE(table.erase(id + 1));
    EXPECT_EQ(table.find(id + 1), nullptr);
}

TEST(JobTable, AddressesStandWhilePlacesStandStill) {
    // A job's address saved while the places stood at some value is its address, and the job is
    // in the table, for as long as they still stand there; a removal always moves them.
    std::mt19937_64 gen(17);
    JobTable<double> table;
    std::map<std::uint64_t, std::pair<const double*, std::uint64_t>> saved;  // id: (address, places)
    std::uint64_t id = 0;
    std::size_t kept_by_insertion = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t before = table.places();
        if (gen() % 2 == 0 || table.empty()) {
            id += 1 + gen() % 5;
            const double* at = &table.insert(id, static_cast<double>(i));
            if (table.places() == before) ++kept_by_insertion;
            saved[id] = {at, table.places()};
        } else {
            auto it = saved.begin();
            std::advance(it, static_cast<long>(gen() % std::min<std::size_t>(saved.size(), 8)));
            ASSERT_TRUE(table.erase(it->first));
            ASSERT_NE(table.places(), before);
            saved.erase(it);
        }
        for (const auto& [k, v] : saved) {
            if (v.second == table.places()) {
                ASSERT_EQ(table.find(k), v.first) << k;
            }
        }
    }
    EXPECT_GT(kept_by_insertion, 1000u);
}

TEST(JobTable, LookupsStayRightAsCellsMove) {
    // Lookups remember where they found an id; compaction moves the cells and takes leave dead
    // ones behind. Every id ever handed out, present or taken, is looked up again and again
    // (ids 256 apart share a remembered place), and must be found exactly while it is present.
    std::mt19937_64 gen(11);
    JobTable<double> table;
    std::map<std::uint64_t, double> model;
    std::uint64_t id = 0;
    for (int i = 0; i < 20000; ++i) {
        if (gen() % 2 == 0 || model.empty()) {
            id += 1 + gen() % 300;
            table.insert(id, static_cast<double>(i));
            model[id] = static_cast<double>(i);
        } else {
            auto it = model.begin();
            if (gen() % 3 == 0) std::advance(it, static_cast<long>(gen() % model.size()));
            double out = 0;
            ASSERT_TRUE(table.take(it->first, out));
            model.erase(it);
        }
        for (int k = 0; k < 4; ++k) {
            const std::uint64_t probe = gen() % (id + 2);
            const double* got = table.find(probe);
            const auto want = model.find(probe);
            if (want == model.end()) {
                ASSERT_EQ(got, nullptr) << probe;
            } else {
                ASSERT_NE(got, nullptr) << probe;
                ASSERT_EQ(*got, want->second) << probe;
            }
        }
        if (!model.empty()) {
            // A present id found twice in a row: the second lookup goes by the remembered place.
            auto it = model.begin();
            std::advance(it, static_cast<long>(gen() % model.size()));
            ASSERT_NE(table.find(it->first), nullptr);
            ASSERT_EQ(*table.find(it->first), it->second);
        }
    }
}

// Records keep their addresses as slots are added past several chunks; they are found by slot,
// visited in slot order, copied deeply, and a new slot's record is as made.
TEST(SlotTable, RecordsStayPutAndAreFoundBySlot) {
    SlotTable<std::vector<int>> table;
    EXPECT_TRUE(table.empty());
    std::vector<const std::vector<int>*> where;
    const std::size_t n = 3 * SlotTable<std::vector<int>>::kChunk + 5;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<int>& r = table.emplace_back();
        ASSERT_TRUE(r.empty()) << i;
        r.assign(i % 5 + 1, static_cast<int>(i));
        where.push_back(&r);
    }
    ASSERT_EQ(table.size(), n);
    std::size_t seen = 0;
    for (const std::vector<int>& r : table) {
        ASSERT_EQ(&r, where[seen]) << seen;
        ASSERT_EQ(r, std::vector<int>(seen % 5 + 1, static_cast<int>(seen))) << seen;
        ++seen;
    }
    EXPECT_EQ(seen, n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(&table[i], where[i]) << i;

    SlotTable<std::vector<int>> copy = table;
    copy[7].push_back(-1);
    EXPECT_EQ(table[7], std::vector<int>(3, 7));
    EXPECT_EQ(copy[7].back(), -1);
    EXPECT_EQ(copy.size(), n);
    copy = table;
    EXPECT_EQ(copy[7], table[7]);
    EXPECT_NE(&copy[7], &table[7]);

    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(table.emplace_back().empty());
}

}  // namespace
}  // namespace vorn::engine::interp
