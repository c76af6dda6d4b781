/*
 * Tests `KXOSCSender` end to end against loopback receivers. It covers host names that yield no
 * sender along with their failure reasons, immediate sends of one packet as one datagram, packets
 * that send nothing, messages collected into one bundle and sent when the sender's timer fires in
 * either run-loop mode, and the teardown that follows releasing a sender. Each receiving check
 * takes the first datagram that arrives, so anything sent by mistake earlier would show up in its
 * place.
 */
#include "common/osc/KXOSCSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>

#include "common/osc/KXOSCBundle.h"
#include "common/osc/KXOSCDecoder.h"
#include "common/osc/KXOSCListener.h"
#include "common/osc/KXOSCMessage.h"
#include "platform/Date.h"
#include "platform/RunLoop.h"
#include "support/Bytes.h"
#include "support/LoopDriver.h"
#include "support/LoopbackSocket.h"
#include "support/OscBytes.h"
#include "support/RecordingDelegate.h"

namespace {

using namespace std::chrono_literals;
using testing_support::boundPort;
using testing_support::LoopbackSocket;
using testing_support::OscBytes;
using testing_support::RecordingDelegate;

// Builds a message with the given address and a single int argument.
std::shared_ptr<KXOSCMessage> messageWithInt(const char* address, std::int32_t value) {
    auto message = KXOSCMessage::messageWithKXOSCAddress(
        KXOSCAddress::addressWithString(std::string_view(address)));
    message->attachArgument(KXOSCArgument::argumentWithInt(value));
    return message;
}

TEST(KXOSCSender, HostThatCannotBeResolvedGivesNoSenderPrintsNothingAndSaysWhy) {
    using Reason = KXOSCSender::Failure::Reason;
    const struct {
        std::optional<std::string> host;
        std::vector<Reason> reasons;
    } cases[] = {
        // Whether the name service says so within the deadline depends on the network.
        {"no-such-host.invalid", {Reason::NotResolved, Reason::NoAnswerInTime}},
        {"caf\xC3\xA9.example", {Reason::NotAscii}}, // a character above U+007F
        {std::string("localhost\0.invalid", 18), {Reason::NotAscii}},
        {"", {Reason::NoHost}},
        {std::nullopt, {Reason::NoHost}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        // Value-initialised, so that the reason checked below is the one the failed call wrote.
        KXOSCSender::Failure failure{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(KXOSCSender::senderWithDestinationHostName(c.host, 5000, &failure), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The test passes if the reason is any of the ones listed for its case.
        EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), failure.reason), c.reasons.end())
            << static_cast<int>(failure.reason);
    }
}

TEST(KXOSCSender, SendsOnePacketAsOneDatagramToTheResolvedAddressAndLow16BitsOfThePort) {
    const LoopbackSocket receiver;
    const struct {
        const char* host;
        std::int32_t port;
    } cases[] = {
        {"127.0.0.1", receiver.port()},
        {"127.0.0.1", 65536 + receiver.port()},
        {"127.1", receiver.port() - 65536}, // the short dotted form, still no lookup
        {"localhost", receiver.port()},
    };
    for (const auto& c : cases) {
        const auto sender = KXOSCSender::senderWithDestinationHostName(c.host, c.port);
        ASSERT_NE(sender, nullptr) << c.host;
        // `portNumber` returns the value as given, while `sin_port` holds only its low 16 bits.
        EXPECT_EQ(sender->portNumber(), c.port);
        EXPECT_EQ(sender->destinationAddress().sin_family, AF_INET);
        EXPECT_EQ(ntohs(sender->destinationAddress().sin_port), receiver.port());
        EXPECT_EQ(ntohl(sender->destinationAddress().sin_addr.s_addr), INADDR_LOOPBACK) << c.host;

        // The argument differs between cases, so a datagram left over from an earlier case would
        // not match.
        const auto message = messageWithInt("/fader", c.port);
        EXPECT_TRUE(sender->sendOSCPacket(message));
        const auto datagram = receiver.receive(30s);
        ASSERT_TRUE(datagram.has_value()) << c.host;
        EXPECT_EQ(Data::copyOf(*datagram), message->packetizedData());
    }
}

TEST(KXOSCSender, NoPacketAnEmptyBundleAndAnOversizedPacketSendNothingAndReturnFalse) {
    const LoopbackSocket receiver;
    const auto sender = KXOSCSender::senderWithDestinationHostName("127.0.0.1", receiver.port());
    ASSERT_NE(sender, nullptr);

    auto oversized = KXOSCMessage::messageWithKXOSCAddress(
        KXOSCAddress::addressWithString(std::string_view("/blob")));
    oversized->attachArgument(
        KXOSCArgument::argumentWithDataBlob(Data::copyOf(std::vector<std::uint8_t>(70000, 1))));
    const std::shared_ptr<KXOSCPacket> nothingToSend[] = {
        nullptr,
        KXOSCBundle::bundleWithTimestamp(Date(0)),
        oversized,
    };
    for (const auto& packet : nothingToSend)
        EXPECT_FALSE(sender->sendOSCPacket(packet));

    // What arrives first is the one packet that was sent afterwards.
    const auto sent = messageWithInt("/ok", 1);
    EXPECT_TRUE(sender->sendOSCPacket(sent));
    const auto datagram = receiver.receive(30s);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(Data::copyOf(*datagram), sent->packetizedData());
}

/// Seconds since the reference date held by the time tag at offset 8 of a bundle datagram.
double bundleTimeStamp(const testing_support::Bytes& datagram) {
    // The cast to int32 lets a stamp before the reference date come out negative.
    const auto seconds = static_cast<std::int32_t>(OscBytes::wordAt(datagram, 8) - 0x5C000000u);
    // The word at offset 12 is a fraction of a second in units of 2^-32.
    return seconds + OscBytes::wordAt(datagram, 12) / 4294967296.0;
}

TEST(KXOSCSender, MessagesAddedBeforeAFiringGoOutAsOneBundleStampedAtTheFirstAddition) {
    const auto recorder = std::make_shared<RecordingDelegate>(1);
    auto listener = KXOSCListener::defaultListenerOnPort(0);
    listener->setDelegate(recorder);
    const auto sender = KXOSCSender::senderWithDestinationHostName(
        "127.0.0.1", boundPort(listener->socketDescriptor()));
    ASSERT_NE(sender, nullptr);

    const auto first = messageWithInt("/first", 1);
    const auto second = messageWithInt("/second", 2);
    const double beforeFirst = Date::now().timeIntervalSinceReferenceDate();
    sender->addOSCMessage(first);
    const double afterFirst = Date::now().timeIntervalSinceReferenceDate();
    // Let the clock move on, so that the second addition's date is clearly another one.
    while (Date::now().timeIntervalSinceReferenceDate() < afterFirst + 0.001) {
    }
    sender->addOSCMessage(second);

    ASSERT_TRUE(runUntilStopped(RunLoop::main()));
    listener->stopListening();
    // The collected bundle is cleared once it has been sent.
    EXPECT_EQ(sender->mainBundle(), nullptr);
    ASSERT_EQ(recorder->packets.size(), 1u);
    const Data& datagram = recorder->packets[0];

    auto expected = KXOSCBundle::bundleWithTimestamp(Date(0));
    expected->attachObject(first);
    expected->attachObject(second);
    ASSERT_EQ(datagram.size(), expected->packetizedData().size());
    // Bytes 8 to 15 hold the time tag, which differs from `expected`'s Date(0) and is checked
    // separately below.
    EXPECT_EQ(datagram.subdata(0, 8), expected->packetizedData().subdata(0, 8));
    EXPECT_EQ(datagram.subdataFrom(16), expected->packetizedData().subdataFrom(16))
        << "both messages, in the order added";
    const double stamp = bundleTimeStamp({datagram.bytes(), datagram.bytes() + datagram.size()});
    // The 1e-5 margin allows for rounding in the fixed-point time tag.
    EXPECT_GE(stamp, beforeFirst - 1e-5);
    EXPECT_LE(stamp, afterFirst + 1e-5);
}

// Runs each test once per run-loop mode that the sender's timer has to fire in.
class KXOSCSenderFiring : public testing::TestWithParam<RunLoop::Mode> {};

TEST_P(KXOSCSenderFiring, FiringSendsWhatWasCollectedAndNothingWhenNothingWas) {
    const RunLoop::Mode mode = GetParam();
    const LoopbackSocket receiver;
    const auto sender = KXOSCSender::senderWithDestinationHostName("127.0.0.1", receiver.port());
    ASSERT_NE(sender, nullptr);
    // First firings with nothing collected, then one with a message. Each round ends when a
    // marker timer fires: made after the sender's timer with the same interval, it is never due
    // before it, so by then the sender's timer has fired in this mode too.
    const auto collected = messageWithInt("/collected", 3);
    for (const bool collecting : {false, true}) {
        if (collecting)
            sender->addOSCMessage(collected);
        const auto marker = RunLoop::main().scheduledTimerWithTimeInterval(
            KXOSCSender::kFlushInterval, [](RunLoopTimer& self) {
                self.invalidate();
                RunLoop::main().stop();
            });
        // The marker is added in the mode under test, so that it can stop the loop while that mode
        // is running.
        RunLoop::main().addTimer(marker, mode);
        ASSERT_TRUE(runUntilStopped(RunLoop::main(), mode));
    }
    // Anything the idle firings had sent would arrive before the bundle.
    const auto datagram = receiver.receive(30s);
    ASSERT_TRUE(datagram.has_value());
    const auto bundle =
        std::dynamic_pointer_cast<KXOSCBundle>(KXOSCDecoder::decodeData(Data::copyOf(*datagram)));
    ASSERT_NE(bundle, nullptr);
    ASSERT_TRUE(bundle->attachedObjects().has_value());
    ASSERT_EQ(bundle->attachedObjects()->size(), 1u);
    EXPECT_EQ(bundle->attachedObjects()->front()->stringRepresentation(),
              collected->stringRepresentation());
    EXPECT_EQ(sender->mainBundle(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(DefaultAndEventTracking, KXOSCSenderFiring,
                         testing::Values(RunLoop::Mode::Default, RunLoop::Mode::EventTracking));

TEST(KXOSCSender, ReleasingTheSenderClosesItsSocketStopsItsTimerAndDropsTheBundleAtOnce) {
    const LoopbackSocket receiver;
    auto sender = KXOSCSender::senderWithDestinationHostName("127.0.0.1", receiver.port());
    ASSERT_NE(sender, nullptr);
    sender->addOSCMessage(messageWithInt("/never", 0));
    const int descriptor = sender->socketDescriptor();
    const std::shared_ptr<RunLoopTimer> timer = sender->timer();
    const std::weak_ptr<KXOSCSender> watched = sender;
    ASSERT_TRUE(timer->isValid());

    sender.reset();
    // Expiry shows that nothing else, the timer included, held a strong reference to the sender.
    EXPECT_TRUE(watched.expired()) << "the timer does not own its sender";
    EXPECT_FALSE(timer->isValid());
    // `F_GETFD` failing with `EBADF` shows the sender's descriptor was closed.
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // A bundle sent on the way out would arrive before this marker.
    const LoopbackSocket client;
    ASSERT_NO_THROW(client.sendTo(receiver.port(), testing_support::bytes("6D61726B")));
    const auto datagram = receiver.receive(30s);
    ASSERT_TRUE(datagram.has_value());
    // The marker arriving first shows the pending message was dropped, not sent on release.
    EXPECT_EQ(Data::copyOf(*datagram), testing_support::bytes("6D61726B"));
}

} // namespace
