// The command's outputs: a temporary beside each file it replaces, the process's own descriptors
// written through, anything else written in place by its path; the temporaries renamed into place
// together once every write that can fail without showing has succeeded.

#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/files.hpp"

namespace vorn::cli {

namespace {

namespace fs = std::filesystem;

// The file system of /proc, whose links (`/proc/self/fd/1`) stand for open descriptors: what they
// point at is written through, never replaced.
constexpr long kProcMagic = 0x9fa0;
// Links followed before a path is refused as a loop, as the kernel does.
constexpr int kMaxLinks = 40;
// A write to a regular file is cut into pieces of this size, so that a stop is seen between them
// (where one may cut it short: not in a file already emptied).
constexpr std::size_t kPiece = std::size_t{1} << 20;
// How long a wait for a descriptor to take more goes without a look at the stop, in milliseconds.
constexpr int kLookMs = 20;

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

bool on_proc(const fs::path& folder) {
    struct statfs fs{};
    while (::statfs(folder.c_str(), &fs) != 0) {
        if (errno != EINTR) return false;
    }
    return static_cast<long>(fs.f_type) == kProcMagic;
}

int lstat_retrying(const fs::path& path, struct stat& st) {
    int result;
    do {
        result = ::lstat(path.c_str(), &st);
    } while (result != 0 && errno == EINTR);
    return result;
}

int stat_retrying(const char* path, struct stat& st) {
    int result;
    do {
        result = ::stat(path, &st);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Where a target leads: the path its links end at (which may not exist yet), or a place to write
// through in place (`through`) when the chain reaches /proc.
struct Resolved {
    fs::path path;
    bool through = false;
};

std::expected<Resolved, int> resolve(const fs::path& target) {
    fs::path path = target;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st{};
        if (lstat_retrying(path, st) != 0) {
            // A descriptor link that is not there names a descriptor that is not open.
            if (errno == ENOENT) return Resolved{path, on_proc(folder_of(path))};
            return std::unexpected(errno);
        }
        if (!S_ISLNK(st.st_mode)) return Resolved{path, on_proc(folder_of(path))};
        if (on_proc(folder_of(path))) return Resolved{path, true};
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return std::unexpected(errno);
        link.resize(static_cast<std::size_t>(n));
        const fs::path next(link);
        path = next.is_absolute() ? next : folder_of(path) / next;
    }
    return std::unexpected(ELOOP);
}

int close_retrying(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

bool same_folder(const struct stat& a, const char* other) {
    struct stat b{};
    return stat_retrying(other, b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor a path under /proc stands for, when it is one of this process's: its folder is
// this process's (or this thread's) descriptor folder, and its name a number.
std::optional<int> descriptor_of(const fs::path& path) {
    struct stat folder{};
    if (stat_retrying(folder_of(path).c_str(), folder) != 0) return std::nullopt;
    if (!same_folder(folder, "/proc/self/fd") && !same_folder(folder, "/proc/thread-self/fd")) return std::nullopt;
    const std::string name = path.filename().string();
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc{} || end != name.data() + name.size() || fd < 0) return std::nullopt;
    return fd;
}

bool is_device(mode_t mode) { return !S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode); }

// Whether the process may open `path` for writing, by its effective ids (root keeps its rights);
// errno says why not.
bool writable(const fs::path& path) {
    int result;
    do {
        result = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Whether the process holds CAP_FOWNER, which lets it replace any file in a sticky folder.
bool owns_any_file() {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// Whether a rename may replace `path` (whose status is `file`): in a sticky folder (/tmp) only the
// file's owner, the folder's owner, or a process with CAP_FOWNER may, whatever the file's mode.
bool may_replace(const fs::path& path, const struct stat& file) {
    struct stat folder{};
    if (stat_retrying(folder_of(path).c_str(), folder) != 0 || (folder.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = ::geteuid();
    return me == file.st_uid || me == folder.st_uid || owns_any_file();
}

// Whether `length` bytes written from `at` stay within the file size limit (the kernel's SIGXFSZ
// is let go, so the write would fail): 0 or EFBIG.
int within_size_limit(off_t at, off_t length) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(at) + static_cast<rlim_t>(length) > limit.rlim_cur) {
        return EFBIG;
    }
    return 0;
}

// The room the file system of `fd` has for the process, in bytes, and its block size; none when
// it cannot be told.
struct Room {
    unsigned long long bytes = 0;
    unsigned long long block = 0;
};
std::optional<Room> room_of(int fd) {
    struct statvfs vfs{};
    int result;
    do {
        result = ::fstatvfs(fd, &vfs);
    } while (result != 0 && errno == EINTR);
    if (result != 0 || vfs.f_frsize == 0) return std::nullopt;
    // Root may use the blocks kept back for it.
    const auto free_blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    const auto block = static_cast<unsigned long long>(vfs.f_frsize);
    return Room{static_cast<unsigned long long>(free_blocks) * block, block};
}

unsigned long long blocks_of(unsigned long long bytes, unsigned long long block) { return (bytes + block - 1) / block; }

// Writes all of `text` to `fd`. A regular file or a block device takes it in pieces; a pipe, a
// socket or a terminal may block, so the write waits in poll, looking at `stop` every few
// milliseconds, and then sends what the descriptor takes: a pipe that polls writable has a page
// free, which takes PIPE_BUF bytes without blocking; a socket is sent to without waiting; a device
// that takes part of a piece and then blocks returns what it took when a signal comes. Once `stop`
// is set, an output gives up at once; a message (`finish_stopped`) still sends the pieces the
// descriptor takes without waiting, and gives up the first it does not. 0 when written whole, -1
// when given up at a stop, else an error number.
int write_through(int fd, std::string_view text, const std::atomic<bool>* stop, bool finish_stopped) {
    struct stat st{};
    const bool file = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    const bool socket = !file && S_ISSOCK(st.st_mode);
    const std::size_t piece = !file && S_ISFIFO(st.st_mode) ? PIPE_BUF : kPiece;
    while (!text.empty()) {
        const bool stopped = stop != nullptr && stop->load();
        if (stopped && !finish_stopped) return -1;
        ssize_t n;
        if (file) {
            n = ::write(fd, text.data(), std::min(text.size(), kPiece));
        } else {
            pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
            const int ready = ::poll(&p, 1, stopped ? 0 : kLookMs);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (ready == 0) {
                if (stopped) return -1;
                continue;
            }
            if ((p.revents & POLLNVAL) != 0) return EBADF;
            const std::size_t size = std::min(text.size(), piece);
            n = socket ? ::send(fd, text.data(), size, MSG_DONTWAIT) : ::write(fd, text.data(), size);
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::optional<int> own_descriptor(const fs::path& target) {
    if (target == "-") return STDOUT_FILENO;
    const auto resolved = resolve(target);
    if (!resolved || !resolved->through) return std::nullopt;
    return descriptor_of(resolved->path);
}

bool names_standard_output(const fs::path& target) { return own_descriptor(target) == STDOUT_FILENO; }

std::optional<fs::path> replaced_file(const fs::path& target) {
    if (target == "-") return std::nullopt;
    const auto resolved = resolve(target);
    if (!resolved || resolved->through) return std::nullopt;
    struct stat st{};
    if (stat_retrying(resolved->path.c_str(), st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
    return resolved->path;
}

std::optional<FileKey> read_key(const fs::path& path) {
    struct stat st{};
    if (path.empty() || stat_retrying(path.c_str(), st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileKey{st.st_dev, st.st_ino, {}};
}

std::optional<FileKey> file_key(const fs::path& target) {
    struct stat st{};
    if (const auto fd = own_descriptor(target)) {
        if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return FileKey{st.st_dev, st.st_ino, {}};
    }
    const auto resolved = resolve(target);
    if (!resolved) return std::nullopt;
    if (stat_retrying(resolved->path.c_str(), st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        return FileKey{st.st_dev, st.st_ino, {}};
    }
    if (errno != ENOENT || resolved->through) return std::nullopt;
    // A file to be made: its folder, however reached, and its name. A folder that cannot be
    // reached as written (`d/../f` without `d`) is taken as the path reads.
    fs::path path = resolved->path;
    if (stat_retrying(folder_of(path).c_str(), st) != 0) {
        std::error_code error;
        path = fs::absolute(path, error).lexically_normal();
        if (error || stat_retrying(folder_of(path).c_str(), st) != 0) return std::nullopt;
    }
    return FileKey{st.st_dev, st.st_ino, path.filename().string()};
}

int write_message(int fd, std::string_view text, const std::atomic<bool>* stop) {
    return write_through(fd, text, stop, true);
}

Outputs::Outputs(const std::atomic<bool>* stop) : stop_(stop) {}

Outputs::~Outputs() { discard(); }

std::string Outputs::fail(const Slot& s, int error, std::string_view note) {
    if (error == EPIPE) broken_pipe_ = true;
    if (s.standard_output) {
        return fmt::format("cannot write the standard output: {}{}{}", std::strerror(error), note, sent());
    }
    return fmt::format("cannot write {}: {}{}{}", display(s.target), std::strerror(error), note, sent());
}

std::string Outputs::sent() const {
    std::string list;
    for (const auto& s : slots_) {
        if (!s.sent) continue;
        const std::string where = s.standard_output ? std::string("the standard output") : display(s.target);
        list += list.empty() ? fmt::format("{} to {}", s.what, where) : fmt::format(", {} to {}", s.what, where);
    }
    return list.empty() ? list : fmt::format(" (already sent: {})", list);
}

int Outputs::open_descriptor(Slot& s, int fd) const {
    // A number the tool itself took after it started (a temporary of an earlier output) was no
    // descriptor of the caller's.
    for (const auto& other : slots_) {
        if (mine(other) && other.fd == fd) return EBADF;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) return EBADF;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    s.fd = fd;
    s.standard_output = fd == STDOUT_FILENO;
    s.way = is_device(st.st_mode) ? Way::Device : Way::Descriptor;
    return 0;
}

std::expected<std::size_t, std::string> Outputs::open(const fs::path& target, std::string what) {
    Slot s;
    s.target = target;
    s.what = std::move(what);
    if (target == "-") s.standard_output = true;
    const auto resolved = target == "-" ? std::expected<Resolved, int>(Resolved{target, true}) : resolve(target);
    if (!resolved) return std::unexpected(fail(s, resolved.error()));
    const auto descriptor = target == "-" ? std::optional<int>(STDOUT_FILENO)
                                          : resolved->through ? descriptor_of(resolved->path) : std::nullopt;
    if (descriptor) {
        if (const int error = open_descriptor(s, *descriptor)) return std::unexpected(fail(s, error));
        slots_.push_back(std::move(s));
        return slots_.size() - 1;
    }
    struct stat st{};
    const bool exists = !resolved->through && stat_retrying(resolved->path.c_str(), st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return std::unexpected(fail(s, EISDIR));
    if (resolved->through || (exists && !S_ISREG(st.st_mode))) {
        // Written in place by its path: opened now, so that one that cannot be written is refused
        // before the work; a pipe only on commit, since opening it waits for its reader.
        s.way = Way::Path;
        struct stat through{};
        if (stat_retrying(resolved->path.c_str(), through) == 0 && S_ISFIFO(through.st_mode)) {
            if (!writable(resolved->path)) return std::unexpected(fail(s, errno));
            s.fifo = true;
        } else {
            int fd;
            do {
                fd = ::open(resolved->path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) return std::unexpected(fail(s, errno));
            s.fd = fd;
            struct stat opened{};
            s.emptied = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
        }
        s.replaced = resolved->path;
        slots_.push_back(std::move(s));
        return slots_.size() - 1;
    }
    s.replaced = resolved->path;
    if (exists) {
        // The rename would go around the file's own protection: a file the user could not open
        // for writing is not replaced.
        if (!writable(resolved->path)) return std::unexpected(fail(s, errno));
        if (!may_replace(resolved->path, st)) return std::unexpected(fail(s, EPERM));
        s.keep_owner = true;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
        s.mode = static_cast<mode_t>(st.st_mode & 07777);
    } else {
        // A new file gets the permissions the process's umask leaves (read without changing it
        // for good).
        const mode_t mask = ::umask(0);
        ::umask(mask);
        s.mode = static_cast<mode_t>(0666 & ~mask);
    }
    std::string pattern = (folder_of(resolved->path) / ".vorn-XXXXXX").string();
    int fd;
    do {
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(fail(s, errno));
    s.fd = fd;
    s.temporary = pattern;
    slots_.push_back(std::move(s));
    return slots_.size() - 1;
}

void Outputs::set(std::size_t slot, std::string text) { slots_.at(slot).text = std::move(text); }

int Outputs::write_all(int fd, std::string_view text) const { return write_through(fd, text, stop_, false); }

std::expected<int, int> Outputs::open_fifo(const Slot& s) const {
    // Opened without waiting, and tried again every few milliseconds until a reader comes, so
    // that a stop ends the wait.
    for (;;) {
        if (stop_ != nullptr && stop_->load()) return std::unexpected(-1);
        // The description is the tool's own: it stays non-blocking, its writes wait in poll.
        const int fd = ::open(s.replaced.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != ENXIO && errno != EINTR) return std::unexpected(errno);
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

int Outputs::check_late(const Slot& s) const {
    struct stat st{};
    if (::fstat(s.fd, &st) != 0) return errno;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        // A pipe without a reader (a socket whose peer has gone) reports an error when polled.
        pollfd p{.fd = s.fd, .events = POLLOUT, .revents = 0};
        int ready;
        do {
            ready = ::poll(&p, 1, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return EPIPE;
    }
    return 0;
}

std::optional<Outputs::InPlace> Outputs::in_place(const Slot& s) const {
    if (s.fd < 0 || s.text.empty()) return std::nullopt;
    const bool emptied = s.way == Way::Path && s.emptied;
    if (!emptied && s.way != Way::Descriptor) return std::nullopt;
    InPlace file;
    if (::fstat(s.fd, &file.st) != 0 || !S_ISREG(file.st.st_mode)) return std::nullopt;
    file.emptied = emptied;
    file.length = static_cast<off_t>(s.text.size());
    if (emptied) return file;
    // Through a descriptor: the write lands at its offset, or at the end when it appends.
    const int flags = ::fcntl(s.fd, F_GETFL);
    file.at = file.st.st_size;
    if (flags >= 0 && (flags & O_APPEND) == 0) {
        file.at = ::lseek(s.fd, 0, SEEK_CUR);
        if (file.at < 0) return std::nullopt;
    }
    return file;
}

std::vector<std::pair<Outputs::Slot*, Outputs::InPlace>> Outputs::in_place_files() {
    std::vector<std::pair<Slot*, InPlace>> files;
    for (const bool emptied : {true, false}) {
        for (auto& s : slots_) {
            const auto file = in_place(s);
            if (file && file->emptied == emptied) files.emplace_back(&s, *file);
        }
    }
    return files;
}

namespace {

// The blocks a write in place adds to its disk: all of an emptied file's, and a descriptor's past
// its file's end.
unsigned long long blocks_added(const struct stat& st, bool emptied, off_t at, off_t length,
                                unsigned long long block) {
    const auto end = static_cast<unsigned long long>(at + length);
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (emptied) return blocks_of(end, block);
    return end > size ? blocks_of(end, block) - blocks_of(size, block) : 0;
}

std::vector<dev_t> disks_of(const auto& files) {
    std::vector<dev_t> disks;
    for (const auto& [s, file] : files) {
        if (std::ranges::find(disks, file.st.st_dev) == disks.end()) disks.push_back(file.st.st_dev);
    }
    return disks;
}

}  // namespace

Outputs::Slot* Outputs::overflow(const std::vector<std::pair<Slot*, InPlace>>& files, dev_t disk,
                                bool descriptors_first) {
    std::optional<Room> room;
    for (const auto& [s, file] : files) {
        if (file.st.st_dev == disk && !room) room = room_of(s->fd);
    }
    if (!room) return nullptr;
    unsigned long long have = room->bytes;
    unsigned long long needed = 0;
    for (const bool emptied : {!descriptors_first, descriptors_first}) {
        for (const auto& [s, file] : files) {
            if (file.st.st_dev != disk || s->reserved || file.emptied != emptied) continue;
            if (file.emptied) have += static_cast<unsigned long long>(file.st.st_blocks) * 512;
            needed += blocks_added(file.st, file.emptied, file.at, file.length, room->block) * room->block;
            if (needed > have) return s;
        }
    }
    return nullptr;
}

std::optional<std::string> Outputs::check_room(const std::vector<std::pair<Slot*, InPlace>>& files) {
    for (const auto& [s, file] : files) {
        if (const int error = within_size_limit(file.at, file.length)) return fail(*s, error);
    }
    // Per disk, with the writes behind descriptors after the emptied files: the order that asks
    // least of the room before each file is emptied. The first write that passes it is refused
    // before anything is emptied, since a file emptied and then cut short by a full disk would
    // lose what it held.
    for (const dev_t disk : disks_of(files)) {
        if (Slot* s = overflow(files, disk, false)) return fail(*s, ENOSPC);
    }
    return std::nullopt;
}

std::optional<std::string> Outputs::reserve(const std::vector<std::pair<Slot*, InPlace>>& files, bool before_emptying) {
    // Before any file is emptied, a disk's room behind the descriptors is reserved only where the
    // emptied files' writes still fit after it; elsewhere it waits until they are written (the
    // emptied files are then no longer in `files`), as reserving first would take the blocks their
    // writes need before they give back their own.
    std::vector<dev_t> later;
    if (before_emptying) {
        for (const dev_t disk : disks_of(files)) {
            if (overflow(files, disk, true) != nullptr) later.push_back(disk);
        }
    }
    // The room is reserved without changing a file's size or bytes, so that another process cannot
    // take it in between; a file system that cannot reserve is written without. It is given back
    // when the write does not happen (`give_back`).
    for (const auto& [s, file] : files) {
        if (file.emptied || s->reserved || std::ranges::find(later, file.st.st_dev) != later.end()) continue;
        const off_t from = std::max(file.at, file.st.st_size);
        if (file.at + file.length <= from) continue;
        s->reserved = true;
        s->reserved_size = file.st.st_size;
        s->reserved_times[0] = file.st.st_atim;
        s->reserved_times[1] = file.st.st_mtim;
        int error;
        do {
            error = ::fallocate(s->fd, FALLOC_FL_KEEP_SIZE, from, file.at + file.length - from) == 0 ? 0 : errno;
        } while (error == EINTR);
        // The reservation sets the file's modification time, even one refused part-way: the time
        // it leaves tells a later write by another process from none.
        struct stat after{};
        s->reserved_mtime = ::fstat(s->fd, &after) == 0 ? after.st_mtim : timespec{0, -1};
        // A refused reservation may have taken part of the room, which `give_back` returns; a file
        // system that cannot reserve took none.
        if (error == ENOSPC || error == EDQUOT || error == EFBIG) return fail(*s, error);
        if (error != 0) s->reserved = false;
    }
    return std::nullopt;
}

void Outputs::give_back(Slot& s) {
    if (!s.reserved || s.sent || s.fd < 0) return;
    s.reserved = false;
    // Cutting a file at its own size frees the blocks reserved past its end and keeps every byte.
    // It sets the file's times, as the reservation did: both are put back when the tool wrote
    // nothing to the file and no other process did meanwhile (its size and modification time are
    // those the reservation left).
    struct stat st{};
    if (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const bool untouched = !s.touched && st.st_size == s.reserved_size &&
                           st.st_mtim.tv_sec == s.reserved_mtime.tv_sec &&
                           st.st_mtim.tv_nsec == s.reserved_mtime.tv_nsec;
    int result;
    do {
        result = ::ftruncate(s.fd, st.st_size);
    } while (result != 0 && errno == EINTR);
    if (result == 0 && untouched) ::futimens(s.fd, s.reserved_times);
}

int Outputs::write_emptied(int fd, std::string_view text, std::size_t& written) const {
    written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, std::min(text.size() - written, kPiece));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
        if (after_piece_) after_piece_();
    }
    return 0;
}

int Outputs::send_and_close(Slot& s) {
    int error = write_all(s.fd, s.text);
    if (error < 0) return error;
    const int closed = close_retrying(s.fd);
    s.fd = -1;
    if (error == 0) error = closed;
    if (error == 0) s.sent = true;
    return error;
}

std::expected<void, std::string> Outputs::commit() {
    const auto stopped = [&]() -> std::expected<void, std::string> {
        stopped_ = true;
        return std::unexpected(std::string("stopped"));
    };
    // 1. The temporaries: each with every byte, the replaced file's owner (where the process may
    // set it) and mode.
    for (auto& s : slots_) {
        if (s.way != Way::Temporary) continue;
        int error = write_all(s.fd, s.text);
        if (error < 0) return stopped();
        if (error == 0 && s.keep_owner && ::fchown(s.fd, s.uid, s.gid) != 0 && errno != EPERM) error = errno;
        if (error == 0 && ::fchmod(s.fd, s.mode) != 0) error = errno;
        const int closed = close_retrying(s.fd);
        s.fd = -1;
        if (error == 0) error = closed;
        if (error != 0) return std::unexpected(fail(s, error));
        std::string().swap(s.text);
    }
    // 2. What can be known of the writes through pipes and sockets, and of the files written in
    // place: all of them, before anything is sent.
    for (auto& s : slots_) {
        if (s.way != Way::Descriptor) continue;
        if (const int error = check_late(s)) return std::unexpected(fail(s, error));
    }
    const auto files = in_place_files();
    if (auto refused = check_room(files)) return std::unexpected(std::move(*refused));
    if (auto refused = reserve(files, true)) return std::unexpected(std::move(*refused));
    // 3. The places that can fail on their own without taking anything away: the devices opened
    // by their paths, then the descriptors open on devices.
    for (auto& s : slots_) {
        if (s.way != Way::Path || s.fifo || s.emptied) continue;
        const int error = send_and_close(s);
        if (error < 0) return stopped();
        if (error != 0) return std::unexpected(fail(s, error));
    }
    for (auto& s : slots_) {
        if (s.way != Way::Device) continue;
        const int error = write_all(s.fd, s.text);
        if (error < 0) return stopped();
        if (error != 0) return std::unexpected(fail(s, error));
        s.sent = true;
    }
    // 4. The pipes named by their paths, each opened once its reader has come.
    for (auto& s : slots_) {
        if (s.way != Way::Path || !s.fifo) continue;
        auto fd = open_fifo(s);
        if (!fd) return fd.error() < 0 ? stopped() : std::unexpected(fail(s, fd.error()));
        s.fd = *fd;
        const int error = send_and_close(s);
        if (error < 0) return stopped();
        if (error != 0) return std::unexpected(fail(s, error));
    }
    // 5. The regular files reached through another process's descriptor, emptied only now, so
    // that a command that fails before this point leaves them as they were. The room is checked
    // again first: a pipe may have waited long for its reader, and another process may have taken
    // the room meanwhile. A file once emptied is written whole, whatever the stop, which lands
    // before the next file is emptied.
    const bool emptying = std::ranges::any_of(slots_, [](const Slot& s) { return s.way == Way::Path && s.emptied; });
    if (emptying) {
        if (stop_ != nullptr && stop_->load()) return stopped();
        if (auto refused = check_room(in_place_files())) return std::unexpected(std::move(*refused));
    }
    for (auto& s : slots_) {
        if (s.way != Way::Path || !s.emptied) continue;
        if (stop_ != nullptr && stop_->load()) return stopped();
        if (::ftruncate(s.fd, 0) != 0) return std::unexpected(fail(s, errno));
        std::size_t written = 0;
        int error = write_emptied(s.fd, s.text, written);
        const int closed = close_retrying(s.fd);
        s.fd = -1;
        if (error == 0) error = closed;
        if (error != 0) {
            return std::unexpected(fail(s, error, fmt::format(" (it was emptied, and holds {} of {}'s {} bytes)",
                                                              written, s.what, s.text.size())));
        }
        s.sent = true;
    }
    // The room behind the descriptors on the disks of the emptied files, now that they are written.
    if (emptying) {
        if (auto refused = reserve(in_place_files(), false)) return std::unexpected(std::move(*refused));
    }
    // 6. The temporaries are moved into place together, with the signals held back so that a
    // stop comes before all of them or after all of them.
    sigset_t held;
    sigset_t before;
    sigfillset(&held);
    ::sigprocmask(SIG_BLOCK, &held, &before);
    if (stop_ != nullptr && stop_->load()) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return stopped();
    }
    std::optional<std::string> failed;
    for (auto& s : slots_) {
        if (s.way != Way::Temporary) continue;
        if (::rename(s.temporary.c_str(), s.replaced.c_str()) != 0) {
            failed = fail(s, errno);
            break;
        }
        s.temporary.clear();
        s.sent = true;
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (failed) return std::unexpected(std::move(*failed));
    // 7. The descriptors left: the files are in place. A stop while a reader holds a write back
    // still lands, and the message says what was sent.
    for (auto& s : slots_) {
        if (s.way != Way::Descriptor) continue;
        s.touched = true;
        const int error = write_all(s.fd, s.text);
        if (error < 0) return stopped();
        if (error != 0) return std::unexpected(fail(s, error));
        s.sent = true;
    }
    discard();
    return {};
}

void Outputs::discard() {
    for (auto& s : slots_) {
        give_back(s);
        if (s.fd >= 0 && mine(s)) ::close(s.fd);
        s.fd = -1;
        if (!s.temporary.empty()) ::unlink(s.temporary.c_str());
        s.temporary.clear();
    }
    slots_.clear();
}

}  // namespace vorn::cli
