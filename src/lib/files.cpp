#include "lib/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vorn {

namespace {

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

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 1;
        const std::size_t n = utf8_sequence(bytes.substr(i), bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
    // The operating system reads a path only up to its first NUL, which would be another file.
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected("the path holds a NUL byte");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_reason(errno));
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_reason(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    return text;
}

bool is_ir_path(const std::filesystem::path& path) { return path.extension() == ".json"; }

std::optional<std::filesystem::path> directory_of(const std::filesystem::path& path) {
    // A path made only of a root (or nothing) has no parent; anything else has one, the empty
    // path for a bare file name.
    if (path.empty() || path.relative_path().empty()) return std::nullopt;
    return path.parent_path();
}

}  // namespace vorn
