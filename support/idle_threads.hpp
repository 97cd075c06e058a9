#pragma once
// The resident memory that idle threads keep after work through an entry point: eight threads of
// a given stack size each descend a number of levels, allocating a node a level, free it all
// (every other node first, so that the memory freed is left in pieces as a compile's is) before
// the entry ends, and then wait while the process's resident size is read. The stack guard's test
// and the stack benchmark both measure with it.

#include <barrier>
#include <cstddef>
#include <fstream>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "platform/stack_guard.hpp"

namespace vorn::support {

// The process's resident bytes.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A node a level of the descent allocates.
struct DescentNode {
    DescentNode* below;
    std::size_t level;
    char payload[48];
};

// A guarded recursion whose frames cannot be merged, allocating a node a level: the chain of
// nodes it made, the deepest last.
inline DescentNode* descend_allocating(std::size_t n) {
    if (platform::stack_low()) return platform::on_more_stack([n] { return descend_allocating(n); });
    volatile char frame[256];
    frame[0] = 1;
    DescentNode* below = n == 0 ? nullptr : descend_allocating(n - 1);
    return new DescentNode{below, n + static_cast<std::size_t>(frame[0] != 1), {}};
}

// Descends `depth` levels and frees what the descent made; whether every node held its level.
inline bool descend_and_free(std::size_t depth) {
    DescentNode* const top = descend_allocating(depth);
    bool counted = true;
    std::size_t expected = depth;
    for (DescentNode* node = top; node != nullptr; node = node->below) {
        if (node->level != expected) counted = false;
        if (DescentNode* const odd = node->below) {
            if (odd->level + 1 != expected) counted = false;
            node->below = odd->below;
            delete odd;
            expected -= 2;
        }
    }
    for (DescentNode* node = top; node != nullptr;) {
        DescentNode* const below = node->below;
        delete node;
        node = below;
    }
    return counted;
}

struct IdleHeld {
    std::size_t bytes = 0;  // the resident memory the process gained while the threads wait
    bool counted = true;    // every descent held its levels
};

// Eight threads of `stack` bytes (the default when 0) that each descend `depth` levels through an
// entry point and then wait, idle.
inline IdleHeld held_by_eight_idle(std::size_t stack, std::size_t depth) {
    constexpr std::size_t kThreads = 8;
    std::barrier done(kThreads + 1);
    std::barrier release(kThreads + 1);
    struct Work {
        std::barrier<>* done;
        std::barrier<>* release;
        std::size_t depth;
        bool counted = true;
    };
    std::vector<Work> work(kThreads, Work{&done, &release, depth});
    const std::size_t before = resident_bytes();
    std::vector<pthread_t> threads(kThreads);
    std::vector<char> started(kThreads, 0);
    IdleHeld held;
    for (std::size_t i = 0; i < kThreads; ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (stack != 0) pthread_attr_setstacksize(&attr, stack);
        if (pthread_create(
                &threads[i], &attr,
                [](void* p) -> void* {
                    auto* w = static_cast<Work*>(p);
                    w->counted = platform::at_entry([w] { return descend_and_free(w->depth); });
                    w->done->arrive_and_wait();
                    w->release->arrive_and_wait();
                    return nullptr;
                },
                &work[i]) == 0) {
            started[i] = 1;
        } else {
            // A thread that could not start leaves the barriers; the measure is then void.
            held.counted = false;
            done.arrive_and_drop();
            release.arrive_and_drop();
        }
        pthread_attr_destroy(&attr);
    }
    done.arrive_and_wait();
    held.bytes = resident_bytes();
    release.arrive_and_wait();
    for (std::size_t i = 0; i < kThreads; ++i)
        if (started[i]) pthread_join(threads[i], nullptr);
    held.bytes = held.bytes > before ? held.bytes - before : 0;
    for (const Work& w : work) held.counted = held.counted && w.counted;
    return held;
}

}  // namespace vorn::support
