// The relay where the name service never answers: inside the namespace that
// in-silent-name-service.sh makes, with a SilentNameServer taking every query.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "classes/TandrelController.h"
#include "common/osc/KXOSCSender.h"
#include "nameservice/SilentNameServer.h"
#include "platform/HostLookup.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/Eventually.h"
#include "support/LoopDriver.h"
#include "support/LoopbackSocket.h"
#include "support/OscBytes.h"
#include "support/ProcessCounts.h"
#include "support/RelayPeers.h"
#include "support/TandrelProcess.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reason = KXOSCSender::Failure::Reason;
using testing_support::Bytes;
using testing_support::eventually;
using testing_support::LoopbackSocket;
using testing_support::openDescriptors;
using testing_support::OscBytes;
using testing_support::RelayPeers;
using testing_support::TandrelProcess;
using testing_support::TemporaryFolder;
using testing_support::threads;

constexpr auto kDeadline = KXOSCSender::kLookupDeadline;

class SilentNameService : public ::testing::Test, protected RelayPeers {
protected:
    void SetUp() override {
        if (std::getenv("TANDREL_SILENT_NAME_SERVICE") == nullptr)
            GTEST_SKIP() << "needs the namespace of tests/nameservice/in-silent-name-service.sh";
        server_ = std::make_unique<SilentNameServer>();
        threadsBefore_ = threads();
    }

    /// Lookups given up on outlive the test that made them: the name service's answer ends
    /// them, and with them every thread the test started.
    void TearDown() override {
        if (!server_)
            return;
        if (controller_)
            controller_->teardown();
        server_->answerFromNowOn();
        EXPECT_TRUE(eventually([&] { return threads() == threadsBefore_; })) << threads();
    }

    void startController() {
        storeRoutableSettings(settings_);
        controller_ = TandrelController::controllerWithUserDefaults(settings_);
        controller_->awakeFromNib();
    }

    std::optional<Reason> device1Failure() const {
        const auto& failure = controller_->senderFailure(TandrelController::Endpoint::Device1);
        return failure ? std::optional(failure->reason) : std::nullopt;
    }

    TemporaryFolder folder_;
    UserDefaults settings_{folder_.path() / "tandrel" / "tandrel.conf"};
    std::unique_ptr<SilentNameServer> server_;
    std::size_t threadsBefore_ = 0;
    std::shared_ptr<TandrelController> controller_;
};

TEST_F(SilentNameService, DottedAddressesAndHostsFileNamesNeverWaitForIt) {
    for (const char* host : {"127.0.0.1", "127.1", "localhost"})
        EXPECT_NE(KXOSCSender::senderWithDestinationHostName(host, 5000), nullptr) << host;
    EXPECT_TRUE(server_->namesAsked().empty());

    KXOSCSender::Failure failure{};
    const auto before = Clock::now();
    EXPECT_EQ(KXOSCSender::senderWithDestinationHostName("mixer.show", 5000, &failure), nullptr);
    EXPECT_GE(Clock::now() - before, kDeadline);
    EXPECT_EQ(failure.reason, Reason::NoAnswerInTime);
    EXPECT_TRUE(server_->namesAsked().contains("mixer.show"));
}

TEST_F(SilentNameService, AHostThatDoesNotAnswerHoldsTheOtherRoutesUpForOneDeadlineAtMost) {
    startController();
    const Bytes fromOrvane = OscBytes::intMessage("/cue/go", 1);
    const Bytes fromDevice2 = OscBytes::intMessage("/device/2", 2);

    std::mutex mutex;
    std::condition_variable changed;
    bool changing = false;
    Clock::duration blocked{};
    RunLoop::main().post([&] {
        {
            std::lock_guard lock(mutex);
            changing = true;
        }
        changed.notify_all();
        const auto before = Clock::now();
        controller_->setDevice1Host("mixer.show");
        blocked = Clock::now() - before;
    });
    // Sent while the main thread waits for the name service, relayed once it is back.
    std::optional<Bytes> atDevice2;
    std::optional<Bytes> atOrvane;
    std::thread peers([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return changing; });
        }
        orvane_.sendTo(orvaneListen_, fromOrvane);
        device2_.sendTo(device2Listen_, fromDevice2);
        atDevice2 = device2_.receive();
        atOrvane = orvane_.receive();
        RunLoop::main().stop();
    });
    EXPECT_TRUE(runUntilStopped(RunLoop::main()));
    peers.join();

    EXPECT_EQ(atDevice2, fromOrvane);
    EXPECT_EQ(atOrvane, fromDevice2);
    EXPECT_EQ(device1_.receive(0ms), std::nullopt);
    EXPECT_GE(blocked, kDeadline);
    EXPECT_LT(blocked, kDeadline + 500ms);
    EXPECT_EQ(controller_->endpoint(Endpoint::Device1).sender(), nullptr);
    EXPECT_EQ(device1Failure(), Reason::NoAnswerInTime);
    EXPECT_EQ(controller_->device1Host(), "mixer.show");
    EXPECT_EQ(settings_.stringForKey("device1Host"), "mixer.show");
}

