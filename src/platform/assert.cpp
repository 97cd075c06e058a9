/*
 * Throws `Fatal` carrying the message and its source location, for example "internal error: msg
 * (file.cpp:12)".
 */
#include "platform/assert.hpp"

#include <fmt/format.h>

namespace vorn {

void fatal(const char* file, int line, const std::string& message) {
    throw Fatal(fmt::format("internal error: {} ({}:{})", message, file, line));
}

}  // namespace vorn
