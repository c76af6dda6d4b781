/*
 * Checks that the traffic log keeps only its newest records, within both a record count and a byte
 * budget. Indices keep counting across evictions and `clear()`, and records outside `[firstIndex,
 * endIndex)` come back as null. `recordOf` builds a record that holds a decoded packet but no text
 * line, so any line seen in the log was made by the log itself.
 */
#include "classes/TrafficLog.h"

#include <gtest/gtest.h>

#include <string>

#include "classes/TrafficText.h"
#include "common/osc/KXOSCDecoder.h"
#include "support/OscBytes.h"

namespace {

using testing_support::OscBytes;

TrafficRecord recordOf(const std::string& text) {
    const Data datagram = Data::copyOf(OscBytes::stringMessage("/text", text));
    TrafficRecord record;
    record.size = datagram.size();
    record.packet = KXOSCDecoder::decodeData(datagram);
    return record;
}

TEST(TrafficLogTest, KeepsTheNewestRecordsWithinItsBoundOfRecords) {
    // The byte budget of 1 GiB is far above what 250 small records take, so the 100-record bound
    // is the limit that applies.
    TrafficLog log(std::size_t{1} << 30, 100);
    for (int i = 0; i < 250; ++i)
        log.take(recordOf(std::to_string(i)));
    EXPECT_EQ(log.size(), 100u);
    // After 250 records with room for 100, indices 0 to 149 are gone and the newest 100 remain.
    EXPECT_EQ(log.firstIndex(), 150u);
    EXPECT_EQ(log.endIndex(), 250u);
    EXPECT_EQ(log.recordAt(149), nullptr);
    ASSERT_NE(log.recordAt(249), nullptr);
    EXPECT_EQ(log.recordAt(249)->size, OscBytes::stringMessage("/text", "249").size());
    log.clear();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(log.bytes(), 0u);
    // `clear()` empties the log but keeps counting, so the next record taken will be index 250.
    EXPECT_EQ(log.firstIndex(), 250u);
}

TEST(TrafficLogTest, KeepsWithinItsBytesAndOfALargePacketOnlyItsLine) {
    const std::string large(4000, 'x');
    const std::size_t budget = std::size_t{64} * 1024;
    TrafficLog log(budget, 10000);
    for (int i = 0; i < 1000; ++i)
        log.take(recordOf(large));
    EXPECT_LE(log.bytes(), budget);
    EXPECT_GT(log.size(), 0u);
    const TrafficRecord& newest = *log.recordAt(log.endIndex() - 1);
    // For a large packet the log keeps only its line: the packet is dropped, and the line is cut
    // at `kLongestPacketText` plus the bytes of the ellipsis.
    EXPECT_EQ(newest.packet, nullptr);
    EXPECT_LE(newest.line.size(), TrafficText::kLongestPacketText + std::string("…").size());
    EXPECT_EQ(newest.line.rfind("/text ,s \"xxx", 0), 0u);
    // Each record counts what it holds: the budget is spent on records, not on a count.
    EXPECT_LT(log.size(), budget / newest.line.size());
}

} // namespace
