#pragma once
// The places a command writes to (`--out`, `--dump`, `--log`, and standard output), all or
// nothing as far as can be: a command that fails, or is stopped before its files are renamed into
// place, leaves every file as it was and writes nothing through its descriptors.
//
// Each target is opened before the command does any work, so one that cannot be written (a
// missing or read-only folder, a folder, a descriptor open for reading only, a closed standard
// output, a file in a sticky folder that the user owns neither the file nor the folder of) is
// refused at once.
// A regular file, or one that does not exist yet, gets a temporary of a short fixed-length name
// (`.vorn-XXXXXX`) in its folder; a symbolic link is followed, so that its final target is
// replaced and the link stays. A target that names one of the process's own descriptors (`-` for
// standard output, `/dev/stdin`, `/dev/stdout`, `/dev/stderr`, `/dev/fd/N`, `/proc/self/fd/N`,
// `/proc/thread-self/fd/N`, or a chain of links to one) is written through that descriptor, never
// opened anew: a file the shell opened for appending is appended to, and one the shell shares
// keeps what came before. Anything else that is not a regular file (a device, a pipe, another
// process's descriptor under /proc) is opened by its path and written in place, never renamed
// over.
//
// On commit, in this order, so that a command that fails changes nothing anywhere, what can fail
// without taking anything away is tried before anything is emptied or replaced, and the outcome
// does not hang on which option named which place:
//   1. the temporaries are filled (every byte, the replaced file's owner and mode);
//   2. everything written last or in place is checked as far as can be without writing: a pipe or
//      socket behind a descriptor whose reader has gone; and, all together, the regular files
//      written in place (those reached through another process's descriptor, emptied first, and
//      those behind the process's own descriptors): each within the file size limit, and per
//      disk their writes within the room it has, taken in the order they land: each emptied file
//      gives back its blocks just before its own write, and the writes through descriptors come
//      after them. The room those take past their files' ends is then reserved, on each disk
//      where the emptied files' writes still fit after it; elsewhere once those files are emptied
//      and written (step 5), since reserving first would take the blocks their writes need;
//   3. the devices opened by their paths (`/dev/full`), then the descriptors open on devices (a
//      terminal, /dev/full, /dev/null): their writes fail only by being tried, and take nothing;
//   4. the pipes named by their paths (opened now, as opening waits for their readers);
//   5. the regular files reached through another process's descriptor: the room is checked again
//      as at step 2 (another process may have filled the disk while a pipe waited for its
//      reader), then each file is emptied and written. Once a file is emptied its write runs to
//      its end whatever the stop, which lands after it, before the next file is emptied. Then the
//      room left behind the descriptors is reserved;
//   6. the temporaries are renamed into place, together, with signals held back;
//   7. the descriptors checked at step 2 are written, last, so that a command that failed or was
//      stopped before this point has sent nothing through them. A stop that comes now still
//      lands, and its message says what was sent.
// Every write to a pipe, a socket or a device waits in poll, looking at the stop, so that a reader
// that holds a write back does not hold back a stop.
// Within each step the slots go in the order they were opened. On any failure, stop or exception
// the temporaries not yet renamed are removed, and the room reserved for a write that did not
// happen is given back: the file cut at its own size and, when the tool wrote nothing to it and no
// one else did meanwhile, its access and modification times put back as they were before the
// reservation. A failure after something was sent says what was (`sent`); one while an emptied
// file is written says so, and how much of its text it holds. What remains: a write in place (step
// 5 or 7) can still fail half way (a disk filled by another process between the last check and the
// write, a reader that leaves a pipe mid-way), and a stop after step 6 leaves the files renamed.

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace vorn::cli {

// The descriptor of this process that `target` names: 1 for `-`, N for a path that leads
// through links to `/proc/self/fd/N` (or the thread's, or this process's by its number); none for
// any other target.
std::optional<int> own_descriptor(const std::filesystem::path& target);

// Whether `target` names the process's own standard output: `-` or its descriptor 1.
bool names_standard_output(const std::filesystem::path& target);

// The file an output reaches, to tell two outputs that are one file: a regular file by its device
// and inode (however it is reached: links, bind mounts, hard links, a descriptor open on it), a
// file yet to be made by its folder's device and inode and its name. None for what is written
// through in turn (a device, a pipe), which may take several outputs, and for a target that
// cannot be looked at (its refusal comes when it is opened).
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty for a file that exists
    bool operator==(const FileKey&) const = default;
};
std::optional<FileKey> file_key(const std::filesystem::path& target);

// The file a temporary renamed into place replaces for `target` (its links followed to their
// final target, which may not exist yet); none for a target written in place or through a
// descriptor.
std::optional<std::filesystem::path> replaced_file(const std::filesystem::path& target);

// The file a command reads at `path` (links and descriptor paths followed), to tell an output
// that would replace it: none for what is not a regular file or cannot be looked at.
std::optional<FileKey> read_key(const std::filesystem::path& path);

class Outputs {
public:
    // `stop` is the command's stop flag: writing ends at its next look at it once it is set.
    explicit Outputs(const std::atomic<bool>* stop);
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;
    // Removes the temporaries of a command that did not commit.
    ~Outputs();

    // Opens `target` (`-` for standard output), returning the slot its text goes to:
    // "cannot write {target}: {reason}" when it cannot be written, an existing file the user
    // could not open for writing included. `what` names the text in messages ("the report").
    std::expected<std::size_t, std::string> open(const std::filesystem::path& target, std::string what);

    // The text a slot receives on commit.
    void set(std::size_t slot, std::string text);

