/*
 * Formats bench results as Markdown tables. Each figure is a plain function of a round and a
 * direction index, so the row, median, spread and goal routines serve them all; the flood and idle
 * figures ignore the direction. Medians are taken over each relay's measured rounds only and come
 * back negative when there are none, which formatted and ratio print as "n/a". Relay 0 is the one
 * under test: the ratio columns and goals compare it with the others.
 */
#include "ResultTable.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// Every figure of a round in one direction, as the table's rows take them.

double highestLossFree(const RelayBench::Round& round, int direction) {
    return round.directions[direction].highestLossFree;
}
// A latency percentile (us) of one of the round's runs in that direction.
template <RunFigures RelayBench::DirectionResult::*run, double RunFigures::*percentile>
double latency(const RelayBench::Round& round, int direction) {
    // Applies both member pointers in turn: latency<&Result::cpu, &RunFigures::p99> reads
    // directions[direction].cpu.p99.
    return round.directions[direction].*run.*percentile;
}
using Result = RelayBench::DirectionResult;
// At the low rate, at the middle rate, and under the show's bursts.
constexpr auto p50 = latency<&Result::latency, &RunFigures::p50>;
constexpr auto p99 = latency<&Result::latency, &RunFigures::p99>;
constexpr auto maximum = latency<&Result::latency, &RunFigures::max>;
constexpr auto p50AtCpuRate = latency<&Result::cpu, &RunFigures::p50>;
constexpr auto p99AtCpuRate = latency<&Result::cpu, &RunFigures::p99>;
constexpr auto maximumAtCpuRate = latency<&Result::cpu, &RunFigures::max>;
constexpr auto showP50 = latency<&Result::show, &RunFigures::p50>;
constexpr auto showP99 = latency<&Result::show, &RunFigures::p99>;
constexpr auto showMaximum = latency<&Result::show, &RunFigures::max>;
double cpuPer100k(const RelayBench::Round& round, int direction) {
    // Per datagram relayed, not per datagram sent: a relay that drops part of the load must not
    // look cheaper for the work it skipped.
    const RunFigures& cpu = round.directions[direction].cpu;
    // Scales the datagrams sent by the share that arrived: 100,000 sent to two sinks, with 200,000
    // expected and 180,000 arrived, count as 90,000 relayed.
    const double relayed = cpu.expected == 0
                               ? 0
                               : static_cast<double>(cpu.sent) * static_cast<double>(cpu.arrived) /
                                     static_cast<double>(cpu.expected);
    // 0.45 s of relay CPU over 90,000 relayed gives 1000 * 0.45 * 100000 / 90000 = 500 ms; no
    // expected datagrams or no arrivals give 0.
    return relayed == 0 ? 0 : 1000.0 * cpu.relayCpuSeconds * 100000.0 / relayed;
}
double switchesPerDatagram(const RelayBench::Round& round, int direction) {
    const RunFigures& cpu = round.directions[direction].cpu;
    // Divides by datagrams sent, not relayed; 0 when nothing was sent.
    return cpu.sent == 0
               ? 0
               : static_cast<double>(cpu.relayContextSwitches) / static_cast<double>(cpu.sent);
}
double faults(const RelayBench::Round& round, int direction) {
    const RelayBench::DirectionResult& result = round.directions[direction];
    double sum = 0;
    for (const RunFigures* run : {&result.latency, &result.cpu, &result.show}) {
        // The four fault kinds of all three runs count equally in one total.
        sum += static_cast<double>(run->lost + run->duplicated + run->reordered + run->corrupted);
    }
    return sum;
}
double peakMiB(const RelayBench::Round& round, int direction) {
    // KiB to MiB, e.g. 20480 KiB gives 20.0.
    return static_cast<double>(round.directions[direction].peakKiB) / 1024.0;
}
double afterMiB(const RelayBench::Round& round, int direction) {
    return static_cast<double>(round.directions[direction].afterKiB) / 1024.0;
}
double idle(const RelayBench::Round& round, int /*direction*/) {
    // There is one idle figure per round, so callers pass direction 0.
    return round.idleCpuPercent;
}
// The cue runs, alone and under device 1's flood; they have no direction.
template <RunFigures RelayBench::FloodResult::*run, double RunFigures::*percentile>
double cueLatency(const RelayBench::Round& round, int /*direction*/) {
    return round.flood.*run.*percentile;
}
using Flood = RelayBench::FloodResult;
constexpr auto quietCueP50 = cueLatency<&Flood::quietCues, &RunFigures::p50>;
constexpr auto quietCueP99 = cueLatency<&Flood::quietCues, &RunFigures::p99>;
constexpr auto quietCueMaximum = cueLatency<&Flood::quietCues, &RunFigures::max>;
constexpr auto floodedCueP50 = cueLatency<&Flood::floodedCues, &RunFigures::p50>;
constexpr auto floodedCueP99 = cueLatency<&Flood::floodedCues, &RunFigures::p99>;
constexpr auto floodedCueMaximum = cueLatency<&Flood::floodedCues, &RunFigures::max>;
double quietCuesLost(const RelayBench::Round& round, int /*direction*/) {
    return static_cast<double>(round.flood.quietCues.lost);
}
double floodedCuesLost(const RelayBench::Round& round, int /*direction*/) {
    return static_cast<double>(round.flood.floodedCues.lost);
}
double floodSent(const RelayBench::Round& round, int /*direction*/) {
    return round.flood.sentRate;
}
double floodRelayed(const RelayBench::Round& round, int /*direction*/) {
    return round.flood.relayedRate;
}
double floodedOverQuietP99(const RelayBench::Round& round, int direction) {
    const double quiet = quietCueP99(round, direction);
    // The flooded cue p99 over the quiet one for a single round, e.g. 300 us against 100 us gives
    // 3.0; a quiet p99 that isn't positive gives 0.
    return quiet <= 0 ? 0 : floodedCueP99(round, direction) / quiet;
}

