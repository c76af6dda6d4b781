// The traffic monitor's cost on the relay's routing path: one datagram from Orvane routed to
// both devices (decode, two sends to loopback sinks that never read), with the monitor hidden
// (no tap) and shown (each record taken into the monitor's log, and at every refresh the rows
// a window shows formatted). A shown monitor refreshes 10 times a second, so at a given rate
// it formats its visible rows once per rate / 10 datagrams. The sends are most of the time and
// vary with the machine's load, so the same runs without senders (decode and count only) show
// the monitor's own cost more sharply.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "classes/TandrelController.h"
#include "classes/TrafficLog.h"
#include "classes/TrafficText.h"
#include "platform/Data.h"
#include "platform/UserDefaults.h"

namespace {

/// The rows a monitor window of ordinary height draws at each refresh.
constexpr std::uint64_t kVisibleRows = 40;
constexpr int kRefreshesPerSecond = 10;

/// A UDP socket on 127.0.0.1 that receives and is never read: the relay's sends to it cost
/// what sends to a device do.
class Sink {
public:
    Sink() : descriptor_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (descriptor_ < 0 ||
            bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback socket");
        port_ = ntohs(address.sin_port);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { close(descriptor_); }
    std::uint16_t port() const noexcept { return port_; }

private:
    int descriptor_;
    std::uint16_t port_ = 0;
};

/// A controller that sends to two sinks, with its settings in a file of its own.
class Relay {
public:
    explicit Relay(bool withSenders)
        : path_(std::filesystem::temp_directory_path() /
                ("tandrel-tap-bench-" + std::to_string(getpid()) + ".conf")),
          defaults_(path_), controller_(TandrelController::controllerWithUserDefaults(defaults_)) {
        if (!withSenders)
            return;
        controller_->setDevice1Host("127.0.0.1");
        controller_->setDevice1SendPort(device1_.port());
        controller_->setDevice2Host("127.0.0.1");
        controller_->setDevice2SendPort(device2_.port());
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() {
        controller_->teardown();
        std::filesystem::remove(path_);
    }
    TandrelController& controller() const noexcept { return *controller_; }

private:
    std::filesystem::path path_;
    UserDefaults defaults_;
    Sink device1_;
    Sink device2_;
    std::shared_ptr<TandrelController> controller_;
};

/// "/fader/1 ,f 0.5", the common cue.
Data faderMessage() {
    const std::uint8_t bytes[] = {'/', 'f', 'a', 'd', 'e', 'r', '/',  '1', 0, 0,
                                  0,   0,   ',', 'f', 0,   0,   0x3f, 0,   0, 0};
    return Data::copyOf(bytes);
}

sockaddr_in someSource() {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(9000);
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return source;
}

void routingWithMonitorHidden(benchmark::State& state) {
    const Relay relay(state.range(0) != 0);
    const Data datagram = faderMessage();
    const sockaddr_in source = someSource();
    for (auto _ : state)
        relay.controller().packetFromOrvane(datagram, source);
    state.SetItemsProcessed(state.iterations());
}

void routingWithMonitorShown(benchmark::State& state) {
    const Relay relay(state.range(1) != 0);
    TrafficLog log;
    relay.controller().setTrafficTap(
        [&log](TrafficRecord&& record) { log.take(std::move(record)); });
    const Data datagram = faderMessage();
    const sockaddr_in source = someSource();
    const auto perRefresh = static_cast<std::uint64_t>(state.range(0) / kRefreshesPerSecond);
    std::uint64_t untilRefresh = perRefresh;
    std::size_t drawn = 0;
    for (auto _ : state) {
        relay.controller().packetFromOrvane(datagram, source);
        if (--untilRefresh > 0)
            continue;
        untilRefresh = perRefresh;
        for (std::uint64_t index = log.endIndex() - std::min(kVisibleRows, log.endIndex());
             index < log.endIndex(); ++index)
            drawn += TrafficText::rowText(*log.recordAt(index)).size();
    }
    benchmark::DoNotOptimize(drawn);
    state.SetItemsProcessed(state.iterations());
}

// Arguments: [rate,] senders (1) or none (0).
BENCHMARK(routingWithMonitorHidden)->ArgName("senders")->Arg(1)->Arg(0);
BENCHMARK(routingWithMonitorShown)
    ->ArgNames({"rate", "senders"})
    ->Args({20000, 1})
    ->Args({100000, 1})
    ->Args({20000, 0})
    ->Args({100000, 0});

} // namespace

BENCHMARK_MAIN();
