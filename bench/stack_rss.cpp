// The memory that threads keep after deep work: eight threads that each went deep once and are
// now idle, against eight that only did shallow work, for threads of two stack sizes (256 KiB,
// as a Python thread's may be, whose calls move onto a segment at their entry; and the default
// 8 MiB, whose deep work fills its own stack first). Prints the resident memory each set adds to
// the process, and the difference per thread. The deep work allocates as it goes (a small node a
// level, as a compile's trees do) and frees it all before its entry ends, so that the memory the
// allocator keeps is counted too.
//
//   build/bench/vorn_stack_rss_bench

#include <barrier>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "platform/stack_guard.hpp"

namespace {

using vorn::platform::at_entry;
using vorn::platform::on_more_stack;
using vorn::platform::stack_low;

// A node a level of the descent allocates.
struct Node {
    Node* below;
    std::size_t level;
    char payload[48];
};

// A guarded recursion whose frames cannot be merged, allocating a node a level: returns the
// chain of nodes it made, the deepest last.
Node* descend(std::size_t n) {
    if (stack_low()) return on_more_stack([n] { return descend(n); });
    volatile char frame[256];
    frame[0] = static_cast<char>(n);
    Node* below = n == 0 ? nullptr : descend(n - 1);
    return new Node{below, n + static_cast<std::size_t>(frame[0] != static_cast<char>(n)), {}};
}

// Descends `depth` levels and frees what the descent made, every other node first and then the
// rest, so that the memory freed is left in pieces as a compile's is; returns the levels counted.
std::size_t descend_and_free(std::size_t depth) {
    Node* const top = descend(depth);
    std::size_t levels = 0;
    for (Node* node = top; node != nullptr; node = node->below) {
        levels += node->level == depth - levels ? 1 : 0;
        if (Node* const odd = node->below) {
            levels += odd->level == depth - levels ? 1 : 0;
            node->below = odd->below;
            delete odd;
        }
    }
    for (Node* node = top; node != nullptr;) {
        Node* const below = node->below;
        delete node;
        node = below;
    }
    return levels - 1;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Starts eight threads of `stack` bytes that each descend `depth` levels through an entry point
// and then wait, idle; returns the resident memory the process gained while they wait.
std::size_t held_by_eight(std::size_t stack, std::size_t depth) {
    constexpr std::size_t kThreads = 8;
    std::barrier done(kThreads + 1);
    std::barrier release(kThreads + 1);
    struct Work {
        std::barrier<>* done;
        std::barrier<>* release;
        std::size_t depth;
    } work{&done, &release, depth};
    const std::size_t before = resident_bytes();
    std::vector<pthread_t> threads(kThreads);
    for (pthread_t& t : threads) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stack);
        pthread_create(
            &t, &attr,
            [](void* p) -> void* {
                auto* w = static_cast<Work*>(p);
                const std::size_t got = at_entry([w] { return descend_and_free(w->depth); });
                if (got != w->depth) std::fprintf(stderr, "a descent lost its count\n");
                w->done->arrive_and_wait();
                w->release->arrive_and_wait();
                return nullptr;
            },
            &work);
        pthread_attr_destroy(&attr);
    }
    done.arrive_and_wait();
    const std::size_t after = resident_bytes();
    release.arrive_and_wait();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    return after > before ? after - before : 0;
}

}  // namespace

int main() {
    constexpr double kMiB = 1 << 20;
    std::printf("%-26s %14s %14s %16s\n", "threads (stack)", "shallow MiB", "deep MiB", "more per thread");
    for (const std::size_t stack : {std::size_t{256} << 10, std::size_t{8} << 20}) {
        // Warm the process (allocator arenas, the thread stacks glibc caches) before measuring,
        // with shallow work only: memory that deep work leaves would count as the baseline.
        (void)held_by_eight(stack, 100);
        const std::size_t shallow = held_by_eight(stack, 100);
        // 200,000 levels of 300 bytes and more: past 8 MiB and the first segment.
        const std::size_t deep = held_by_eight(stack, 200'000);
        std::printf("%-26s %14.2f %14.2f %16.2f\n", (std::to_string(stack >> 10) + " KiB x 8").c_str(), shallow / kMiB,
                    deep / kMiB, (static_cast<double>(deep) - static_cast<double>(shallow)) / 8 / kMiB);
    }
    return 0;
}
