/*
 * Drives a relay inside the test process through TandrelController, with real loopback peer
 * sockets, and reads each endpoint's EndpointStatus after changing its settings. The tests serve
 * the main RunLoop themselves, either until a helper thread has seen the expected datagrams or
 * until an observer stops it. Routing, retries and notifications therefore happen only while a
 * test runs the loop. CapturedStandardError points descriptor 2 at a file for a test that inspects
 * what the relay writes there.
 */
#include "classes/RelayEndpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "classes/TandrelController.h"
#include "common/osc/KXOSCListener.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/LoopDriver.h"
#include "support/LoopbackSocket.h"
#include "support/OscBytes.h"
#include "support/RelayPeers.h"
#include "support/TemporaryFolder.h"

namespace {

using testing_support::Bytes;
using testing_support::LoopbackSocket;
using testing_support::OscBytes;
using testing_support::RelayPeers;
using testing_support::TemporaryFolder;
using namespace std::chrono_literals;
using Fault = EndpointStatus::ListenFault;
using Destination = EndpointStatus::Destination;

/// What the process writes to standard error while it lives, kept in a file.
class CapturedStandardError {
public:
    // saved_ keeps a duplicate of the real standard error. After dup2 the file's own descriptor is
    // closed, as descriptor 2 now holds the file open.
    explicit CapturedStandardError(std::filesystem::path path)
        : path_(std::move(path)), saved_(dup(STDERR_FILENO)) {
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    // Not copyable: two copies would restore and close the same saved descriptor twice.
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;
    ~CapturedStandardError() { restore(); }

    /// Ends the capture and returns what was written.
    std::string text() {
        // Restoring first puts descriptor 2 back before the file is read.
        restore();
        std::ifstream file(path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    void restore() {
        // saved_ set to -1 marks a capture already ended, so text() and the destructor may both
        // call this.
        if (saved_ < 0)
            return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

    std::filesystem::path path_;
    int saved_;
};

// A started relay aimed at the peers, whose endpoints' statuses the tests read.
class RelayEndpointTest : public ::testing::Test, protected RelayPeers {
protected:
    // Settings are stored before awakeFromNib starts the relay, so it listens and sends where the
    // peers are.
    void SetUp() override {
        storeRoutableSettings(settings_);
        controller_->awakeFromNib();
    }
    void TearDown() override { controller_->teardown(); }

    EndpointStatus status(Endpoint endpoint) const { return controller_->endpointStatus(endpoint); }

    /// Serves the main run loop until each peer has received `count` datagrams.
    static void relayUntilReceived(std::initializer_list<std::pair<LoopbackSocket*, int>> peers) {
        // The receiver waits on the peers in the listed order while this thread serves the loop
        // that routes, and stops the loop once every count is met. A failed receive returns from
        // the lambda without stopping the loop; stopped then tells whether the loop was stopped.
        std::thread receiver([peers] {
            for (const auto& [peer, count] : peers)
                for (int i = 0; i < count; ++i)
                    ASSERT_TRUE(peer->receive());
            RunLoop::main().stop();
        });
        const bool stopped = runUntilStopped(RunLoop::main());
        // Joined before the check, so the thread never outlives the call.
        receiver.join();
        ASSERT_TRUE(stopped);
    }

    // Declaration order is initialisation order: settings_ needs folder_'s path, and controller_
    // needs settings_.
    TemporaryFolder folder_;
    UserDefaults settings_{folder_.path() / "tandrel.conf"};
    std::shared_ptr<TandrelController> controller_ =
        TandrelController::controllerWithUserDefaults(settings_);
};

TEST_F(RelayEndpointTest, EachEndpointCountsWhatItReceivedDroppedAndSent) {
    // A socket of its own, so the datagrams come from none of the peers.
    const LoopbackSocket source;
    for (int i = 0; i < 3; ++i)
        source.sendTo(device1Listen_, OscBytes::intMessage("/device/1", i));
    // Not OSC: counted as received and as notDecoded on device 1, and never relayed.
    source.sendTo(device1Listen_, Bytes{'n', 'o', 't', ' ', 'O', 'S', 'C'});
    for (int i = 0; i < 2; ++i)
        source.sendTo(orvaneListen_, OscBytes::intMessage("/cue", i));
    // Orvane's peer gets device 1's three decoded messages, and each device gets the two cues.
    relayUntilReceived({{&orvane_, 3}, {&device1_, 2}, {&device2_, 2}});

    const EndpointStatus orvane = status(Endpoint::Orvane);
    const EndpointStatus device1 = status(Endpoint::Device1);
    const EndpointStatus device2 = status(Endpoint::Device2);
    // Counts belong to the endpoint: received counts what came to its listen port, and sent counts
    // what went to its destination. Device 1 received 3 + 1 = 4 and sent Orvane's 2 cues; Orvane
    // received 2 and sent device 1's 3.
    EXPECT_EQ(orvane.traffic.received, 2U);
    EXPECT_EQ(orvane.traffic.sent, 3U);
    EXPECT_EQ(device1.traffic.received, 4U);
    EXPECT_EQ(device1.traffic.notDecoded, 1U);
    EXPECT_EQ(device1.traffic.sent, 2U);
    EXPECT_EQ(device2.traffic.received, 0U);
    EXPECT_EQ(device2.traffic.sent, 2U);
    EXPECT_TRUE(device1.traffic.lastReceived && device1.traffic.lastSent);
    // Device 2's listen port saw nothing, so lastReceived stays empty.
    EXPECT_FALSE(device2.traffic.lastReceived);
    for (const EndpointStatus& each : {orvane, device1, device2}) {
        EXPECT_EQ(each.traffic.sendFailures, 0U);
        EXPECT_EQ(each.traffic.droppedWaiting, 0U);
        EXPECT_EQ(each.traffic.droppedBySystem, 0U);
    }
}

TEST_F(RelayEndpointTest, ASendTheSystemRefusesIsCountedWithItsError) {
    // A broadcast needs a permission that the relay's sockets do not ask for.
    controller_->setDevice2Host("255.255.255.255");
    ASSERT_TRUE(status(Endpoint::Device2).isSending());
    const LoopbackSocket source;
    source.sendTo(orvaneListen_, OscBytes::intMessage("/cue", 1));
    // Device 1's copy of the cue is the sign that it has been routed.
    relayUntilReceived({{&device1_, 1}});

    const EndpointStatus device2 = status(Endpoint::Device2);
    EXPECT_EQ(device2.traffic.sent, 0U);
    EXPECT_EQ(device2.traffic.sendFailures, 1U);
    // The system's error from the refused send is kept, here EACCES.
    EXPECT_EQ(device2.traffic.lastSendError, EACCES);
}

TEST_F(RelayEndpointTest, AListenPortInUseNamesTheEndpointOfThisRelayThatHoldsIt) {
    // device2Listen_ is held by this relay's own device 2 endpoint, so portHeldBy names it.
    controller_->setDevice1ListenPort(device2Listen_);
    EndpointStatus device1 = status(Endpoint::Device1);
    EXPECT_FALSE(device1.isListening());
    EXPECT_EQ(device1.listenFault, Fault::PortInUse);
    EXPECT_EQ(device1.listenError, EADDRINUSE);
    EXPECT_EQ(device1.portHeldBy, Endpoint::Device2);

    // Another program's socket: in use, by nobody of this relay.
    controller_->setDevice1ListenPort(orvane_.port());
    device1 = status(Endpoint::Device1);
    EXPECT_EQ(device1.listenFault, Fault::PortInUse);
    EXPECT_EQ(device1.portHeldBy, std::nullopt);

    // A free port clears the fault, and boundPort becomes the new port.
    controller_->setDevice1ListenPort(spareListen_);
    device1 = status(Endpoint::Device1);
    EXPECT_EQ(device1.boundPort, spareListen_);
}

TEST_F(RelayEndpointTest, ADestinationOnThisComputerTellsWhetherAnythingListensThere) {
    // Orvane's peer is bound at Orvane's send port, on this machine.
    EXPECT_EQ(status(Endpoint::Orvane).destination, Destination::Listening);
    // A port from unusedPorts that nothing binds, giving a destination with no listener.
    const std::uint16_t closed = LoopbackSocket::unusedPorts(1).front();
    controller_->setOrvaneSendPort(closed);
    EXPECT_EQ(status(Endpoint::Orvane).destination, Destination::NothingListening);

    controller_->setDevice2Host("192.0.2.1"); // reserved for documentation: never this machine
    const EndpointStatus device2 = status(Endpoint::Device2);
    EXPECT_EQ(device2.destination, Destination::Elsewhere);
    ASSERT_TRUE(device2.address);
    // The resolved address is held in network byte order, hence htonl on the expected value.
    EXPECT_EQ(device2.address->s_addr, htonl(0xC0000201));
}

TEST_F(RelayEndpointTest, AListenPortHeldByAnotherProgramIsTakenOnceItLetsGo) {
    // A single 20 ms step, so the retry of a held port comes quickly.
    controller_->setRetrySchedule({{20ms}});
    auto holder = std::make_unique<LoopbackSocket>();
    const std::uint16_t held = holder->port();

    // A change of the port cancels the retry of the one before.
    controller_->setDevice1ListenPort(held);
    // A bind to a held port leaves a pending retry; moving to spareListen_ drops it.
    ASSERT_TRUE(status(Endpoint::Device1).listenRetry);
    controller_->setDevice1ListenPort(spareListen_);
    EXPECT_FALSE(status(Endpoint::Device1).listenRetry);

    controller_->setDevice1ListenPort(held);
    EXPECT_EQ(status(Endpoint::Device1).listenFault, Fault::PortInUse);
    std::vector<std::string> told;
    // Stops the loop at the first notification; told records which property changed.
    controller_->addObserver([&](std::string_view property) {
        told.emplace_back(property);
        RunLoop::main().stop();
    });
    // Closing the holder frees the port, and only the retry, run while the loop is served, can
    // bind it.
    holder.reset();
    ASSERT_TRUE(runUntilStopped(RunLoop::main()));

    // Exactly one notification, for device 1's endpoint.
    EXPECT_EQ(told, std::vector<std::string>{std::string(TandrelController::kDevice1Endpoint)});
    const EndpointStatus device1 = status(Endpoint::Device1);
    EXPECT_EQ(device1.boundPort, held);
    EXPECT_FALSE(device1.listenRetry);
    const Bytes reply = OscBytes::intMessage("/device/1", 7);
    // The new listener relays: a datagram to the held port reaches Orvane's peer.
    device1_.sendTo(held, reply);
    relayUntilReceived({{&orvane_, 1}});
}

TEST_F(RelayEndpointTest, AMovedListenPortUnderLoadHandsNoDatagramToTheDefaultDispatcher) {
    CapturedStandardError captured(folder_.path() / "standard-error");
    const std::uint16_t ports[] = {orvaneListen_, spareListen_};
    // pairs counts datagrams sent to both ports, one per n.
    std::atomic<bool> sending = true;
    std::atomic<std::uint64_t> pairs = 0;
    std::thread load([&] {
        const LoopbackSocket source;
        // Each datagram to both ports: one of them is the relay's at any time, but for the
        // moment of a move.
        for (std::int32_t n = 0; sending.load(); ++n) {
            for (const std::uint16_t port : ports)
                source.sendTo(port, OscBytes::intMessage("/cue", n));
            ++pairs;
            // About 20,000 a second: enough to meet every new socket at once, little enough
            // for the sanitizer builds.
            std::this_thread::sleep_for(100us);
        }
    });
    for (int move = 1; move <= 100; ++move) {
        // move % 2 alternates the ports: move 1 binds spareListen_, move 2 binds orvaneListen_,
        // and move 100 ends on orvaneListen_. Posted calls are served after each move while the
        // load keeps arriving.
        controller_->setOrvaneListenPort(ports[move % 2]);
        RunLoop::main().performPostedCalls();
    }
    sending = false;
    load.join();
    // Served until nothing more comes for a while.
    std::uint64_t received = 0;
    // quiet counts consecutive 1 ms checks without a new datagram. 200 of them end the wait,
    // roughly 200 ms of silence.
    for (int quiet = 0; quiet < 200;) {
        RunLoop::main().performPostedCalls();
        const std::uint64_t now = status(Endpoint::Orvane).traffic.received;
        quiet = now == received ? quiet + 1 : 0;
        received = now;
        std::this_thread::sleep_for(1ms);
    }

    const std::string written = captured.text();
    // The captured output must not contain "DISPATCH"; on failure only its first 2000 characters
    // are shown.
    EXPECT_EQ(written.find("DISPATCH"), std::string::npos) << written.substr(0, 2000);
    EXPECT_GT(received, 0U);
    // Loss is printed, not checked. The min keeps the difference from wrapping below zero if more
    // were received than pairs.
    std::printf("%llu datagrams sent to both ports, %llu relayed: %llu lost in 100 moves\n",
                static_cast<unsigned long long>(pairs.load()),
                static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(pairs.load() - std::min(pairs.load(), received)));
}

TEST_F(RelayEndpointTest, AListenerWhoseReceiveThreadEndsIsMadeAgain) {
    controller_->setRetrySchedule({{20ms}});
    std::vector<std::string> told;
    controller_->addObserver([&](std::string_view property) {
        told.emplace_back(property);
        // Stops at the second notification: one for the ended thread, one for the new listener's
        // receive.
        if (told.size() == 2)
            RunLoop::main().stop();
    });
    // The listener's descriptor comes to name something that is no socket: its receive thread
    // reads the next datagram from the old socket, then fails at once and ends.
    const int descriptor = controller_->endpoint(Endpoint::Device1).listener()->socketDescriptor();
    const int notASocket = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(notASocket, descriptor), descriptor);
    close(notASocket);
    // This datagram wakes the receive thread on the old socket, and its next read then fails.
    device1_.sendTo(device1Listen_, OscBytes::intMessage("/device/1", 1));
    ASSERT_TRUE(runUntilStopped(RunLoop::main()));

    // Told once when it ended, once when the new listener received.
    const std::string device1(TandrelController::kDevice1Endpoint);
    EXPECT_EQ(told, (std::vector<std::string>{device1, device1}));
    // The new listener is bound on the same port as before.
    EXPECT_EQ(status(Endpoint::Device1).boundPort, device1Listen_);
    const Bytes reply = OscBytes::intMessage("/device/1", 2);
    device1_.sendTo(device1Listen_, reply);
    relayUntilReceived({{&orvane_, 1}});
}

} // namespace
