/*
 * Checks how deliveries of two listeners interleave on the main run loop while one of them is
 * flooded. `flood` sends numbered four-byte datagrams from its own thread, a `CallbackDelegate`
 * hands each delivery to a test lambda, and `Forwarder` adds a send to every delivery as
 * per-datagram main-thread cost. The first test measures how long a paced listener's datagram
 * waits behind the flooded one. The second test repeatedly replaces a flooded listener that shares
 * one source and checks that order survives each replacement.
 */
#include "common/osc/KXOSCListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/RunLoop.h"
#include "support/LoopDriver.h"
#include "support/LoopbackSocket.h"
#include "support/OscBytes.h"

namespace {

using testing_support::boundPort;
using testing_support::LoopbackSocket;
using testing_support::OscBytes;

class CallbackDelegate : public KXOSCRawPacketDelegate {
public:
    explicit CallbackDelegate(std::function<void(const Data&)> callback)
        : callback_(std::move(callback)) {}
    void dispatchRawPacket(const Data& packet) override { callback_(packet); }

private:
    std::function<void(const Data&)> callback_;
};

// Reads the first four-byte word, where both senders put their counter.
std::uint32_t numberIn(const Data& packet) {
    return OscBytes::wordAt(packet.span(), 0);
}

/// Sends numbered datagrams, flat out, to whatever port `port` holds, until `flooding` is
/// cleared or a minute has passed.
void flood(const std::atomic<std::uint16_t>& port, const std::atomic<bool>& flooding) {
    const LoopbackSocket socket;
    // The clock is read only when `number` is a multiple of 1024, so the minute limit is checked
    // once per 1024 sends rather than on every send.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (std::uint32_t number = 0;
         flooding.load() && (number % 1024 != 0 || std::chrono::steady_clock::now() < giveUp);
         ++number)
        socket.sendTo(port.load(), OscBytes::word(number));
}

/// What a flooded endpoint costs the main thread per datagram in the relay: decoding, encoding
/// and a send. Here the send alone, to a socket that nobody reads.
class Forwarder {
public:
    // `sink_` is never read, so these sends only cost time and never come back to a listener.
    void forward(const Data& packet) const { socket_.sendTo(sink_.port(), packet); }

private:
    const LoopbackSocket socket_;
    const LoopbackSocket sink_;
};

TEST(KXOSCListenerFloodTest, AFloodedListenerHoldsBackAnotherListenersDatagramsByOneTurnAtMost) {
    RunLoop& loop = RunLoop::main();
    loop.performPostedCalls();
    const auto flooded = KXOSCListener::defaultListenerOnPort(0);
    const auto paced = KXOSCListener::defaultListenerOnPort(0);
    constexpr std::uint32_t kPaced = 100;

    std::vector<std::uint32_t> pacedNumbers;
    std::uint64_t floodedDelivered = 0;
    int floodedWhileWaiting = 0;
    int mostWhileWaiting = 0;
    std::int64_t mostFloodedWaiting = 0;
    const Forwarder forwarder;
    flooded->setDelegate(std::make_shared<CallbackDelegate>([&](const Data& packet) {
        forwarder.forward(packet);
        ++floodedDelivered;
        // The paced listener counts a datagram once its delivery is queued.
        if (paced->receivedDatagrams() > pacedNumbers.size()) {
            // Counts flooded deliveries that run while a paced datagram is counted but not yet
            // delivered.
            ++floodedWhileWaiting;
            // Received minus handled is what the flooded listener still had pending at this
            // moment.
            const auto handled = floodedDelivered + flooded->droppedDatagrams();
            mostFloodedWaiting = std::max(mostFloodedWaiting,
                                          static_cast<std::int64_t>(flooded->receivedDatagrams()) -
                                              static_cast<std::int64_t>(handled));
        }
    }));
    paced->setDelegate(std::make_shared<CallbackDelegate>([&](const Data& packet) {
        pacedNumbers.push_back(numberIn(packet));
        // Each paced delivery closes a waiting period: its count is folded into the maximum and
        // restarted from zero.
        mostWhileWaiting = std::max(mostWhileWaiting, floodedWhileWaiting);
        floodedWhileWaiting = 0;
        if (pacedNumbers.size() == kPaced)
            loop.stop();
    }));

    std::atomic<bool> flooding{true};
    const std::atomic<std::uint16_t> floodedPort{boundPort(flooded->socketDescriptor())};
    std::thread flooder(flood, std::cref(floodedPort), std::cref(flooding));
    std::thread pacer([port = boundPort(paced->socketDescriptor())] {
        const LoopbackSocket socket;
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t number = 0; number < kPaced; ++number) {
            // Pacing the load, 100 a second; nothing waits on this for a result.
            std::this_thread::sleep_until(next += std::chrono::milliseconds(10));
            socket.sendTo(port, OscBytes::word(number));
        }
    });
    // The result is kept and asserted only after the threads are joined, because an early return
    // from `ASSERT_TRUE` would destroy joinable `std::thread`s and call `std::terminate`.
    const bool stopped = runUntilStopped(loop);
    flooding.store(false);
    flooder.join();
    pacer.join();
    flooded->stopListening();
    paced->stopListening();
    // Posted deliveries run here, while the locals their delegates capture by reference still
    // exist.
    loop.performPostedCalls(std::chrono::hours(1));
    ASSERT_TRUE(stopped) << pacedNumbers.size() << " of the paced datagrams delivered";

    std::vector<std::uint32_t> inOrder(kPaced);
    for (std::uint32_t number = 0; number < kPaced; ++number)
        inOrder[number] = number;
    EXPECT_EQ(pacedNumbers, inOrder);
    // At most one turn's worth of flooded deliveries ran between a paced datagram being queued and
    // being delivered.
    EXPECT_LE(mostWhileWaiting, RunLoop::kCallsPerTurn);
    // Without a backlog of the flooded listener the bound would hold for any queue.
    EXPECT_GT(mostFloodedWaiting, 10 * RunLoop::kCallsPerTurn);
}

