/*
 * Tests the controller that owns three endpoints, Orvane, device 1 and device 2, each with a
 * listener and a sender. Datagrams from Orvane are relayed to both devices, and datagrams from a
 * device are relayed to Orvane. Settings are read from `UserDefaults` at `awakeFromNib()`, each
 * setter writes its value back and tells observers, and deliveries wait on the main run loop. The
 * tests therefore serve that loop through `receiveWhileRunning` or `runUntilStopped` before
 * reading what a peer received. Each controller is torn down before another one is built on the
 * same settings, so the new one can bind the same ports.
 */
#include "classes/TandrelController.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "common/osc/KXOSCListener.h"
#include "common/osc/KXOSCSender.h"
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

class TandrelControllerTest : public ::testing::Test, protected RelayPeers {
protected:
    // `controller_` may have been replaced mid-test, so teardown applies to whichever controller
    // is current at the end.
    void TearDown() override { controller_->teardown(); }

    /// Serves the main run loop, as the application does, until `peer` has received a
    /// datagram or its time-out has passed; returns the datagram.
    static std::optional<Bytes> receiveWhileRunning(LoopbackSocket& peer) {
        std::optional<Bytes> received;
        // The receive blocks, so it runs on its own thread while this thread serves the main loop.
        // Stopping the loop once the receive returns, with data or after its time-out, hands
        // control back here.
        std::thread receiver([&] {
            received = peer.receive();
            RunLoop::main().stop();
        });
        runUntilStopped(RunLoop::main());
        // The thread writes `received`, so joining it before returning is what makes that value
        // safe to read here.
        receiver.join();
        return received;
    }

    /// The six endpoints, kept alive so that a replacement cannot reuse an address.
    std::array<std::shared_ptr<void>, 6> endpoints() const {
        // The listener and sender pointers are compared by identity. Holding all six alive means a
        // rebuilt endpoint cannot be allocated at a freed address, so a changed pointer surely
        // means a new object. The order here sets the indices used by the setter test: Orvane,
        // then device 1, then device 2, with the listener before the sender in each pair.
        return {controller_->endpoint(Endpoint::Orvane).listener(),
                controller_->endpoint(Endpoint::Orvane).sender(),
                controller_->endpoint(Endpoint::Device1).listener(),
                controller_->endpoint(Endpoint::Device1).sender(),
                controller_->endpoint(Endpoint::Device2).listener(),
                controller_->endpoint(Endpoint::Device2).sender()};
    }

    TemporaryFolder folder_;
    UserDefaults settings_{folder_.path() / "tandrel.conf"};
    std::shared_ptr<TandrelController> controller_ =
        TandrelController::controllerWithUserDefaults(settings_);
};

TEST_F(TandrelControllerTest, StartUpAppliesStoredSettingsInOrderAndTellsObservers) {
    storeRoutableSettings(settings_);
    std::vector<std::string> told;
    // The observer is added before `awakeFromNib()`, so it hears start-up applying each stored
    // setting as if it had been set. The expected list fixes that order, with each endpoint's
    // sender settings before its listen port.
    controller_->addObserver([&](std::string_view property) { told.emplace_back(property); });
    controller_->awakeFromNib();

    EXPECT_EQ(told, (std::vector<std::string>{"orvaneSendPort", "orvaneListenPort", "device1Host",
                                              "device1SendPort", "device1ListenPort", "device2Host",
                                              "device2SendPort", "device2ListenPort"}));
    EXPECT_EQ(controller_->orvaneSendPort(), orvane_.port());
    EXPECT_EQ(controller_->orvaneListenPort(), orvaneListen_);
    EXPECT_EQ(controller_->device1Host(), "localhost");
    EXPECT_EQ(controller_->device1SendPort(), device1_.port());
    EXPECT_EQ(controller_->device1ListenPort(), device1Listen_);
    EXPECT_EQ(controller_->device2Host(), "127.0.0.1");
    EXPECT_EQ(controller_->device2SendPort(), device2_.port());
    EXPECT_EQ(controller_->device2ListenPort(), device2Listen_);
    // After start-up with routable settings, none of the six endpoints is left unbuilt.
    for (const auto& endpoint : endpoints())
        EXPECT_NE(endpoint, nullptr);
}

