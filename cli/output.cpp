// Staged output files: a temporary beside each target, renamed into place on commit.

#include "output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/files.hpp"

namespace vorn::cli {

namespace {

namespace fs = std::filesystem;

std::string cannot_write(const fs::path& target, int error) {
    return fmt::format("cannot write {}: {}", display(target), std::strerror(error));
}

// The permissions the written file gets: those of the file it replaces, else those a new file
// gets from the process's umask (read without changing it for good).
mode_t file_mode(const fs::path& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) return static_cast<mode_t>(st.st_mode & 07777);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Writes all of `text` to `fd`; the error number of a failure, else 0.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// What `target` is now: nothing, a regular file, a folder, or something else (a device, a pipe).
enum class Found { None, File, Folder, Special };
Found found(const fs::path& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return Found::None;
    if (S_ISREG(st.st_mode)) return Found::File;
    return S_ISDIR(st.st_mode) ? Found::Folder : Found::Special;
}

}  // namespace

Outputs::~Outputs() { discard(); }

std::expected<void, std::string> Outputs::stage(const fs::path& target, std::string_view text) {
    if (target == "-") {
        staged_.push_back(Staged{target, {}, std::string(text), true});
        return {};
    }
    switch (found(target)) {
        case Found::Folder: return std::unexpected(cannot_write(target, EISDIR));
        case Found::Special: staged_.push_back(Staged{target, {}, std::string(text), false}); return {};
        case Found::None:
        case Found::File: break;
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (folder / fmt::format(".{}.vorn-XXXXXX", target.filename().string())).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::unexpected(cannot_write(target, errno));
    staged_.push_back(Staged{target, fs::path(pattern), {}, false});
    int error = write_all(fd, text);
    if (error == 0 && ::fchmod(fd, file_mode(target)) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(cannot_write(target, error));
    return {};
}

std::expected<void, std::string> Outputs::commit() {
    for (auto& s : staged_) {
        if (s.standard_output) {
            const bool written = std::fwrite(s.text.data(), 1, s.text.size(), stdout) == s.text.size();
            if (std::fflush(stdout) != 0 || !written) {
                return std::unexpected(fmt::format("cannot write the standard output: {}", std::strerror(errno)));
            }
            continue;
        }
        if (s.temporary.empty()) {
            const int fd = ::open(s.target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) return std::unexpected(cannot_write(s.target, errno));
            int error = write_all(fd, s.text);
            if (::close(fd) != 0 && error == 0) error = errno;
            if (error != 0) return std::unexpected(cannot_write(s.target, error));
            continue;
        }
        if (std::rename(s.temporary.c_str(), s.target.c_str()) != 0) {
            return std::unexpected(cannot_write(s.target, errno));
        }
        s.temporary.clear();
    }
    staged_.clear();
    return {};
}

void Outputs::discard() {
    for (const auto& s : staged_) {
        if (!s.temporary.empty()) ::unlink(s.temporary.c_str());
    }
    staged_.clear();
}

}  // namespace vorn::cli
