/*
 * Runs each relay executable as a child process through the same sequence of measurements and
 * gathers one Round per relay per round. measure makes three sinks, picks three listen ports and
 * starts the relay. It then waits for a probe to come through and measures idle CPU, both
 * directions and the flood before stopping the relay. Every measured load goes through load: it
 * starts the sinks for one run's streams, sends with LoadSender, waits for the relay to drain and
 * turns what the sinks saw into RunFigures. runNumber_ keeps growing across relays and rounds, so
 * no two measured runs share streams.
 */
#include "RelayBench.h"

#include "LoadSender.h"
#include "UdpSocket.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Streams of run n are 8n + target; run 0 is the readiness probe.
constexpr std::int32_t streamsPerRun = 8;
// Probes reuse streams 0 and 1 every time; measured runs pre-increment runNumber_ and so start at
// run 1.
constexpr std::int32_t probeRun = 0;
// How long the relay may stay silent before a run counts as drained, and the longest drain.
constexpr auto quietTime = std::chrono::milliseconds(100);
// Also the pause after the flood, before anything else is measured.
constexpr auto longestDrain = std::chrono::seconds(2);
// This matches the "5 s" in the problem text measure writes when the relay never becomes ready.
constexpr auto readyTimeout = std::chrono::seconds(5);
constexpr auto idleSettleTime = std::chrono::seconds(1);
// The load tool reached a step's rate when it sent within this fraction of the planned time.
constexpr double rateTolerance = 0.97;
// A rate no sender reaches on loopback: the flood goes flat out. It runs this long before the
// first cue, so that the relay's backlog has built up.
constexpr double flatOut = 1e7;
constexpr auto floodLead = std::chrono::milliseconds(500);

// Three ports nobody holds now: bound to port 0 so the system picks them, then released just
// before the relay binds them.
std::array<std::int32_t, 3> freePorts() {
    // All three sockets stay bound until every port has been read, so the system hands out three
    // different ports.
    std::array<int, 3> sockets{};
    std::array<std::int32_t, 3> ports{};
    for (std::size_t index = 0; index < sockets.size(); ++index) {
        sockets[index] = UdpSocket::bound(0);
        ports[index] = UdpSocket::localPort(sockets[index]);
    }
    for (int socket : sockets) {
        close(socket);
    }
    return ports;
}

} // namespace

// Built in measure's order: the sinks come first, because the settings take their ports as the
// relay's send ports, and the process is started from those settings.
struct RelayBench::Setup {
    // Destinations: Orvane, device 1, device 2, as the relay's send ports.
    std::array<std::unique_ptr<Sink>, 3> sinks;
    RelaySettings settings;
    std::unique_ptr<RelayUnderTest> process;
};

RelayBench::RelayBench(Options options, std::vector<Relay> relays)
    : options_(std::move(options)), relays_(std::move(relays)) {}

// results[i] collects relay i's rounds in order, whatever position it ran in.
std::vector<std::vector<RelayBench::Round>> RelayBench::run() {
    std::vector<std::vector<Round>> results(relays_.size());
    for (int round = 0; round < options_.rounds; ++round) {
        // Each round starts with another relay, so a slow drift of the machine does not always
        // fall on the same one.
        for (std::size_t turn = 0; turn < relays_.size(); ++turn) {
            // With 3 relays, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0, and round 2 runs 2, 0, 1.
            const std::size_t index = (turn + static_cast<std::size_t>(round)) % relays_.size();
            std::fprintf(stderr, "round %d of %d: %s\n", round + 1, options_.rounds,
                         relays_[index].name.c_str());
            results[index].push_back(measure(relays_[index]));
        }
    }
    return results;
}

