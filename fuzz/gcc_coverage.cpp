// The bridge between g++'s coverage instrumentation and the libFuzzer runtime. g++ instruments
// with `trace-pc` (a call per basic block) and `trace-cmp`; the runtime reads coverage from
// arrays of 8-bit counters and refuses `trace-pc` outright. So its own `__sanitizer_cov_trace_pc`
// is made weak in the archive the fuzz build links (fuzz/CMakeLists.txt), and this one counts
// each block's caller address, hashed, in an array registered with the runtime at start-up.
// The floating-point comparison callbacks of `trace-cmp`, which the runtime does not define,
// do nothing.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(4096) std::uint8_t counters[kCounters];

__attribute__((constructor)) void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    counters[(pc ^ (pc >> 18)) & (kCounters - 1)]++;
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}
