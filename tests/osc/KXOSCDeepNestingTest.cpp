// Datagrams of bundles nested as deep as a datagram allows, on a thread with a modest stack.
#include "common/osc/KXOSCDecoder.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Occurrences.h"
#include "support/OscBytes.h"

namespace {

using testing_support::Bytes;
using testing_support::occurrences;
using testing_support::OscBytes;

/// Largest UDP payload a listener hands over.
constexpr std::size_t kMaxDatagram = 65506;
/// A bundle nested in another takes its size field and its 16-byte head.
constexpr int kDeepest = 3275;
constexpr std::size_t kStackSize = 1 << 20;

/// `levels` bundles one inside the other around `innermost` (the deepest bundle's elements
/// and left-over bytes), each at the reference date; the outermost `extraBytes` bundles each
/// end with one ignored byte.
Bytes nestedBundles(int levels, const Bytes& innermost, int extraBytes = 0) {
    Bytes bytes = OscBytes::concatenated(OscBytes::bundle(0x5C000000, 0, {}), innermost);
    for (int level = 1; level < levels; ++level) {
        bytes = OscBytes::bundle(0x5C000000, 0, {bytes});
        if (level >= levels - extraBytes)
            bytes.push_back(0xAA);
    }
    return bytes;
}

/// Runs `work` to its end on a new thread whose stack holds `kStackSize` bytes.
void runOnModestStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStackSize), 0);
    pthread_t thread;
    auto* argument = const_cast<std::function<void()>*>(&work);
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* run) -> void* {
                      (*static_cast<std::function<void()>*>(run))();
                      return nullptr;
                  },
                  argument),
              0);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(KXOSCDeepNesting, DeepestDatagramDecodesWritesRendersAndIsReleased) {
    const auto datagram = Data::copyOf(nestedBundles(kDeepest, {}, 10));
    ASSERT_EQ(datagram.size(), kMaxDatagram);
    // Written again, the deepest bundle (without elements) becomes a size field of 0 and the
    // ignored bytes are gone.
    const auto expected = Data::copyOf(nestedBundles(kDeepest - 1, {0, 0, 0, 0}));
    runOnModestStack([&] {
        auto packet = KXOSCDecoder::decodeData(datagram);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->packetizedData(), expected);
        EXPECT_EQ(occurrences(packet->stringRepresentation(), "BUNDLE:"),
                  static_cast<std::size_t>(kDeepest));
        packet.reset();
    });
}

TEST(KXOSCDeepNesting, NoPacketAtTheDeepestLevelStopsTheDatagram) {
    const std::vector<std::uint8_t> message = {0, 0, 0, 8, '/', 'a', 0, 0, ',', 0, 0, 0};
    std::vector<std::uint8_t> cutShort = message;
    cutShort.insert(cutShort.end(), {0xAA, 0xBB});
    runOnModestStack([&] {
        EXPECT_NE(KXOSCDecoder::decodeData(Data::copyOf(nestedBundles(3000, message))), nullptr);
        EXPECT_EQ(KXOSCDecoder::decodeData(Data::copyOf(nestedBundles(3000, cutShort))), nullptr);
    });
}

TEST(KXOSCDeepNesting, DeepBundlesBuiltByHandWriteRenderAndAreReleased) {
    runOnModestStack([] {
        auto outer = KXOSCBundle::bundleWithTimestamp(Date(0));
        auto current = outer;
        for (int level = 1; level < kDeepest; ++level) {
            auto inner = KXOSCBundle::bundleWithTimestamp(Date(0));
            current->attachObject(inner);
            current = inner;
        }
        current->attachObject(
            KXOSCMessage::messageWithKXOSCAddress(KXOSCAddress::addressWithString("/a")));
        current.reset();
        const std::vector<std::uint8_t> message = {0, 0, 0, 8, '/', 'a', 0, 0, ',', 0, 0, 0};
        EXPECT_EQ(outer->packetizedData(), Data::copyOf(nestedBundles(kDeepest, message)));
        EXPECT_EQ(occurrences(outer->stringRepresentation(), "---"),
                  static_cast<std::size_t>(kDeepest));
        outer.reset();
    });
}

} // namespace
