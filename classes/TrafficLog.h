// The most recent routed datagrams, kept within a fixed memory budget for a traffic monitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "classes/TrafficRecord.h"

/// Keeps the most recent records up to a number of them and an estimate of the bytes they hold,
/// whatever the rate at which they come: each new record pushes out the oldest ones beyond
/// either bound. Of a packet larger than TrafficRecord::kKeptBytes only its one-line text is
/// kept, made on arrival; smaller packets are kept as routing decoded them and rendered when
/// shown.
///
/// Each record taken gets the next index, counted from the log's making, so that a reader can
/// tell which records arrived and which left since it last looked. Main thread.
class TrafficLog {
public:
    /// The relay's bounds: 8 MiB, 10,000 records.
    static constexpr std::size_t kByteBudget = std::size_t{8} << 20;
    static constexpr std::size_t kMostRecords = 10000;

    explicit TrafficLog(std::size_t byteBudget = kByteBudget,
                        std::size_t mostRecords = kMostRecords) noexcept
        : byteBudget_(byteBudget), mostRecords_(mostRecords) {}

    /// What a record is counted as holding: itself, its texts and bytes, and for a packet an
    /// estimate of its decoded objects.
    static std::size_t costOf(const TrafficRecord& record) noexcept;

    /// Keeps the record, then lets the oldest go until both bounds hold.
    void take(TrafficRecord&& record);
    /// Lets every record go; indexes go on from where they were.
    void clear() noexcept;

    std::size_t size() const noexcept { return records_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }
    std::size_t byteBudget() const noexcept { return byteBudget_; }
    std::size_t mostRecords() const noexcept { return mostRecords_; }
    /// The index of the oldest record kept, and the one past the newest.
    std::uint64_t firstIndex() const noexcept { return endIndex_ - records_.size(); }
    std::uint64_t endIndex() const noexcept { return endIndex_; }
    /// The record of that index, or none once it has gone (or before it came).
    const TrafficRecord* recordAt(std::uint64_t index) const noexcept;

private:
    std::size_t byteBudget_;
    std::size_t mostRecords_;
    std::deque<TrafficRecord> records_;
    std::size_t bytes_ = 0;
    std::uint64_t endIndex_ = 0;
};
