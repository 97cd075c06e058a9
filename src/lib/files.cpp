#include "lib/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/escape.hpp"
#include "platform/interrupt.hpp"

namespace vorn {

namespace {

// How long one wait for a pipe or FIFO lasts before the interrupt is looked at again.
constexpr int kReadWaitMs = 25;

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed;
// `bad` then receives the length of the maximal ill-formed prefix to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) {
            bad = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

// The operating system's reason for an error number (thread-safe: runs read files in parallel).
std::string os_reason(int err) {
    char buffer[256];
    return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 1;
        const std::size_t n = utf8_sequence(bytes.substr(i), bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

constexpr std::size_t kAllUtf8 = std::string_view::npos;

// The offset of the first byte that is not well-formed UTF-8, `kAllUtf8` when there is none; none
// when the thread's interrupt asked to stop, which is looked at every `kBytesPerLook` bytes when
// `looking`.
std::optional<std::size_t> first_not_utf8(std::string_view bytes, bool looking) {
    constexpr std::size_t kBytesPerLook = std::size_t{1} << 20;
    std::size_t i = 0;
    std::size_t next_look = kBytesPerLook;
    while (i < bytes.size()) {
        if (looking && i >= next_look) {
            next_look = i + kBytesPerLook;
            if (platform::interrupted()) return std::nullopt;
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 1;
        const std::size_t n = utf8_sequence(bytes.substr(i), bad);
        if (n == 0) return i;
        i += n;
    }
    return kAllUtf8;
}

// The refusal of a text whose byte at `offset` begins no UTF-8 character, placed as the readers
// place their failures: the line, and the column in characters from 1 (a byte-order mark opening
// the text, which every reader skips, takes none).
std::string not_utf8(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t lf = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const std::string_view start =
        lf == std::string_view::npos ? platform::past_byte_order_mark(before) : before.substr(lf + 1);
    // The text before the byte is UTF-8: its characters are its bytes that continue none.
    const std::size_t column =
        1 + static_cast<std::size_t>(std::ranges::count_if(start, [](char b) { return (b & 0xC0) != 0x80; }));
    return fmt::format("stream did not contain valid UTF-8 at line {} column {}", line, column);
}

}  // namespace

bool is_utf8(std::string_view bytes) { return *first_not_utf8(bytes, false) == kAllUtf8; }

std::string display(const std::filesystem::path& path) { return platform::clipped(path.native()); }

namespace {

// Waits until `fd` (a pipe, a FIFO, a device) has something to read, looking at the interrupt
// between waits; false when the work was asked to stop.
bool wait_readable(int fd) {
    for (;;) {
        if (platform::interrupted()) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, kReadWaitMs);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the read that follows says what is wrong
    }
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
    // The operating system reads a path only up to its first NUL, which would be another file.
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected("the path holds a NUL byte");
    }
    // Opened without blocking, so that a FIFO no writer has opened yet is waited for below, where
    // an interrupt is seen, and not inside `open`.
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(os_reason(errno));
    const Fd fd(raw);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_reason(errno));
    const bool regular = S_ISREG(st.st_mode);
    const auto too_large = [] { return std::unexpected(std::string(kFileTooLarge)); };
    std::string text;
    if (regular) {
        if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return too_large();
        text.reserve(static_cast<std::size_t>(st.st_size) + (std::size_t{1} << 16));
    }
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    for (;;) {
        if (platform::interrupted()) return std::unexpected(std::string(platform::kStopped));
        if (!regular && !wait_readable(fd.get())) return std::unexpected(std::string(platform::kStopped));
        const std::size_t had = text.size();
        if (text.capacity() < had + kChunk) {
            // Grown by doubling up to the bound and no further: a device without end (/dev/zero)
            // takes no more memory than the largest file the system reads.
            const std::size_t most = static_cast<std::size_t>(kMaxFileBytes) + kChunk;
            const std::size_t doubled = std::max(2 * text.capacity(), had + kChunk);
            text.reserve(doubled + kChunk >= most ? most : doubled);
        }
        text.resize(had + kChunk);
        const ssize_t n = ::read(fd.get(), text.data() + had, kChunk);
        if (n < 0) {
            text.resize(had);
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(os_reason(errno));
        }
        text.resize(had + static_cast<std::size_t>(n));
        if (n == 0) break;
        if (text.size() > kMaxFileBytes) return too_large();
    }
    const auto bad = first_not_utf8(text, true);
    if (!bad) return std::unexpected(std::string(platform::kStopped));
    if (*bad != kAllUtf8) return std::unexpected(not_utf8(text, *bad));
    return text;
}

bool is_ir_path(const std::filesystem::path& path) { return path.extension() == ".json"; }

std::optional<std::filesystem::path> directory_of(const std::filesystem::path& path) {
    // A path made only of a root (or nothing) has no parent; anything else has one, the empty
    // path for a bare file name.
    if (path.empty() || path.relative_path().empty()) return std::nullopt;
    // A file reached through symbolic links is read where it is: its folder is the final
    // target's, where `vorn ir` names a written IR's trace from, so that an IR reads the same
    // trace by its own path and through a link to it. As many links as the kernel follows.
    std::filesystem::path at = path;
    for (int links = 0; links < 40; ++links) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, error)) || error) break;
        const std::filesystem::path to = std::filesystem::read_symlink(at, error);
        if (error) break;
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    return at.parent_path();
}

}  // namespace vorn