std::string formatted(const char* format, double value) {
    // Negative values, the medians' mark for nothing measured, print as "n/a"; longer text is cut
    // to 31 characters by snprintf.
    if (value < 0) {
        return "n/a";
    }
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string ratio(double ours, double theirs) {
    // Ours over theirs, e.g. 12.0 against 10.0 prints "1.20x"; an unmeasured figure or a divisor
    // that isn't positive gives "n/a".
    if (ours < 0 || theirs <= 0) {
        return "n/a";
    }
    return formatted("%.2fx", ours / theirs);
}

const char* shortName(int direction) {
    // Any direction index other than fromOrvane prints as "D->O".
    return direction == RelayBench::fromOrvane ? "O->D" : "D->O";
}

} // namespace

// Only references are stored, so the options, relays and results must outlive the table and its
// print calls.
ResultTable::ResultTable(const RelayBench::Options& options,
                         const std::vector<RelayBench::Relay>& relays,
                         const std::vector<std::vector<RelayBench::Round>>& results)
    : options_(options), relays_(relays), results_(results) {}

void ResultTable::print(std::FILE* out) const {
    for (int direction = 0; direction < 2; ++direction) {
        printDirection(out, direction);
    }
    // The flood table appears only when a flood run was configured.
    if (options_.floodSeconds > 0) {
        printFlood(out);
    }
    printIdle(out);
    printGoals(out);
    printRounds(out);
}