TEST_F(TandrelControllerTest, EverySetterPersistsAndRebuildsOnlyItsOwnEndpointEvenForTheSameValue) {
    storeRoutableSettings(settings_);
    controller_->awakeFromNib();
    TandrelController& c = *controller_;
    struct Case {
        std::string property;
        std::function<void()> setSameValue;
        // A host and a send port share their device's sender, so both rows for a device point at
        // the same sender index, 3 or 5.
        std::size_t endpoint; // index into endpoints()
    };
    const std::vector<Case> cases = {
        {"orvaneListenPort", [&] { c.setOrvaneListenPort(c.orvaneListenPort()); }, 0},
        {"orvaneSendPort", [&] { c.setOrvaneSendPort(c.orvaneSendPort()); }, 1},
        {"device1ListenPort", [&] { c.setDevice1ListenPort(c.device1ListenPort()); }, 2},
        {"device1Host", [&] { c.setDevice1Host(c.device1Host()); }, 3},
        {"device1SendPort", [&] { c.setDevice1SendPort(c.device1SendPort()); }, 3},
        {"device2ListenPort", [&] { c.setDevice2ListenPort(c.device2ListenPort()); }, 4},
        {"device2Host", [&] { c.setDevice2Host(c.device2Host()); }, 5},
        {"device2SendPort", [&] { c.setDevice2SendPort(c.device2SendPort()); }, 5},
    };
    for (const Case& row : cases) {
        // Removing the key shows that the setter writes it again.
        settings_.setValue(std::nullopt, row.property);
        std::vector<std::string> told;
        // The observer is added and removed around each row, so `told` holds only what that one
        // setter announced.
        const auto observer =
            c.addObserver([&](std::string_view property) { told.emplace_back(property); });
        const auto before = endpoints();
        row.setSameValue();
        const auto after = endpoints();
        c.removeObserver(observer);

        EXPECT_NE(settings_.stringForKey(row.property), std::nullopt) << row.property;
        // Even when a value is set to what it already was, the setter persists it, announces
        // exactly its own property once, and rebuilds only its endpoint.
        EXPECT_EQ(told, std::vector<std::string>{row.property});
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (i == row.endpoint)
                EXPECT_NE(after[i], before[i]) << row.property << " keeps endpoint " << i;
            else
                EXPECT_EQ(after[i], before[i]) << row.property << " replaces endpoint " << i;
        }
    }

    // Every endpoint still works after being rebuilt on its own value.
    const Bytes fromOrvane = OscBytes::intMessage("/after/rebuild", 1);
    // Orvane's one datagram is relayed to both devices, so it is read once from each.
    orvane_.sendTo(orvaneListen_, fromOrvane);
    EXPECT_EQ(receiveWhileRunning(device1_), fromOrvane);
    EXPECT_EQ(receiveWhileRunning(device2_), fromOrvane);
    const Bytes fromDevice2 = OscBytes::intMessage("/device/2", 2);
    device2_.sendTo(device2Listen_, fromDevice2);
    EXPECT_EQ(receiveWhileRunning(orvane_), fromDevice2);
}

