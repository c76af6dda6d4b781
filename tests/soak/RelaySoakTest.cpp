// The relay run for a while with traffic on every route while its settings change in a loop.
#include "classes/TandrelController.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/Eventually.h"
#include "support/LoopDriver.h"
#include "support/LoopbackSocket.h"
#include "support/OscBytes.h"
#include "support/ProcessCounts.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::eventually;
using testing_support::LoopbackSocket;
using testing_support::openDescriptors;
using testing_support::OscBytes;
using testing_support::threads;

/// How long the settings keep changing: TANDREL_SOAK_SECONDS, 10 by default (the CI run).
std::chrono::duration<double> soakDuration() {
    // An unset variable gives the 10 s default; atof yields 0 for text that is no number, and the
    // step loop then runs no step.
    const char* seconds = std::getenv("TANDREL_SOAK_SECONDS");
    return std::chrono::duration<double>(seconds != nullptr ? std::atof(seconds) : 10.0);
}

// The soak's datagrams: "/soak/R" with the route R (0 Orvane to the devices, 1 and 2 device 1
// and device 2 to Orvane), a sequence number and the listen port it was sent to; "/soak/e"
// with the route ends a route's traffic; "/soak/p" goes to a listen port just left, and must
// never come out of the relay. All are 20 bytes, as the relay writes them again.
enum Route : int { FromOrvane = 0, FromDevice1 = 1, FromDevice2 = 2 };
// 8 bytes of padded address "/soak/X", 4 of type tags ",ii", and two 4-byte integers.
constexpr std::size_t kDatagramSize = 20;

// Bytes 0–11 are the same for every datagram of one kind, so Sink tells kinds apart by comparing
// just those twelve with datagram(kind, 0, 0).
std::array<std::uint8_t, kDatagramSize> datagram(char kind, std::int32_t first,
                                                 std::int32_t second) {
    std::array<std::uint8_t, kDatagramSize> bytes{
        '/', 's', 'o', 'a', 'k', '/', static_cast<std::uint8_t>(kind), 0, ',', 'i', 'i', 0};
    const auto firstWord = OscBytes::word(static_cast<std::uint32_t>(first));
    const auto secondWord = OscBytes::word(static_cast<std::uint32_t>(second));
    std::copy(firstWord.begin(), firstWord.end(), bytes.begin() + 12);
    std::copy(secondWord.begin(), secondWord.end(), bytes.begin() + 16);
    return bytes;
}

/// A destination of the relay: records the sequence numbers of each route in arrival order,
/// the ends, and any datagram it should never get.
class Sink {
public:
    // thread_ is declared last, so the socket, mutex and containers are built before receive()
    // starts on it.
    Sink() : thread_([this] { receive(); }) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    // Shutting the socket down makes the blocking recv return a size of zero or less, which ends
    // receive(); only then is the thread joined.
    ~Sink() {
        ::shutdown(socket_.descriptor(), SHUT_RDWR);
        thread_.join();
    }

    std::uint16_t port() const noexcept { return socket_.port(); }

