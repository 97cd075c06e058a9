// The command's outputs: a temporary beside each file it replaces, written through in place for
// anything else, renamed into place together once every write succeeded.

#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
// A write is cut into pieces of this size, so that a stop is seen between them.
constexpr std::size_t kPiece = std::size_t{1} << 20;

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

// Where a target leads: the path its links end at (which may not exist yet), or a place to write
// through in place (`through`) when a link of the chain lives in /proc.
struct Resolved {
    fs::path path;
    bool through = false;
};

std::expected<Resolved, int> resolve(const fs::path& target) {
    fs::path path = target;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st{};
        if (lstat_retrying(path, st) != 0) {
            if (errno == ENOENT) return Resolved{path, false};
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

// Whether `path` (links followed) is the file descriptor 1 has open.
bool is_standard_output(const fs::path& path) {
    struct stat st{};
    struct stat out{};
    if (::stat(path.c_str(), &st) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return false;
    return st.st_dev == out.st_dev && st.st_ino == out.st_ino;
}

}  // namespace

bool names_standard_output(const fs::path& target) {
    if (target == "-") return true;
    const auto resolved = resolve(target);
    return resolved && resolved->through && is_standard_output(resolved->path);
}

fs::path entry_of(const fs::path& target) {
    std::error_code error;
    const auto resolved = resolve(target);
    fs::path path = resolved ? resolved->path : target;
    if (resolved && resolved->through) return path;
    auto absolute = fs::absolute(path, error);
    if (error) return path.lexically_normal();
    auto canonical = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : canonical;
}

Outputs::Outputs(const std::atomic<bool>* stop) : stop_(stop) {}

Outputs::~Outputs() { discard(); }

std::string Outputs::fail(const Slot& s, int error) {
    if (error == EPIPE) broken_pipe_ = true;
    if (s.standard_output) return fmt::format("cannot write the standard output: {}", std::strerror(error));
    return fmt::format("cannot write {}: {}", display(s.target), std::strerror(error));
}

std::expected<std::size_t, std::string> Outputs::open(const fs::path& target) {
    Slot s;
    s.target = target;
    if (target == "-") {
        s.standard_output = true;
        s.fd = STDOUT_FILENO;
        slots_.push_back(std::move(s));
        return slots_.size() - 1;
    }
    const auto resolved = resolve(target);
    if (!resolved) return std::unexpected(fail(s, resolved.error()));
    if (resolved->through && is_standard_output(resolved->path)) {
        // Standard output by another name: written through descriptor 1, as `-` is.
        s.standard_output = true;
        s.fd = STDOUT_FILENO;
        slots_.push_back(std::move(s));
        return slots_.size() - 1;
    }
    struct stat st{};
    const bool exists = !resolved->through && ::stat(resolved->path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return std::unexpected(fail(s, EISDIR));
    if (resolved->through || (exists && !S_ISREG(st.st_mode))) {
        // Written through: opened now, so that one that cannot be written is refused before the
        // work; a pipe only on commit, since opening it waits for its reader.
        struct stat through{};
        if (::stat(resolved->path.c_str(), &through) == 0 && S_ISFIFO(through.st_mode)) {
            if (::access(resolved->path.c_str(), W_OK) != 0) return std::unexpected(fail(s, errno));
            s.fifo = true;
            s.held = resolved->through;
        } else {
            int fd;
            do {
                fd = ::open(resolved->path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) return std::unexpected(fail(s, errno));
            s.fd = fd;
        }
        s.replaced = resolved->path;
        slots_.push_back(std::move(s));
        return slots_.size() - 1;
    }
    s.replaced = resolved->path;
    if (exists) {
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

int Outputs::write_all(int fd, std::string_view text) const {
    while (!text.empty()) {
        if (stop_ != nullptr && stop_->load()) return -1;
        const ssize_t n = ::write(fd, text.data(), std::min(text.size(), kPiece));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::expected<int, int> Outputs::open_fifo(const Slot& s) const {
    // Opened without waiting, and tried again every few milliseconds until a reader comes, so
    // that a stop ends the wait.
    for (;;) {
        if (stop_ != nullptr && stop_->load()) return std::unexpected(-1);
        const int fd = ::open(s.replaced.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                const int error = errno;
                ::close(fd);
                return std::unexpected(error);
            }
            return fd;
        }
        if (errno == ENXIO && s.held) return std::unexpected(EPIPE);
        if (errno != ENXIO && errno != EINTR) return std::unexpected(errno);
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

std::expected<void, std::string> Outputs::commit() {
    const auto stopped = [&]() -> std::expected<void, std::string> {
        stopped_ = true;
        return std::unexpected(std::string("stopped"));
    };
    // The temporaries first: each with every byte, the replaced file's owner (where the process
    // may set it) and mode.
    for (auto& s : slots_) {
        if (s.temporary.empty()) continue;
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
    // Then what is written through: standard output, devices and pipes.
    for (auto& s : slots_) {
        if (!s.temporary.empty()) continue;
        if (s.fifo) {
            auto fd = open_fifo(s);
            if (!fd) return fd.error() < 0 ? stopped() : std::unexpected(fail(s, fd.error()));
            s.fd = *fd;
        }
        // A regular file reached through /proc (`/dev/stdout` sent to a file) is emptied only
        // now, so that a command that fails before this point leaves it as it was.
        struct stat st{};
        if (!s.standard_output && ::fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(s.fd, 0) != 0) {
            return std::unexpected(fail(s, errno));
        }
        int error = write_all(s.fd, s.text);
        if (error < 0) return stopped();
        if (!s.standard_output) {
            const int closed = close_retrying(s.fd);
            s.fd = -1;
            if (error == 0) error = closed;
        }
        if (error != 0) return std::unexpected(fail(s, error));
    }
    // Every write succeeded: the temporaries are moved into place together, with the signals
    // held back so that a stop comes before all of them or after all of them.
    sigset_t held;
    sigset_t before;
    sigfillset(&held);
    ::sigprocmask(SIG_BLOCK, &held, &before);
    std::optional<std::string> failed;
    if (stop_ != nullptr && stop_->load()) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return stopped();
    }
    for (auto& s : slots_) {
        if (s.temporary.empty()) continue;
        if (::rename(s.temporary.c_str(), s.replaced.c_str()) != 0) {
            failed = fail(s, errno);
            break;
        }
        s.temporary.clear();
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (failed) return std::unexpected(std::move(*failed));
    discard();
    return {};
}

void Outputs::discard() {
    for (auto& s : slots_) {
        if (s.fd >= 0 && !s.standard_output) ::close(s.fd);
        s.fd = -1;
        if (!s.temporary.empty()) ::unlink(s.temporary.c_str());
        s.temporary.clear();
    }
    slots_.clear();
}

}  // namespace vorn::cli
