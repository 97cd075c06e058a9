// The deep stack: an anonymous mapping reserved without commitment, a guard page at its low end,
// kept per thread and entered by switching contexts on the calling thread.
#include "platform/deep_stack.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace vorn::platform {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What a call in place keeps free below its own need: the frames of whatever runs beside the
// walk (allocators, the C library, a signal handler).
constexpr std::size_t kInPlaceMargin = std::size_t{1} << 20;
// A call that went deeper than this gives back the pages below it when it ends, so that a thread
// that once compiled a deep program does not keep them resident; as much as a thread's own
// stack stays, so that calls of ordinary depth find their pages in place.
constexpr std::size_t kKeptResident = 8 * kMiB;

std::size_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::size_t round_up(std::size_t n, std::size_t to) { return n > ~std::size_t{0} - to ? n : (n + to - 1) / to * to; }

// A mapping for a stack, released when it goes out of scope. Its lowest page is a guard page.
class Mapping {
public:
    Mapping() = default;
    // Maps `bytes` (rounded up to whole MiB); on failure, `error()` says why.
    explicit Mapping(std::size_t bytes) {
        size_ = round_up(bytes, kMiB) + page_size();
        void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            error_ = errno;
            size_ = 0;
            return;
        }
        base_ = static_cast<char*>(base);
        // A walk that ran past the end stops at the guard page instead of writing into another
        // mapping.
        if (mprotect(base_, page_size(), PROT_NONE) != 0) {
            error_ = errno;
            release();
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& other) noexcept { *this = std::move(other); }
    Mapping& operator=(Mapping&& other) noexcept {
        if (this != &other) {
            release();
            base_ = std::exchange(other.base_, nullptr);
            size_ = std::exchange(other.size_, 0);
            error_ = other.error_;
        }
        return *this;
    }
    ~Mapping() { release(); }

    bool ok() const { return base_ != nullptr; }
    int error() const { return error_; }
    // The usable stack: above the guard page.
    char* low() const { return base_ + page_size(); }
    char* high() const { return base_ + size_; }
    std::size_t usable() const { return ok() ? size_ - page_size() : 0; }

private:
    void release() {
        if (base_) munmap(base_, size_);
        base_ = nullptr;
        size_ = 0;
    }

    char* base_ = nullptr;
    std::size_t size_ = 0;
    int error_ = 0;
};

// The calling thread's deep stack, kept from call to call and unmapped when the thread ends.
thread_local Mapping kept;
// The low end of the deep stack work runs on now (the kept one, or one made for a call that
// needed more while on it), none while it runs on the thread's own: work is on the kept stack
// whenever this is set.
thread_local char* running_low = nullptr;

// The bounds of the stack the thread started on: its lowest usable address, found once per
// thread. The main thread's stack may grow to its limit (RLIMIT_STACK), which the C library
// reports as its size.
struct OwnBounds {
    char* low = nullptr;
    bool known = false;
};
thread_local OwnBounds own;

char* own_low() {
    if (!own.known) {
        own.known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            std::size_t guard = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                pthread_attr_getguardsize(&attr, &guard);
                own.low = static_cast<char*>(addr) + guard;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return own.low;
}

// The low end of the stack the current frame is on: the deep stack while work runs there.
char* current_low() { return running_low != nullptr ? running_low : own_low(); }

std::string reason(int error) {
    if (error == ENOMEM) return "the system refused the memory (an address-space limit or strict overcommit)";
    return std::strerror(error);
}

// One switch onto a deep stack and back.
struct Switch {
    ucontext_t caller{};
    ucontext_t callee{};
    void (*body)(void*) = nullptr;
    void* context = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
};

void enter(unsigned high, unsigned low) {
    auto* s = reinterpret_cast<Switch*>((static_cast<std::uintptr_t>(high) << 32) | low);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &s->caller_bottom, &s->caller_size);
#endif
    s->body(s->context);
#if defined(__SANITIZE_ADDRESS__)
    // This context ends here: no fake stack of its to keep.
    __sanitizer_start_switch_fiber(nullptr, s->caller_bottom, s->caller_size);
#endif
    // Returning resumes `caller` (the context's link).
}

