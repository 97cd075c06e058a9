// The hand-written M/M/1 loop: a binary heap of (time, order, kind) events, a ring of the
// arrival times of the customers in the system, and two generators, one for the gaps between
// arrivals and one for the service times, each exponential draw made as the interpreter makes it.

#include "mm1_reference.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <queue>
#include <vector>

#include "engine/dist.hpp"
#include "platform/rng.hpp"

namespace vorn::bench {

namespace {

struct Event {
    double time;
    std::uint64_t order;  // ties at one time run in the order they were scheduled
    bool arrival;

    bool operator>(const Event& o) const {
        return time != o.time ? time > o.time : order > o.order;
    }
};

double draw_exp(platform::Rng& rng, double mean) {
    return std::log(engine::dist::one_minus_unit_variate(rng.next_u64())) * -mean;
}

// The arrival times of the customers in the system, oldest first, in a ring that doubles when
// full.
class Ring {
public:
    bool empty() const { return count_ == 0; }
    double front() const { return items_[head_]; }
    void pop() {
        head_ = (head_ + 1) & (items_.size() - 1);
        --count_;
    }
    void push(double x) {
        if (count_ == items_.size()) grow();
        items_[(head_ + count_) & (items_.size() - 1)] = x;
        ++count_;
    }

private:
    void grow() {
        std::vector<double> bigger(items_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = items_[(head_ + i) & (items_.size() - 1)];
        items_.swap(bigger);
        head_ = 0;
    }

    std::vector<double> items_ = std::vector<double>(1024);
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

Mm1Result mm1_reference(double rate, double service_mean, double horizon, std::uint64_t seed) {
    platform::Rng arrivals(seed);
    platform::Rng services(seed ^ 0x5851f42d4c957f2dull);
    std::vector<Event> storage;
    storage.reserve(16);
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events(std::greater<>{},
                                                                          std::move(storage));
    Ring in_system;
    std::uint64_t order = 0;
    Mm1Result result;
    double sojourn_sum = 0;
    const double gap_mean = 1.0 / rate;

    events.push(Event{0.0, order++, true});
    while (!events.empty()) {
        const Event e = events.top();
        if (e.time > horizon) break;
        events.pop();
        if (e.arrival) {
            ++result.arrivals;
            const bool idle = in_system.empty();
            in_system.push(e.time);
            if (idle) events.push(Event{e.time + draw_exp(services, service_mean), order++, false});
            events.push(Event{e.time + draw_exp(arrivals, gap_mean), order++, true});
        } else {
            sojourn_sum += e.time - in_system.front();
            ++result.departed;
            in_system.pop();
            if (!in_system.empty()) {
                events.push(Event{e.time + draw_exp(services, service_mean), order++, false});
            }
        }
    }
    result.mean_sojourn = result.departed > 0 ? sojourn_sum / static_cast<double>(result.departed) : 0;
    return result;
}

}  // namespace vorn::bench
