// The deep stack: an anonymous mapping reserved without commitment, a guard page at its low end,
// and a thread that runs on it.
#include "platform/deep_stack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vorn::platform {

namespace {

// Marks the threads `run_deep` starts. Each thread has its own; it is set once, at the start of a
// thread of ours, and never changes after.
thread_local bool deep = false;

struct Start {
    void (*body)(void*);
    void* context;
};

void* trampoline(void* p) {
    deep = true;
    const auto* start = static_cast<const Start*>(p);
    start->body(start->context);
    return nullptr;
}

// A mapping of `kDeepStackBytes`, released when it goes out of scope.
class Mapping {
public:
    Mapping() {
        void* base = mmap(nullptr, kDeepStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = base;
        // A walk that ran past the end stops at the guard page instead of writing into another
        // mapping.
        const long page = sysconf(_SC_PAGESIZE);
        if (page <= 0 || mprotect(base_, static_cast<std::size_t>(page), PROT_NONE) != 0) {
            munmap(base_, kDeepStackBytes);
            base_ = nullptr;
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (base_) munmap(base_, kDeepStackBytes);
    }
    void* base() const { return base_; }

private:
    void* base_ = nullptr;
};

}  // namespace

bool on_deep_stack_now() { return deep; }

void run_deep(void (*body)(void*), void* context) {
    Start start{body, context};
    Mapping stack;
    pthread_attr_t attr;
    bool started = false;
    pthread_t thread{};
    if (stack.base() && pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstack(&attr, stack.base(), kDeepStackBytes) == 0) {
            started = pthread_create(&thread, &attr, trampoline, &start) == 0;
        }
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        body(context);
        return;
    }
    pthread_join(thread, nullptr);
}

}  // namespace vorn::platform
