// The segments of stack a thread's deep work moves onto: anonymous mappings reserved without
// commitment, each with a guard gap at its low end, kept per thread and entered by switching
// stacks on the calling thread with Boost.Context's register switch (which, unlike `swapcontext`,
// makes no system call and leaves the signal mask alone).
//
// The check of a step compares the stack pointer with a thread-local floor. That floor is the
// true one (the low end of the stack plus the red zone) except in two places, where it is set
// higher, one probe step below the deepest frame seen, so that a step going deeper takes the slow
// path now and then: on the main thread, whose limit `setrlimit` may lower at any time and which
// the slow path re-reads; and on a segment, whose deepest use is so known (the first segment,
// which the thread keeps, gives back its pages below a warm top once the deep work is done; under
// the address sanitizer, only the used part's shadow is cleared when a segment goes).
#include "platform/stack_guard.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include <boost/context/detail/fcontext.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/assert.hpp"
#include "platform/interrupt.hpp"

#if VORN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace vorn::platform {

namespace detail {

thread_local constinit std::uintptr_t stack_floor __attribute__((tls_model(VORN_STACK_FLOOR_TLS_MODEL))) =
    ~std::uintptr_t{0};

}  // namespace detail

namespace {

namespace ctx = boost::context::detail;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The most segments a thread stacks up at once: deep work past this much stack is refused as if
// the memory could not be had, so that a runaway recursion ends in a refusal.
constexpr std::size_t kMaxSegments = 512;
// The gap the kernel keeps between a growing main-thread stack and the mapping below it.
constexpr std::size_t kKernelGap = kMiB;
// The inaccessible gap below a segment: wide enough that a frame larger than a page which runs
// past the segment's end stops there instead of writing into the mapping below (the stack of
// another thread, with its control block at its top).
constexpr std::size_t kGuardBytes = std::size_t{64} << 10;
// How far below the deepest frame seen the check floor is set where it is not the true floor: a
// step going this much deeper takes the slow path once. On the main thread, small enough that a
// limit lowered to a few hundred KiB is seen before the stack reaches it.
constexpr std::size_t kMainProbe = std::size_t{64} << 10;
constexpr std::size_t kSegmentProbe = std::size_t{256} << 10;
// The top of the first segment that keeps its pages after deep work (what shallow work on a
// small thread uses at every call).
constexpr std::size_t kWarmTop = std::size_t{256} << 10;

std::size_t page_size() {
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// A segment: `kSegmentBytes` of stack above a guard gap, unmapped by `release`.
class Segment {
public:
    // Maps the segment; on failure returns the error number and holds nothing.
    int map() {
        const std::size_t size = kGuardBytes + kSegmentBytes;
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                          -1, 0);
        if (base == MAP_FAILED) return errno;
        base_ = static_cast<char*>(base);
        if (mprotect(base_, kGuardBytes, PROT_NONE) != 0) {
            const int error = errno;
            (void)munmap(base_, size);
            base_ = nullptr;
            return error;
        }
        lowest_ = deepest_ = high();
        return 0;
    }
    // Unmaps the segment. The thread is on another stack.
    void release() {
        if (!base_) return;
#if VORN_ADDRESS_SANITIZER
        // The frames a switch leaves behind (the entry frame of each call on the segment) keep
        // their poisoned red zones, which would show as faults in the frames of whatever stack
        // is mapped here next: the part of the segment that was used is cleared before the
        // memory goes.
        const std::uintptr_t used = lowest_ > low() + kRedZone ? lowest_ - kRedZone : low();
        ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(used), high() - used);
#endif
        (void)munmap(base_, kGuardBytes + kSegmentBytes);
        base_ = nullptr;
    }

    bool mapped() const { return base_ != nullptr; }
    std::uintptr_t low() const { return reinterpret_cast<std::uintptr_t>(base_) + kGuardBytes; }
    std::uintptr_t high() const { return low() + kSegmentBytes; }

    // A check floor was set at `floor`: the work may touch the segment down to a red zone below it.
    void reach(std::uintptr_t floor) {
        deepest_ = std::min(deepest_, floor);
        lowest_ = std::min(lowest_, floor);
    }
    // The check floor for work entering the segment from its top.
    std::uintptr_t entry_floor() const { return high() - kWarmTop; }

