#pragma once
// The places a command writes to (`--out`, `--dump`, `--log`, and standard output), all or
// nothing: a command that fails or is stopped leaves every file as it was.
//
// Each target is opened before the command does any work, so one that cannot be written (a
// missing or read-only folder, a folder) is refused at once. A regular file, or one that does not
// exist yet, gets a temporary of a short fixed-length name (`.vorn-XXXXXX`) in its folder; a
// symbolic link is followed, so that its final target is replaced and the link stays. A target
// that is or leads to something other than a regular file (a device, a pipe, the links of the
// process's own descriptors under /proc) is written through in place, never renamed over. `-` is
// standard output, and so is any path that names it (`/dev/stdout`, `/dev/fd/1`,
// `/proc/self/fd/1`, a link to one of them): it is written through descriptor 1, never opened
// anew, so that a file the shell opened for appending is appended to and one the shell shares
// keeps what came before.
//
// On commit the temporaries are written first, then the places written through (standard output
// among them), and only when all of that succeeded are the temporaries renamed into place,
// together. Until then the temporaries are removed on any failure, stop or exception.

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vorn::cli {

// Whether `target` names the process's own standard output: `-`, or a path that leads through a
// descriptor link under /proc to the file descriptor 1 has open.
bool names_standard_output(const std::filesystem::path& target);

// The file a target leads to, as one file system entry: its links followed (a dangling link to
// the path it names), absolute, with `.` and `..` resolved, so that two targets that reach one
// file give one path. A target that leads through /proc is given as it stands.
std::filesystem::path entry_of(const std::filesystem::path& target);

class Outputs {
public:
    // `stop` is the command's stop flag: writing ends at its next look at it once it is set.
    explicit Outputs(const std::atomic<bool>* stop);
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;
    // Removes the temporaries of a command that did not commit.
    ~Outputs();

    // Opens `target` (`-` for standard output), returning the slot its text goes to:
    // "cannot write {target}: {reason}" when it cannot be written.
    std::expected<std::size_t, std::string> open(const std::filesystem::path& target);

    // The text a slot receives on commit.
    void set(std::size_t slot, std::string text);

    // Writes every slot and moves the temporaries into place. A failure names its target and
    // leaves every file as it was. A write to a pipe whose reader has gone says so through
    // `broken_pipe`; a stop seen while writing says "stopped" through `stopped`.
    std::expected<void, std::string> commit();

    bool broken_pipe() const { return broken_pipe_; }
    bool stopped() const { return stopped_; }

    // Removes every temporary not yet moved.
    void discard();

private:
    struct Slot {
        std::filesystem::path target;     // as given, for messages
        std::filesystem::path replaced;   // the file the temporary replaces (links followed)
        std::filesystem::path temporary;  // empty for a place written through
        int fd = -1;                      // the temporary's, or the place written through
        bool standard_output = false;
        bool fifo = false;                // a pipe, opened on commit (opening waits for a reader)
        bool held = false;                // a pipe the process holds open (through /proc): no wait
        bool keep_owner = false;          // the replaced file's owner and mode are carried over
        uid_t uid = 0;
        gid_t gid = 0;
        mode_t mode = 0;
        std::string text;
    };

    // Writes all of `text` to `fd`: 0, an error number, or -1 when stopped.
    int write_all(int fd, std::string_view text) const;
    // Opens a pipe for writing, waiting for its reader while no stop is seen; a pipe the process
    // holds whose reader has gone is a broken pipe (EPIPE).
    std::expected<int, int> open_fifo(const Slot& s) const;
    std::string fail(const Slot& s, int error);

    const std::atomic<bool>* stop_;
    std::vector<Slot> slots_;
    bool broken_pipe_ = false;
    bool stopped_ = false;
};

}  // namespace vorn::cli
