// The segments of stack a thread's deep work moves onto: anonymous mappings reserved without
// commitment, each with a guard page at its low end, kept per thread and entered by switching
// stacks on the calling thread with Boost.Context's register switch (which, unlike `swapcontext`,
// makes no system call and leaves the signal mask alone).
#include "platform/stack_guard.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/context/detail/fcontext.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace vorn::platform {

namespace detail {

thread_local std::uintptr_t stack_floor __attribute__((tls_model("initial-exec"))) = ~std::uintptr_t{0};

}  // namespace detail

namespace {

namespace ctx = boost::context::detail;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The most segments a thread stacks up at once: deep work past this much stack is refused as if
// the memory could not be had, so that a runaway recursion ends in a refusal.
constexpr std::size_t kMaxSegments = 512;
// The gap the kernel keeps between a growing main-thread stack and the mapping below it.
constexpr std::size_t kKernelGap = kMiB;

std::size_t page_size() {
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// A segment: `kSegmentBytes` of stack above a guard page, unmapped when it goes out of scope.
class Segment {
public:
    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment() { release(); }

    // Maps the segment; on failure returns the error number and holds nothing.
    int map() {
        size_ = kSegmentBytes + page_size();
        void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            size_ = 0;
            return errno;
        }
        base_ = static_cast<char*>(base);
        // A step that ran past the end stops at the guard page instead of writing into another
        // mapping.
        if (mprotect(base_, page_size(), PROT_NONE) != 0) {
            const int error = errno;
            release();
            return error;
        }
        clear_shadow();
        return 0;
    }
    void release() {
        clear_shadow();
        if (base_) munmap(base_, size_);
        base_ = nullptr;
        size_ = 0;
    }

    bool mapped() const { return base_ != nullptr; }

    // Under the address sanitizer: the frames a switch leaves behind (the entry frame of each
    // call on the segment) keep their poisoned red zones, which would show as faults in the frames
    // of whatever stack is mapped there next. A segment starts and ends clean.
    void clear_shadow() {
#if defined(__SANITIZE_ADDRESS__)
        if (base_) ASAN_UNPOISON_MEMORY_REGION(low(), static_cast<std::size_t>(high() - low()));
#endif
    }
    char* low() const { return base_ + page_size(); }
    char* high() const { return base_ + size_; }

private:
    char* base_ = nullptr;
    std::size_t size_ = 0;
};

// The calling thread's stacks: its own, and the segments its deep work is on.
struct Stacks {
    // The low end of the thread's own stack, and what bounds it.
    bool known = false;
    bool main = false;
    std::uintptr_t own_low = 0;
    // The main thread's: the top of its stack and the end of the mapping below it.
    std::uintptr_t own_high = 0;
    std::uintptr_t below = 0;
    // The segment the work is on: 0 is the thread's own stack, k the k-th segment.
    std::size_t depth = 0;
    std::size_t reached = 0;
    std::array<Segment, kMaxSegments> segments;
};

thread_local std::unique_ptr<Stacks> stacks;

// The main thread's stack as the kernel lays it out: the mapping that holds the current frame,
// and the end of the one below it, from the process's map.
void find_main_stack(Stacks& s) {
    const auto here = detail::stack_pointer();
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return;
    unsigned long long start = 0;
    unsigned long long end = 0;
    unsigned long long previous_end = 0;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        if (std::sscanf(line, "%llx-%llx", &start, &end) != 2) continue;
        if (start <= here && here < end) {
            s.own_high = end;
            s.below = previous_end;
            break;
        }
        previous_end = end;
    }
    std::fclose(maps);
}

// The low end of the main thread's stack under its limit as it is now.
std::uintptr_t main_low(const Stacks& s) {
    rlimit limit{};
    std::uintptr_t low = s.below + kKernelGap;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < s.own_high) {
        low = std::max(low, s.own_high - static_cast<std::uintptr_t>(limit.rlim_cur));
    }
    return low + page_size();
}

Stacks& thread_stacks() {
    if (!stacks) stacks = std::make_unique<Stacks>();
    Stacks& s = *stacks;
    if (!s.known) {
        s.known = true;
        s.main = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
        if (s.main) find_main_stack(s);
        if (s.main && s.own_high != 0) {
            s.own_low = main_low(s);
        } else {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                void* addr = nullptr;
                std::size_t size = 0;
                std::size_t guard = 0;
                if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                    pthread_attr_getguardsize(&attr, &guard);
                    s.own_low = reinterpret_cast<std::uintptr_t>(addr) + guard;
                }
                pthread_attr_destroy(&attr);
            }
            s.main = false;
        }
        // A stack whose bounds cannot be found is taken as having no room: every step moves to a
        // segment, whose bounds are known.
        if (s.own_low == 0) s.own_low = detail::stack_pointer();
        if (s.depth == 0) detail::stack_floor = s.own_low + kRedZone;
    }
    return s;
}

