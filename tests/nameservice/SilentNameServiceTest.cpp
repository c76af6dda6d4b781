// The relay where the name service never answers: inside the namespace that
// in-silent-name-service.sh makes, with a SilentNameServer taking every query.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

    /// Sends `datagram` from `from` into `port` every 100 ms until `to` receives it, for at most
    /// `limit`; the time it took, or none.
    static std::optional<Clock::duration> relayedWithin(const LoopbackSocket& from,
                                                        std::uint16_t port, LoopbackSocket& to,
                                                        const Bytes& datagram,
                                                        Clock::duration limit) {
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            from.sendTo(port, datagram);
            if (to.receive(100ms) == datagram)
                return Clock::now() - start;
        }
        return std::nullopt;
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

// A show machine switched on before its network: the device's name is not known at the start
// (the name server refuses it, the hosts file lacks it) and becomes known while the relay runs.
TEST_F(SilentNameService, ADeviceNamedBeforeTheNetworkKnowsItIsReachedOnceTheNameIsKnown) {
    server_->answerFromNowOn();
    storeRoutableSettings(settings_);
    settings_.setValue("mixer.show", "device1Host");
    TandrelProcess relay(folder_.path());
    ASSERT_TRUE(relay.waitForOutput("tandrel: relaying")) << relay.output();
    ASSERT_NE(relay.output().find("sends nowhere: \"mixer.show\" cannot be resolved"),
              std::string::npos)
        << relay.output();

    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 mixer.show\n";
    const auto took =
        relayedWithin(orvane_, orvaneListen_, device1_, OscBytes::intMessage("/cue/go", 1), 10s);
    ASSERT_TRUE(took) << relay.output();
    std::printf("device 1 reached %.1f s after its name became known\n",
                std::chrono::duration<double>(*took).count());
    EXPECT_TRUE(relay.waitForOutput("tandrel: device 1 listens on UDP port " +
                                    std::to_string(device1Listen_) + ", sends to mixer.show port " +
                                    std::to_string(device1_.port())))
        << relay.output();
}

TEST_F(SilentNameService, AListenPortHeldAtTheStartIsTakenOnceItsHolderLetsGo) {
    server_->answerFromNowOn();
    storeRoutableSettings(settings_);
    auto holder = std::make_unique<LoopbackSocket>();
    settings_.setInteger(holder->port(), "device1ListenPort");
    TandrelProcess relay(folder_.path());
    ASSERT_TRUE(relay.waitForOutput("tandrel: relaying")) << relay.output();
    const std::uint16_t port = holder->port();
    ASSERT_NE(relay.output().find("device 1 receives nothing: cannot bind UDP port " +
                                  std::to_string(port)),
              std::string::npos)
        << relay.output();

    holder.reset();
    const auto took =
        relayedWithin(device1_, port, orvane_, OscBytes::intMessage("/device/1", 1), 10s);
    ASSERT_TRUE(took) << relay.output();
    std::printf("device 1 heard %.1f s after its port was let go\n",
                std::chrono::duration<double>(*took).count());
    // Said once, at the start: the retries print no bind line of their own.
    EXPECT_EQ(relay.output().find("bind: "), relay.output().rfind("bind: ")) << relay.output();
}

TEST_F(SilentNameService, ANameThatStaysUnknownIsTriedAgainWithoutPilingUpThreadsOrDescriptors) {
    const std::size_t descriptorsBefore = openDescriptors();
    startController();
    const std::size_t threadsRunning = threadsBefore_ + 3;
    ASSERT_TRUE(eventually([&] { return threads() == threadsRunning; })) << threads();
    controller_->setRetrySchedule({{10ms}});
    controller_->setDevice1Host("dead.show");
    ASSERT_EQ(device1Failure(), Reason::NoAnswerInTime);

    // Every retry waits for the one lookup under way, which the name server never answers:
    // one deadline each, and one thread of its own while it waits.
    // Watched for three seconds of retries, three deadlines.
    std::size_t mostThreads = 0;
    std::size_t turnsWatched = 0;
    auto watch = RunLoop::main().scheduledTimerWithTimeInterval(0.05, [&](RunLoopTimer& /*t*/) {
        mostThreads = std::max(mostThreads, threads());
        const auto retry = controller_->endpointStatus(Endpoint::Device1).sendRetry;
        if (retry && retry->lastTry)
            ++turnsWatched;
        if (turnsWatched >= 60)
            RunLoop::main().stop();
    });
    EXPECT_TRUE(runUntilStopped(RunLoop::main()));
    watch->invalidate();
    EXPECT_LE(mostThreads, threadsRunning + 1 + 1) << "one lookup and one retry waiting for it";
    EXPECT_EQ(device1Failure(), Reason::NoAnswerInTime);
    EXPECT_EQ(server_->namesAsked(), std::set<std::string>{"dead.show"});

    // Teardown cancels the retry; once the name service answers, nothing is left.
    controller_->teardown();
    server_->answerFromNowOn();
    EXPECT_TRUE(eventually([&] { return threads() == threadsBefore_; })) << threads();
    EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptorsBefore; }))
        << openDescriptors();
}

// What an unprivileged user's relay does with a port below 1024 and with a port in use. Run by
// the test below, as that user, in a process of its own; skipped when run otherwise.
TEST(UnprivilegedRelay, RefusesAPortBelow1024ForGoodAndTriesAPortInUseAgain) {
    if (std::getenv("TANDREL_UNPRIVILEGED_RELAY") == nullptr)
        GTEST_SKIP() << "run by SilentNameService.APortTheRelayMayNotBindIsNotTriedAgain";
    ASSERT_NE(getuid(), 0U);
    TemporaryFolder home;
    UserDefaults settings(home.path() / "tandrel.conf");
    const auto controller = TandrelController::controllerWithUserDefaults(settings);
    controller->awakeFromNib();
    controller->setDevice1ListenPort(80);
    const EndpointStatus refused = controller->endpointStatus(Endpoint::Device1);
    EXPECT_EQ(refused.listenFault, EndpointStatus::ListenFault::BindRefused);
    EXPECT_EQ(refused.listenError, EACCES);
    EXPECT_FALSE(refused.listenRetry);

    const LoopbackSocket holder;
    controller->setDevice1ListenPort(holder.port());
    const EndpointStatus inUse = controller->endpointStatus(Endpoint::Device1);
    EXPECT_EQ(inUse.listenFault, EndpointStatus::ListenFault::PortInUse);
    EXPECT_TRUE(inUse.listenRetry);
    controller->teardown();
}

// Run as an unprivileged user, as a show technician runs the relay (setpriv, as nobody).
TEST_F(SilentNameService, APortTheRelayMayNotBindIsNotTriedAgain) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> arguments = {"setpriv",
                                          "--reuid=65534",
                                          "--regid=65534",
                                          "--clear-groups",
                                          "--",
                                          "env",
                                          "TANDREL_UNPRIVILEGED_RELAY=1",
                                          self,
                                          "--gtest_filter=UnprivilegedRelay.*"};
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawnp(&child, "setpriv", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