// Runs `body(context)` on the stack [low, high), switching to it and back on this thread.
bool switch_onto(char* low, char* high, void (*body)(void*), void* context) {
    char* const outer = std::exchange(running_low, low);
    struct Restore {
        char* outer;
        ~Restore() { running_low = outer; }
    } restore{outer};
    Switch s;
    s.body = body;
    s.context = context;
    if (getcontext(&s.callee) != 0) return false;
    s.callee.uc_stack.ss_sp = low;
    s.callee.uc_stack.ss_size = static_cast<std::size_t>(high - low);
    s.callee.uc_link = &s.caller;
    const auto address = reinterpret_cast<std::uintptr_t>(&s);
    makecontext(&s.callee, reinterpret_cast<void (*)()>(&enter), 2, static_cast<unsigned>(address >> 32),
                static_cast<unsigned>(address & 0xffffffffu));
#if defined(__SANITIZE_ADDRESS__)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, low, static_cast<std::size_t>(high - low));
#endif
    const int switched = swapcontext(&s.caller, &s.callee);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    return switched == 0;
}

}  // namespace

StackUnavailable::StackUnavailable(std::size_t levels, std::size_t bytes, const std::string& why)
    : std::runtime_error(
          levels > 0 ? fmt::format("a program nested up to {} levels deep needs {} MiB of stack, which cannot be had: {}",
                                   levels, (bytes + kMiB - 1) / kMiB, why)
                     : fmt::format("deep work needs {} MiB of stack, which cannot be had: {}", (bytes + kMiB - 1) / kMiB,
                                   why)),
      levels_(levels),
      bytes_(bytes) {}

bool on_deep_stack_now() { return running_low != nullptr; }

bool fits_here(std::size_t bytes) {
    const char* low = current_low();
    if (low == nullptr) return false;
    const auto* here = static_cast<const char*>(__builtin_frame_address(0));
    if (here <= low) return false;
    const auto room = static_cast<std::size_t>(here - low);
    return room > kInPlaceMargin && room - kInPlaceMargin >= bytes;
}

void run_deep(std::size_t bytes, std::size_t levels, void (*body)(void*), void* context) {
    if (bytes == ~std::size_t{0}) throw StackUnavailable(levels, bytes, "it is more than the address space holds");
    if (on_deep_stack_now()) {
        // Already on the deep stack, which lacks the room: a mapping for this call alone.
        Mapping once(bytes);
        if (!once.ok()) throw StackUnavailable(levels, bytes, reason(once.error()));
        if (!switch_onto(once.low(), once.high(), body, context)) {
            throw StackUnavailable(levels, bytes, "the switch to it failed");
        }
        return;
    }
    if (kept.usable() < bytes) {
        // Too small (or none yet): replaced by one large enough, with room over the need for the
        // frames above a nested call of the same need (validation inside a run), which then runs
        // in place. The old one goes first, so that the two never count against the
        // address-space limit together.
        kept = Mapping();
        Mapping grown(bytes > ~std::size_t{0} / 2 ? bytes : bytes + bytes / 4 + 2 * kInPlaceMargin);
        if (!grown.ok()) grown = Mapping(bytes);
        if (!grown.ok()) throw StackUnavailable(levels, bytes, reason(grown.error()));
        kept = std::move(grown);
    }
    const bool switched = switch_onto(kept.low(), kept.high(), body, context);
    if (!switched) throw StackUnavailable(levels, bytes, "the switch to it failed");
    if (kept.usable() > kKeptResident + kMiB) {
        // The stack is written downwards from its top: when the page just below what is kept
        // was touched, the call went deeper, and the pages below go back to the system.
        char* keep_from = kept.high() - kKeptResident;
        const std::size_t page = page_size();
        unsigned char resident = 0;
        if (mincore(keep_from - page, page, &resident) == 0 && (resident & 1) != 0) {
            madvise(kept.low(), static_cast<std::size_t>(keep_from - kept.low()), MADV_DONTNEED);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address))
#endif
std::size_t deep_stack_high_water() {
    if (!kept.ok()) return 0;
    // Pages never written since the last clearing are not resident, and resident pages read as
    // zeros until written: the lowest word that is not zero marks the deepest use.
    const std::size_t page = page_size();
    char* from = kept.low();
    std::vector<unsigned char> resident((kept.usable() + page - 1) / page);
    if (mincore(from, kept.usable(), resident.data()) == 0) {
        std::size_t first = 0;
        while (first < resident.size() && (resident[first] & 1) == 0) ++first;
        from += first * page;
    }
    const auto* word = reinterpret_cast<const std::uint64_t*>(from);
    const auto* end = reinterpret_cast<const std::uint64_t*>(kept.high());
    while (word < end && *word == 0) ++word;
    return static_cast<std::size_t>(reinterpret_cast<const char*>(end) - reinterpret_cast<const char*>(word));
}

void clear_deep_stack() {
    if (!kept.ok() || on_deep_stack_now()) return;
    madvise(kept.low(), kept.usable(), MADV_DONTNEED);
}

}  // namespace vorn::platform
