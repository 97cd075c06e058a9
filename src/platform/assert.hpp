#pragma once
// The fatal assertion: a broken internal invariant (a state that validation is meant to exclude)
// stops the current operation by throwing `Fatal`. It never aborts the process; the Python
// boundary turns it into an exception.

#include <stdexcept>
#include <string>

namespace vorn {

class Fatal : public std::logic_error {
public:
    explicit Fatal(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void fatal(const char* file, int line, const std::string& message);

}  // namespace vorn

#define VORN_ASSERT(cond, msg)                                 \
    do {                                                       \
        if (!(cond)) [[unlikely]]                              \
            ::vorn::fatal(__FILE__, __LINE__, (msg));          \
    } while (0)

#define VORN_FATAL(msg) ::vorn::fatal(__FILE__, __LINE__, (msg))