    // Gives back the pages below the warm top when the work since the last call went below it:
    // they would otherwise stay with the thread, however long it is idle. Returns whether it did
    // (whether the work since went deep).
    bool trim() {
        if (!base_ || deepest_ >= entry_floor()) return false;
        (void)madvise(reinterpret_cast<void*>(low()), entry_floor() - low(), MADV_DONTNEED);
        deepest_ = entry_floor();
        return true;
    }

private:
    char* base_ = nullptr;
    // The lowest check floor set on the segment since the last trim, and since it was mapped.
    std::uintptr_t deepest_ = 0;
    std::uintptr_t lowest_ = 0;
};

// The calling thread's stacks: its own, and the segments its deep work is on. Trivially
// destructible, so that the record, made on a thread's first slow step, outlives every
// destructor of the thread's other thread-local objects (and, on the main thread, the static
// destructors that `exit` runs after them); a key's destructor gives its segments back when a
// thread other than the main one ends, after those destructors.
struct Stacks {
    bool main = false;
    // The top of the thread's own stack (0 when not known), and the main thread's end of the
    // mapping below it.
    std::uintptr_t own_high = 0;
    std::uintptr_t below = 0;
    // The true floor of the thread's own stack: its low end plus the red zone.
    std::uintptr_t own_floor = 0;
    // The segment the work is on: 0 is the thread's own stack, k the k-th segment.
    std::size_t depth = 0;
    std::size_t reached = 0;
    // Library entries open on the thread (`at_entry`), and when the first segment last gave back
    // its deep pages.
    std::size_t entries = 0;
    std::chrono::steady_clock::time_point trimmed{};
    // Whether work on the thread's own stack went below its warm top since the memory of deep
    // work was last given back.
    bool deep = false;
    std::array<Segment, kMaxSegments> segments{};
};
static_assert(std::is_trivially_destructible_v<Stacks>);

thread_local Stacks* stacks = nullptr;
// Set once the thread's record is gone (the thread is ending): no new one is made.
thread_local bool stacks_gone = false;

void give_back(void* record) {
    auto* s = static_cast<Stacks*>(record);
    for (Segment& segment : s->segments) segment.release();
    if (stacks == s) {
        stacks = nullptr;
        stacks_gone = true;
    }
    delete s;
}

pthread_key_t record_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        if (pthread_key_create(&k, &give_back) != 0) throw std::bad_alloc();
        return k;
    }();
    return key;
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

// The check floor of a thread's own stack that marks deep work: a step below the warm top takes
// the slow path once, which records it (the main thread's probe steps see it as well).
std::uintptr_t deep_mark(const Stacks& s) {
    return s.own_high > kWarmTop ? std::max(s.own_floor, s.own_high - kWarmTop) : s.own_floor;
}

// Raises the check floor to the deep mark, when the work is on the thread's own stack above it.
void arm_deep_mark(const Stacks& s) {
    if (s.main || s.depth != 0) return;
    const std::uintptr_t mark = deep_mark(s);
    if (detail::stack_pointer() > mark) detail::stack_floor = std::max(detail::stack_floor, mark);
}

// After deep work: the first segment gives back its pages below the warm top, and the allocator
// the memory the work freed (glibc keeps a thread's freed memory in its arena, where an idle
// thread would hold it for good). Nothing when the work since the last call stayed shallow, so
// that shallow calls pay one test.
void give_back_deep(Stacks& s) {
    const bool segment_deep = s.segments[0].trim();
    if (!segment_deep && !s.deep) return;
    s.deep = false;
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
    arm_deep_mark(s);
}