TEST_F(TandrelControllerTest, ListenPortMovedToATakenPortIsStoredAndLeavesTheEndpointDeaf) {
    storeRoutableSettings(settings_);
    controller_->awakeFromNib();
    LoopbackSocket
        occupant; // holds 127.0.0.1 at its port, which the listener wants on every address

    // Standard error is captured because the failed bind is reported there as "bind: ..." and not
    // through a return value.
    testing::internal::CaptureStderr();
    controller_->setDevice1ListenPort(occupant.port());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("bind: "), std::string::npos) << errors;
    // The setting and the getter both keep the port that could not be bound, so it is retried at
    // the next start.
    EXPECT_EQ(settings_.integerForKey("device1ListenPort"), occupant.port());
    EXPECT_EQ(controller_->device1ListenPort(), occupant.port());
    EXPECT_TRUE(LoopbackSocket::portIsFree(device1Listen_)) << "the old listener is stopped";

    // Neither the old port nor the taken one relays; device 2 still does.
    device1_.sendTo(device1Listen_, OscBytes::intMessage("/old/port", 1));
    const Bytes fromDevice2 = OscBytes::intMessage("/device/2", 2);
    device2_.sendTo(device2Listen_, fromDevice2);
    EXPECT_EQ(receiveWhileRunning(orvane_), fromDevice2);
    // Device 2's datagram is the first thing Orvane receives, and nothing follows it, so the
    // datagram sent to device 1's old port never arrived.
    EXPECT_EQ(orvane_.receive(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(TandrelControllerTest, BothDevicesAimedAtOneDestinationReceiveEachPacketTwice) {
    storeRoutableSettings(settings_);
    settings_.setInteger(device1_.port(), "device2SendPort");
    controller_->awakeFromNib();

    const std::vector<Bytes> sent = {OscBytes::intMessage("/one", 1),
                                     OscBytes::intMessage("/two", 2)};
    for (const Bytes& datagram : sent)
        orvane_.sendTo(orvaneListen_, datagram);
    // Each datagram is sent to both devices before the next one is handled, so the copies arrive
    // paired: /one, /one, /two, /two.
    for (const Bytes& expected : {sent[0], sent[0], sent[1], sent[1]})
        EXPECT_EQ(receiveWhileRunning(device1_), expected);
}

TEST_F(TandrelControllerTest, PortsAreStoredUncheckedAndAZeroPortTakesTheDefaultAtTheNextStart) {
    storeRoutableSettings(settings_);
    controller_->awakeFromNib();

    // Only the low 16 bits reach the socket layer; the setting keeps the whole value.
    const std::int32_t wide = 0x10000 + device1_.port();
    const std::int32_t negative = -0x10000 + device2_.port();
    controller_->setDevice1SendPort(wide);
    controller_->setDevice2SendPort(negative);
    // Port 0 is stored and returned as 0 for now; the following checks show it becomes the default
    // only when the settings are next loaded.
    controller_->setOrvaneSendPort(0);
    EXPECT_EQ(settings_.integerForKey("device1SendPort"), wide);
    EXPECT_EQ(settings_.integerForKey("device2SendPort"), negative);
    EXPECT_EQ(settings_.integerForKey("orvaneSendPort"), 0);
    EXPECT_EQ(controller_->orvaneSendPort(), 0);
    const Bytes datagram = OscBytes::intMessage("/wide", 1);
    orvane_.sendTo(orvaneListen_, datagram);
    EXPECT_EQ(receiveWhileRunning(device1_), datagram);
    EXPECT_EQ(receiveWhileRunning(device2_), datagram);
    // The first controller is torn down before the second is built on the same settings, so the
    // second can take the same listen ports.
    controller_->teardown();

    const auto next = TandrelController::controllerWithUserDefaults(settings_);
    next->awakeFromNib();
    // A stored send port of 0 is replaced by 5000 at start-up, while the out-of-range values
    // survive reloading unchanged.
    EXPECT_EQ(next->orvaneSendPort(), 5000);
    EXPECT_EQ(next->device1SendPort(), wide);
    EXPECT_EQ(next->device2SendPort(), negative);
    next->teardown();
}

TEST_F(TandrelControllerTest, HostIsStoredEvenWhenItsSenderCannotBeBuiltAndNoHostMeansTheDefault) {
    storeRoutableSettings(settings_);
    controller_->awakeFromNib();

    // A host outside ASCII has no byte form: no sender, no lookup, and still stored.
    controller_->setDevice1Host("h\xC3\xB4st");
    EXPECT_EQ(settings_.stringForKey("device1Host"), "h\xC3\xB4st");
    // With no sender, device 1 is skipped while device 2 still receives Orvane's datagram.
    EXPECT_EQ(controller_->endpoint(Endpoint::Device1).sender(), nullptr);
    const Bytes datagram = OscBytes::intMessage("/one/device", 1);
    orvane_.sendTo(orvaneListen_, datagram);
    EXPECT_EQ(receiveWhileRunning(device2_), datagram);
    // This is checked only after device 2 has its copy, with no wait, because any copy for device
    // 1 would already be there.
    EXPECT_EQ(device1_.receive(std::chrono::milliseconds(0)), std::nullopt);

    // No host removes the key, so the next start takes "localhost".
    controller_->setDevice1Host(std::nullopt);
    EXPECT_EQ(settings_.stringForKey("device1Host"), std::nullopt);
    EXPECT_EQ(controller_->endpoint(Endpoint::Device1).sender(), nullptr);
    controller_->teardown();
    const auto next = TandrelController::controllerWithUserDefaults(settings_);
    next->awakeFromNib();
    EXPECT_EQ(next->device1Host(), "localhost");
    // The default "localhost" is a host that can be resolved, so the reloaded controller builds
    // device 1's sender again.
    EXPECT_NE(next->endpoint(Endpoint::Device1).sender(), nullptr);
    next->teardown();
}

TEST_F(TandrelControllerTest, QueuedDeliveriesAndListenersDoNotKeepTheControllerAlive) {
    storeRoutableSettings(settings_);
    controller_->awakeFromNib();
    // A weak pointer watches the controller without keeping it alive, so `expired()` shows whether
    // anything else still holds it.
    const std::weak_ptr<TandrelController> weak = controller_;

    // Deliveries wait on the main run loop, each holding a wrapper, while the loop is not served.
    const Bytes datagram = OscBytes::intMessage("/late", 1);
    // These datagrams are sent but the main loop is not served, so their deliveries are still
    // queued when the controller is dropped.
    orvane_.sendTo(orvaneListen_, datagram);
    device1_.sendTo(device1Listen_, datagram);
    // Dropping the only shared pointer without `teardown()` must destroy the controller and close
    // its listeners, as the next checks show.
    controller_.reset();
    EXPECT_TRUE(weak.expired());
    for (const std::uint16_t port : {orvaneListen_, device1Listen_, device2Listen_})
        EXPECT_TRUE(LoopbackSocket::portIsFree(port)) << port;

    // Served now, they find no controller and send nothing; a fresh controller works.
    controller_ = TandrelController::controllerWithUserDefaults(settings_);
    controller_->awakeFromNib();
    const Bytes fresh = OscBytes::intMessage("/fresh", 2);
    orvane_.sendTo(orvaneListen_, fresh);
    // The fresh datagram is the first that device 1 receives, which shows the queued /late
    // datagram from Orvane was never sent on.
    EXPECT_EQ(receiveWhileRunning(device1_), fresh);
    // The /late datagram sent to device 1's listener would have been relayed to Orvane, so an
    // empty receive shows the dead controller's queued delivery did nothing.
    EXPECT_EQ(orvane_.receive(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(TandrelControllerTest, RemovedObserversAreNotToldAnyMore) {
    storeRoutableSettings(settings_);
    controller_->awakeFromNib();
    std::vector<std::string> first;
    std::vector<std::string> second;
    // The first observer's lambda captures `secondId` by reference, so the value assigned after
    // `addObserver` returns is the one it removes.
    TandrelController::ObserverId secondId = 0;
    const auto firstId = controller_->addObserver([&](std::string_view property) {
        first.emplace_back(property);
        // This runs during the first change. The second observer, added later, must not be told
        // even about that change.
        controller_->removeObserver(secondId); // removed while the change is being told
    });
    secondId =
        controller_->addObserver([&](std::string_view property) { second.emplace_back(property); });

    controller_->setDevice1SendPort(device1_.port());
    controller_->removeObserver(firstId);
    controller_->setDevice2SendPort(device2_.port());
    // The first observer hears only the change made before its own removal, and the second
    // observer is never told anything.
    EXPECT_EQ(first, std::vector<std::string>{"device1SendPort"});
    EXPECT_TRUE(second.empty());
}

} // namespace

namespace {

// The test reopens the same unnamed namespace as above, so the `TandrelControllerTest` fixture is
// still in scope.
TEST_F(TandrelControllerTest, TheTrafficTapSeesEachDatagramWithItsSourceAndOutcomeWhileSet) {
    using Outcome = TrafficRecord::Outcome;
    storeRoutableSettings(settings_);
    controller_->awakeFromNib();
    // Device 2 without a host has no sender: what Orvane sends reaches device 1 only.
    controller_->setDevice2Host(std::nullopt);
    std::vector<TrafficRecord> records;
    // The tap stops the main loop after each record, so each `runUntilStopped` below handles
    // exactly one datagram.
    controller_->setTrafficTap([&](TrafficRecord&& record) {
        records.push_back(std::move(record));
        RunLoop::main().stop();
    });

    // 16777217 is the value the text tests use for an integer that no float can hold exactly.
    const Bytes cue = OscBytes::intMessage("/cue/go", 16777217);
    orvane_.sendTo(orvaneListen_, cue);
    ASSERT_TRUE(runUntilStopped(RunLoop::main()));
    // The message "/x" with type tag ",d" is followed by eight zero bytes. The `d` type is not
    // decoded, so the datagram is dropped.
    const Bytes doubleArgument = {'/', 'x', 0, 0, ',', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    device1_.sendTo(device1Listen_, doubleArgument);
    ASSERT_TRUE(runUntilStopped(RunLoop::main()));

    ASSERT_EQ(records.size(), 2u);
    const TrafficRecord& relayed = records[0];
    EXPECT_EQ(relayed.endpoint, Endpoint::Orvane);
    EXPECT_EQ(ntohs(relayed.source.sin_port), orvane_.port());
    EXPECT_EQ(ntohl(relayed.source.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(relayed.size, cue.size());
    ASSERT_NE(relayed.packet, nullptr);
    // The tap is called after the sends, so device 1's copy is already waiting and a plain receive
    // finds it.
    ASSERT_EQ(relayed.deliveryCount, 2u);
    EXPECT_EQ(relayed.deliveries[0].destination, Endpoint::Device1);
    EXPECT_EQ(relayed.deliveries[0].outcome, Outcome::Relayed);
    EXPECT_EQ(relayed.deliveries[1].destination, Endpoint::Device2);
    EXPECT_EQ(relayed.deliveries[1].outcome, Outcome::NoSender);
    EXPECT_EQ(device1_.receive(), cue);

    const TrafficRecord& dropped = records[1];
    EXPECT_EQ(dropped.endpoint, Endpoint::Device1);
    EXPECT_EQ(ntohs(dropped.source.sin_port), device1_.port());
    // A dropped datagram has no decoded packet. It keeps its raw bytes in `head` and the reason
    // for dropping it.
    EXPECT_EQ(dropped.packet, nullptr);
    EXPECT_EQ(dropped.dropReason, "unsupported type tag `d`");
    EXPECT_EQ(dropped.head, doubleArgument);

    // Without a tap, routing goes on and makes no record.
    controller_->setTrafficTap(nullptr);
    const Bytes reply = OscBytes::intMessage("/device/1/ok", 1);
    device1_.sendTo(device1Listen_, reply);
    EXPECT_EQ(receiveWhileRunning(orvane_), reply);
    EXPECT_EQ(records.size(), 2u);
}

} // namespace