RelayBench::Round RelayBench::measure(const Relay& relay) {
    Round round;
    // A relay that is not executable by this user gets a round with only the problem set, and
    // measured stays false.
    if (access(relay.executable.c_str(), X_OK) != 0) {
        round.problem = relay.executable + " is not built";
        return round;
    }
    Setup setup;
    for (auto& sink : setup.sinks) {
        sink = std::make_unique<Sink>();
    }
    // Each sink's port becomes a send port and each free port a listen port: index 0 is Orvane, 1
    // and 2 are the devices.
    const auto listen = freePorts();
    setup.settings.orvaneSendPort = setup.sinks[0]->port();
    setup.settings.orvaneListenPort = listen[0];
    setup.settings.device1Host = "127.0.0.1";
    setup.settings.device1SendPort = setup.sinks[1]->port();
    setup.settings.device1ListenPort = listen[1];
    setup.settings.device2Host = "127.0.0.1";
    setup.settings.device2SendPort = setup.sinks[2]->port();
    setup.settings.device2ListenPort = listen[2];
    setup.process =
        std::make_unique<RelayUnderTest>(relay.executable, relay.configuration, setup.settings);
    // The process id lets a profiler (perf stat -p, strace -c -p) attach for the run.
    std::fprintf(stderr, "  %s runs as process %d\n", relay.name.c_str(),
                 static_cast<int>(setup.process->pid()));

    // The relay is stopped first, so that its ending and the tail of its log can go into the
    // problem; measured stays false.
    if (!becomesReady(setup)) {
        round.ending = setup.process->stop();
        round.problem = "relayed nothing within 5 s (" + round.ending + "); its output:\n" +
                        setup.process->logTail();
        return round;
    }

    // Idle: the relay's timers run, nothing arrives. Measured once the work that follows
    // start-up (the first paint of a window, say) is over, as a relay waits between cues.
    std::this_thread::sleep_for(idleSettleTime);
    const double idleStart = setup.process->cpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.idleSeconds));
    // For example, 0.05 s of CPU time over 10 s of idling gives 0.5 percent.
    round.idleCpuPercent = 100.0 * (setup.process->cpuSeconds() - idleStart) / options_.idleSeconds;

    // round.directions is indexed by the Direction value, 0 and 1.
    for (Direction direction : {fromOrvane, fromDevices}) {
        const DirectionResult& result = round.directions[direction] =
            measureDirection(setup, direction);
        std::uint64_t corrupted =
            result.latency.corrupted + result.cpu.corrupted + result.show.corrupted;
        for (const Step& step : result.steps) {
            corrupted += step.figures.corrupted;
        }
        // Only the first problem found is kept; corruption counts from later runs are not added to
        // it.
        if (corrupted != 0 && round.problem.empty()) {
            round.problem = std::to_string(corrupted) + " corrupted datagrams";
        }
    }
    if (options_.floodSeconds > 0) {
        round.flood = measureFlood(setup);
        for (const RunFigures* run : {&round.flood.quietCues, &round.flood.floodedCues}) {
            if (run->corrupted != 0 && round.problem.empty()) {
                round.problem = std::to_string(run->corrupted) + " corrupted cues";
            }
        }
    }
    round.ending = setup.process->stop();
    // An exit status of 0 or a termination by SIGTERM (signal 15) counts as a clean stop. Any
    // other ending is appended to whatever problem is already there.
    const bool stoppedCleanly = round.ending == "exit 0" || round.ending == "signal 15";
    if (!stoppedCleanly) {
        round.problem += (round.problem.empty() ? "" : "; ") + std::string("ended by ") +
                         round.ending + "; its output:\n" + setup.process->logTail();
    }
    // A round is marked measured even when corruption or an unclean ending has been recorded as
    // its problem.
    round.measured = true;
    return round;
}

// Sends one datagram at 1,000 per second to each listen port of a direction and repeats until none
// is lost. The 5 s limit is shared by both directions and is checked only after a failed probe.
bool RelayBench::becomesReady(Setup& setup) {
    const auto giveUp = Clock::now() + readyTimeout;
    for (Direction direction : {fromOrvane, fromDevices}) {
        for (;;) {
            // One datagram per listen port of the direction.
            const RunFigures probe =
                load(setup, direction, probeRun, 1000, direction == fromOrvane ? 1 : 2);
            if (probe.lost == 0) {
                break;
            }
            if (Clock::now() > giveUp) {
                return false;
            }
        }
    }
    return true;
}

