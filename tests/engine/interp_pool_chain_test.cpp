// The prefix chain a hold asks with: the private chain of a session, segments named by an
// attribute's slot or by a hash of the key expression, and the segments left out or refused.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/interp/siphash.hpp"
#include "interp_pool_support.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The round structure against the published SipHash-2-4 vectors (key 00 01 … 0f; messages of
// 0 and 15 bytes 00 01 …).
TEST(Chain, SipHashReferenceVectors) {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    for (int i = 0; i < 8; ++i) {
        k0 |= static_cast<std::uint64_t>(i) << (8 * i);
        k1 |= static_cast<std::uint64_t>(i + 8) << (8 * i);
    }
    std::string msg;
    for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
    EXPECT_EQ((interp::siphash<2, 4>(k0, k1, std::string_view())), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ((interp::siphash<2, 4>(k0, k1, msg)), 0xa129ca6149be45e5ull);
    EXPECT_EQ((interp::siphash<2, 4>(k0, k1, std::string_view(msg).substr(0, 8))), 0x93f5f5799a932462ull);
}

struct ChainCase {
    const char* what;
    std::vector<ir::PrefixSeg> (*prefix)(ir::Slot doc);
    std::vector<double> keys;     // the segments kept, by key
    std::vector<double> lengths;  // and by length
    const char* error;            // nullptr: none
};

TEST(Chain, Segments) {
    const ChainCase cases[] = {
        {"an attribute and a number",
         [](ir::Slot doc) { return std::vector<ir::PrefixSeg>{{attr(doc), num(64)}, {num(7), num(kInf)}}; },
         {5, 7},
         {64, kInf},
         nullptr},
        {"a segment of length 0 is left out",
         [](ir::Slot doc) { return std::vector<ir::PrefixSeg>{{attr(doc), num(0)}, {num(7), num(16)}}; },
         {7},
         {16},
         nullptr},
        {"a negative length",
         [](ir::Slot doc) { return std::vector<ir::PrefixSeg>{{attr(doc), num(-1)}}; },
         {},
         {},
         "a `prefix` segment is (5: -1): a key is a number, a length is not negative, and only the last segment is "
         "endless"},
        {"an endless segment before the last",
         [](ir::Slot doc) { return std::vector<ir::PrefixSeg>{{attr(doc), num(kInf)}, {num(7), num(16)}}; },
         {7},
         {16},
         "a `prefix` segment is (5: inf): a key is a number, a length is not negative, and only the last segment "
         "is endless"},
    };
    for (const ChainCase& c : cases) {
        auto b = bare();
        const auto doc = b.attr("doc", ir::ValueType::size());
        Interp in(b.p, std::nullopt);
        in.spawn_with(std::vector<std::pair<ir::Slot, double>>{{doc, 5}}, std::nullopt);
        const auto chain = in.chain_of(c.prefix(doc), 0);
        std::vector<double> keys;
        std::vector<double> lengths;
        for (const auto& s : *chain) {
            keys.push_back(s.key);
            lengths.push_back(s.len);
        }
        EXPECT_EQ(keys, c.keys) << c.what;
        EXPECT_EQ(lengths, c.lengths) << c.what;
        EXPECT_EQ(in.error.value_or(""), c.error ? c.error : "") << c.what;
    }
}

// Segment identifiers: an attribute key is named by its slot; any other key by a hash of the
// expression with the top bit set, equal for equal expressions. Without `prefix` the chain is the
// session's own.
TEST(Chain, Identifiers) {
    auto b = bare();
    const auto doc = b.attr("doc", ir::ValueType::size());
    Interp in(b.p, std::nullopt);
    in.spawn_with({}, std::nullopt);
    in.spawn_with({}, std::nullopt);
    const std::vector<ir::PrefixSeg> prefix{
        {attr(doc), num(8)}, {num(3), num(8)}, {num(3), num(8)}, {add(num(1), num(2)), num(8)}};
    const auto chain = in.chain_of(prefix, 1);
    ASSERT_EQ(chain->size(), 4u);
    const auto& s = *chain;
    EXPECT_EQ(s[0].id, doc);
    EXPECT_NE(s[1].id & (std::uint64_t{1} << 63), 0u);
    EXPECT_EQ(s[1].id, s[2].id);  // equal expressions, though not one object
    EXPECT_NE(s[1].id, s[3].id);  // equal values, different expressions
    EXPECT_EQ(s[1].key, s[3].key);

    const auto own = in.chain_of(std::nullopt, 1);
    EXPECT_EQ(*own, (std::vector<interp::Segment>{{b.p.slot_serial, 1, kInf}}));
}

}  // namespace
}  // namespace vorn::engine::test