// The thread's record, made on its first call; nullptr when it cannot be had (no memory, or the
// thread is ending).
Stacks* thread_stacks() noexcept {
    if (stacks) [[likely]] return stacks;
    if (stacks_gone) return nullptr;
    Stacks* s = nullptr;
    try {
        s = new Stacks();
        if (pthread_setspecific(record_key(), s) != 0) throw std::bad_alloc();
    } catch (...) {
        delete s;
        return nullptr;
    }
    stacks = s;
    s->main = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
    std::uintptr_t own_low = 0;
    if (s->main) {
        const detail::MappedStack found = detail::read_stack_mapping(detail::stack_pointer());
        s->own_high = found.high;
        s->below = found.below;
        if (s->own_high != 0) own_low = main_low(*s);
    }
    if (own_low == 0) {
        s->main = false;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            std::size_t guard = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                pthread_attr_getguardsize(&attr, &guard);
                own_low = reinterpret_cast<std::uintptr_t>(addr) + guard;
                s->own_high = reinterpret_cast<std::uintptr_t>(addr) + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    // A stack whose bounds cannot be found is taken as having no room: every step moves to a
    // segment, whose bounds are known.
    if (own_low == 0) own_low = detail::stack_pointer();
    s->own_floor = own_low + kRedZone;
    detail::stack_floor = s->own_floor;
    arm_deep_mark(*s);
    return s;
}

// The true floor of the stack the work is on.
std::uintptr_t true_floor(const Stacks& s) {
    return s.depth == 0 ? s.own_floor : s.segments[s.depth - 1].low() + kRedZone;
}

// Re-reads the main thread's limit, which `setrlimit` may have lowered or raised since.
void reread_limit(Stacks& s) {
    if (s.main && s.depth == 0) s.own_floor = main_low(s) + kRedZone;
}

// The slow path of a step at stack pointer `sp` that needs `bytes`: whether the stack the work is
// on has them. When it has, sets the check floor for the steps below.
bool room_here(Stacks& s, std::uintptr_t sp, std::size_t bytes) {
    reread_limit(s);
    const std::uintptr_t floor = true_floor(s);
    // The stack left below `sp` is `sp - (floor - kRedZone)`.
    if (sp + kRedZone < floor + bytes) return false;
    std::uintptr_t check = floor;
    if (s.depth == 0) {
        if (s.own_high > kWarmTop && sp < s.own_high - kWarmTop) s.deep = true;
        if (s.main) {
            check = std::max(floor, sp - kMainProbe);
        } else if (!s.deep) {
            check = deep_mark(s);
        }
    } else {
        Segment& segment = s.segments[s.depth - 1];
        check = sp < segment.entry_floor() ? std::max(floor, sp - kSegmentProbe) : segment.entry_floor();
        segment.reach(check);
    }
    detail::stack_floor = check;
    return true;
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
#if VORN_ADDRESS_SANITIZER
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
};

[[noreturn]] void enter(ctx::transfer_t from) {
    auto* s = static_cast<Switch*>(from.data);
    s->back = from.fctx;
#if VORN_ADDRESS_SANITIZER
    __sanitizer_finish_switch_fiber(nullptr, &s->caller_bottom, &s->caller_size);
#endif
    s->body(s->context);
#if VORN_ADDRESS_SANITIZER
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
    detail::stack_floor = segment.entry_floor();
    segment.reach(detail::stack_floor);

    Switch sw{body, context};
    const ctx::fcontext_t callee = ctx::make_fcontext(reinterpret_cast<void*>(segment.high()), kSegmentBytes, &enter);
#if VORN_ADDRESS_SANITIZER
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, reinterpret_cast<void*>(segment.low()), kSegmentBytes);
#endif
    ctx::jump_fcontext(callee, &sw);
#if VORN_ADDRESS_SANITIZER
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif

    detail::stack_floor = outer_floor;
    s.depth = outer_depth;
    if (outer_depth == 0) {
        // Back on the thread's own stack: the segments past the first go back to the system; the
        // first stays for the next call, as a thread keeps its own stack, less the pages below
        // its warm top.
        for (std::size_t i = 1; i < kMaxSegments && s.segments[i].mapped(); ++i) s.segments[i].release();
        // Inside a library entry the pages are given back when the entry ends (work that goes
        // deep many times in one call would otherwise fault them in again each time); outside
        // one, at most once a second, for the same reason.
        if (s.entries == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now - s.trimmed >= std::chrono::seconds(1)) {
                give_back_deep(s);
                s.trimmed = now;
            }
        }
    }
    return 0;
}

// The stack the work has reached: the thread's own and the segments under it.
std::size_t reached_bytes(const Stacks& s) { return s.depth * kSegmentBytes + kSegmentBytes; }

[[noreturn]] void refuse(const Stacks* s, int error) {
    if (!s) throw StackUnavailable(kSegmentBytes, "the thread has no record of its stacks (no memory, or it is ending)");
    throw StackUnavailable(reached_bytes(*s),
                           s->depth >= kMaxSegments ? "it is more than a thread may stack up" : reason(error));
}

}  // namespace

StackUnavailable::StackUnavailable(std::size_t bytes, const std::string& why)
    : std::runtime_error(
          fmt::format("deep work needs {} MiB of stack, which cannot be had: {}", (bytes + kMiB - 1) / kMiB, why)),
      bytes_(bytes) {}

