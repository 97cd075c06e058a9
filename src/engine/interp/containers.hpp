#pragma once
// Containers of the simulator's hot loop. Each keeps its storage between uses and grows only when
// it is full, so that a run in a steady state allocates nothing per event:
// - `Ring<T>`: a double-ended queue in one circular buffer (the ready queue, a fifo stage's queue,
//   a pool's waiting holds);
// - `SerialMap`: an open-addressing map from a session serial to its slot;
// - `JobTable<J>`: the jobs of one stage by id, iterated in increasing id order;
// - `SlotTable<T>`: records by slot number, which stay put as slots are added;
// - `IndexSet`: a few of many indexes (the pools a settle pass or a sampling visits).

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/assert.hpp"

namespace vorn::engine::interp {

// ---------------------------------------------------------------------------------------------
// A double-ended queue over a circular buffer whose capacity is a power of two.

template <class T>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    T& operator[](std::size_t i) { return buf_[(head_ + i) & mask()]; }
    const T& operator[](std::size_t i) const { return buf_[(head_ + i) & mask()]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }

    void push_back(T v) {
        if (size_ == buf_.size()) grow();
        buf_[(head_ + size_) & mask()] = std::move(v);
        ++size_;
    }
    void push_front(T v) {
        if (size_ == buf_.size()) grow();
        head_ = (head_ + buf_.size() - 1) & mask();
        buf_[head_] = std::move(v);
        ++size_;
    }
    T pop_front() {
        VORN_ASSERT(size_ > 0, "pop from an empty ring");
        T v = std::move(buf_[head_]);
        head_ = (head_ + 1) & mask();
        --size_;
        return v;
    }
    // Removes the element at position i, keeping the order of the others.
    void erase_at(std::size_t i) {
        VORN_ASSERT(i < size_, "ring position out of range");
        for (std::size_t k = i; k + 1 < size_; ++k) (*this)[k] = std::move((*this)[k + 1]);
        --size_;
    }
    // Removes every element the predicate accepts, keeping the order of the others.
    template <class Pred>
    void erase_if(Pred&& pred) {
        std::size_t out = 0;
        for (std::size_t k = 0; k < size_; ++k) {
            if (!pred((*this)[k])) {
                if (out != k) (*this)[out] = std::move((*this)[k]);
                ++out;
            }
        }
        size_ = out;
    }
    void clear() {
        head_ = 0;
        size_ = 0;
    }

private:
    std::size_t mask() const { return buf_.size() - 1; }
    void grow() {
        std::vector<T> next(buf_.empty() ? 16 : buf_.size() * 2);
        for (std::size_t k = 0; k < size_; ++k) next[k] = std::move((*this)[k]);
        buf_ = std::move(next);
        head_ = 0;
    }

    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Session serial -> slot: linear probing, deletion by backward shift (no tombstones).

class SerialMap {
public:
    static constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();

    std::size_t size() const { return count_; }

    void insert(std::uint64_t serial, std::uint64_t slot) {
        if ((count_ + 1) * 2 > cells_.size()) rehash(cells_.empty() ? 64 : cells_.size() * 2);
        std::size_t i = home(serial);
        while (cells_[i].used) {
            if (cells_[i].serial == serial) {
                cells_[i].slot = slot;
                return;
            }
            i = (i + 1) & mask();
        }
        cells_[i] = Cell{serial, slot, true};
        ++count_;
    }

    // The slot of `serial`, or kAbsent.
    std::uint64_t find(std::uint64_t serial) const {
        if (cells_.empty()) return kAbsent;
        std::size_t i = home(serial);
        while (cells_[i].used) {
            if (cells_[i].serial == serial) return cells_[i].slot;
            i = (i + 1) & mask();
        }
        return kAbsent;
    }

