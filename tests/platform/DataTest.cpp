/*
 * Tests for the Data byte buffer and DataBuilder. They check that an absent Data differs from an
 * empty one, that copies and subranges of a large buffer point into the same bytes, and that such
 * shared bytes can be copied and released from several threads. They also check that the builder
 * joins appended pieces and zero bytes and is empty after build(), that out-of-range subranges
 * throw DataRangeError even when offset plus length wraps, and how description() prints bytes.
 */
#include "platform/Data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

// Lets byte lists be written inline; with an empty list it gives an empty Data, not an absent one,
// as the first test requires.
Data bytes(std::vector<std::uint8_t> values) {
    return Data::copyOf(values);
}

TEST(Data, AbsentIsDistinctFromEmpty) {
    EXPECT_TRUE(Data().isAbsent());
    EXPECT_FALSE(Data::empty().isAbsent());
    EXPECT_EQ(Data::empty().size(), 0u);
    // Absent and empty compare unequal, while two absent values compare equal.
    EXPECT_NE(Data(), Data::empty());
    EXPECT_EQ(Data(), Data());
    EXPECT_EQ(Data::empty(), bytes({}));
}

TEST(Data, CopiesShareBytesOfLargeBuffers) {
    // The pointer checks below pass only if the copy and the subrange reuse this buffer's storage
    // instead of copying it.
    const Data large = bytes(std::vector<std::uint8_t>(100, 7));
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is under test
    const Data copy = large;
    EXPECT_EQ(copy.bytes(), large.bytes());
    const Data tail = large.subdata(10, 50);
    // subdata(10, 50) must start 10 bytes into the same storage and cover bytes 10 to 59.
    EXPECT_EQ(tail.bytes(), large.bytes() + 10);
    EXPECT_EQ(tail, bytes(std::vector<std::uint8_t>(50, 7)));
}

TEST(Data, SharedBytesMayBeCopiedAndReleasedOnOtherThreads) {
    Data large = bytes(std::vector<std::uint8_t>(1000, 7));
    constexpr int kThreads = 2;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread captures a copy of its own, so the shared storage's reference count changes
        // on several threads at once.
        threads.emplace_back([copy = large] {
            for (int i = 0; i < 1000; ++i) {
                // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): copied on purpose
                const Data again = copy;
                EXPECT_EQ(again[999], 7);
            }
        });
    }
    // The last reference goes away on whichever thread ends last.
    large = Data();
    for (std::thread& thread : threads)
        thread.join();
}

TEST(Data, BuilderAppendsBytesBuffersAndZeros) {
    // The lengths cover an empty builder, a few bytes, sizes on either side of 16 and a long run.
    for (std::size_t length : {0u, 3u, 16u, 17u, 1000u}) {
        DataBuilder builder;
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < length; ++i) {
            // The product is truncated to one byte: for example, i = 9 gives 279, which stores as
            // 23.
            const auto byte = static_cast<std::uint8_t>(i * 31);
            builder.append(bytes({byte}));
            expected.push_back(byte);
        }
        builder.appendZeros(2);
        expected.insert(expected.end(), 2, 0);
        EXPECT_EQ(builder.build(), bytes(expected)) << length;
        // build() hands over the bytes and leaves the builder at size zero, ready for reuse.
        EXPECT_EQ(builder.size(), 0u);
    }
}

TEST(Data, SubrangePastTheEndThrowsEvenWhenTheSumWraps) {
    const Data data = bytes({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(data.subdata(0, 8), data);
    EXPECT_EQ(data.subdata(8, 0), Data::empty());
    // With 32-bit signed arguments, offset 4 and length 2 of the bytes 1 to 8 give {5, 6}.
    EXPECT_EQ(data.subdata(std::int32_t{4}, std::int32_t{2}), bytes({5, 6}));
    EXPECT_EQ(data.subdataFrom(6), bytes({7, 8}));

    EXPECT_THROW(data.subdata(9, 0), DataRangeError);
    EXPECT_THROW(data.subdata(4, 5), DataRangeError);
    // Negative offsets and negative lengths are rejected rather than read as large unsigned
    // values.
    EXPECT_THROW(data.subdata(-1, 2), DataRangeError);
    EXPECT_THROW(data.subdata(2, -1), DataRangeError);
    EXPECT_THROW(data.subdataFrom(9), DataRangeError);
    // Offsets and lengths whose sum wraps around in their own type are past the end too.
    EXPECT_THROW(data.subdata(std::uint32_t{4}, std::uint32_t{0xFFFFFFFE}), DataRangeError);
    EXPECT_THROW(data.subdata(std::size_t{4}, std::numeric_limits<std::size_t>::max()),
                 DataRangeError);
    EXPECT_THROW(data.subdata(std::numeric_limits<std::size_t>::max(), std::size_t{2}),
                 DataRangeError);
    // An absent Data has no bytes to slice, so length 1 throws, while (0, 0) gives an empty Data,
    // not an absent one.
    EXPECT_THROW(Data().subdata(0, 1), DataRangeError);
    EXPECT_EQ(Data().subdata(0, 0), Data::empty());
}

TEST(Data, DescriptionGroupsBytesInFours) {
    // The first four bytes print as one group, the fifth after a space, in lowercase hex.
    EXPECT_EQ(bytes({0x01, 0x02, 0x03, 0x04, 0xAB}).description(), "<01020304 ab>");
    EXPECT_EQ(Data::empty().description(), "<>");
    EXPECT_EQ(Data().description(), "(null)");
}

} // namespace