RelayBench::DirectionResult RelayBench::measureDirection(Setup& setup, Direction direction) {
    DirectionResult result;
    // With the defaults, 5,000 per second for 2 s gives 10,000 datagrams.
    const auto latencyCount =
        static_cast<std::uint64_t>(options_.latencyRate * options_.latencySeconds);
    result.latency = load(setup, direction, ++runNumber_, options_.latencyRate, latencyCount);
    result.cpu = load(setup, direction, ++runNumber_, options_.cpuRate, options_.cpuCount);
    // With the defaults, 25 bursts of 64 give 1,600 datagrams per second. Over 30 s that is 48,000
    // datagrams, sent 64 at a time every 40 ms.
    const double showRate = options_.showBurstsPerSecond * static_cast<double>(options_.showBurst);
    result.show =
        load(setup, direction, ++runNumber_, showRate,
             static_cast<std::uint64_t>(showRate * options_.showSeconds), options_.showBurst);
    for (const RunFigures* run : {&result.latency, &result.cpu, &result.show}) {
        std::fprintf(stderr,
                     "  %s %llu datagrams: lost %llu (at the relay's sockets %llu, at the sinks "
                     "%llu), duplicated %llu, reordered %llu, corrupted %llu; p50 %.1f, p99 %.1f, "
                     "max %.0f us\n",
                     direction == fromOrvane ? "O->D" : "D->O",
                     static_cast<unsigned long long>(run->sent),
                     static_cast<unsigned long long>(run->lost),
                     static_cast<unsigned long long>(run->droppedAtRelay),
                     static_cast<unsigned long long>(run->droppedBySinks),
                     static_cast<unsigned long long>(run->duplicated),
                     static_cast<unsigned long long>(run->reordered),
                     static_cast<unsigned long long>(run->corrupted), run->p50, run->p99, run->max);
    }

    // Rates are tried in the order given. Two failing steps in a row end the ladder, and a step
    // that keeps up resets the count.
    int failuresInARow = 0;
    for (double rate : options_.stepRates) {
        // Other work on the machine can only make a step fail, never pass, so a failed step gets
        // a second try before it counts; likewise a step the load tool itself could not send at
        // full rate.
        Step step;
        step.rate = rate;
        bool sentAtRate = false;
        // The second attempt runs only if the first did not keep up, and the step keeps the
        // figures of the last attempt made.
        for (int attempt = 0; attempt < 2 && !step.keptUp; ++attempt) {
            step.figures = load(setup, direction, ++runNumber_, rate,
                                static_cast<std::uint64_t>(rate * options_.stepSeconds));
            // There are sent − 1 gaps between sends. For example, 2,500 datagrams at 5,000 per
            // second plan 0.4998 s. With the 0.97 tolerance, the tool counts as sending at the
            // rate when it took at most about 3 percent longer than planned.
            const double planned = (static_cast<double>(step.figures.sent) - 1) / rate;
            sentAtRate = step.figures.sendSeconds * rateTolerance <= planned;
            step.keptUp = sentAtRate && step.figures.clean() &&
                          step.figures.p99 <= options_.keepUpMicroseconds;
            std::fprintf(
                stderr,
                "  %s %.0f/s: sent at %.0f/s, lost %llu (at the relay's sockets %llu, at the "
                "sinks %llu), p99 %.0f us: %s\n",
                direction == fromOrvane ? "O->D" : "D->O", rate,
                (static_cast<double>(step.figures.sent) - 1) / step.figures.sendSeconds,
                static_cast<unsigned long long>(step.figures.lost),
                static_cast<unsigned long long>(step.figures.droppedAtRelay),
                static_cast<unsigned long long>(step.figures.droppedBySinks), step.figures.p99,
                step.keptUp ? "kept up" : (sentAtRate ? "fell behind" : "load tool too slow"));
        }
        result.steps.push_back(step);
        // The ladder stops at the first rate the tool could not send even on retry.
        // highestLossFree keeps the last rate that kept up.
        if (!sentAtRate) {
            result.loadBound = true;
            break;
        }
        if (step.keptUp) {
            result.highestLossFree = rate;
            failuresInARow = 0;
        } else if (++failuresInARow == 2) {
            break;
        }
    }
    // Memory is read once the ladder is over, so the peak covers every run in this direction so
    // far.
    result.peakKiB = setup.process->peakResidentKiB();
    result.afterKiB = setup.process->residentKiB();
    return result;
}

// Runs the same cue load twice, the second time while another thread floods device 1's listen
// port. It compares cue latency and loss, and counts how much of the flood reached the Orvane
// sink. The cues go to the device sinks while the flood lands on sink 0, so the two loads are
// counted apart.
RelayBench::FloodResult RelayBench::measureFlood(Setup& setup) {
    FloodResult result;
    // With the defaults, 100 cues per second for 5 s makes 500 cues.
    const auto cues = static_cast<std::uint64_t>(options_.cueRate * options_.floodSeconds);
    result.quietCues = load(setup, fromOrvane, ++runNumber_, options_.cueRate, cues);

    const std::int32_t floodStream = ++runNumber_ * streamsPerRun;
    Sink& orvane = *setup.sinks[0];
    // The Orvane sink is started on the flood's stream, expecting 200,000 datagrams for each
    // second of flood.
    orvane.start(static_cast<std::size_t>(200000 * options_.floodSeconds), floodStream);
    std::atomic<bool> stopFlood{false};
    LoadSender::Report flood;
    std::thread flooder([&] {
        // Bounded by its count's planned time as well, should the cues never end.
        const double seconds = options_.floodSeconds + 5;
        flood =
            LoadSender::send({UdpSocket::loopback(setup.settings.listenPorts()[1])}, floodStream,
                             flatOut, static_cast<std::uint64_t>(flatOut * seconds), 1, &stopFlood);
    });
    std::this_thread::sleep_for(floodLead);
    result.floodedCues = load(setup, fromOrvane, ++runNumber_, options_.cueRate, cues);
    // The relayed count is taken before the flood is stopped.
    const std::uint64_t relayed = orvane.received();
    stopFlood.store(true);
    flooder.join();
    orvane.stop();
    // A flood that reports no time leaves both rates at 0 rather than dividing by zero.
    if (flood.seconds > 0) {
        result.sentRate = static_cast<double>(flood.sent) / flood.seconds;
        result.relayedRate = static_cast<double>(relayed) / flood.seconds;
    }
    std::fprintf(stderr,
                 "  cues at %.0f/s: no flood p50 %.1f, p99 %.1f, max %.0f us, lost %llu; flood "
                 "sent %.0f/s, relayed %.0f/s: p50 %.1f, p99 %.1f, max %.0f us, lost %llu\n",
                 options_.cueRate, result.quietCues.p50, result.quietCues.p99, result.quietCues.max,
                 static_cast<unsigned long long>(result.quietCues.lost), result.sentRate,
                 result.relayedRate, result.floodedCues.p50, result.floodedCues.p99,
                 result.floodedCues.max, static_cast<unsigned long long>(result.floodedCues.lost));
    // The relay's backlog drains before anything else is measured.
    std::this_thread::sleep_for(longestDrain);
    return result;
}

