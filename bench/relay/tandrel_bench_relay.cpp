// The relay benchmark: measures the shipped relay against three reference relays under the same
// bounded loads on loopback and prints a Markdown table of medians and ratios. See
// `tandrel_bench_relay --help`.

#include "RelayBench.h"
#include "ResultTable.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace {

// Goes to stderr; `main` prints it and returns 2 both for a bad command line and for an `--only`
// name that matches no relay.
void usage(const char* program) {
    std::fprintf(
        stderr,
        "usage: %s [--tandrel PATH] [--before PATH] [--rounds N] [--idle SECONDS] [--smoke]\n"
        "          [--steps LIST] [--latency SECONDS] [--show SECONDS] [--flood SECONDS]\n"
        "          [--only NAME]...\n"
        "  --tandrel PATH  the relay under test (default: the build's tandrel)\n"
        "  --before PATH   another build of the relay, measured as 'before' in the same\n"
        "                  rounds, so that a change is compared interleaved\n"
        "  --rounds N      rounds, every relay once per round (default 3)\n"
        "  --idle SECONDS  idle measurement per relay and round (default 10)\n"
        "  --smoke         a pass of a few seconds that only checks the harness works\n"
        "  --steps LIST    the stepped rates, comma-separated, or 'none' (default: 5000\n"
        "                  to 200000); give it after --smoke to override the smoke's\n"
        "  --latency SECONDS  length of the latency run at 5,000/s, per direction (default 2)\n"
        "  --show SECONDS  length of the show load, per direction (default 30)\n"
        "  --flood SECONDS  length of each cue run, alone and while device 1 floods\n"
        "                  (default 5; 0 leaves the flood out)\n"
        "  --only NAME     measure only this relay (tandrel, before, raw, hand-off, liblo);\n"
        "                  the first one named is compared with the others\n",
        program);
}

// What the command line asks for: the loads, and the relays in the order they are compared.
struct Request {
    // Starts from `RelayBench::Options` defaults, and only the flags that are given overwrite
    // fields.
    RelayBench::Options options;
    std::string tandrel;
    // An empty path means no 'before' relay is added.
    std::string before;
    // Relay names in the order given; the first one is the relay the others are compared with.
    std::vector<std::string> only;
};

// Splits a comma-separated list with `strtod`. For "5000,20000", the first read stops at ',', the
// loop steps past it, and the second read stops at the end. A list that is empty or "none" leaves
// `rates` empty. A text that is not a number, or a rate of zero or less, fails the whole list.
bool parseRates(const char* list, std::vector<double>& rates) {
    rates.clear();
    for (const char* rate = list; *rate != '\0' && std::strcmp(rate, "none") != 0;) {
        char* end = nullptr;
        rates.push_back(std::strtod(rate, &end));
        if (end == rate || rates.back() <= 0) {
            return false;
        }
        // Any character other than a comma is left in place, so the next `strtod` fails on it.
        // "5000x", for example, is rejected.
        rate = *end == ',' ? end + 1 : end;
    }
    return true;
}

// Flags are applied left to right, so `--smoke` overwrites whatever came before it and later flags
// override the smoke settings. A flag that needs a value but is the last argument falls through to
// the final branch and fails the parse.
std::optional<Request> parse(int argc, char** argv, const std::filesystem::path& here) {
    Request request;
    // By default the relay under test is the build's tandrel, two directories above the directory
    // of this executable.
    request.tandrel = (here / "../../tandrel").lexically_normal().string();
    RelayBench::Options& options = request.options;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        const bool hasValue = index + 1 < argc;
        if (argument == "--tandrel" && hasValue) {
            request.tandrel = argv[++index];
        } else if (argument == "--before" && hasValue) {
            request.before = argv[++index];
        } else if (argument == "--rounds" && hasValue) {
            // `atoi` yields 0 for text that is not a number, so a bad value becomes one round
            // instead of none.
            options.rounds = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--idle" && hasValue) {
            options.idleSeconds = std::max(0.1, std::atof(argv[++index]));
        } else if (argument == "--steps" && hasValue) {
            if (!parseRates(argv[++index], options.stepRates)) {
                return std::nullopt;
            }
        } else if (argument == "--latency" && hasValue) {
            options.latencySeconds = std::max(0.1, std::atof(argv[++index]));
        } else if (argument == "--show" && hasValue) {
            options.showSeconds = std::max(0.1, std::atof(argv[++index]));
        } else if (argument == "--flood" && hasValue) {
            // Zero is allowed here, and it leaves the flood runs out.
            options.floodSeconds = std::max(0.0, std::atof(argv[++index]));
        } else if (argument == "--only" && hasValue) {
            request.only.emplace_back(argv[++index]);
        } else if (argument == "--smoke") {
            // Shrinks every load so one pass finishes in a few seconds.
            options.rounds = 1;
            options.idleSeconds = 0.5;
            options.latencySeconds = 0.4;
            options.cpuCount = 5000;
            options.showSeconds = 0.2;
            options.stepRates = {10000, 40000};
            options.stepSeconds = 0.2;
            options.floodSeconds = 0.3;
        } else {
            return std::nullopt;
        }
    }
    return request;
}

