#pragma once
// Recursion on a stack that grows where the work goes deep. The trees of a program nest up to
// `kMaxNesting` levels (and deeper before validation refuses them), and every pass over them
// (parsing, expansion, linking, validation, the IR reader and writer, evaluation, statement
// walks, drawing, copying and destroying trees) recurses along that nesting: more than a caller's
// thread may hold, whatever its stack size.
//
// So each recursive step checks the stack left below its frame (`stack_low`, one compare against
// a thread-local floor) and, when less than the red zone remains, goes on with that step on a
// fresh segment of stack (`on_more_stack`): kept per thread and reused, entered by switching
// stacks on the same thread (no system call, the signal mask untouched, thread-local state and
// the interpreter state of a Python caller as they were), and given back when the outermost step
// on it returns. A step that goes deeper again moves to the next segment, and so on. Nothing
// depends on a depth known beforehand: a new recursive function needs only the same check.
//
// When no segment can be had (an address-space limit, strict overcommit), the step is refused
// with `StackUnavailable`, which unwinds the work as any failure does; destructors use
// `drop_with_stack`, which never throws.


#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorn::platform {

// Whether the address sanitizer instruments this build, by either compiler's spelling.
#if defined(__SANITIZE_ADDRESS__)
#define VORN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(VORN_ADDRESS_SANITIZER)
#define VORN_ADDRESS_SANITIZER 0
#endif

// What one step may use below a check before the next check: the frames of a step of any walk,
// with the library calls it makes (formatting, allocation, unwinding an exception). The
// sanitizer build's frames are several times larger.
#if VORN_ADDRESS_SANITIZER
inline constexpr std::size_t kRedZone = std::size_t{1} << 20;
#else
inline constexpr std::size_t kRedZone = std::size_t{192} << 10;
#endif

// The stack of one segment. Only the pages a walk touches are ever backed by memory.
inline constexpr std::size_t kSegmentBytes = std::size_t{16} << 20;

// The most stack `on_more_stack` can promise below the frame of its call: a fresh segment less
// the red zone its own steps keep.
inline constexpr std::size_t kMostRoom = kSegmentBytes - kRedZone;

// The refusal of work whose stack cannot be had. The message says how much stack the work had
// reached and why no more could be had.
class StackUnavailable : public std::runtime_error {
public:
    StackUnavailable(std::size_t bytes, const std::string& why);
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_;
};

namespace detail {

// The lowest address the current frame may reach before the next step must move: the low end of
// the stack it runs on plus the red zone. The largest address until the thread's stack is known,
// so that its first check takes the slow path, which finds it. Initialised by a constant, so that
// a check calls no initialisation function first.
//
// The initial-exec model reads it with one instruction. Not where the undefined-behaviour
// sanitizer instruments the read: the compiler forms the floor's address with an `add` of the
// thread pointer and the floor's offset and tests that address for null by the flags the `add`
// set, but linked into an executable that `add` becomes a `lea` (the offset is then known), which
// sets no flags, and the test reads whatever flags came before (on x86-64, the check of the
// variable's initialisation function just before it, which says null). There the default model
// is used: the compiler sees a call return the address and tests the result itself, and the
// linker turns the call into the same two instructions in an executable.
#if VORN_ADDRESS_SANITIZER || defined(VORN_UNDEFINED_SANITIZER)
#define VORN_STACK_FLOOR_TLS_MODEL "global-dynamic"
#else
#define VORN_STACK_FLOOR_TLS_MODEL "initial-exec"
#endif
extern thread_local constinit std::uintptr_t stack_floor __attribute__((tls_model(VORN_STACK_FLOOR_TLS_MODEL)));

[[gnu::always_inline]] inline std::uintptr_t stack_pointer() {
#if defined(__x86_64__)
    std::uintptr_t sp;
    asm volatile("mov %%rsp, %0" : "=r"(sp));
    return sp;
#elif defined(__aarch64__)
    std::uintptr_t sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    return sp;
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// Runs `body(context)` where `bytes` (at most `kMostRoom`) of stack remain below the frame: in
// place when the stack the work is on has them (the slow path of a check re-reads the main
// thread's limit first), on the next segment otherwise. Throws `StackUnavailable` when the
// segment cannot be had, `Fatal` when `bytes` is more than a segment gives; `body` must not throw.
void run_with_room(std::size_t bytes, void (*body)(void*), void* context);
// Runs `body(context)` on the next segment whatever the stack left here. For tests.
void run_on_next_segment(void (*body)(void*), void* context);
// The same, returning false (without running `body`) where the other throws.
bool try_run_with_room(std::size_t bytes, void (*body)(void*), void* context) noexcept;
// Runs `body(context)` and returns the exception it threw (null when none), except a forced unwind
// (a thread being ended), which goes on.
std::exception_ptr call_catching(void (*body)(void*), void* context);

}  // namespace detail

// A call of `f` made elsewhere (on another stack, on another thread) whose value or exception is
// carried back to the caller: `run(this)` makes the call where it should run, `take()` then gives
// its value or throws its exception again where the caller is. A thread being ended (a forced
// unwind, as `pthread_cancel` or `pthread_exit` start) goes on ending through `run`: that is no
// failure to carry back, and swallowing it would abort the process; `take` then reports that the
// call never returned.
template <class F>
class CarriedCall {
public:
    using Result = std::invoke_result_t<F&>;

