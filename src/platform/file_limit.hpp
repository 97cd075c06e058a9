#pragma once
// The largest file the system reads, shared by the readers (lib/files.hpp) and the IR writer,
// which refuses a program whose file would pass it rather than write a file no reader takes.

#include <cstdint>
#include <string_view>

namespace vorn::platform {

// The most bytes any file the system reads may hold: program text, IR, traces, instance files.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;
inline constexpr std::string_view kFileTooLarge =
    "the file is larger than 1 GiB (1073741824 bytes), the most the system reads";
static_assert(kMaxFileBytes == 1073741824, "the refusal names the limit in its text");

}  // namespace vorn::platform