RunFigures RelayBench::load(Setup& setup, Direction direction, std::int32_t run, double rate,
                            std::uint64_t count, std::uint64_t burst) {
    const std::int32_t firstStream = run * streamsPerRun;
    const auto ports = setup.settings.listenPorts();

    std::vector<sockaddr_in> targets;
    std::vector<std::pair<Sink*, RunFigures::Expectation>> sinks;
    std::vector<std::int32_t> listenPorts;
    // From Orvane, one target feeds both device sinks, and each expects all of count on
    // firstStream. From the devices, two targets take turns, so stream firstStream gets (count +
    // 1) / 2 and firstStream + 1 gets count / 2; 5 datagrams split 3 and 2.
    if (direction == fromOrvane) {
        targets.push_back(UdpSocket::loopback(ports[0]));
        listenPorts.push_back(ports[0]);
        sinks.push_back({setup.sinks[1].get(), {{firstStream, count}}});
        sinks.push_back({setup.sinks[2].get(), {{firstStream, count}}});
    } else {
        targets.push_back(UdpSocket::loopback(ports[1]));
        targets.push_back(UdpSocket::loopback(ports[2]));
        listenPorts = {ports[1], ports[2]};
        sinks.push_back(
            {setup.sinks[0].get(), {{firstStream, (count + 1) / 2}, {firstStream + 1, count / 2}}});
    }

    // The receive-drop counters are cumulative for each port, so the run's drops are the
    // difference between the counts before and after.
    std::uint64_t dropsBefore = 0;
    for (std::int32_t port : listenPorts) {
        dropsBefore += RelayUnderTest::receiveDrops(port);
    }
    const double cpuBefore = setup.process->cpuSeconds();
    const std::uint64_t switchesBefore = setup.process->contextSwitches();
    // The sinks start before the send, so they are already started when the run's first datagram
    // arrives.
    for (auto& [sink, expectation] : sinks) {
        std::uint64_t expected = 0;
        for (const auto& stream : expectation) {
            expected += stream.second;
        }
        sink->start(expected, firstStream);
    }

    const LoadSender::Report report = LoadSender::send(targets, firstStream, rate, count, burst);

    // Drained: every sink has its datagrams, or the relay has been silent for a while.
    const auto giveUp = Clock::now() + longestDrain;
    std::uint64_t lastSeen = 0;
    auto lastChange = Clock::now();
    // Polls every 2 ms. It stops when every sink has its expected count, when 100 ms pass with
    // nothing new, or 2 s after the send ended.
    for (;;) {
        std::uint64_t seen = 0;
        bool complete = true;
        for (auto& [sink, expectation] : sinks) {
            const std::uint64_t received = sink->received();
            seen += received;
            std::uint64_t expected = 0;
            for (const auto& stream : expectation) {
                expected += stream.second;
            }
            complete = complete && received >= expected;
        }
        const auto now = Clock::now();
        if (seen != lastSeen) {
            lastSeen = seen;
            lastChange = now;
        }
        if (complete || now - lastChange > quietTime || now > giveUp) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    RunFigures figures;
    figures.relayCpuSeconds = setup.process->cpuSeconds() - cpuBefore;
    figures.relayContextSwitches = setup.process->contextSwitches() - switchesBefore;
    for (auto& [sink, expectation] : sinks) {
        // Each sink's record is checked against the streams and counts it was expected to get.
        figures.add(sink->stop(), expectation);
    }
    figures.finish();
    for (std::int32_t port : listenPorts) {
        figures.droppedAtRelay += RelayUnderTest::receiveDrops(port);
    }
    figures.droppedAtRelay -= dropsBefore;
    figures.sent = report.sent;
    figures.sendSeconds = report.seconds;
    return figures;
}
