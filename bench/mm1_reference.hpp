#pragma once
// A hand-written M/M/1 event loop, the yardstick of the interpreter's speed: the queue of
// mm1.json (Poisson arrivals, one first-in first-out server, exponential service) simulated with
// a binary heap of events and the project's generator, and nothing else.

#include <cstdint>

namespace vorn::bench {

struct Mm1Result {
    std::uint64_t arrivals = 0;  // customers that arrived by the horizon
    std::uint64_t departed = 0;  // customers whose time in system was recorded
    double mean_sojourn = 0;     // their mean time in system
};

// Simulates the queue from time 0 to `horizon` (events after it are not run) with arrival rate
// `rate`, service mean `service_mean` and generators seeded from `seed`.
Mm1Result mm1_reference(double rate, double service_mean, double horizon, std::uint64_t seed);

}  // namespace vorn::bench
