// The memory that threads keep after deep work: eight threads that each went deep once and are
// now idle, against eight that only did shallow work, for threads of two stack sizes (256 KiB,
// as a Python thread's may be, whose calls move onto a segment at their entry; and the default
// 8 MiB, whose deep work fills its own stack first). Prints the resident memory each set adds to
// the process, and the difference per thread. The deep work allocates as it goes (a small node a
// level, as a compile's trees do) and frees it all before its entry ends, so that the memory the
// allocator keeps is counted too.
//
//   build/bench/vorn_stack_rss_bench

#include <cstddef>
#include <cstdio>
#include <string>

#include "idle_threads.hpp"

using vorn::support::held_by_eight_idle;

int main() {
    constexpr double kMiB = 1 << 20;
    std::printf("%-26s %14s %14s %16s\n", "threads (stack)", "shallow MiB", "deep MiB", "more per thread");
    for (const std::size_t stack : {std::size_t{256} << 10, std::size_t{8} << 20}) {
        // Warm the process (allocator arenas, the thread stacks glibc caches) before measuring,
        // with shallow work only: memory that deep work leaves would count as the baseline.
        (void)held_by_eight_idle(stack, 100);
        const auto [shallow, shallow_counted] = held_by_eight_idle(stack, 100);
        // 200,000 levels of 300 bytes and more: past 8 MiB and the first segment.
        const auto [deep, deep_counted] = held_by_eight_idle(stack, 200'000);
        if (!shallow_counted || !deep_counted) std::fprintf(stderr, "a descent lost its count\n");
        std::printf("%-26s %14.2f %14.2f %16.2f\n", (std::to_string(stack >> 10) + " KiB x 8").c_str(), shallow / kMiB,
                    deep / kMiB, (static_cast<double>(deep) - static_cast<double>(shallow)) / 8 / kMiB);
    }
    return 0;
}
