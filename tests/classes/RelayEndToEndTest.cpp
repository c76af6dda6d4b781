// The real tandrel binary, with its own settings folder and real loopback sockets.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/LoopbackSocket.h"
#include "support/OscBytes.h"
#include "support/RelayPeers.h"
#include "support/TandrelProcess.h"
#include "support/TemporaryFolder.h"

namespace {

using testing_support::Bytes;
using testing_support::LoopbackSocket;
using testing_support::OscBytes;
using testing_support::RelayPeers;
using testing_support::TandrelProcess;
using testing_support::TemporaryFolder;

// Shorthands for the OSC packet builders, so each test reads as the datagrams it sends.
constexpr auto bundle = &OscBytes::bundle;
constexpr auto concatenated = &OscBytes::concatenated;
constexpr auto intMessage = &OscBytes::intMessage;
constexpr auto stringMessage = &OscBytes::stringMessage;

// The text that start() waits for in the relay's output before a test sends anything.
constexpr const char* kStarted = "tandrel: relaying";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space before the relay even starts.
constexpr bool kAddressSpaceLimitsRunHere = false;
#else
// Read by the probes of EndpointLinesTellTheRealStateWhateverStandsInTheWay: a probe whose flag is
// false is skipped.
constexpr bool kAddressSpaceLimitsRunHere = true;
#endif
#if defined(__SANITIZE_ADDRESS__)
// UndefinedBehaviorSanitizer, built in with AddressSanitizer, opens a pipe to check a dynamic
// type: with no descriptor left, it reports errors that are not there.
constexpr bool kDescriptorLimitsRunHere = false;
#else
// Likewise gates the probe that starts the relay with only 12 descriptors.
constexpr bool kDescriptorLimitsRunHere = true;
#endif

/// The line of the report on one endpoint ("Orvane", "device 1", "device 2"); empty when
/// there is none.
std::string endpointLine(const std::string& output, const std::string& endpoint) {
    // The space after the name is part of the match. For Orvane the caller passes "Orvane  " with
    // its padding, so the search text ends in the same three spaces the report uses.
    const auto at = output.find("tandrel: " + endpoint + " ");
    if (at == std::string::npos)
        return {};
    // With no newline after the line, find gives npos and the subtraction wraps to a huge count,
    // so substr takes the rest of the output.
    return output.substr(at, output.find('\n', at) - at);
}

/// The port that an endpoint's line says it listens on; none when it says it does not.
std::optional<std::uint16_t> listeningPort(const std::string& line) {
    const std::string listening = " listens on UDP port ";
    const auto at = line.find(listening);
    if (at == std::string::npos)
        return std::nullopt;
    // stoul reads the leading digits and stops at the first space, comma or parenthesis. So "40123
    // (65536 taken as 0..." yields 40123, the port actually bound.
    return static_cast<std::uint16_t>(std::stoul(line.substr(at + listening.size())));
}

/// Whether an endpoint's line says that it receives nothing, and why: "receives nothing: what
/// failed (the system's text)".
bool saysWhyItReceivesNothing(const std::string& line) {
    const auto nothing = line.find(" receives nothing");
    // If " receives nothing" is absent, nothing is npos; both later searches then start past the
    // end and fail, and the function returns false.
    const auto open = line.find(" (", nothing);
    const auto close = line.find("), sends ", open);
    return nothing != std::string::npos && open != std::string::npos &&
           close != std::string::npos && close > open + 2;
}

// Runs the real relay as a child process. RelayPeers supplies the peer sockets (orvane_, device1_,
// device2_) and the listen ports the relay is given, and gtest builds a new fixture, with its own
// home_, for each test.
class RelayEndToEnd : public ::testing::Test, protected RelayPeers {
protected:
    // The relay's settings file, inside the home folder that start() hands to the process.
    std::filesystem::path settingsPath() const { return home_.path() / "tandrel" / "tandrel.conf"; }

    /// Stores settings that aim the relay at the peers and listen on free ports.
    void storeRoutableSettings() {
        UserDefaults settings(settingsPath());
        RelayPeers::storeRoutableSettings(settings);
    }

    // EXPECT rather than ASSERT, so the relay is still returned, and later stopped, even when the
    // start line never comes. The failure message shows everything the relay wrote.
    std::unique_ptr<TandrelProcess> start() {
        auto relay = std::make_unique<TandrelProcess>(home_.path());
        EXPECT_TRUE(relay->waitForOutput(kStarted)) << relay->output();
        return relay;
    }