// For n relays the header has one label column, n relay columns and n - 1 ratio columns, 2n in
// all; the separator's "|---|" plus 2n - 1 right-aligned cells matches it, e.g. six columns for
// three relays.
void ResultTable::printDirection(std::FILE* out, int direction) const {
    std::fprintf(out, "\n%s\n\n| median of %d round(s) |", RelayBench::directionNames[direction],
                 options_.rounds);
    for (const auto& relay : relays_) {
        std::fprintf(out, " %s |", relay.name.c_str());
    }
    for (std::size_t other = 1; other < relays_.size(); ++other) {
        std::fprintf(out, " %s / %s |", relays_[0].name.c_str(), relays_[other].name.c_str());
    }
    std::fprintf(out, "\n|---|");
    for (std::size_t column = 1; column < 2 * relays_.size(); ++column) {
        std::fprintf(out, "---:|");
    }
    std::fprintf(out, "\n");

    // The configured rates are formatted once so the row labels name the actual loads, e.g.
    // "1000/s".
    const std::string low = formatted("%.0f/s", options_.latencyRate);
    const std::string middle = formatted("%.0f/s", options_.cpuRate);
    const std::string show = formatted("%.0f", options_.showBurstsPerSecond) + " bursts/s of " +
                             std::to_string(options_.showBurst) + " for " +
                             formatted("%g s", options_.showSeconds);
    row(out, "highest loss-free rate (datagrams/s)", direction, highestLossFree, "%.0f");
    row(out, "p50 latency at " + low + " (us)", direction, p50, "%.1f");
    row(out, "p99 latency at " + low + " (us)", direction, p99, "%.1f");
    row(out, "max latency at " + low + " (us)", direction, maximum, "%.0f");
    row(out, "p50 latency at " + middle + " (us)", direction, p50AtCpuRate, "%.1f");
    row(out, "p99 latency at " + middle + " (us)", direction, p99AtCpuRate, "%.1f");
    row(out, "max latency at " + middle + " (us)", direction, maximumAtCpuRate, "%.0f");
    row(out, "CPU per 100,000 datagrams relayed at " + middle + " (ms)", direction, cpuPer100k,
        "%.1f");
    row(out, "context switches per datagram at " + middle, direction, switchesPerDatagram, "%.2f");
    row(out, "show load, " + show + ": p50 per message (us)", direction, showP50, "%.1f");
    row(out, "show load: p99 per message (us)", direction, showP99, "%.1f");
    row(out, "show load: max per message (us)", direction, showMaximum, "%.0f");
    row(out, "lost+duplicated+reordered+corrupted at " + low + ", " + middle + " and the show load",
        direction, faults, "%.0f");
    row(out, "peak resident memory after the stepped run (MiB, VmHWM)", direction, peakMiB, "%.1f");
    row(out, "resident memory after the stepped run (MiB, VmRSS)", direction, afterMiB, "%.1f");
}

void ResultTable::printFlood(std::FILE* out) const {
    std::fprintf(out,
                 "\nCues from Orvane to both devices, %.0f/s for %g s, alone and while device 1 "
                 "sends to its listen port flat out\n\n| median (lowest-highest) of %d round(s) |",
                 options_.cueRate, options_.floodSeconds, options_.rounds);
    for (const auto& relay : relays_) {
        std::fprintf(out, " %s |", relay.name.c_str());
    }
    std::fprintf(out, "\n|---|");
    // No ratio columns here: one label column and one per relay, each cell a spread at "%.0f".
    for (std::size_t column = 0; column < relays_.size(); ++column) {
        std::fprintf(out, "---:|");
    }
    std::fprintf(out, "\n");
    const std::pair<const char*, Figure> rows[]{
        {"cue p50, no flood (us)", quietCueP50},
        {"cue p99, no flood (us)", quietCueP99},
        {"cue max, no flood (us)", quietCueMaximum},
        {"cues lost, no flood", quietCuesLost},
        {"cue p50 under the flood (us)", floodedCueP50},
        {"cue p99 under the flood (us)", floodedCueP99},
        {"cue max under the flood (us)", floodedCueMaximum},
        {"cues lost under the flood", floodedCuesLost},
        {"flood sent (datagrams/s)", floodSent},
        {"flood relayed to Orvane (datagrams/s)", floodRelayed},
    };
    for (const auto& [label, figure] : rows) {
        std::fprintf(out, "| %s |", label);
        for (std::size_t relay = 0; relay < relays_.size(); ++relay) {
            std::fprintf(out, " %s |", spread(relay, figure, "%.0f").c_str());
        }
        std::fprintf(out, "\n");
    }
}

void ResultTable::printIdle(std::FILE* out) const {
    std::fprintf(out, "\n| idle, %.1f s without traffic |", options_.idleSeconds);
    for (const auto& relay : relays_) {
        std::fprintf(out, " %s |", relay.name.c_str());
    }
    std::fprintf(out, "\n|---|");
    for (std::size_t column = 0; column < relays_.size(); ++column) {
        std::fprintf(out, "---:|");
    }
    std::fprintf(out, "\n| CPU (%% of one core) |");
    for (std::size_t relay = 0; relay < relays_.size(); ++relay) {
        // Only a median per relay, without ratios; idle ignores the direction it is given.
        std::fprintf(out, " %s |", formatted("%.2f", median(relay, 0, idle)).c_str());
    }
    std::fprintf(out, "\n");
}