    // Writes every slot and moves the temporaries into place. A failure names its target and
    // leaves every file as it was; one that comes after a text was sent where it cannot be taken
    // back adds what was: "cannot write /dev/full: No space left on device (already sent: the
    // report to f)". A write to a pipe whose reader has gone says so through
    // `broken_pipe`; a stop seen while writing says "stopped" through `stopped`.
    std::expected<void, std::string> commit();

    bool broken_pipe() const { return broken_pipe_; }
    bool stopped() const { return stopped_; }
    // What was sent where it cannot be taken back, for a stop's message: "" when nothing was,
    // else " (already sent: the report to f, the log to /dev/null)".
    std::string sent() const;

    // Removes every temporary not yet moved and gives back the room reserved for writes that did
    // not happen.
    void discard();

    // Called after each piece of a file emptied in place is written (step 5), a write no stop
    // cuts short: a test raises a stop from it, or takes the room away, to see where that lands.
    void after_each_piece(std::function<void()> hook) { after_piece_ = std::move(hook); }

private:
    // Where a slot's text goes.
    enum class Way {
        Temporary,   // a temporary renamed over the file it replaces
        Path,        // a device, a pipe or a file under /proc, opened by its path
        Device,      // one of the process's descriptors, open on a device: written before renames
        Descriptor,  // one of the process's descriptors, open on anything else: written last
    };

    struct Slot {
        std::filesystem::path target;     // as given, for messages
        std::string what;                 // the text it receives, for messages
        bool sent = false;                // written where it cannot be taken back
        std::filesystem::path replaced;   // the file the temporary replaces (links followed)
        std::filesystem::path temporary;  // the temporary, until renamed
        Way way = Way::Temporary;
        int fd = -1;                      // the temporary's, the path's, or the descriptor
        bool standard_output = false;
        bool fifo = false;                // a pipe by path, opened on commit (opening waits for a reader)
        bool emptied = false;             // a regular file by path (under /proc), emptied and written in place
        bool reserved = false;            // room was reserved past the end of the file behind the descriptor
        bool touched = false;             // the tool began to write to the file behind the descriptor
        off_t reserved_size = 0;          // the file's size and times before it was reserved
        timespec reserved_times[2]{};
        timespec reserved_mtime{};        // its modification time right after, which the reservation sets
        bool keep_owner = false;          // the replaced file's owner and mode are carried over
        uid_t uid = 0;
        gid_t gid = 0;
        mode_t mode = 0;
        std::string text;
    };

    bool mine(const Slot& s) const { return s.way == Way::Temporary || s.way == Way::Path; }
    // Writes all of `text` to `fd`, a wait for a reader included, until the stop is seen: 0, an
    // error number, or -1 when stopped.
    int write_all(int fd, std::string_view text) const;
    // Opens a descriptor's slot; a refusal's error number.
    int open_descriptor(Slot& s, int fd) const;
    // What can be known of a late descriptor's write without writing: 0 or an error number.
    int check_late(const Slot& s) const;
    // A regular file a slot writes in place: emptied first (by its path), or written at a
    // descriptor's offset or end.
    struct InPlace {
        struct stat st{};
        bool emptied = false;
        off_t at = 0;
        off_t length = 0;
    };
    std::optional<InPlace> in_place(const Slot& s) const;
    // The regular files written in place, in the order they are written: the files emptied by
    // their paths, then those behind the process's descriptors.
    std::vector<std::pair<Slot*, InPlace>> in_place_files();
    // The first write on `disk` that passes the room the disk has, taking the writes in the order
    // they land: each emptied file gives back its blocks just before its own write, and the writes
    // behind descriptors, but those whose room is reserved already, come after every emptied file,
    // or before them all (`descriptors_first`, their room reserved before any file is emptied).
    // None when all of them fit, or the room cannot be told.
    Slot* overflow(const std::vector<std::pair<Slot*, InPlace>>& files, dev_t disk, bool descriptors_first);
    // Checks every file written in place together: each within the file size limit, and per disk
    // their writes within the room, the emptied files' first. The refusal, if any.
    std::optional<std::string> check_room(const std::vector<std::pair<Slot*, InPlace>>& files);
    // Reserves the room the writes through descriptors take past their files' ends. Before any file
    // is emptied (`before_emptying`), only on the disks where the emptied files' writes fit after
    // the reservation; after, on every disk. The refusal, if any.
    std::optional<std::string> reserve(const std::vector<std::pair<Slot*, InPlace>>& files, bool before_emptying);
    // Gives back the room reserved for a slot whose text was not written whole.
    void give_back(Slot& s);
    // Writes all of a file emptied in place, whatever the stop (a regular file takes its bytes in
    // bounded time): 0 or an error number, with the bytes written in `written`.
    int write_emptied(int fd, std::string_view text, std::size_t& written) const;
    // Opens a pipe by its path for writing, waiting for its reader while no stop is seen.
    std::expected<int, int> open_fifo(const Slot& s) const;
    // Writes a slot's text to its descriptor and closes it: 0, an error number, or -1 when
    // stopped (the descriptor then stays open).
    int send_and_close(Slot& s);
    // "cannot write {target}: {reason}", then `note`, then what was sent.
    std::string fail(const Slot& s, int error, std::string_view note = {});

    const std::atomic<bool>* stop_;
    std::vector<Slot> slots_;
    bool broken_pipe_ = false;
    bool stopped_ = false;
    std::function<void()> after_piece_;
};

// Writes a message of the tool's own (to standard error, or help to standard output) to `fd`,
// waiting in poll while it takes no more and `stop` is not set, so that a reader that holds the
// message back does not hold back a stop. Once the stop is set, a piece the descriptor cannot take
// at once is given up. 0 when written whole, -1 when given up at a stop, else an error number.
int write_message(int fd, std::string_view text, const std::atomic<bool>* stop);

}  // namespace vorn::cli