    // Copies are returned under the lock because receive() keeps appending from its own thread.
    std::vector<std::int32_t> sequence(Route route) const {
        std::lock_guard lock(mutex_);
        return sequences_[route];
    }
    bool ended(Route route) const {
        std::lock_guard lock(mutex_);
        return ends_.contains(route);
    }
    std::vector<std::string> unexpected() const {
        std::lock_guard lock(mutex_);
        return unexpected_;
    }

private:
    void receive() {
        // 65536 bytes holds any UDP datagram, so an oversized or malformed one is still read whole
        // and kept in unexpected_.
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            const ssize_t size = ::recv(socket_.descriptor(), buffer.data(), buffer.size(), 0);
            if (size <= 0)
                return;
            std::lock_guard lock(mutex_);
            const auto expected = [&](char kind) {
                return static_cast<std::size_t>(size) == kDatagramSize &&
                       std::equal(buffer.begin(), buffer.begin() + 12,
                                  datagram(kind, 0, 0).begin());
            };
            // The first integer word: the sequence number for a route datagram, the route number
            // for an end.
            const auto first = static_cast<std::int32_t>(OscBytes::wordAt(buffer, 12));
            // buffer[6] is the route digit, so '0'–'2' select sequences_[0]–[2]; any other size or
            // prefix, a 'p' datagram included, is kept as unexpected.
            if (expected('0') || expected('1') || expected('2'))
                sequences_[buffer[6] - '0'].push_back(first);
            else if (expected('e'))
                ends_.insert(first);
            else
                unexpected_.emplace_back(reinterpret_cast<const char*>(buffer.data()),
                                         static_cast<std::size_t>(size));
        }
    }

    LoopbackSocket socket_;
    mutable std::mutex mutex_;
    std::array<std::vector<std::int32_t>, 3> sequences_;
    // Holds route numbers as plain ints, which ended() looks up by Route.
    std::set<std::int32_t> ends_;
    std::vector<std::string> unexpected_;
    std::thread thread_;
};

/// Sends one route's traffic at a steady rate to the route's listen port of the moment.
class Traffic {
public:
    // port_ refers to an atomic owned by the test, which must outlive this object; thread_ comes
    // last so everything send() uses is built first.
    Traffic(Route route, const std::atomic<std::uint16_t>& port)
        : route_(route), port_(port), thread_([this] { send(); }) {}
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;
    ~Traffic() { stop(); }

    // The joinable check lets the destructor run after an explicit stop without joining twice.
    void stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    std::int32_t sent() const noexcept { return sent_; }
    // The test calls this only after stop(), so the sending thread no longer uses socket_; the end
    // carries the route as its first word.
    void sendEnd() const { socket_.sendTo(port_, datagram('e', route_, 0)); }

private:
    void send() {
        // About a thousand datagrams a second: a live show's busy route, not a flood.
        auto next = Clock::now();
        while (running_) {
            // Loaded once, so the port in the datagram's second word is the one it was actually
            // sent to.
            const std::uint16_t port = port_;
            // Numbers start at 1: the first send carries sent_ + 1 = 1, so after n sends sent() is
            // n and numbers 1..n have gone out.
            socket_.sendTo(port, datagram(static_cast<char>('0' + route_), sent_ + 1, port));
            ++sent_;
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
    }

    const Route route_;
    const std::atomic<std::uint16_t>& port_;
    LoopbackSocket socket_;
    std::atomic<bool> running_{true};
    std::atomic<std::int32_t> sent_{0};
    std::thread thread_;
};

/// Runs `call` on the main run loop's thread and waits (bounded) for it to return.
void onMain(std::function<void()> call) {
    // The promise is shared with the posted call, so it outlives onMain even if the wait times out
    // and the call runs later.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    RunLoop::main().post([call = std::move(call), done] {
        call();
        done->set_value();
    });
    // A failed ASSERT_EQ here returns only from onMain; the caller carries on.
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready)
        << "the main loop did not run a call";
}

