// Drawing a hash key from the operating system.

#include "platform/keyed_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/mix.hpp"

namespace vorn::platform {

SipKey SipKey::drawn() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // The system call needs no file (a drawing may run where /dev holds none); it returns fewer
    // bytes only when a signal interrupts it.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    SipKey key;
    if (got == sizeof bytes) {
        std::memcpy(&key.k0, bytes, 8);
        std::memcpy(&key.k1, bytes + 8, 8);
        return key;
    }
    // A kernel without the call: the clock and this frame's address, which a program text
    // written beforehand cannot know either.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto here = reinterpret_cast<std::uintptr_t>(&key);
    key.k0 = mix64(now ^ 0x9e3779b97f4a7c15ull);
    key.k1 = mix64(here + mix64(now));
    return key;
}

}  // namespace vorn::platform
