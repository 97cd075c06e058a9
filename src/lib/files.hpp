#pragma once
// File-system helpers of the entry points: reading a whole file as UTF-8 text, showing a path in
// messages, and the directory a relative trace path is read against.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_limit.hpp"

namespace vorn {

// The bytes as UTF-8 text, each maximal ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// A path as messages show it: as every word a message echoes (`platform::clipped`), its bytes read
// as lossy UTF-8, escaped, and cut after its first `platform::kQuotedChars` characters, so that
// its start, the folder it lies in, names it.
std::string display(const std::filesystem::path& path);

// The most bytes any file the system reads may hold: program text, IR, traces, instance files.
// The IR writer refuses a program whose file would pass it (ir/json/document.hpp).
inline constexpr std::uint64_t kMaxFileBytes = platform::kMaxFileBytes;
inline constexpr std::string_view kFileTooLarge = platform::kFileTooLarge;

// The whole file as UTF-8 text, or the operating system's reason why it cannot be had (text that
// is not UTF-8, a file past `kMaxFileBytes`, and a path holding a NUL byte, are refused with
// reasons of their own; text that is not UTF-8 at the line and column, in characters from 1, of
// its first byte that begins no character). A pipe or FIFO is waited for in short slices, and the read ends with
// `platform::kStopped` when the thread's interrupt asks (platform/interrupt.hpp).
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// Whether the path's extension is exactly `json` (case-sensitive).
bool is_ir_path(const std::filesystem::path& path);

// The directory of a path: its parent (a symbolic link's final target's), which is the empty path
// for a bare file name; none for a path that has no parent (the empty path, a root).
std::optional<std::filesystem::path> directory_of(const std::filesystem::path& path);

}  // namespace vorn