/// Checks that every sink's sequence of a route only rises, and that no number arrives at
/// two sinks of one destination.
void expectInOrderWithoutDuplicates(Route route, const std::vector<const Sink*>& sinks,
                                    const char* destination) {
    // seen spans all sinks of one destination, so a number at both A and B fails, while each
    // sink's own list must strictly rise: A with 1, 2, 5 and B with 3, 4 pass.
    std::set<std::int32_t> seen;
    for (const Sink* sink : sinks) {
        const auto sequence = sink->sequence(route);
        for (std::size_t i = 1; i < sequence.size(); ++i)
            ASSERT_LT(sequence[i - 1], sequence[i]) << "route " << route << " at " << destination;
        for (const std::int32_t number : sequence)
            ASSERT_TRUE(seen.insert(number).second)
                << "route " << route << " twice at " << destination << ": " << number;
    }
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one scenario; its steps share state
TEST(RelaySoakTest, SettingsChangedWhileTrafficFlowsLeakNothingAndLoseNoSetting) {
    const testing_support::TemporaryFolder folder;
    const auto settingsPath = folder.path() / "tandrel.conf";
    UserDefaults settings(settingsPath);

    // Two listen ports per endpoint and two destinations per sender, to move between.
    const auto ports = LoopbackSocket::unusedPorts(6);
    // listenPorts[route][0] is each listener's starting port, [1] the one it alternates with.
    const std::array<std::array<std::uint16_t, 2>, 3> listenPorts{
        {{ports[0], ports[1]}, {ports[2], ports[3]}, {ports[4], ports[5]}}};
    Sink orvaneA;
    Sink orvaneB;
    Sink device1A;
    Sink device1B;
    Sink device2A;
    Sink device2B;
    // The relay starts with its send ports on the A sinks and its listeners on the first ports;
    // the B sinks and second ports come into use only through the changes below.
    settings.setInteger(orvaneA.port(), TandrelController::kOrvaneSendPort);
    settings.setInteger(listenPorts[0][0], TandrelController::kOrvaneListenPort);
    settings.setValue("127.0.0.1", TandrelController::kDevice1Host);
    settings.setInteger(device1A.port(), TandrelController::kDevice1SendPort);
    settings.setInteger(listenPorts[1][0], TandrelController::kDevice1ListenPort);
    settings.setValue("127.0.0.1", TandrelController::kDevice2Host);
    settings.setInteger(device2A.port(), TandrelController::kDevice2SendPort);
    settings.setInteger(listenPorts[2][0], TandrelController::kDevice2ListenPort);

    // Written on the main loop's thread when a listener moves and read by the Traffic threads
    // before every send, hence atomic.
    std::array<std::atomic<std::uint16_t>, 3> currentListenPort{};
    for (std::size_t route = 0; route < 3; ++route)
        currentListenPort[route] = listenPorts[route][0];
    std::array<std::unique_ptr<Traffic>, 3> traffic;
    std::array<std::int32_t, 3> sent{};
    // A socket of its own for the 'p' datagrams, apart from the route senders.
    const LoopbackSocket poisoner;

    RunLoop::main(); // made before counting: it lives as long as the process
    // Baselines taken after the sinks, the poisoner and the main run loop exist, so those are not
    // counted as left over at the end.
    const std::size_t descriptorsBefore = openDescriptors();
    const std::size_t threadsBefore = threads();

    std::shared_ptr<TandrelController> controller;
    std::size_t descriptorsStarted = 0;
    std::size_t threadsStarted = 0;
    int changes = 0;
    int notPersisted = 0;
    bool routesEnded = false;
    bool threadsSettled = false;
    bool descriptorsSettled = false;

    // NOLINTNEXTLINE(readability-function-cognitive-complexity): the scenario, step by step
    std::thread script([&] {
        // Counted before the controller exists, so the wait below can see the three receive
        // threads it adds.
        const std::size_t threadsBeforeStart = threads();
        onMain([&] {
            // Created and woken on the main loop's thread, where the setters below are also
            // called.
            controller = TandrelController::controllerWithUserDefaults(settings);
            controller->awakeFromNib();
        });
        // Receive threads start on their own; wait until all three run.
        eventually([&] { return threads() >= threadsBeforeStart + 3; });
        // Start-up counts are taken before the Traffic objects exist; their threads and sockets
        // are gone again when the settled counts are compared with these.
        descriptorsStarted = openDescriptors();
        threadsStarted = threads();
        for (int route = 0; route < 3; ++route)
            traffic[route] =
                std::make_unique<Traffic>(static_cast<Route>(route), currentListenPort[route]);

        // Each step changes one setting, in a loop over all eight: listen ports move between
        // two ports, hosts between two names of this machine, send ports between two sinks.
        // Right after a listener moves, its old port gets a datagram that nothing may read.
        const std::array<const Sink*, 6> sendTargets{&orvaneA,  &orvaneB,  &device1A,
                                                     &device1B, &device2A, &device2B};
        const auto end = Clock::now() + soakDuration();
        for (int step = 0; Clock::now() < end; ++step) {
            // True for steps 0–7, false for 8–15, and so on: one pass of eight moves every setting
            // to its second choice, the next pass moves it back; step 3 sends to orvaneB, step 11
            // to orvaneA.
            const bool second = (step / 8) % 2 == 0;
            onMain([&] {
                const auto moveListener = [&](int route, std::string_view key,
                                              void (TandrelController::*setter)(std::int32_t)) {
                    // Read before the move, so the poison goes to the port just left.
                    const std::uint16_t from = currentListenPort[route];
                    const std::uint16_t to = listenPorts[route][second ? 1 : 0];
                    ((*controller).*setter)(to);
                    // Updated only after the setter has returned, so the Traffic thread switches
                    // to the new port after the controller has it.
                    currentListenPort[route] = to;
                    // Nothing should read this; if any sink records it, it shows up in that sink's
                    // unexpected list.
                    poisoner.sendTo(from, datagram('p', route, from));
                    // A fresh store on the same path reads the file back, so this checks that the
                    // setter wrote the setting out, not just held it.
                    if (UserDefaults(settingsPath).integerForKey(key) != to)
                        ++notPersisted;
                };
                const auto moveSender = [&](int endpoint, std::string_view key,
                                            void (TandrelController::*setter)(std::int32_t)) {
                    // sendTargets keeps each endpoint's A and B sinks side by side, so 2 *
                    // endpoint + 1 is the B sink.
                    const std::uint16_t to = sendTargets[2 * endpoint + (second ? 1 : 0)]->port();
                    ((*controller).*setter)(to);
                    if (UserDefaults(settingsPath).integerForKey(key) != to)
                        ++notPersisted;
                };
                const auto changeHost = [&](std::string_view key, void (TandrelController::*setter)(
                                                                      std::optional<std::string>)) {
                    // Both names refer to this machine, so delivery must go on after each change.
                    const std::string host = second ? "localhost" : "127.0.0.1";
                    ((*controller).*setter)(host);
                    if (UserDefaults(settingsPath).stringForKey(key) != host)
                        ++notPersisted;
                };
                // Each of the eight settings changes once every eight steps, listeners interleaved
                // with hosts and send ports.
                switch (step % 8) {
                case 0:
                    moveListener(FromOrvane, TandrelController::kOrvaneListenPort,
                                 &TandrelController::setOrvaneListenPort);
                    break;
                case 1:
                    changeHost(TandrelController::kDevice1Host, &TandrelController::setDevice1Host);
                    break;
                case 2:
                    moveListener(FromDevice1, TandrelController::kDevice1ListenPort,
                                 &TandrelController::setDevice1ListenPort);
                    break;
                case 3:
                    moveSender(0, TandrelController::kOrvaneSendPort,
                               &TandrelController::setOrvaneSendPort);
                    break;
                case 4:
                    changeHost(TandrelController::kDevice2Host, &TandrelController::setDevice2Host);
                    break;
                case 5:
                    moveListener(FromDevice2, TandrelController::kDevice2ListenPort,
                                 &TandrelController::setDevice2ListenPort);
                    break;
                case 6:
                    moveSender(1, TandrelController::kDevice1SendPort,
                               &TandrelController::setDevice1SendPort);
                    break;
                default:
                    moveSender(2, TandrelController::kDevice2SendPort,
                               &TandrelController::setDevice2SendPort);
                    break;
                }
                ++changes;
            });
            // At most about a hundred steps a second, each also waiting for the main loop to run
            // it.
            std::this_thread::sleep_for(10ms);
        }

        // Traffic stops; each route's end must still come through the relay as it is now.
        for (auto& route : traffic)
            route->stop();
        const auto endReached = [](Route route, std::initializer_list<const Sink*> sinks) {
            return std::ranges::any_of(sinks,
                                       [route](const Sink* sink) { return sink->ended(route); });
        };
        // UDP may lose a datagram, so the ends are sent again whenever the inner 50 ms wait finds
        // one missing; Orvane's end must reach both devices, and either sink of a destination
        // counts.
        routesEnded = eventually([&] {
            for (auto& route : traffic)
                route->sendEnd();
            return eventually(
                [&] {
                    return endReached(FromOrvane, {&device1A, &device1B}) &&
                           endReached(FromOrvane, {&device2A, &device2B}) &&
                           endReached(FromDevice1, {&orvaneA, &orvaneB}) &&
                           endReached(FromDevice2, {&orvaneA, &orvaneB});
                },
                50ms);
        });
        for (int route = 0; route < 3; ++route) {
            // Read before reset destroys the Traffic and its socket.
            sent[route] = traffic[route]->sent();
            traffic[route].reset();
        }
        // Stopped listeners' threads end on their own, soon after their stop.
        threadsSettled = eventually([&] { return threads() == threadsStarted; });
        descriptorsSettled = eventually([&] { return openDescriptors() == descriptorsStarted; });
        // Posted, so the main loop is stopped from its own thread after the script's last call.
        RunLoop::main().post([] { RunLoop::main().stop(); });
    });
    // The main run loop runs on the test's own thread while the script drives it from another,
    // bounded at the soak time plus two minutes.
    const bool ranToTheEnd =
        runUntilStopped(RunLoop::main(), RunLoop::Mode::Default, soakDuration() + 120s);
    // Joined before any ASSERT can return, since the script holds references to this function's
    // locals.
    script.join();
    ASSERT_TRUE(ranToTheEnd);
    ASSERT_TRUE(controller);
    EXPECT_TRUE(routesEnded) << "a route stopped relaying";

    EXPECT_TRUE(threadsSettled) << "threads left after the changes; " << threadsStarted
                                << " after start-up";
    EXPECT_TRUE(descriptorsSettled)
        << "descriptors left after the changes; " << descriptorsStarted << " after start-up";
    // After teardown and release, the counts must fall back to those taken before the controller
    // existed.
    controller->teardown();
    controller.reset();
    EXPECT_TRUE(eventually([&] { return threads() == threadsBefore; }))
        << threads() << " threads, " << threadsBefore << " before start-up";
    EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptorsBefore; }))
        << openDescriptors() << " descriptors, " << descriptorsBefore << " before start-up";

    EXPECT_EQ(notPersisted, 0);
    // No poison datagram and nothing malformed may have reached any sink.
    for (const Sink* sink : {&orvaneA, &orvaneB, &device1A, &device1B, &device2A, &device2B})
        EXPECT_EQ(sink->unexpected(), std::vector<std::string>{});
    expectInOrderWithoutDuplicates(FromOrvane, {&device1A, &device1B}, "device 1");
    expectInOrderWithoutDuplicates(FromOrvane, {&device2A, &device2B}, "device 2");
    expectInOrderWithoutDuplicates(FromDevice1, {&orvaneA, &orvaneB}, "Orvane");
    expectInOrderWithoutDuplicates(FromDevice2, {&orvaneA, &orvaneB}, "Orvane");

    // Counts a route's arrivals across a destination's two sinks, for the summary line only.
    const auto delivered = [](Route route, std::initializer_list<const Sink*> sinks) {
        std::size_t count = 0;
        for (const Sink* sink : sinks)
            count += sink->sequence(route).size();
        return count;
    };
    std::printf("soak: %.0f s, %d changes; sent %d/%d/%d; relayed to device 1 %zu, device 2 %zu, "
                "Orvane %zu + %zu; descriptors %zu -> %zu -> %zu, threads %zu -> %zu -> %zu\n",
                soakDuration().count(), changes, sent[0], sent[1], sent[2],
                delivered(FromOrvane, {&device1A, &device1B}),
                delivered(FromOrvane, {&device2A, &device2B}),
                delivered(FromDevice1, {&orvaneA, &orvaneB}),
                delivered(FromDevice2, {&orvaneA, &orvaneB}), descriptorsBefore, descriptorsStarted,
                openDescriptors(), threadsBefore, threadsStarted, threads());
}

} // namespace