void ResultTable::printGoals(std::FILE* out) const {
    // The hand-off forwarder is the floor this design can reach (the same two thread hops,
    // without decoding); liblo's relay is what a user would pick instead.
    if (relays_[0].name == "hand-off" || relays_[0].name == "liblo") {
        return;
    }
    // relayNamed searches from index 1, so goals against a reference appear only when that relay
    // ran alongside; limits on our own figures print regardless.
    const auto handOff = relayNamed("hand-off");
    const auto liblo = relayNamed("liblo");
    const std::string low = formatted("%.0f/s", options_.latencyRate);
    const std::string middle = formatted("%.0f/s", options_.cpuRate);
    std::fprintf(out, "\n| goal | direction | measured | verdict |\n|---|---|---:|---|\n");
    for (int direction = 0; direction < 2; ++direction) {
        if (handOff) {
            ratioGoal(out, "CPU per 100,000 at " + middle + " <= 1.10x hand-off", direction,
                      cpuPer100k, *handOff, 1.10, false);
            ratioGoal(out, "p50 at " + low + " <= 1.10x hand-off", direction, p50, *handOff, 1.10,
                      false);
            ratioGoal(out, "p50 at " + middle + " <= 1.10x hand-off", direction, p50AtCpuRate,
                      *handOff, 1.10, false);
            ratioGoal(out, "p99 at " + low + " <= 1.25x hand-off", direction, p99, *handOff, 1.25,
                      false);
            ratioGoal(out, "p99 at " + middle + " <= 1.25x hand-off", direction, p99AtCpuRate,
                      *handOff, 1.25, false);
            ratioGoal(out, "highest loss-free rate >= 0.95x hand-off", direction, highestLossFree,
                      *handOff, 0.95, true);
        }
        if (liblo) {
            ratioGoal(out, "p50 at " + low + " <= 1.3x liblo", direction, p50, *liblo, 1.3, false);
            ratioGoal(out, "max at " + low + " <= 4x liblo", direction, maximum, *liblo, 4.0,
                      false);
        }
        limitGoal(out, "max at " + low + " <= 1 ms", direction, maximum, 1000, "%.0f us");
    }
    if (options_.floodSeconds > 0) {
        limitGoal(out, "cue p99 under device 1's flood <= 1 ms", RelayBench::fromDevices,
                  floodedCueP99, 1000, "%.0f us");
        limitGoal(out, "cue p99 under the flood <= 3x its own without", RelayBench::fromDevices,
                  floodedOverQuietP99, 3.0, "%.2fx");
        // With limit 0, "met" needs a median loss of 0, so rounds losing 0, 0 and 2 cues still
        // give "met".
        limitGoal(out, "no cue lost under the flood", RelayBench::fromDevices, floodedCuesLost, 0,
                  "%.0f");
        if (liblo) {
            ratioGoal(out, "flood relayed >= 0.8x liblo", RelayBench::fromDevices, floodRelayed,
                      *liblo, 0.8, true);
        }
    }
    // Printed directly because its limit is a strict "< 1", unlike limitGoal's "<=".
    const double idleOurs = median(0, 0, idle);
    std::fprintf(out, "| idle CPU < 1%% of one core | - | %s | %s |\n",
                 formatted("%.2f%%", idleOurs).c_str(),
                 idleOurs < 0 ? "not measured" : (idleOurs < 1.0 ? "met" : "missed"));
}

void ResultTable::printRounds(std::FILE* out) const {
    std::fprintf(out,
                 "\nEach round (loss-free rate /s; p50, p99, max us at %.0f/s; p99 us at "
                 "%.0f/s; CPU ms per 100,000; show load p99, max us; idle %%):\n\n",
                 options_.latencyRate, options_.cpuRate);
    for (std::size_t relay = 0; relay < relays_.size(); ++relay) {
        for (std::size_t index = 0; index < results_[relay].size(); ++index) {
            const RelayBench::Round& round = results_[relay][index];
            std::fprintf(out, "- round %zu, %s:", index + 1, relays_[relay].name.c_str());
            // Unmeasured rounds show their problem instead of figures; measured ones show both
            // directions, idle, how the relay ended and any problem noted.
            if (!round.measured) {
                std::fprintf(out, " not measured: %s\n", round.problem.c_str());
                continue;
            }
            for (int direction = 0; direction < 2; ++direction) {
                std::fprintf(out, " %s %.0f; %.1f, %.1f, %.0f; %.1f; %.1f; %.1f, %.0f;",
                             shortName(direction), highestLossFree(round, direction),
                             p50(round, direction), p99(round, direction),
                             maximum(round, direction), p99AtCpuRate(round, direction),
                             cpuPer100k(round, direction), showP99(round, direction),
                             showMaximum(round, direction));
            }
            std::fprintf(out, " idle %.2f; %s\n", round.idleCpuPercent, round.ending.c_str());
            if (!round.problem.empty()) {
                std::fprintf(out, "  problem: %s\n", round.problem.c_str());
            }
        }
    }
}