    /// Ends the relay as a terminal or a service manager would, and checks it ended cleanly:
    /// status 0 (under the sanitizers, also no leak and no error) and its ports free.
    static void stop(TandrelProcess& relay, int signal = SIGTERM) {
        // The ASSERT returns from stop when the relay outlives the signal. An exit by signal, or
        // with any nonzero status, fails the EXPECT.
        relay.signal(signal);
        const std::optional<int> status = relay.waitForExit();
        ASSERT_TRUE(status) << "still running after the signal\n" << relay.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                     << relay.output();
    }

    /// Holds the relay's endpoint lines to what it does: a port that a line says it listens on
    /// relays what comes in, to every endpoint that the lines say it sends to; a line that says
    /// its endpoint receives nothing says why.
    void expectEndpointLinesToTellTheTruth(const TandrelProcess& relay) {
        // Orvane is padded to the width of "device 1" in the report.
        const std::string orvane = endpointLine(relay.output(), "Orvane  ");
        const std::string devices[] = {endpointLine(relay.output(), "device 1"),
                                       endpointLine(relay.output(), "device 2")};
        LoopbackSocket* const devicePeers[] = {&device1_, &device2_};
        // ASSERT ends the check at the first missing line, since the probes below need all three
        // lines.
        for (const std::string& line : {orvane, devices[0], devices[1]}) {
            ASSERT_FALSE(line.empty()) << relay.output();
            if (!listeningPort(line)) {
                EXPECT_TRUE(saysWhyItReceivesNothing(line)) << line;
            }
        }
        const auto sends = [](const std::string& line) {
            return line.find(", sends to ") != std::string::npos;
        };
        // The cue carries Orvane's listen port as its argument. Each device whose line says it
        // sends must get exactly that cue; a device that sends nowhere is not waited on.
        if (const auto port = listeningPort(orvane)) {
            const Bytes cue = intMessage("/probe/orvane", *port);
            orvane_.sendTo(*port, cue);
            for (std::size_t i = 0; i < 2; ++i) {
                if (sends(devices[i])) {
                    EXPECT_EQ(devicePeers[i]->receive(), cue) << orvane << "\n" << devices[i];
                }
            }
        }
        // Devices are probed one after the other, so Orvane's peer receives their answers in
        // order. A deaf device, or an Orvane that sends nowhere, is skipped.
        for (std::size_t i = 0; i < 2; ++i) {
            const auto port = listeningPort(devices[i]);
            if (!port || !sends(orvane))
                continue;
            const Bytes answer = intMessage("/probe/device", *port);
            devicePeers[i]->sendTo(*port, answer);
            EXPECT_EQ(orvane_.receive(), answer) << devices[i] << "\n" << orvane;
        }
    }

    // Passed to each TandrelProcess as its home; settingsPath() lies inside it.
    TemporaryFolder home_;
};

TEST_F(RelayEndToEnd, RelaysMessagesAndBundlesFromOrvaneToBothDevicesFreshlyEncodedInOrder) {
    // Stored before start, so the relay reads ports that reach the peers.
    storeRoutableSettings();
    const auto relay = start();

    const Bytes plain = intMessage("/fader/1", 64);
    const Bytes cue = stringMessage("/cue/go", "12.5");
    // Bytes after the last argument are not part of the message, and a time tag's fraction
    // is not kept: what leaves is the packet encoded anew.
    const Bytes trailing = concatenated(cue, {0xDE, 0xAD, 0xBE, 0xEF});
    const Bytes timed = bundle(0x5C000064, 0x80000000, {plain, cue});
    // timed and timedFresh differ only in the fraction argument: 0x80000000 is sent and 0 must
    // arrive.
    const Bytes timedFresh = bundle(0x5C000064, 0, {plain, cue});

    // Each sent datagram lines up by index with what both devices must receive: trailing turns
    // into cue and timed into timedFresh.
    std::vector<Bytes> sent = {plain, trailing, timed};
    std::vector<Bytes> expected = {plain, cue, timedFresh};
    // 200 numbered messages make any loss or reordering show up as a mismatch at a known index.
    for (std::int32_t i = 0; i < 200; ++i) {
        sent.push_back(intMessage("/sequence", i));
        expected.push_back(sent.back());
    }
    for (const Bytes& datagram : sent)
        orvane_.sendTo(orvaneListen_, datagram);
    // Device 1 is drained first, and device 2's copies wait in its socket's receive buffer
    // meanwhile. ASSERT stops at the first gap, since every later index would mismatch too.
    for (LoopbackSocket* device : {&device1_, &device2_}) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::optional<Bytes> received = device->receive();
            ASSERT_TRUE(received) << "datagram " << i << " missing\n" << relay->output();
            ASSERT_EQ(*received, expected[i]) << "datagram " << i;
        }
    }
    // Reached only once both devices got all 203 datagrams; stop then checks for exit status 0.
    stop(*relay);
}