// The relays to measure, the one compared with the others first; empty when --only named one
// that does not exist.
std::vector<RelayBench::Relay> chooseRelays(const Request& request,
                                            const std::filesystem::path& here) {
    // tandrel always comes first, and 'before' follows it when given; both are driven through a
    // settings file, while the references below take their settings as arguments.
    std::vector<RelayBench::Relay> all{
        {"tandrel", request.tandrel, RelayUnderTest::Configuration::settingsFile}};
    if (!request.before.empty()) {
        all.push_back({"before", request.before, RelayUnderTest::Configuration::settingsFile});
    }
    const std::pair<const char*, const char*> references[]{
        {"raw", "tandrel_bench_relay_raw"},
        {"hand-off", "tandrel_bench_relay_handoff"},
        {"liblo", "tandrel_bench_relay_liblo"}};
    for (const auto& [name, program] : references) {
        // Reference relays are expected next to this executable.
        all.push_back({name, (here / program).string(), RelayUnderTest::Configuration::arguments});
    }
    if (request.only.empty()) {
        return all;
    }
    // The result follows the order of the `--only` names, and a name repeated there is measured
    // more than once.
    std::vector<RelayBench::Relay> chosen;
    for (const std::string& name : request.only) {
        const auto found = std::find_if(all.begin(), all.end(),
                                        [&name](const auto& relay) { return relay.name == name; });
        if (found == all.end()) {
            // A single unknown name empties the whole choice, so `main` prints usage instead of
            // measuring part of what was asked.
            return {};
        }
        chosen.push_back(*found);
    }
    return chosen;
}

std::string cpuModel() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        // A test that the line starts with "model name". In a line such as "model name\t: X", the
        // text after ": " is returned.
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown processor";
}

void printHeading() {
    utsname system{};
    uname(&system);
    const std::time_t now = std::time(nullptr);
    char day[32];
    std::strftime(day, sizeof day, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    // Zero-initialised so the heading still prints 0.00 if `getloadavg` fails.
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("Relay benchmark, %s, on %s, %ld cores, Linux %s (load average %.2f at start)\n",
                day, cpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN), system.release, load[0]);
    // Flushed so the heading appears before the long run, even when stdout is a pipe or a file.
    std::fflush(stdout);
}

// Loss and latency are figures, not failures; a relay that would not start, relay or stop
// cleanly, or that corrupted a datagram, is.
bool anyRelayFailed(const std::vector<std::vector<RelayBench::Round>>& results) {
    // A round fails when its `problem` text is non-empty.
    for (const auto& rounds : results) {
        for (const RelayBench::Round& round : rounds) {
            if (!round.problem.empty()) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Resolves the running binary through /proc, so the default paths do not depend on the working
    // directory.
    const std::filesystem::path here = std::filesystem::canonical("/proc/self/exe").parent_path();
    const std::optional<Request> request = parse(argc, argv, here);
    const std::vector<RelayBench::Relay> relays =
        request ? chooseRelays(*request, here) : std::vector<RelayBench::Relay>{};
    if (relays.empty()) {
        usage(argv[0]);
        return 2;
    }
    printHeading();

    RelayBench bench(request->options, relays);
    const auto results = bench.run();
    // The table is printed before the failure check, so the figures stay visible even when a relay
    // failed.
    ResultTable(request->options, relays, results).print(stdout);

    if (anyRelayFailed(results)) {
        std::printf(
            "\nFAILED: a relay did not start, relay or stop cleanly (see 'problem' above)\n");
        // Exit status 1 separates a relay failure from a usage error, which gives 2.
        return 1;
    }
    return 0;
}
