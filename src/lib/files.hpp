#pragma once
// File-system helpers of the entry points: reading a whole file as UTF-8 text, showing a path in
// messages, and the directory a relative trace path is read against.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// The bytes as UTF-8 text, each maximal ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// A path as messages show it: its bytes as lossy UTF-8.
std::string display(const std::filesystem::path& path);

// The whole file as UTF-8 text, or the operating system's reason why it cannot be had (text that
// is not UTF-8, and a path holding a NUL byte, are refused with reasons of their own).
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// Whether the path's extension is exactly `json` (case-sensitive).
bool is_ir_path(const std::filesystem::path& path);

// The directory of a path: its parent, which is the empty path for a bare file name; none for a
// path that has no parent (the empty path, a root).
std::optional<std::filesystem::path> directory_of(const std::filesystem::path& path);

}  // namespace vorn