TEST_F(RelayEndToEnd, DatagramsFromEitherDeviceReachOrvaneAndNeverTheOtherDevice) {
    storeRoutableSettings();
    const auto relay = start();

    const Bytes fromDevice1 = intMessage("/device/1", 1);
    const Bytes fromDevice2 = intMessage("/device/2", 2);
    // Each device sends to its own listen port on the relay, and each datagram must reach Orvane's
    // peer before the next is sent.
    device1_.sendTo(device1Listen_, fromDevice1);
    EXPECT_EQ(orvane_.receive(), fromDevice1);
    device2_.sendTo(device2Listen_, fromDevice2);
    EXPECT_EQ(orvane_.receive(), fromDevice2);

    // Both were routed before this one, so it is the first either device sees.
    const Bytes fence = intMessage("/fence", 3);
    orvane_.sendTo(orvaneListen_, fence);
    EXPECT_EQ(device1_.receive(), fence);
    EXPECT_EQ(device2_.receive(), fence);
    stop(*relay);
}

TEST_F(RelayEndToEnd, DatagramsThatDoNotDecodeAreNotRelayed) {
    storeRoutableSettings();
    const auto relay = start();

    // Five datagrams that must not decode. Each is sent to both Orvane's and device 1's listen
    // ports.
    const std::vector<Bytes> undecodable = {
        {},                                                       // empty
        {'#', 'b', 'u', 'n'},                                     // bundle head cut short
        {'/', 'a', 0, 0},                                         // no type tags
        {'/', 'a', 0, 0, ',', 'h', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, // unsupported type
        {'/', 'a', 0, 0, ',', 'i', 0, 0, 0, 0, 0},                // int32 cut short
    };
    for (const Bytes& datagram : undecodable) {
        orvane_.sendTo(orvaneListen_, datagram);
        device1_.sendTo(device1Listen_, datagram);
    }
    const Bytes fromOrvane = intMessage("/valid/orvane", 1);
    const Bytes fromDevice = intMessage("/valid/device", 2);
    orvane_.sendTo(orvaneListen_, fromOrvane);
    device1_.sendTo(device1Listen_, fromDevice);
    // The valid messages went out last, so each peer's first datagram being the valid one shows
    // that none of the undecodable ones got through.
    EXPECT_EQ(device1_.receive(), fromOrvane);
    EXPECT_EQ(device2_.receive(), fromOrvane);
    EXPECT_EQ(orvane_.receive(), fromDevice);
    stop(*relay);
}

TEST_F(RelayEndToEnd, FirstStartWritesAllEightKeysWithTheirDefaults) {
    // Nothing is stored before start, so every key takes its default.
    const auto relay = start();
    stop(*relay);

    // Read after stop, so the file holds what the relay wrote.
    const UserDefaults settings(settingsPath());
    EXPECT_EQ(settings.integerForKey("orvaneSendPort"), 5000);
    EXPECT_EQ(settings.integerForKey("orvaneListenPort"), 5001);
    EXPECT_EQ(settings.stringForKey("device1Host"), "localhost");
    EXPECT_EQ(settings.integerForKey("device1SendPort"), 5011);
    EXPECT_EQ(settings.integerForKey("device1ListenPort"), 5010);
    EXPECT_EQ(settings.stringForKey("device2Host"), "localhost");
    EXPECT_EQ(settings.integerForKey("device2SendPort"), 5021);
    EXPECT_EQ(settings.integerForKey("device2ListenPort"), 5020);
    EXPECT_NE(relay->output().find("127.0.0.1 port 5000"), std::string::npos) << relay->output();
}

TEST_F(RelayEndToEnd, StoredValuesAreRestoredAZeroPortTakesItsDefaultAnEmptyHostStaysEmpty) {
    storeRoutableSettings();
    {
        // Scoped so this settings object is gone before the relay reads the file.
        UserDefaults settings(settingsPath());
        // A zero send port is taken as its default, 5000, as the report below shows. An empty host
        // is kept, and that endpoint sends nowhere.
        settings.setInteger(0, "orvaneSendPort");
        settings.setValue("", "device2Host");
    }
    const auto relay = start();
    EXPECT_NE(relay->output().find("Orvane   listens on UDP port " + std::to_string(orvaneListen_) +
                                   ", sends to 127.0.0.1 port 5000\n"),
              std::string::npos)
        << relay->output();
    EXPECT_NE(relay->output().find("device 2 listens on UDP port " +
                                   std::to_string(device2Listen_) + ", sends nowhere: no host\n"),
              std::string::npos)
        << relay->output();

    const Bytes first = intMessage("/first", 1);
    const Bytes second = intMessage("/second", 2);
    orvane_.sendTo(orvaneListen_, first);
    EXPECT_EQ(device1_.receive(), first);
    orvane_.sendTo(orvaneListen_, second);
    EXPECT_EQ(device1_.receive(), second);
    // The first datagram has been routed completely by now: device 2, without a sender,
    // got nothing.
    EXPECT_EQ(device2_.receive(std::chrono::milliseconds(0)), std::nullopt);
    stop(*relay);

    const UserDefaults settings(settingsPath());
    // The stored zero has been replaced by the default it was taken as, while the empty host is
    // stored as it was.
    EXPECT_EQ(settings.integerForKey("orvaneSendPort"), 5000);
    EXPECT_EQ(settings.integerForKey("orvaneListenPort"), orvaneListen_);
    EXPECT_EQ(settings.stringForKey("device1Host"), "localhost");
    EXPECT_EQ(settings.integerForKey("device1SendPort"), device1_.port());
    EXPECT_EQ(settings.stringForKey("device2Host"), "");
    EXPECT_EQ(settings.integerForKey("device2SendPort"), device2_.port());
    EXPECT_EQ(settings.integerForKey("device2ListenPort"), device2Listen_);
}

TEST_F(RelayEndToEnd, EqualListenPortsLeaveTheLaterEndpointDeafAndTheOthersWorking) {
    storeRoutableSettings();
    // Device 1 is given the port Orvane listens on, so one of the two binds fails and the output
    // holds a "bind: " message.
    UserDefaults(settingsPath()).setInteger(orvaneListen_, "device1ListenPort");
    const auto relay = start();
    EXPECT_NE(relay->output().find("bind: "), std::string::npos) << relay->output();

    const Bytes fromOrvane = intMessage("/orvane", 1);
    orvane_.sendTo(orvaneListen_, fromOrvane);
    // Orvane still receives and both devices still send. Device 1 is not probed as a listener,
    // since its port is taken.
    EXPECT_EQ(device1_.receive(), fromOrvane);
    EXPECT_EQ(device2_.receive(), fromOrvane);
    const Bytes fromDevice2 = intMessage("/device/2", 2);
    device2_.sendTo(device2Listen_, fromDevice2);
    EXPECT_EQ(orvane_.receive(), fromDevice2);
    stop(*relay);
}

TEST_F(RelayEndToEnd, CorruptSettingsFileIsReportedAndUnreadableKeysTakeTheirDefaults) {
    std::filesystem::create_directories(settingsPath().parent_path());
    std::ofstream(settingsPath()) << "orvaneSendPort=" << orvane_.port() << "\n"
                                  << "orvaneListenPort=" << orvaneListen_ << "\n"
                                  << "device1Host=localhost\n"
                                  << "device1SendPort=" << device1_.port() << "\n"
                                  << "device1ListenPort=" << device1Listen_ << "\n"
                                  << "device2Host=\\q\n"
                                  << "device2SendPort=50x1\n"
                                  << "device2ListenPort=" << device2Listen_ << "\n"
                                  << "\xFF\xFE garbage without a separator\n";
    const auto relay = start();
    for (const char* line : {"tandrel.conf:6: ", "tandrel.conf:9: "})
        EXPECT_NE(relay->output().find(line), std::string::npos) << relay->output();

    const Bytes fromOrvane = intMessage("/orvane", 1);
    orvane_.sendTo(orvaneListen_, fromOrvane);
    // Keys that read well still work: Orvane's ports, device 1's route and device 2's listen port.
    EXPECT_EQ(device1_.receive(), fromOrvane);
    const Bytes fromDevice2 = intMessage("/device/2", 2);
    device2_.sendTo(device2Listen_, fromDevice2);
    EXPECT_EQ(orvane_.receive(), fromDevice2);
    stop(*relay);

    const UserDefaults settings(settingsPath());
    // The keys that could not be read are written back with their defaults.
    EXPECT_EQ(settings.stringForKey("device2Host"), "localhost");
    EXPECT_EQ(settings.integerForKey("device2SendPort"), 5021);
}

TEST_F(RelayEndToEnd, TerminationSignalsEndTheRelayWithStatusZeroAndFreeItsPorts) {
    // Each signal gets a fresh relay on the same stored ports, so the second run can only start
    // once the first has freed them.
    for (const int signal : {SIGTERM, SIGINT}) {
        storeRoutableSettings();
        const auto relay = start();
        const Bytes datagram = intMessage("/before/stop", signal);
        // A relayed datagram shows the relay is running before it is signalled.
        orvane_.sendTo(orvaneListen_, datagram);
        EXPECT_EQ(device1_.receive(), datagram);
        EXPECT_EQ(device2_.receive(), datagram);
        stop(*relay, signal);
        // portIsFree on each listen port checks that nothing holds it after the exit.
        for (const std::uint16_t port : {orvaneListen_, device1Listen_, device2Listen_})
            EXPECT_TRUE(LoopbackSocket::portIsFree(port))
                << "port " << port << " after signal " << signal;
    }
}

TEST_F(RelayEndToEnd, EndpointLinesTellTheRealStateWhateverStandsInTheWay) {
    // Decimal text of a port, for the expected report lines.
    const auto port = [](std::int32_t number) {
        return std::to_string(number);
    };
    // what labels the trace, and runsHere gates the probe. launcher is put before the relay's
    // command, adjust changes the stored settings, and reported lists text the output must
    // contain.
    const struct Probe {
        std::string what;
        bool runsHere;
        std::vector<std::string> launcher;
        std::function<void(UserDefaults&)> adjust;
        std::vector<std::string> reported;
    } probes[] = {
        {"too few descriptors",
         kDescriptorLimitsRunHere,
         {"prlimit", "--nofile=12", "--"},
         {},
         {"no socket (Too many open files)"}},
        {"100 MiB of address space",
         kAddressSpaceLimitsRunHere,
         {"prlimit", "--as=104857600", "--"},
         {},
         {}},
        {"listen ports that sockets of the peers hold",
         true,
         {},
         [&](UserDefaults& settings) {
             // Each listen port is set to a port a peer's socket already holds, in a ring, so all
             // three binds fail with Address already in use.
             settings.setInteger(device1_.port(), "orvaneListenPort");
             settings.setInteger(device2_.port(), "device1ListenPort");
             settings.setInteger(orvane_.port(), "device2ListenPort");
         },
         {"Orvane   receives nothing: cannot bind UDP port " + port(device1_.port()) +
              " (Address already in use)",
          "device 1 receives nothing: cannot bind UDP port " + port(device2_.port()) +
              " (Address already in use)",
          "device 2 receives nothing: cannot bind UDP port " + port(orvane_.port()) +
              " (Address already in use)"}},
        {"a listen port whose low 16 bits are 0",
         true,
         {},
         [](UserDefaults& settings) { settings.setInteger(65536, "orvaneListenPort"); },
         {"(65536 taken as 0: a port the system chose), sends to 127.0.0.1"}},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.what);
        // A probe whose limit cannot run in this build checks nothing.
        if (!probe.runsHere)
            continue;
        // Each probe starts from the routable settings, then applies its own change.
        storeRoutableSettings();
        if (probe.adjust) {
            UserDefaults settings(settingsPath());
            probe.adjust(settings);
        }
        // When present, the launcher wraps the relay's command, so the prlimit limits apply to the
        // relay alone; 104857600 is 100 × 1024 × 1024 bytes.
        TandrelProcess relay(home_.path(), probe.launcher);
        // An ASSERT inside the loop ends the whole test at the first relay that never starts.
        ASSERT_TRUE(relay.waitForOutput(kStarted)) << relay.output();
        for (const std::string& text : probe.reported)
            EXPECT_NE(relay.output().find(text), std::string::npos) << text << "\n"
                                                                    << relay.output();
        // Beyond the expected texts, every line must also match what the relay really does.
        expectEndpointLinesToTellTheTruth(relay);
        stop(relay);
    }
}

TEST_F(RelayEndToEnd, AStandardErrorThatNobodyReadsAnyMoreNeitherStopsNorEndsTheRelay) {
    storeRoutableSettings();
    // Built directly rather than with start(), because its output is closed before any start line
    // could be waited for.
    TandrelProcess relay(home_.path());
    // Every line the relay writes from now on finds nobody reading.
    relay.closeOutput();

    // Nothing tells when it has started: it relays once it has.
    const Bytes cue = intMessage("/cue/go", 1);
    std::optional<Bytes> relayed;
    // Up to 150 tries of 200 ms, about 30 s in all. The cue is resent on each try, so device 1 may
    // receive several copies; only the first is compared.
    for (int attempt = 0; attempt < 150 && !relayed; ++attempt) {
        orvane_.sendTo(orvaneListen_, cue);
        relayed = device1_.receive(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(relayed, cue);
    // stop still requires exit status 0, so failed writes to the closed output must not have ended
    // the relay.
    stop(relay);
}

} // namespace
