#pragma once
// Hints to the operating system about how a block of memory will be used.

#include <cstddef>
#include <cstdint>

namespace vorn::platform {

// The size of a huge page the hints ask for.
inline constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;

// The whole huge pages lying inside the block [begin, begin + bytes): (first address, length),
// the length 0 when the block holds none. The hint applies to whole pages, and the memory around
// a block belongs to others, so only these pages are advised.
struct PageSpan {
    std::uintptr_t first = 0;
    std::uintptr_t length = 0;
    bool operator==(const PageSpan&) const = default;
};
constexpr PageSpan pages_within(std::uintptr_t begin, std::size_t bytes, std::uintptr_t page) {
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    return last > first ? PageSpan{first, last - first} : PageSpan{};
}
// The pages holding a part of the block [begin, begin + bytes), the length 0 when it is empty.
constexpr PageSpan pages_touched(std::uintptr_t begin, std::size_t bytes, std::uintptr_t page) {
    if (bytes == 0) return {};
    const std::uintptr_t first = begin & ~(page - 1);
    const std::uintptr_t last = (begin + bytes + page - 1) & ~(page - 1);
    return {first, last - first};
}
constexpr PageSpan huge_pages_within(std::uintptr_t begin, std::size_t bytes) {
    return pages_within(begin, bytes, kHugePage);
}

// Asks the system to back the block's whole huge pages with huge pages where it can. A list that
// grows to millions of entries (a run's recorded samples) otherwise takes one page fault per
// 4 KiB it first writes, which dominates the cost of recording on some hosts. Only a hint: the
// contents and addresses are untouched, and where the system has no such pages nothing changes.
void advise_huge_pages(const void* data, std::size_t bytes);

// Asks the system to map now, writable, every page holding a part of the block (so that a block
// that starts or ends inside a page written before or after it leaves no page to fault), as a
// first write to each would, in one call: on hosts where a page fault is dear (a virtual machine that tracks
// every mapping), one call for a block costs far less than a fault per page. Contents are
// untouched; where the system cannot, nothing changes and the pages fault in as written.
void prefault(const void* data, std::size_t bytes);

}  // namespace vorn::platform
