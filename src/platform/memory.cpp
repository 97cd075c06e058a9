// Memory-use hints to the operating system.

#include "platform/memory.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vorn::platform {

void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const PageSpan span = huge_pages_within(reinterpret_cast<std::uintptr_t>(data), bytes);
    // A refusal (an old kernel, huge pages switched off) leaves the memory as it was.
    if (span.length > 0) (void)madvise(reinterpret_cast<void*>(span.first), span.length, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void prefault(const void* data, std::size_t bytes) {
#if defined(__linux__)
    // The flag is recent (Linux 5.14); an older kernel refuses it and the pages fault as written.
    constexpr int kPopulateWrite = 23;
#if defined(MADV_POPULATE_WRITE)
    static_assert(MADV_POPULATE_WRITE == kPopulateWrite);
#endif
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const PageSpan span = pages_touched(reinterpret_cast<std::uintptr_t>(data), bytes, page);
    if (span.length > 0) (void)madvise(reinterpret_cast<void*>(span.first), span.length, kPopulateWrite);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace vorn::platform