namespace detail {

void run_with_room(std::size_t bytes, void (*body)(void*), void* context) {
    if (bytes > kMostRoom) {
        VORN_FATAL(fmt::format("{} bytes of stack were asked of a step; a segment gives at most {}", bytes, kMostRoom));
    }
    Stacks* s = thread_stacks();
    if (!s) refuse(s, ENOMEM);
    if (room_here(*s, stack_pointer(), bytes)) {
        body(context);
        return;
    }
    if (const int error = run_on_segment(*s, body, context)) refuse(s, error);
}

void run_on_next_segment(void (*body)(void*), void* context) {
    Stacks* s = thread_stacks();
    if (!s) refuse(s, ENOMEM);
    if (const int error = run_on_segment(*s, body, context)) refuse(s, error);
}

bool try_run_with_room(std::size_t bytes, void (*body)(void*), void* context) noexcept {
    // When the thread's record cannot be had (its allocation failed, or the thread is ending and
    // the record is gone), the step is refused.
    Stacks* s = thread_stacks();
    if (!s || bytes > kMostRoom) return false;
    if (room_here(*s, stack_pointer(), bytes)) {
        body(context);
        return true;
    }
    return run_on_segment(*s, body, context) == 0;
}

// A forced unwind carries no object, so that its handler binds a reference to none: the
// sanitizer's check of that binding is left out of this function alone.
__attribute__((no_sanitize("null"))) std::exception_ptr call_catching(void (*body)(void*), void* context) {
    try {
        body(context);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

MappedStack find_stack_mapping(std::string_view maps, std::uintptr_t address) {
    MappedStack found;
    std::uintptr_t previous_end = 0;
    while (!maps.empty()) {
        const std::size_t eol = maps.find('\n');
        const std::string_view line = maps.substr(0, eol);
        maps.remove_prefix(eol == std::string_view::npos ? maps.size() : eol + 1);
        // "start-end perms ...": two hexadecimal numbers at the start of the line.
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        const char* const first = line.data();
        const char* const last = line.data() + line.size();
        const auto a = std::from_chars(first, last, start, 16);
        if (a.ec != std::errc{} || a.ptr == last || *a.ptr != '-') continue;
        const auto b = std::from_chars(a.ptr + 1, last, end, 16);
        if (b.ec != std::errc{} || (b.ptr != last && *b.ptr != ' ')) continue;
        if (start <= address && address < end) {
            found.high = end;
            found.below = previous_end;
            return found;
        }
        previous_end = end;
    }
    return found;
}

MappedStack read_stack_mapping(std::uintptr_t address) {
    // The whole map, read in pieces of any size, then parsed line by line.
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    try {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    } catch (const std::bad_alloc&) {
        text.clear();
    }
    close(fd);
    return find_stack_mapping(text, address);
}

}  // namespace detail

void read_stack_limit() {
    Stacks* s = thread_stacks();
    if (!s || !s->main || s->depth != 0) return;
    reread_limit(*s);
    detail::stack_floor = std::max(s->own_floor, detail::stack_pointer() - kMainProbe);
}

namespace detail {

bool enter_entry() noexcept {
    Stacks* s = thread_stacks();
    if (!s) return false;
    // What the thread's last stopped work left is freed as its next work begins.
    if (s->entries++ == 0) free_discarded();
    return true;
}

void leave_entry() noexcept {
    Stacks* s = stacks;
    if (!s || s->entries == 0) return;
    if (--s->entries == 0 && s->depth == 0) {
        give_back_deep(*s);
        s->trimmed = std::chrono::steady_clock::now();
    }
}

}  // namespace detail

std::size_t stack_segments_held() {
    if (!stacks) return 0;
    std::size_t held = 0;
    for (const Segment& segment : stacks->segments) held += segment.mapped() ? 1 : 0;
    return held;
}

std::size_t stack_segments_reached() { return stacks ? stacks->reached : 0; }

namespace testing {

std::size_t first_segment_resident_bytes() {
    if (!stacks || !stacks->segments[0].mapped()) return 0;
    const Segment& first = stacks->segments[0];
    const std::size_t page = page_size();
    std::string pages(kSegmentBytes / page, '\0');
    if (mincore(reinterpret_cast<void*>(first.low()), kSegmentBytes, reinterpret_cast<unsigned char*>(pages.data())) != 0) {
        return 0;
    }
    std::size_t resident = 0;
    for (const char p : pages) resident += (static_cast<unsigned char>(p) & 1) != 0 ? page : 0;
    return resident;
}

}  // namespace testing

}  // namespace vorn::platform