TEST(KXOSCListenerFloodTest, ListenersSharingASourceKeepItsOrderWhenOneReplacesTheOtherMidFlood) {
    RunLoop& loop = RunLoop::main();
    loop.performPostedCalls();
    // Every listener in this test is made on this one source, so all their deliveries share a
    // single queue.
    const auto endpoint = RunLoop::main().makeSource();
    constexpr int kReplacements = 5;
    // Five replacements of 3000 deliveries each: replacements happen at 3000, 6000 and so on up to
    // 15000, and the stop comes at 18000, after six listeners.
    constexpr std::uint64_t kDeliveriesPerListener = 3000;

    // Another endpoint floods at the same time, so that the two take turns throughout.
    const auto other = KXOSCListener::defaultListenerOnPort(0);
    const Forwarder forwarder;
    other->setDelegate(
        std::make_shared<CallbackDelegate>([&](const Data& packet) { forwarder.forward(packet); }));

    std::vector<std::uint32_t> numbers;
    std::shared_ptr<KXOSCListener> listener;
    // Atomic because the flooder thread reads it on every send while `listen` stores each new port
    // from the main thread.
    std::atomic<std::uint16_t> port{0};
    int replacements = 0;
    bool done = false;
    // Declared before it is assigned, so that `listen` and the delegate's own callback can both
    // refer to it.
    std::shared_ptr<CallbackDelegate> delegate;
    const auto listen = [&] {
        // The old listener stops before its successor binds; deliveries it has already posted
        // still reach the same delegate.
        if (listener)
            listener->stopListening();
        listener = KXOSCListener::defaultListenerOnPort(0, endpoint);
        listener->setDelegate(delegate);
        port.store(boundPort(listener->socketDescriptor()));
    };
    delegate = std::make_shared<CallbackDelegate>([&](const Data& packet) {
        forwarder.forward(packet);
        numbers.push_back(numberIn(packet));
        // After `done`, late deliveries are still recorded and checked, but they trigger no
        // further replacement or stop.
        if (done || numbers.size() % kDeliveriesPerListener != 0)
            return;
        if (replacements == kReplacements) {
            done = true;
            loop.stop();
        } else {
            ++replacements;
            listen();
        }
    });
    listen();

    std::atomic<bool> flooding{true};
    const std::atomic<std::uint16_t> otherPort{boundPort(other->socketDescriptor())};
    std::thread flooder(flood, std::cref(port), std::cref(flooding));
    std::thread otherFlooder(flood, std::cref(otherPort), std::cref(flooding));
    const bool stopped = runUntilStopped(loop);
    flooding.store(false);
    flooder.join();
    otherFlooder.join();
    listener->stopListening();
    other->stopListening();
    loop.performPostedCalls(std::chrono::hours(1));
    ASSERT_TRUE(stopped) << numbers.size() << " delivered, " << replacements << " replacements";

    // One flooder numbers every datagram in sending order, so strictly increasing numbers mean
    // that no delivery of a replaced listener came after its successor's, and that none was
    // repeated.
    for (std::size_t index = 1; index < numbers.size(); ++index)
        ASSERT_LT(numbers[index - 1], numbers[index]) << "delivery " << index;
}

} // namespace
