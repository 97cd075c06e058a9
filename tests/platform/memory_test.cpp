// The huge-page and prefault hints: which pages of a block they cover, and that they leave the
// block's contents as they were.

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory.hpp"

namespace vorn::platform {
namespace {

constexpr std::uintptr_t H = kHugePage;

TEST(HugePagesWithin, CoversOnlyWholePagesInsideTheBlock) {
    struct Case {
        std::uintptr_t begin;
        std::size_t bytes;
        PageSpan want;
    };
    const Case cases[] = {
        {0, 0, {}},                               // empty
        {H, H - 1, {}},                           // shorter than a page
        {H, H, {H, H}},                           // exactly one page
        {H + 1, 2 * H - 2, {}},                   // two pages' length, neither whole
        {H + 1, 2 * H, {2 * H, H}},               // starts inside a page: rounds up
        {3 * H - 4096, 2 * H + 8192, {3 * H, 2 * H}},
        {4 * H, 5 * H - 1, {4 * H, 4 * H}},       // ends inside a page: rounds down
        {7 * H + 8, H - 16, {}},                  // wholly inside one page
    };
    for (const Case& c : cases) {
        const PageSpan got = huge_pages_within(c.begin, c.bytes);
        EXPECT_EQ(got, c.want) << "begin " << c.begin << " bytes " << c.bytes;
        if (got.length > 0) {
            EXPECT_GE(got.first, c.begin);
            EXPECT_LE(got.first + got.length, c.begin + c.bytes);
            EXPECT_EQ(got.first % H, 0u);
            EXPECT_EQ(got.length % H, 0u);
        }
    }
}

TEST(PageAdvice, LeavesTheContentsAsTheyWere) {
    // Each advice, over whole huge pages from an unaligned start and over nothing: a filled
    // block keeps what it holds and can still be written.
    struct Case {
        const char* name;
        void (*advise)(const void*, std::size_t);
    };
    const Case cases[] = {{"advise_huge_pages", advise_huge_pages}, {"prefault", prefault}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> block(3 * H / sizeof(std::uint64_t));
        std::iota(block.begin(), block.end(), std::uint64_t{7});
        c.advise(block.data() + 3, (block.size() - 5) * sizeof(std::uint64_t));
        c.advise(block.data(), 0);
        c.advise(nullptr, 0);
        for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], i + 7) << i;
        block.back() = 1;
        EXPECT_EQ(block.back(), 1u);
    }
}

TEST(PagesWithin, RoundsToThePageSizeAsked) {
    struct Case {
        std::uintptr_t begin;
        std::size_t bytes;
        std::uintptr_t page;
        PageSpan want;
    };
    const Case cases[] = {
        {4096 + 16, 3 * 4096, 4096, {2 * 4096, 2 * 4096}},
        {4096, 4096, 4096, {4096, 4096}},
        {4096 + 1, 4096, 4096, {}},
        {16384 + 8, 3 * 16384, 16384, {2 * 16384, 2 * 16384}},
        {H + 1, 2 * H, H, huge_pages_within(H + 1, 2 * H)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pages_within(c.begin, c.bytes, c.page), c.want) << "begin " << c.begin << " page " << c.page;
    }
}

TEST(PagesTouched, CoversEveryPageHoldingAByte) {
    struct Case {
        std::uintptr_t begin;
        std::size_t bytes;
        PageSpan want;
    };
    const Case cases[] = {
        {4096 + 16, 0, {}},                              // empty
        {4096 + 16, 8, {4096, 4096}},                    // inside one page
        {4096 - 8, 16, {0, 2 * 4096}},                   // across a boundary
        {4096, 4096, {4096, 4096}},                      // exactly one page
        {4096 + 16, 3 * 4096, {4096, 4 * 4096}},         // both ends inside pages
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pages_touched(c.begin, c.bytes, 4096), c.want) << "begin " << c.begin << " bytes " << c.bytes;
    }
}

}  // namespace
}  // namespace vorn::platform