    explicit CarriedCall(F& f) : f_(&f) {}
    CarriedCall(const CarriedCall&) = delete;
    CarriedCall& operator=(const CarriedCall&) = delete;

    // Makes the call; `p` is the `CarriedCall`. Never throws but a forced unwind.
    static void run(void* p) {
        auto* c = static_cast<CarriedCall*>(p);
        c->error_ = detail::call_catching(&CarriedCall::call, p);
        c->returned_ = true;
    }

    // Whether `run` returned (with a value or an exception) rather than ending its thread.
    bool returned() const { return returned_; }

    // What the call returned, or its exception thrown again. Once, after `run`; a call that
    // ended its thread instead is a `std::runtime_error`.
    Result take() {
        if (!returned_) throw std::runtime_error("the call ended its thread before it returned");
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<Result>) return std::move(*result_);
    }

private:
    static void call(void* p) {
        auto* c = static_cast<CarriedCall*>(p);
        if constexpr (std::is_void_v<Result>) {
            (*c->f_)();
        } else {
            c->result_.emplace((*c->f_)());
        }
    }

    F* f_;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result_{};
    std::exception_ptr error_{};
    bool returned_ = false;
};

// True when less than the red zone remains below the current frame (or the thread's stack is not
// known yet): the step should go on through `on_more_stack`.
[[gnu::always_inline]] inline bool stack_low() { return detail::stack_pointer() < detail::stack_floor; }

// Calls `f()` where at least `bytes` (the red zone when not given; at most `kMostRoom`, which a
// fresh segment gives) of stack remain below the frame: in place when they do, on a fresh segment
// otherwise. Returns what `f` returns; an exception it throws is thrown again on the caller's
// stack. Throws `StackUnavailable` when no segment can be had, and `Fatal` (a broken caller) when
// `bytes` is more than a segment gives.
template <class F>
std::invoke_result_t<F&> on_more_stack(F&& f, std::size_t bytes = kRedZone) {
    CarriedCall<std::remove_reference_t<F>> call(f);
    detail::run_with_room(bytes, &decltype(call)::run, &call);
    return call.take();
}

// `f()` where the stack holds a step: in place unless the stack is low. The guard of a
// recursive function whose body is easier wrapped than re-entered.
template <class F>
std::invoke_result_t<F&> with_stack(F&& f) {
    if (!stack_low()) [[likely]] return f();
    return on_more_stack(f);
}

// For destructors and other paths that must not throw: calls `f()` (which must not throw) where
// the stack holds a step and returns true; returns false without calling it when the stack is low
// and no segment can be had, so that the caller can leave its children undestroyed (a leak)
// rather than overflow the stack.
template <class F>
bool drop_with_stack(F&& f) noexcept {
    if (!stack_low()) [[likely]] {
        f();
        return true;
    }
    return detail::try_run_with_room(
        kRedZone, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
}

// Re-reads the calling thread's stack bounds: the main thread's stack may grow to its limit,
// which `setrlimit` can lower or raise between two calls. Entry points of the library call it
// (through `at_entry`); the bounds of other threads are fixed when they start.
void read_stack_limit();

// An entry point of the library: reads the thread's stack limit as it is now, then calls `f()`
// in place when the stack has room for the shallow part of its work, on a segment otherwise (a
// caller on a small thread, a Python thread of 256 KiB, then switches once rather than at every
// step).
namespace detail {
// Counts the library entries open on the thread; when the last one ends on the thread's own
// stack, its first segment gives back the pages its deep work touched below a warm top.
bool enter_entry() noexcept;
void leave_entry() noexcept;
struct EntryScope {
    bool counted = enter_entry();
    EntryScope() = default;
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;
    ~EntryScope() {
        if (counted) leave_entry();
    }
};
}  // namespace detail

template <class F>
std::invoke_result_t<F&> at_entry(F&& f) {
    read_stack_limit();
    const detail::EntryScope entry;
    return on_more_stack(f, 2 * kRedZone);
}

// For tests and benchmarks: the segments the calling thread holds now, and the deepest number
// of segments it has been on at once since it started.
std::size_t stack_segments_held();
std::size_t stack_segments_reached();

namespace testing {

// Calls `f()` on the calling thread's next segment, however much stack is left where it is
// called: for tests and benchmarks of the switch itself. Returns and throws as `on_more_stack`.
template <class F>
std::invoke_result_t<F&> on_next_segment(F&& f) {
    CarriedCall<std::remove_reference_t<F>> call(f);
    detail::run_on_next_segment(&decltype(call)::run, &call);
    return call.take();
}

// The bytes of the calling thread's first segment that are backed by memory now (0 when it holds
// none), as the system counts them.
std::size_t first_segment_resident_bytes();

}  // namespace testing

namespace detail {

// The mapping that holds `address` in a process map written as /proc/self/maps writes it, one
// mapping a line, lines of any length: its end (0 when no mapping holds it) and the end of the
// mapping below it. How the main thread's stack is found.
struct MappedStack {
    std::uintptr_t high = 0;
    std::uintptr_t below = 0;
    bool operator==(const MappedStack&) const = default;
};
MappedStack find_stack_mapping(std::string_view maps, std::uintptr_t address);
// The same, read from this process's own map now.
MappedStack read_stack_mapping(std::uintptr_t address);

}  // namespace detail

}  // namespace vorn::platform
