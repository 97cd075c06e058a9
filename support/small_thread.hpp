#pragma once
// Work run on a thread of its own whose stack is small (256 KiB by default, as a Python thread's
// may be): a recursion in the library left without its stack guard overflows it and shows as a
// crash, however shallow the inputs that reach it so far. The value `f` returns comes back, and
// an exception it throws is thrown again to the caller.

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <pthread.h>

#include "platform/stack_guard.hpp"

namespace vorn::support {

inline constexpr std::size_t kSmallStack = std::size_t{256} << 10;

template <class F>
std::invoke_result_t<F&> on_small_thread(F f, std::size_t stack = kSmallStack) {
    // The call's value and exception are carried as a switch onto a stack segment carries them.
    platform::detail::Call<F> call{&f};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            platform::detail::Call<F>::run(p);
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attr);
    if (made != 0) throw std::runtime_error("no thread could be started: error " + std::to_string(made));
    pthread_join(thread, nullptr);
    if (call.error) std::rethrow_exception(call.error);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return std::move(*call.result);
}

}  // namespace vorn::support
