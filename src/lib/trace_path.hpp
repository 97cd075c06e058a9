#pragma once
// The trace path an IR file holds. A relative trace in an IR file is read from the IR file's
// folder, while the trace a program names when it is compiled is read from elsewhere (the current
// directory for one the caller names, the workload file's folder for one the text names, the
// first IR file's folder): written as it was given, it would name another file, or none.

#include <filesystem>
#include <optional>
#include <string>

#include "ir/program.hpp"

namespace vorn {

// The trace `program` names re-expressed for its IR written to a file in `folder`: read against
// `base` when relative (the current directory when `base` is none), then written relative to
// `folder` (the empty path for the current directory), so that the IR and its trace can move
// together; absolute when there is no `folder` (the IR goes to a string, a pipe or a descriptor,
// whose place is not known). Folders are followed through their links, so that the `..` of the
// relative path leads where the system will lead it. None when the program names no trace or
// an absolute one, which is kept as it is.
std::optional<std::string> trace_for_ir(const ir::Program& program, const std::optional<std::filesystem::path>& base,
                                        const std::optional<std::filesystem::path>& folder);

// Why the program's IR cannot be written: its trace path (as the IR would name it, after
// `trace_for_ir`) is not UTF-8, and an IR file is UTF-8 text. A run reads the trace by its name's
// bytes, but an IR holding another name would read another file. None when the path fits.
std::optional<std::string> trace_not_for_ir(const ir::Program& program);

}  // namespace vorn
