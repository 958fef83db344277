// src/core/retire_list.h: records whose completion is processed, kept a grace period before reclaim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <deque>

namespace torvane {

// A record is retired once its completion has been processed, and reclaimed (destroyed and
// freed) only after it has been retired for at least a second. In that time a stray second
// completion entry naming the record still finds valid, already claimed memory and is ignored.
//
// The list owns the records on it and reclaims each exactly once, through the `reclaim` action
// the caller passes: any callable taking `Record*`, declared noexcept (a reclaim that threw
// halfway would leave records both listed and freed). The action must not touch this list.
// The caller also passes "now", in nanoseconds of the monotonic clock.
//
// Records are stamped from the monotonic clock by the one thread that owns the list, so the
// list is ordered by age: a sweep reclaims from the oldest end and stops at the first record
// still within its grace period. Its cost is the number of records it reclaims, however
// many more are waiting, which matters at hundreds of thousands of completions a second.
//
// One list per thread (the engine keeps a thread_local one per worker), so no lock. Destroying
// a list frees its storage only: records still on it are left alone, since only the caller
// knows how to reclaim them; call reclaim_all() first.
template <class Record>
class RetireList {
public:
    static constexpr std::int64_t grace_period_ns = 1'000'000'000;
    // retire() sweeps once the list holds this many entries.
    static constexpr std::size_t sweep_threshold = 256;

    RetireList() = default;
    RetireList(const RetireList&) = delete;
    RetireList& operator=(const RetireList&) = delete;

    // Appends `record`, retired at `now`; sweeps when that brings the list to the threshold.
    template <class Reclaim>
    void retire(Record* record, std::int64_t now, Reclaim&& reclaim) {
        push(record, now);
        if (entries_.size() >= sweep_threshold) sweep(now, reclaim);
    }

    // Appends `record`, retired at `now`, without sweeping: for a caller that sweeps once
    // per batch of records rather than at the threshold.
    void push(Record* record, std::int64_t now) { entries_.push_back({record, now}); }

    // Reclaims, oldest first, every record retired at least the grace period before `now`;
    // the younger records stay in their order. Returns how many were reclaimed.
    template <class Reclaim>
    std::size_t sweep(std::int64_t now, Reclaim&& reclaim) {
        static_assert(std::is_nothrow_invocable_v<Reclaim&, Record*>, "reclaim must be noexcept");
        std::size_t reclaimed = 0;
        while (!entries_.empty() && now - entries_.front().retired_at >= grace_period_ns) {
            Record* record = entries_.front().record;
            entries_.pop_front();
            reclaim(record);
            ++reclaimed;
        }
        return reclaimed;
    }

    // Reclaims every record whatever its age, oldest first; used when the owning thread ends.
    template <class Reclaim>
    void reclaim_all(Reclaim&& reclaim) {
        static_assert(std::is_nothrow_invocable_v<Reclaim&, Record*>, "reclaim must be noexcept");
        for (const Entry& entry : entries_) reclaim(entry.record);
        entries_.clear();
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        Record* record;
        std::int64_t retired_at;
    };

    std::deque<Entry> entries_;  // oldest first
};

}  // namespace torvane
