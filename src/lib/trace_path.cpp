// Re-expressing a program's trace for where its IR file goes.

#include "lib/trace_path.hpp"

#include <system_error>

#include <fmt/format.h>

#include "lib/files.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// `path` made absolute against the current directory, its folders followed through their links;
// the last name is kept as it is, so that a trace that is itself a link stays that link.
fs::path settled(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return path;
    const fs::path name = absolute.filename();
    const bool plain_name = !name.empty() && name != "." && name != "..";
    const fs::path folder = plain_name ? absolute.parent_path() : absolute;
    fs::path canonical = fs::weakly_canonical(folder, error);
    if (error) canonical = folder.lexically_normal();
    return plain_name ? canonical / name : canonical;
}

// A folder made absolute against the current directory and followed through its links.
fs::path settled_folder(const fs::path& folder) {
    std::error_code error;
    const fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, error);
    if (error) return folder;
    fs::path canonical = fs::weakly_canonical(absolute, error);
    if (error) return absolute.lexically_normal();
    return canonical;
}

}  // namespace

std::optional<std::string> trace_for_ir(const ir::Program& program, const std::optional<fs::path>& base,
                                        const std::optional<fs::path>& folder) {
    if (!program.trace) return std::nullopt;
    fs::path trace(*program.trace);
    if (trace.empty() || trace.is_absolute()) return std::nullopt;
    if (base) trace = *base / trace;
    const fs::path whole = settled(trace);
    if (!whole.is_absolute()) return std::nullopt;
    if (folder) {
        const fs::path from = settled_folder(*folder);
        const fs::path relative = whole.lexically_relative(from);
        if (!relative.empty()) return relative.native();
    }
    return whole.native();
}

std::optional<std::string> trace_not_for_ir(const ir::Program& program) {
    if (!program.trace || is_utf8(*program.trace)) return std::nullopt;
    return fmt::format("the trace path {} is not UTF-8, and an IR file holds its paths as UTF-8 text\nhelp: name "
                       "the trace by a path that is UTF-8 (a link to the file, say)",
                       display(fs::path(*program.trace)));
}

}  // namespace vorn