// 4, 1, 3 and 2 sort to 1, 2, 3, 4; middle is 2, and an even count gives (2 + 3) / 2 = 2.5, while
// 1, 2, 3 gives 2.
double ResultTable::median(std::size_t relay, int direction, Figure figure) const {
    std::vector<double> values;
    for (const RelayBench::Round& round : results_[relay]) {
        if (round.measured) {
            values.push_back(figure(round, direction));
        }
    }
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Always passes direction 0, so it suits only figures that ignore the direction, as the flood
// figures do; rounds of 10, 14 and 12 at "%.0f" give "12 (10-14)".
std::string ResultTable::spread(std::size_t relay, Figure figure, const char* format) const {
    std::vector<double> values;
    for (const RelayBench::Round& round : results_[relay]) {
        if (round.measured) {
            values.push_back(figure(round, 0));
        }
    }
    if (values.empty()) {
        return "n/a";
    }
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    return formatted(format, median(relay, 0, figure)) + " (" + formatted(format, *lowest) + "-" +
           formatted(format, *highest) + ")";
}

std::optional<std::size_t> ResultTable::relayNamed(const std::string& name) const {
    // Starting at 1, the relay under test is never found by name; on duplicate names the first
    // match wins.
    for (std::size_t relay = 1; relay < relays_.size(); ++relay) {
        if (relays_[relay].name == name) {
            return relay;
        }
    }
    return std::nullopt;
}

void ResultTable::row(std::FILE* out, const std::string& label, int direction, Figure figure,
                      const char* format) const {
    std::fprintf(out, "| %s |", label.c_str());
    for (std::size_t relay = 0; relay < relays_.size(); ++relay) {
        std::string value = formatted(format, median(relay, direction, figure));
        // Compares function pointers: only the loss-free rate row is prefixed ">= ", and only when
        // any measured round has loadBound set in that direction.
        if (figure == highestLossFree && value != "n/a") {
            for (const RelayBench::Round& round : results_[relay]) {
                if (round.measured && round.directions[direction].loadBound) {
                    value.insert(0, ">= ");
                    break;
                }
            }
        }
        std::fprintf(out, " %s |", value.c_str());
    }
    // Each ratio column is relay 0's median over that other relay's.
    const double ours = median(0, direction, figure);
    for (std::size_t other = 1; other < relays_.size(); ++other) {
        std::fprintf(out, " %s |", ratio(ours, median(other, direction, figure)).c_str());
    }
    std::fprintf(out, "\n");
}

void ResultTable::ratioGoal(std::FILE* out, const std::string& text, int direction, Figure figure,
                            std::size_t other, double limit, bool atLeast) const {
    const double ours = median(0, direction, figure);
    const double theirs = median(other, direction, figure);
    std::string verdict = "not measured";
    std::string measured = "n/a";
    // atLeast picks the comparison: ours 96,000 against hand-off's 100,000 is 0.96x, met against
    // 0.95 with atLeast; a missing median or a zero reference gives "not measured".
    if (ours >= 0 && theirs > 0) {
        const double value = ours / theirs;
        measured = formatted("%.2fx", value);
        verdict = (atLeast ? value >= limit : value <= limit) ? "met" : "missed";
    }
    std::fprintf(out, "| %s | %s | %s | %s |\n", text.c_str(), shortName(direction),
                 measured.c_str(), verdict.c_str());
}

void ResultTable::limitGoal(std::FILE* out, const std::string& text, int direction, Figure figure,
                            double limit, const char* format) const {
    const double ours = median(0, direction, figure);
    // "met" when the median is at most the limit; a negative median means no round was measured.
    const std::string verdict = ours < 0 ? "not measured" : (ours <= limit ? "met" : "missed");
    std::fprintf(out, "| %s | %s | %s | %s |\n", text.c_str(), shortName(direction),
                 formatted(format, ours).c_str(), verdict.c_str());
}
