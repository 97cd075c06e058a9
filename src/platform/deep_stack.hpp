#pragma once
// Deep work on a stack of the library's own. The trees of a program may nest `kMaxNesting`
// levels deep, and the passes over them recurse along that nesting: far more than a caller's
// thread may hold (a Python thread, or any thread under the sanitizer build, whose frames are
// several times larger). So each library entry point that walks a tree runs its work on a thread
// it starts with a large stack, and waits for it: the caller's own stack size stops mattering,
// and the walks stay plain recursion.

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorn::platform {

// The address space reserved for a deep stack. Only the pages a walk touches are ever backed by
// memory (the reservation is made without committing it). A walk at the nesting limit needs well
// under a tenth of it, even under the sanitizer build, and a tree grown past the limit after
// parsing (before validation refuses it) has the rest.
inline constexpr std::size_t kDeepStackBytes = std::size_t{1} << 30;

// True on a thread `on_deep_stack` started: work there already has the deep stack.
bool on_deep_stack_now();

// Runs `body(context)` on a new thread with a deep stack and waits for it to end. When no such
// thread can be started (the system refuses the reservation or the thread), the body runs on the
// caller's thread instead.
void run_deep(void (*body)(void*), void* context);

// Calls `f()` on a deep stack and returns what it returns; an exception it throws is thrown
// again on the caller's thread. Called on a deep stack already, it calls `f()` in place.
template <class F>
std::invoke_result_t<F&> on_deep_stack(F&& f) {
    using R = std::invoke_result_t<F&>;
    if (on_deep_stack_now()) return f();
    struct Call {
        F* f;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
        std::exception_ptr error;
    } call{&f, {}, {}};
    run_deep(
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

}  // namespace vorn::platform