std::string reason(int error) {
    if (error == ENOMEM) return "the system refused the memory (an address-space limit or strict overcommit)";
    return std::strerror(error);
}

// One switch onto a segment and back.
struct Switch {
    void (*body)(void*);
    void* context;
    ctx::fcontext_t back = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
};

[[noreturn]] void enter(ctx::transfer_t from) {
    auto* s = static_cast<Switch*>(from.data);
    s->back = from.fctx;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &s->caller_bottom, &s->caller_size);
#endif
    s->body(s->context);
#if defined(__SANITIZE_ADDRESS__)
    // This context ends here: no fake stack of its own to keep.
    __sanitizer_start_switch_fiber(nullptr, s->caller_bottom, s->caller_size);
#endif
    ctx::jump_fcontext(s->back, nullptr);
    __builtin_unreachable();
}

// Runs `body(context)` on the next segment, mapping it when the thread has none there yet.
// Returns 0, or the error number of a mapping that failed.
int run_on_segment(Stacks& s, void (*body)(void*), void* context) {
    if (s.depth >= kMaxSegments) return ENOMEM;
    Segment& segment = s.segments[s.depth];
    if (!segment.mapped()) {
        if (const int error = segment.map()) return error;
    }
    const std::size_t outer_depth = s.depth;
    const std::uintptr_t outer_floor = detail::stack_floor;
    s.depth = outer_depth + 1;
    s.reached = std::max(s.reached, s.depth);
    detail::stack_floor = reinterpret_cast<std::uintptr_t>(segment.low()) + kRedZone;

    Switch sw{body, context};
    const std::size_t usable = kSegmentBytes;
    const ctx::fcontext_t callee = ctx::make_fcontext(segment.high(), usable, &enter);
#if defined(__SANITIZE_ADDRESS__)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, segment.low(), usable);
#endif
    ctx::jump_fcontext(callee, &sw);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif

    detail::stack_floor = outer_floor;
    s.depth = outer_depth;
    if (outer_depth == 0) {
        // Back on the thread's own stack: the segments past the first go back to the system;
        // the first stays for the next call, as a thread keeps its own stack.
        for (std::size_t i = 1; i < kMaxSegments && s.segments[i].mapped(); ++i) s.segments[i].release();
    }
    return 0;
}

// The stack the work has reached: the thread's own and the segments under it.
std::size_t reached_bytes(const Stacks& s) { return s.depth * kSegmentBytes + kSegmentBytes; }

bool room_here(std::size_t bytes) {
    return detail::stack_pointer() + kRedZone >= detail::stack_floor + bytes;
}

}  // namespace

StackUnavailable::StackUnavailable(std::size_t bytes, const std::string& why)
    : std::runtime_error(
          fmt::format("deep work needs {} MiB of stack, which cannot be had: {}", (bytes + kMiB - 1) / kMiB, why)),
      bytes_(bytes) {}

namespace detail {

void run_with_room(std::size_t bytes, void (*body)(void*), void* context) {
    Stacks& s = thread_stacks();
    if (room_here(bytes)) {
        body(context);
        return;
    }
    if (const int error = run_on_segment(s, body, context)) {
        throw StackUnavailable(reached_bytes(s), s.depth >= kMaxSegments ? "it is more than a thread may stack up"
                                                                          : reason(error));
    }
}

bool try_run_with_room(std::size_t bytes, void (*body)(void*), void* context) noexcept {
    // The thread's record is made on its first slow step; when even that allocation fails, the
    // step is refused.
    Stacks* s = nullptr;
    try {
        s = &thread_stacks();
    } catch (...) {
        return false;
    }
    if (room_here(bytes)) {
        body(context);
        return true;
    }
    return run_on_segment(*s, body, context) == 0;
}

}  // namespace detail

void read_stack_limit() {
    Stacks& s = thread_stacks();
    if (!s.main || s.depth != 0 || s.own_high == 0) return;
    s.own_low = main_low(s);
    detail::stack_floor = s.own_low + kRedZone;
}

std::size_t stack_segments_held() {
    if (!stacks) return 0;
    std::size_t held = 0;
    for (const Segment& segment : stacks->segments) held += segment.mapped() ? 1 : 0;
    return held;
}

std::size_t stack_segments_reached() { return stacks ? stacks->reached : 0; }

}  // namespace vorn::platform
