#pragma once
// Deep work on a stack of the library's own. The trees of a program may nest `kMaxNesting`
// levels deep (and a tree grown from program text may be deeper before validation refuses it),
// and the passes over them recurse along that nesting: more than a caller's thread may hold (a
// Python thread, or any thread under the sanitizer build, whose frames are several times larger).
//
// Each entry point that walks a tree knows beforehand how many levels its walk may go down, and
// asks for that many (`on_stack_for`). Work that fits the caller's stack with a wide margin runs
// in place. Deeper work runs on the calling thread's deep stack: one mapping per thread, kept and
// reused from call to call, entered by switching stacks on the same thread (so thread-local state
// and the caller's interpreter state stay as they are), grown when a call needs more, and freed
// when the thread ends. When the stack a call needs cannot be had, the call is refused with
// `StackUnavailable`; the work never runs on a stack that cannot hold it.

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vorn::platform {

// The stack `on_deep_stack` gives: work whose depth its caller does not state. Only the pages a
// walk touches are ever backed by memory (the mapping is made without committing it).
inline constexpr std::size_t kDeepStackBytes = std::size_t{1} << 30;

// The stack one level of nesting may take in the deepest of the walks (parsing, linking,
// folding, validation, type inference, printing, the IR reader and writer, evaluation, drawing,
// destruction), with a wide margin over what the calibration test measures for this build: the
// sanitizer build's frames are several times larger.
// Reading text is the costliest per level: a parenthesis goes down through every precedence level
// of the grammar (about 5.5 KiB a level measured in the release build), where the walks of a
// program built take about 1.3 KiB a level of its trees.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackPerLevel = 8 * 1024;
inline constexpr std::size_t kStackPerTextLevel = 48 * 1024;
#else
inline constexpr std::size_t kStackPerLevel = 2 * 1024;
inline constexpr std::size_t kStackPerTextLevel = 12 * 1024;
#endif
// The stack a walk takes whatever its depth: the entry point's own frames and the leaves' work.
inline constexpr std::size_t kStackBase = std::size_t{1} << 20;

// The stack work `levels` deep needs, at `per_level` a level (saturating).
constexpr std::size_t stack_for_levels(std::size_t levels, std::size_t per_level = kStackPerLevel) {
    const std::size_t most = (~std::size_t{0} - kStackBase) / per_level;
    if (levels > most) return ~std::size_t{0};
    return kStackBase + levels * per_level;
}

// The refusal of work whose stack cannot be had (the system refused the mapping: an address-space
// limit, strict overcommit). The message names the depth and what it needs.
class StackUnavailable : public std::runtime_error {
public:
    StackUnavailable(std::size_t levels, std::size_t bytes, const std::string& why);
    std::size_t levels() const { return levels_; }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t levels_;
    std::size_t bytes_;
};

// True while work runs on the calling thread's deep stack.
bool on_deep_stack_now();

// True when `bytes` of stack remain below the current frame with a wide margin to spare.
bool fits_here(std::size_t bytes);

// Runs `body(context)` on a deep stack of at least `bytes` on the calling thread and returns when
// it has. `levels` only names the depth in a refusal. Throws `StackUnavailable` when no such
// stack can be had; `body` must not throw.
void run_deep(std::size_t bytes, std::size_t levels, void (*body)(void*), void* context);

// For measuring: the most stack the calling thread's deep stack has had in use since it was
// last cleared (zero when it has none), and the clearing, which gives back its pages.
std::size_t deep_stack_high_water();
void clear_deep_stack();

namespace detail {

// Calls `f()` on a deep stack of `bytes` and returns what it returns; an exception it throws is
// thrown again once back on the caller's stack.
template <class F>
std::invoke_result_t<F&> call_deep(std::size_t bytes, std::size_t levels, F& f) {
    using R = std::invoke_result_t<F&>;
    struct Call {
        F* f;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
        std::exception_ptr error;
    } call{&f, {}, {}};
    run_deep(
        bytes, levels,
        [](void* p) {
            auto* c = static_cast<Call*>(p);
            try {
                if constexpr (std::is_void_v<R>) {
                    (*c->f)();
                } else {
                    c->result.emplace((*c->f)());
                }
            } catch (...) {
                c->error = std::current_exception();
            }
        },
        &call);
    if (call.error) std::rethrow_exception(call.error);
    if constexpr (!std::is_void_v<R>) return std::move(*call.result);
}

}  // namespace detail

// Calls `f()`, whose walks go at most `levels` levels deep at `per_level` each, where its stack
// fits: in place when the current stack has room for `stack_for_levels(levels, per_level)`, on
// the deep stack otherwise. Throws `StackUnavailable` when that stack cannot be had.
template <class F>
std::invoke_result_t<F&> on_stack_for(std::size_t levels, F&& f, std::size_t per_level = kStackPerLevel) {
    const std::size_t bytes = stack_for_levels(levels, per_level);
    if (fits_here(bytes)) return f();
    return detail::call_deep(bytes, levels, f);
}

// Calls `f()` on a deep stack of `kDeepStackBytes` and returns what it returns; an exception it
// throws is thrown again to the caller. Called on a deep stack already with a quarter of that to
// spare, it calls `f()` in place.
template <class F>
std::invoke_result_t<F&> on_deep_stack(F&& f) {
    if (on_deep_stack_now() && fits_here(kDeepStackBytes / 4)) return f();
    return detail::call_deep(kDeepStackBytes, 0, f);
}

}  // namespace vorn::platform
