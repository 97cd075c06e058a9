#pragma once
// Work run on a thread whose stack is small (256 KiB by default, as a Python thread's may be): a
// recursion in the library left without its stack guard overflows it and shows as a crash,
// however shallow the inputs that reach it so far. The value the work returns comes back, and an
// exception it throws is thrown again to the caller.
//
// `on_small_thread` starts a thread for one call; a `SmallThread` keeps one thread and runs call
// after call on it, for callers that run many small inputs (the fuzz targets), where starting a
// thread and mapping its first stack segment for each would cost more than the work.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <pthread.h>

#include "platform/stack_guard.hpp"

namespace vorn::support {

inline constexpr std::size_t kSmallStack = std::size_t{256} << 10;

namespace small_thread {

// Starts `body(context)` on a new thread of `stack` bytes.
inline pthread_t start(std::size_t stack, void* (*body)(void*), void* context) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    const int made = pthread_create(&thread, &attr, body, context);
    pthread_attr_destroy(&attr);
    if (made != 0) throw std::runtime_error("no thread could be started: error " + std::to_string(made));
    return thread;
}

}  // namespace small_thread

template <class F>
std::invoke_result_t<F&> on_small_thread(F f, std::size_t stack = kSmallStack) {
    platform::CarriedCall<F> call(f);
    const pthread_t thread = small_thread::start(
        stack,
        [](void* p) -> void* {
            platform::CarriedCall<F>::run(p);
            return nullptr;
        },
        &call);
    pthread_join(thread, nullptr);
    return call.take();
}

// One thread with a small stack that runs the calls given to `run`, one at a time, until the
// object is destroyed. Every call runs on the same stack of `stack` bytes, as each would on a
// thread of its own.
class SmallThread {
public:
    explicit SmallThread(std::size_t stack = kSmallStack)
        : thread_(small_thread::start(
              stack,
              [](void* self) -> void* {
                  static_cast<SmallThread*>(self)->serve();
                  return nullptr;
              },
              this)) {}

    SmallThread(const SmallThread&) = delete;
    SmallThread& operator=(const SmallThread&) = delete;

    ~SmallThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        pthread_join(thread_, nullptr);
    }

    template <class F>
    std::invoke_result_t<F&> run(F f) {
        platform::CarriedCall<F> call(f);
        {
            std::unique_lock lock(mutex_);
            // A call another caller gave first runs to its end before this one.
            changed_.wait(lock, [&] { return body_ == nullptr; });
            if (ended_) throw std::runtime_error("the small thread ended with an earlier call");
            body_ = &platform::CarriedCall<F>::run;
            context_ = &call;
            changed_.notify_all();
            changed_.wait(lock, [&] { return body_ == nullptr; });
        }
        return call.take();
    }

private:
    void serve() {
        // A call that ends the thread (`pthread_exit`, a cancellation) leaves the thread unable
        // to serve: its caller, and any later one, is told instead of waiting.
        struct Ending {
            SmallThread* self;
            bool served = false;
            ~Ending() {
                if (served) return;
                std::lock_guard lock(self->mutex_);
                self->ended_ = true;
                self->body_ = nullptr;
                self->changed_.notify_all();
            }
        } ending{this};
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return body_ != nullptr || stopping_; });
            if (body_ == nullptr) {
                ending.served = true;
                return;
            }
            // The call runs unlocked; the caller waits for `body_` to clear.
            void (*body)(void*) = body_;
            lock.unlock();
            body(context_);
            lock.lock();
            body_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    void (*body_)(void*) = nullptr;
    void* context_ = nullptr;
    bool stopping_ = false;
    bool ended_ = false;
    // Started last, once the members it reads are made.
    pthread_t thread_;
};

}  // namespace vorn::support
