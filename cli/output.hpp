#pragma once
// The files a command writes (`--out`, `--dump`, `--log`), staged so that a command that fails or
// is interrupted leaves each of them as it was: every text goes first to a new temporary file in
// its target's folder, and the temporaries are renamed into place together, only once the command
// has succeeded. A target that exists and is no regular file (a terminal, `/dev/null`, a pipe) is
// written directly when the outputs are committed, since renaming onto it would replace it. The
// target `-` is standard output, written when the outputs are committed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

class Outputs {
public:
    Outputs() = default;
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;
    // Removes the temporaries of a command that did not commit.
    ~Outputs();

    // Writes `text` to a temporary beside `target`: "cannot write {target}: {reason}" when it
    // cannot be.
    std::expected<void, std::string> stage(const std::filesystem::path& target, std::string_view text);

    // Moves every staged text into place, in the order staged. A failure names its target; the
    // temporaries not yet moved are removed.
    std::expected<void, std::string> commit();

    // Removes every temporary not yet moved.
    void discard();

private:
    struct Staged {
        std::filesystem::path target;
        std::filesystem::path temporary;  // empty for a target written directly
        std::string text;                 // the text of a target written directly
        bool standard_output = false;     // the target `-`
    };
    std::vector<Staged> staged_;
};

}  // namespace vorn::cli
