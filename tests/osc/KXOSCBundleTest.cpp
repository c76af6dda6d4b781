/*
 * Checks how KXOSCBundle turns its elements into bytes and text. Each test builds bundles with the
 * factories and attachObject, then compares packetizedData with a hex table read by bytes() and
 * stringRepresentation with fixed text. Elements are held by shared_ptr, so the last tests release
 * bundles and check that messages and nested bundles still held elsewhere stay whole and
 * unchanged.
 */
#include "common/osc/KXOSCBundle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/osc/KXOSCMessage.h"
#include "support/Bytes.h"

namespace {

using testing_support::bytes;

constexpr const char* kMessageHex = "2F 61 00 00 2C 69 00 00 00 00 00 01";
// The text messageA1() renders; a bundle places it after a --- separator line.
constexpr const char* kMessageText = "MESSAGE:\naddress:/a\n types:,i\ni { 1 }";

// Builds a fresh message at /a with one int argument 1 on each call, so bundles share a message
// only where a test passes the same pointer on purpose.
std::shared_ptr<KXOSCMessage> messageA1() {
    auto message = KXOSCMessage::messageWithKXOSCAddress(KXOSCAddress::addressWithString("/a"));
    message->attachArgument(KXOSCArgument::argumentWithInt(1));
    return message;
}

// seconds counts from the reference date that Date(0) renders as 2001-01-01 00:00:00 +0000;
// negative values lie before it.
std::shared_ptr<KXOSCBundle> bundleAt(double seconds) {
    return KXOSCBundle::bundleWithTimestamp(Date(seconds));
}

/// A packet kind of a library user: the bundle must ask it for its own bytes and text.
class CustomPacket : public KXOSCPacket {
public:
    // Four fixed bytes that the outer bundle must copy through unchanged, showing it called the
    // override rather than a base version.
    Data packetizedData() const override { return bytes("01 02 03 04"); }
    std::string stringRepresentation() const override { return "custom"; }
};

// A bundle with nothing to send yields absent Data rather than a head alone, whether its element
// list is absent or present but empty. A default-constructed bundle has no time stamp and renders
// it as (null).
TEST(KXOSCBundle, WithoutElementsGivesNoBuffer) {
    const KXOSCBundle plain;
    EXPECT_FALSE(plain.timeStamp().has_value());
    EXPECT_TRUE(plain.packetizedData().isAbsent());
    EXPECT_EQ(plain.stringRepresentation(), "BUNDLE:\ntime: (null)");

    auto stamped = bundleAt(0);
    stamped->attachObjects({});
    ASSERT_TRUE(stamped->attachedObjects().has_value());
    EXPECT_TRUE(stamped->packetizedData().isAbsent());
    EXPECT_EQ(stamped->stringRepresentation(), "BUNDLE:\ntime: 2001-01-01 00:00:00 +0000");
}

TEST(KXOSCBundle, BytesAndTextFollowTheLayout) {
    auto single = bundleAt(0);
    single->attachObject(messageA1());

    auto holdingEmpty = bundleAt(0);
    holdingEmpty->attachObject(std::make_shared<KXOSCBundle>());

    auto immediate = KXOSCBundle::bundleWithTimestamp(Date::distantPast());
    immediate->attachObject(messageA1());

    auto unstamped = std::make_shared<KXOSCBundle>();
    unstamped->attachObject(messageA1());

    // The text drops fractions of a second: 1.5 renders as 00:00:01, and -1.25 renders as
    // 2000-12-31 23:59:58.
    auto inner = bundleAt(1.5);
    inner->attachObject(messageA1());
    auto outer = bundleAt(-1.25);
    outer->attachObject(inner);
    outer->attachObject(messageA1());

    struct Case {
        std::shared_ptr<KXOSCBundle> bundle;
        std::string hex;
        std::string text;
    };
    const std::string head = "23 62 75 6E 64 6C 65 00 ";
    const Case cases[] = {
        Case{single, head + "5C 00 00 00 00 00 00 00 00 00 00 0C " + kMessageHex,
             std::string("BUNDLE:\ntime: 2001-01-01 00:00:00 +0000\n---\n") + kMessageText},
        // A nested bundle without elements is a size field of 0 and nothing else.
        Case{holdingEmpty, head + "5C 00 00 00 00 00 00 00 00 00 00 00",
             "BUNDLE:\ntime: 2001-01-01 00:00:00 +0000\n---\nBUNDLE:\ntime: (null)"},
        // The distant past is written as the immediate time tag.
        Case{immediate, head + "00 00 00 00 00 00 00 01 00 00 00 0C " + kMessageHex,
             "BUNDLE:\ntime: " + Date::distantPast().description() + "\n---\n" + kMessageText},
        // No time stamp is written as the reference date.
        Case{unstamped, head + "5C 00 00 00 00 00 00 00 00 00 00 0C " + kMessageHex,
             std::string("BUNDLE:\ntime: (null)\n---\n") + kMessageText},
        // The inner bundle's complete bytes stand after one size field; its text stands
        // inline with the same separators.
        Case{outer,
             head + "5B FF FF FF C0 00 00 00 00 00 00 20 " + head +
                 "5C 00 00 01 80 00 00 00 00 00 00 0C " + kMessageHex + " 00 00 00 0C " +
                 kMessageHex,
             std::string("BUNDLE:\ntime: 2000-12-31 23:59:58 +0000\n---\n"
                         "BUNDLE:\ntime: 2001-01-01 00:00:01 +0000\n---\n") +
                 kMessageText + "\n---\n" + kMessageText},
    };
    // The expected text is streamed with a byte mismatch, so a failing comparison names its case.
    for (const Case& c : cases) {
        EXPECT_EQ(c.bundle->packetizedData(), bytes(c.hex)) << c.text;
        EXPECT_EQ(c.bundle->stringRepresentation(), c.text);
    }
}

TEST(KXOSCBundle, OneMessageMayStandInSeveralBundles) {
    const auto message = messageA1();
    auto first = bundleAt(0);
    auto second = bundleAt(0);
    first->attachObject(message);
    second->attachObject(message);
    second->attachObject(message);
    // Each element adds 16 bytes, its 12 message bytes plus a 4-byte size field: 32 for one, 48
    // for two. The same message attached twice is therefore written twice.
    EXPECT_EQ(first->packetizedData().size(), 32u);
    EXPECT_EQ(second->packetizedData().size(), 48u);
    first.reset();
    second.reset();
    // Releasing both bundles drops every reference they held, leaving only the test's own. Writing
    // the message inside bundles left its bytes unchanged.
    EXPECT_EQ(message.use_count(), 1);
    EXPECT_EQ(message->packetizedData(), bytes(kMessageHex));
}

TEST(KXOSCBundle, OtherPacketKindsAreAskedForTheirOwnBytesAndText) {
    auto inner = bundleAt(0);
    inner->attachObject(std::make_shared<CustomPacket>());
    // A plain KXOSCPacket has no bytes or text of its own; its text is the abstract-parent line
    // expected below.
    inner->attachObject(std::make_shared<KXOSCPacket>());
    auto outer = bundleAt(0);
    outer->attachObject(inner);
    EXPECT_EQ(outer->packetizedData(), bytes("23 62 75 6E 64 6C 65 00 5C 00 00 00 00 00 00 00 "
                                             "00 00 00 1C 23 62 75 6E 64 6C 65 00 "
                                             "5C 00 00 00 00 00 00 00 00 00 00 04 01 02 03 04 "
                                             "00 00 00 00"));
    EXPECT_EQ(outer->stringRepresentation(),
              "BUNDLE:\ntime: 2001-01-01 00:00:00 +0000\n---\n"
              "BUNDLE:\ntime: 2001-01-01 00:00:00 +0000\n---\ncustom\n---\n"
              "abstract parent class: KXOSCPacket");
}

TEST(KXOSCBundle, DestroyingABundleKeepsElementsHeldElsewhere) {
    auto shared = bundleAt(0);
    shared->attachObject(messageA1());
    auto middle = bundleAt(0);
    middle->attachObject(shared);
    auto outer = bundleAt(0);
    outer->attachObject(middle);
    // Releasing the outer two bundles ends their hold on middle and shared. shared still keeps its
    // single element, because the test owns it.
    outer.reset();
    middle.reset();
    ASSERT_TRUE(shared->attachedObjects().has_value());
    ASSERT_EQ(shared->attachedObjects()->size(), 1u);
    EXPECT_EQ(shared->attachedObjects()->front()->packetizedData(), bytes(kMessageHex));
}

} // namespace
