#include "common/osc/KXOSCListener.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/RunLoop.h"
#include "support/Eventually.h"
#include "support/LoopbackSocket.h"
#include "support/RecordingDelegate.h"

namespace {

using testing_support::boundPort;
using testing_support::eventually;
using testing_support::LoopbackSocket;
using testing_support::RecordingDelegate;

/// Sends datagrams to a listener one at a time, each once the listener has read the one
/// before, so that the kernel never drops one for want of buffer space.
class PacedSender {
public:
    explicit PacedSender(const KXOSCListener& listener)
        : listener_(listener), port_(boundPort(listener.socketDescriptor())) {}

    bool send(std::size_t size) {
        const std::vector<std::uint8_t> datagram(size, 0x2F);
        socket_.sendTo(port_, datagram);
        return eventually([&] {
            int waiting = 0;
            ::ioctl(listener_.socketDescriptor(), FIONREAD, &waiting);
            return waiting == 0;
        });
    }

private:
    const KXOSCListener& listener_;
    const std::uint16_t port_;
    const LoopbackSocket socket_;
};

TEST(KXOSCListenerBacklogTest, DatagramsBeyondTheBoundOnBytesWaitingAreDroppedAndCounted) {
    RunLoop::main().performPostedCalls();
    const auto listener = KXOSCListener::defaultListenerOnPort(0);
    const auto delegate = std::make_shared<RecordingDelegate>();
    listener->setDelegate(delegate);
    PacedSender sender(*listener);

    // The main loop does not run: every delivery waits until the bound is reached.
    constexpr std::size_t kSize = 60000;
    constexpr std::size_t kFitting =
        KXOSCListener::kMaximumBytesWaiting / (kSize + KXOSCListener::kDeliveryOverhead);
    constexpr std::size_t kBeyond = 10;
    for (std::size_t i = 0; i < kFitting + kBeyond; ++i)
        ASSERT_TRUE(sender.send(kSize)) << "datagram " << i << " was not read";
    ASSERT_TRUE(eventually([&] { return listener->droppedDatagrams() == kBeyond; }))
        << listener->droppedDatagrams();

    RunLoop::main().performPostedCalls();
    EXPECT_EQ(delegate->packets.size(), kFitting);

    // Once the main thread has caught up, datagrams wait again.
    ASSERT_TRUE(sender.send(kSize));
    ASSERT_TRUE(eventually([&] {
        RunLoop::main().performPostedCalls();
        return delegate->packets.size() == kFitting + 1;
    }));
    EXPECT_EQ(listener->droppedDatagrams(), kBeyond);
    listener->stopListening();
    RunLoop::main().performPostedCalls();
}

} // namespace
