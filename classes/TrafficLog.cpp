#include "classes/TrafficLog.h"

#include "classes/TrafficText.h"

namespace {

/// What the decoder's objects of a message or bundle take beyond its wire bytes (the objects,
/// their counts, the allocator's headers), and how many times its wire bytes they hold.
constexpr std::size_t kDecodedOverhead = 256;
constexpr std::size_t kDecodedBytesPerWireByte = 2;

} // namespace

std::size_t TrafficLog::costOf(const TrafficRecord& record) noexcept {
    std::size_t cost = sizeof(TrafficRecord) + record.head.capacity() + record.line.capacity() +
                       record.dropReason.capacity();
    if (record.packet)
        cost += kDecodedOverhead + kDecodedBytesPerWireByte * record.size;
    return cost;
}

void TrafficLog::take(TrafficRecord&& record) {
    if (record.packet && record.size > TrafficRecord::kKeptBytes) {
        record.line = TrafficText::packetText(*record.packet);
        record.line.shrink_to_fit();
        record.packet.reset();
    }
    bytes_ += costOf(record);
    records_.push_back(std::move(record));
    ++endIndex_;
    while (!records_.empty() && (bytes_ > byteBudget_ || records_.size() > mostRecords_)) {
        bytes_ -= costOf(records_.front());
        records_.pop_front();
    }
}

void TrafficLog::clear() noexcept {
    records_.clear();
    bytes_ = 0;
}

const TrafficRecord* TrafficLog::recordAt(std::uint64_t index) const noexcept {
    if (index < firstIndex() || index >= endIndex_)
        return nullptr;
    return &records_[static_cast<std::size_t>(index - firstIndex())];
}