    bool erase(std::uint64_t serial) {
        if (cells_.empty()) return false;
        std::size_t i = home(serial);
        while (cells_[i].used && cells_[i].serial != serial) i = (i + 1) & mask();
        if (!cells_[i].used) return false;
        // Shift later members of the probe run back into the hole while their home allows it.
        std::size_t hole = i;
        std::size_t j = (i + 1) & mask();
        while (cells_[j].used) {
            const std::size_t h = home(cells_[j].serial);
            // j's home lies cyclically outside (hole, j]: it may move into the hole.
            const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
            if (movable) {
                cells_[hole] = cells_[j];
                hole = j;
            }
            j = (j + 1) & mask();
        }
        cells_[hole].used = false;
        --count_;
        return true;
    }

private:
    struct Cell {
        std::uint64_t serial = 0;
        std::uint64_t slot = 0;
        bool used = false;
    };
    std::size_t mask() const { return cells_.size() - 1; }
    std::size_t home(std::uint64_t serial) const {
        return static_cast<std::size_t>((serial * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    void rehash(std::size_t n) {
        std::vector<Cell> old = std::move(cells_);
        cells_.assign(n, Cell{});
        shift_ = 64 - std::countr_zero(n);
        count_ = 0;
        for (const Cell& c : old) {
            if (c.used) insert(c.serial, c.slot);
        }
    }

    std::vector<Cell> cells_;
    int shift_ = 64;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The jobs of one stage, keyed by id. Ids are handed out by one increasing counter, so a stage
// always receives larger ids than it holds: new jobs are appended, a removed job leaves a hole
// that is reclaimed from the front or by compaction, and lookups are binary searches over a
// separate list of the cells' ids (a compact list: a search touches few cache lines, where the
// cells themselves are large). Iteration runs in increasing id order, which keeps every sum over a
// stage's jobs reproducible.

template <class J>
class JobTable {
public:
    struct Cell {
        std::uint64_t id;
        bool live;
        J job;
    };

    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Moves at every insertion and removal: a pointer to a job found while it stood still
    // remains the job's address (the cells move only when jobs come or go).
    std::uint64_t version() const { return version_; }
    // Moves at every removal and at an insertion that moves the cells: a pointer to a job found
    // while it stood still remains the job's address, and that job is still in the table (jobs
    // may have come meanwhile).
    std::uint64_t places() const { return places_; }

    J& insert(std::uint64_t id, J job) {
        J& cell = insert(id);
        cell = std::move(job);
        return cell;
    }

    // Inserts a job as `J{}` makes it, built in its cell, for the caller to fill in.
    J& insert(std::uint64_t id) {
        VORN_ASSERT(cells_.size() == head_ || cells_.back().id < id, "job ids increase");
        const Cell* before = cells_.data();
        Cell& cell = cells_.emplace_back();
        if (cells_.data() != before) {
            ++places_;
            size_hints();
        }
        cell.id = id;
        cell.live = true;
        ids_.push_back(id);
        ++live_;
        ++version_;
        return cell.job;
    }

    J* find(std::uint64_t id) {
        const std::size_t i = locate(id);
        return i == kNone ? nullptr : &cells_[i].job;
    }
    const J* find(std::uint64_t id) const {
        const std::size_t i = const_cast<JobTable*>(this)->locate(id);
        return i == kNone ? nullptr : &cells_[i].job;
    }

    // Removes and returns the job, or false when there is none with that id.
    bool take(std::uint64_t id, J& out) {
        const std::size_t i = locate(id);
        if (i == kNone) return false;
        out = std::move(cells_[i].job);
        cells_[i].live = false;
        --live_;
        ++version_;
        ++places_;
        tidy();
        return true;
    }

    // Removes the job; false when there is none with that id.
    bool erase(std::uint64_t id) {
        const std::size_t i = locate(id);
        if (i == kNone) return false;
        cells_[i].live = false;
        --live_;
        ++version_;
        ++places_;
        tidy();
        return true;
    }

    // Calls f(id, job) for every job in increasing id order.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = head_; i < cells_.size(); ++i) {
            if (cells_[i].live) f(cells_[i].id, cells_[i].job);
        }
    }
    template <class F>
    void for_each(F&& f) {
        for (std::size_t i = head_; i < cells_.size(); ++i) {
            if (cells_[i].live) f(cells_[i].id, cells_[i].job);
        }
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    // A lookup first tries the position where the last lookup of an id with the same low bits
    // found its cell: ids are unique, so a position that holds the id is the id's cell, wherever
    // compaction has moved things since. Otherwise a lower bound without branches on the
    // comparisons (they are unpredictable: every lookup takes its own path), then one test of
    // the cell found.
    std::size_t locate(std::uint64_t id) {
        if (hints_.empty()) return kNone;  // no job ever came
        std::uint32_t& hint = hints_[id & (hints_.size() - 1)];
        if (hint < ids_.size() && ids_[hint] == id) return cells_[hint].live ? hint : kNone;
        std::size_t n = ids_.size() - head_;
        if (n == 0) return kNone;
        const std::uint64_t* base = ids_.data() + head_;
        while (n > 1) {
            const std::size_t half = n / 2;
            base = base[half] < id ? base + half : base;
            n -= half;
        }
        base += *base < id;
        if (base == ids_.data() + ids_.size() || *base != id) return kNone;
        const auto i = static_cast<std::size_t>(base - ids_.data());
        hint = static_cast<std::uint32_t>(i);
        return cells_[i].live ? i : kNone;
    }

    void tidy() {
        while (head_ < cells_.size() && !cells_[head_].live) ++head_;
        if (head_ == cells_.size()) {
            cells_.clear();
            ids_.clear();
            head_ = 0;
            return;
        }
        const std::size_t span = cells_.size() - head_;
        // Compact when the dead prefix dominates, or when holes fill more than half the span.
        if (head_ >= 64 && head_ >= span) {
            cells_.erase(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(head_));
            ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        } else if (span >= 64 && live_ * 2 < span) {
            std::size_t out = 0;
            for (std::size_t i = head_; i < cells_.size(); ++i) {
                if (cells_[i].live) {
                    ids_[out] = ids_[i];
                    cells_[out++] = std::move(cells_[i]);
                }
            }
            cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(out), cells_.end());
            ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(out), ids_.end());
            head_ = 0;
        }
    }

    std::vector<Cell> cells_;
    std::vector<std::uint64_t> ids_;        // cells_[i].id, kept in step with the cells
    // Ids come from one counter that every stage and flow draws on, so a stage's live ids spread
    // over a window many times their number: the hints cover a wide window, so that two live jobs
    // rarely share one. They grow with the cells' room, up to `kHints`, and start empty: a run may
    // have many stages that few jobs ever reach, and those cost few hints. A hint is only a guess
    // that a lookup checks, so the hints start afresh when they grow.
    static constexpr std::size_t kHints = 1024;
    std::vector<std::uint32_t> hints_;      // by id modulo their number: a recent cell position

    void size_hints() {
        const std::size_t want = std::min(kHints, std::bit_ceil(std::max<std::size_t>(16, 8 * cells_.capacity())));
        if (want > hints_.size()) hints_.assign(want, std::numeric_limits<std::uint32_t>::max());
    }
    std::size_t head_ = 0;
    std::size_t live_ = 0;
    std::uint64_t version_ = 0;
    std::uint64_t places_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Records by slot number in chunks of a fixed power-of-two size: a record keeps its address as
// slots are added (callers hold references across the making of a new slot), and finding one is
// a shift, a mask and two loads. A chunk's records are made when the chunk is; the records past
// the last slot are kept as made until a slot takes them.

template <class T>
class SlotTable {
public:
    static constexpr std::size_t kChunkBits = 6;
    static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;

    SlotTable() = default;
    SlotTable(SlotTable&&) noexcept = default;
    SlotTable& operator=(SlotTable&&) noexcept = default;
    // A copy holds copies of the records (of the slots past the last, too).
    SlotTable(const SlotTable& o) : size_(o.size_) {
        chunks_.reserve(o.chunks_.size());
        for (const auto& chunk : o.chunks_) {
            auto& mine = chunks_.emplace_back(std::make_unique<T[]>(kChunk));
            std::copy(chunk.get(), chunk.get() + kChunk, mine.get());
        }
    }
    SlotTable& operator=(const SlotTable& o) {
        if (this != &o) *this = SlotTable(o);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    T& operator[](std::size_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
    const T& operator[](std::size_t i) const { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }

    // A new last slot, its record as `T{}` made it.
    T& emplace_back() {
        if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<T[]>(kChunk));
        return (*this)[size_++];
    }

    // Drops every slot and the storage.
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

    template <class Table, class Ref>
    class Iter {
    public:
        Iter(Table* table, std::size_t i) : table_(table), i_(i) {}
        Ref operator*() const { return (*table_)[i_]; }
        Iter& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iter& o) const { return i_ == o.i_; }

    private:
        Table* table_;
        std::size_t i_;
    };
    using iterator = Iter<SlotTable, T&>;
    using const_iterator = Iter<const SlotTable, const T&>;

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// A set of indexes below a bound fixed at set-up: a flag per index, and the members in a vector
// with room for every index, so that adding one never allocates. `insert` keeps the members in
// increasing order, for visits in index order; `push` adds at the end, when order does not matter
// (the two are not mixed on one set).

class IndexSet {
public:
    // No index below `bound` is a member.
    void reset(std::size_t bound) {
        in_.assign(bound, 0);
        members_.clear();
        members_.reserve(bound);
    }
    // Every index below `bound` is a member, in increasing order.
    void fill(std::size_t bound) {
        in_.assign(bound, 1);
        members_.clear();
        members_.reserve(bound);
        for (std::size_t i = 0; i < bound; ++i) members_.push_back(i);
    }
    bool has(std::size_t i) const { return in_[i] != 0; }
    std::size_t size() const { return members_.size(); }
    std::size_t operator[](std::size_t pos) const { return members_[pos]; }

    // Adds `i` at its place in increasing order.
    void insert(std::size_t i) {
        if (in_[i]) return;
        in_[i] = 1;
        members_.insert(std::lower_bound(members_.begin(), members_.end(), i), i);
    }
    // Adds `i` at the end.
    void push(std::size_t i) {
        if (in_[i]) return;
        in_[i] = 1;
        members_.push_back(i);
    }
    // The position of the first member not below `i` in a set kept in order (`size()` if none).
    std::size_t lower_bound(std::size_t i) const {
        return static_cast<std::size_t>(std::lower_bound(members_.begin(), members_.end(), i) - members_.begin());
    }
    // Calls `keep` on every member in turn and removes those it answers false for.
    template <class F>
    void retain(F&& keep) {
        std::size_t out = 0;
        for (std::size_t pos = 0; pos < members_.size(); ++pos) {
            const std::size_t i = members_[pos];
            if (keep(i)) {
                members_[out++] = i;
            } else {
                in_[i] = 0;
            }
        }
        members_.resize(out);
    }

private:
    std::vector<std::size_t> members_;
    std::vector<char> in_;
};

}  // namespace vorn::engine::interp