TEST_F(SilentNameService, HostChangesToManyDeadNamesLeaveNoThreadOrDescriptorBehind) {
    startController();
    // The relay's three receive threads; a lookup thread of the start-up may still be ending.
    const std::size_t threadsRunning = threadsBefore_ + 3;
    ASSERT_TRUE(eventually([&] { return threads() == threadsRunning; })) << threads();
    const std::size_t descriptorsRunning = openDescriptors();

    // A name still being looked up is joined, not looked up again; past four names in flight a
    // new one is not looked up at all.
    static_assert(HostLookup::kMaximumLookupsInFlight == 4);
    const struct {
        const char* host;
        Reason reason;
    } changes[] = {
        {"dead-1.show", Reason::NoAnswerInTime},
        {"dead-1.show", Reason::NoAnswerInTime},
        {"dead-2.show", Reason::NoAnswerInTime},
        {"dead-3.show", Reason::NoAnswerInTime},
        {"dead-2.show", Reason::NoAnswerInTime},
        {"dead-4.show", Reason::NoAnswerInTime},
        {"dead-5.show", Reason::NameServiceNotAnswering},
        {"dead-6.show", Reason::NameServiceNotAnswering},
        {"dead-1.show", Reason::NoAnswerInTime},
        {"dead-7.show", Reason::NameServiceNotAnswering},
    };
    for (const auto& change : changes) {
        controller_->setDevice1Host(change.host);
        EXPECT_EQ(device1Failure(), change.reason) << change.host;
        EXPECT_LE(threads(), threadsRunning + HostLookup::kMaximumLookupsInFlight) << change.host;
    }
    EXPECT_EQ(server_->namesAsked(),
              (std::set<std::string>{"dead-1.show", "dead-2.show", "dead-3.show", "dead-4.show"}));

    // Once the name service answers, the lookups given up on end and leave nothing behind;
    // names are looked up again, and get the name service's own answer.
    server_->answerFromNowOn();
    EXPECT_TRUE(eventually([&] { return threads() == threadsRunning; })) << threads();
    controller_->setDevice1Host("dead-5.show");
    EXPECT_EQ(device1Failure(), Reason::NotResolved);
    EXPECT_EQ(controller_->senderFailure(TandrelController::Endpoint::Device1)->detail,
              "Name or service not known");
    controller_->setDevice1Host("localhost");
    EXPECT_NE(controller_->endpoint(Endpoint::Device1).sender(), nullptr);
    EXPECT_TRUE(eventually([&] { return threads() == threadsRunning; })) << threads();
    EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptorsRunning; }))
        << openDescriptors();
}

// The shipped binary, started where the name service never answers.
TEST_F(SilentNameService,
       TheRelayStartsWithinFourDeadlinesAndRelaysAroundADeviceHostWithoutAnswer) {
    storeRoutableSettings(settings_);
    settings_.setValue("mixer.show", "device1Host");

    const auto before = Clock::now();
    TandrelProcess relay(folder_.path());
    ASSERT_TRUE(relay.waitForOutput("tandrel: relaying")) << relay.output();
    EXPECT_LT(Clock::now() - before, 4 * kDeadline + 1s) << relay.output();
    EXPECT_NE(relay.output().find("tandrel: device 1 listens on UDP port " +
                                  std::to_string(device1Listen_) +
                                  ", sends nowhere: \"mixer.show\" did not resolve within 1 s"),
              std::string::npos)
        << relay.output();
    EXPECT_TRUE(server_->namesAsked().contains("mixer.show"));

    const Bytes fromOrvane = OscBytes::intMessage("/cue/go", 1);
    orvane_.sendTo(orvaneListen_, fromOrvane);
    EXPECT_EQ(device2_.receive(), fromOrvane);
    for (LoopbackSocket* device : {&device1_, &device2_}) {
        const Bytes fromDevice = OscBytes::intMessage("/device", device->port());
        device->sendTo(device == &device1_ ? device1Listen_ : device2Listen_, fromDevice);
        EXPECT_EQ(orvane_.receive(), fromDevice);
    }
    EXPECT_EQ(device1_.receive(0ms), std::nullopt);

    relay.signal(SIGTERM);
    const std::optional<int> status = relay.waitForExit();
    ASSERT_TRUE(status) << relay.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << relay.output();
}

} // namespace
