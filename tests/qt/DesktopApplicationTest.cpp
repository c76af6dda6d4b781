// The shipped binary, started without a display and on one of the test's own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/LoopbackSocket.h"
#include "support/Occurrences.h"
#include "support/OscBytes.h"
#include "support/TandrelProcess.h"
#include "support/TemporaryFolder.h"
#include "support/VirtualDisplay.h"

namespace {

using testing_support::Bytes;
using testing_support::LoopbackSocket;
using testing_support::occurrences;
using testing_support::OscBytes;
using testing_support::TandrelProcess;
using testing_support::TemporaryFolder;
using testing_support::VirtualDisplay;

// A window on X starts Qt's accessibility bridge, whose D-Bus thread runs in Qt, which is not
// built with ThreadSanitizer: it reports races there whose locking it cannot see.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

constexpr const char* kOffscreenNotice = "running without a window, on Qt's offscreen platform";

// Starts the binary with no display in its environment and QT_QPA_PLATFORM as given (unset
// when empty).
std::unique_ptr<TandrelProcess> startWithoutDisplay(const std::filesystem::path& home,
                                                    const std::string& platform) {
    const char* const chosen = std::getenv("QT_QPA_PLATFORM");
    const std::string testPlatform = chosen != nullptr ? chosen : "offscreen";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (platform.empty())
        ::unsetenv("QT_QPA_PLATFORM");
    else
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    auto relay = std::make_unique<TandrelProcess>(home);
    ::setenv("QT_QPA_PLATFORM", testPlatform.c_str(), 1);
    return relay;
}

/// The relay's settings: Orvane's sends to `orvane`, device 1's to `device`, device 2 without a
/// host, and the three listen ports as given.
void writeSettings(const std::filesystem::path& home, const LoopbackSocket& orvane,
                   const LoopbackSocket& device, const std::vector<std::uint16_t>& listen) {
    UserDefaults store(home / "tandrel" / "tandrel.conf");
    store.setInteger(orvane.port(), "orvaneSendPort");
    store.setInteger(listen[0], "orvaneListenPort");
    store.setValue("127.0.0.1", "device1Host");
    store.setInteger(device.port(), "device1SendPort");
    store.setInteger(listen[1], "device1ListenPort");
    store.setValue("", "device2Host");
    store.setInteger(listen[2], "device2ListenPort");
}

/// Starts the binary as a desktop session would, but without the session's runtime folder:
/// on the X display named (the offscreen platform for none), with the test's platform choice
/// unset.
std::unique_ptr<TandrelProcess> startInPlainSession(const std::filesystem::path& home,
                                                    const std::optional<std::string>& display) {
    const char* const chosen = std::getenv("QT_QPA_PLATFORM");
    const std::string testPlatform = chosen != nullptr ? chosen : "offscreen";
    const char* const runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> testRuntime =
        runtime != nullptr ? std::optional<std::string>(runtime) : std::nullopt;
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_RUNTIME_DIR");
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    const std::optional<std::string> testSanitizer =
        sanitizer != nullptr ? std::optional<std::string>(sanitizer) : std::nullopt;
    if (display) {
        ::setenv("DISPLAY", display->c_str(), 1);
        // Qt's X keyboard library hands strndup a name without a final NUL, within the bound
        // it gives: correct, but what AddressSanitizer's strict string checks report.
        if (testSanitizer)
            ::setenv("ASAN_OPTIONS", (*testSanitizer + ":strict_string_checks=0").c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    auto relay = std::make_unique<TandrelProcess>(home);
    ::unsetenv("DISPLAY");
    if (testSanitizer)
        ::setenv("ASAN_OPTIONS", testSanitizer->c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", testPlatform.c_str(), 1);
    if (testRuntime)
        ::setenv("XDG_RUNTIME_DIR", testRuntime->c_str(), 1);
    return relay;
}

bool endedWithStatusZero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(DesktopApplication, WithoutADisplayRunsOffscreenRelaysAndSaysSoOnce) {
    const struct {
        const char* platform;
        int signal;
        std::size_t notices;
    } runs[] = {
        {"", SIGTERM, 1},
        {"", SIGINT, 1},
        // A platform chosen by the user is theirs: nothing to say.
        {"offscreen", SIGTERM, 0},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string("QT_QPA_PLATFORM=") + run.platform);
        TemporaryFolder home;
        LoopbackSocket orvane;
        LoopbackSocket device;
        const auto listen = LoopbackSocket::unusedPorts(3);
        writeSettings(home.path(), orvane, device, listen);
        const auto relay = startWithoutDisplay(home.path(), run.platform);
        ASSERT_TRUE(relay->waitForOutput("tandrel: relaying")) << relay->output();
        EXPECT_EQ(occurrences(relay->output(), kOffscreenNotice), run.notices) << relay->output();

        const Bytes cue = OscBytes::intMessage("/cue/go", 3);
        orvane.sendTo(listen[0], cue);
        EXPECT_EQ(device.receive(), cue);

        relay->signal(run.signal);
        const auto status = relay->waitForExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << relay->output();
        EXPECT_TRUE(LoopbackSocket::portIsFree(listen[0]));
    }
}

// Closing the terminal that started the relay ends a relay without a window, as SIGTERM does;
// one whose window is on a display runs on (the window is how it ends) and says so once. On
// both, standard error carries only the relay's own lines, none of Qt's notes on a session
// without a runtime folder or on the offscreen platform.
TEST(DesktopApplication, AHangUpEndsOnlyARelayWithoutAWindowAndStandardErrorIsTheRelays) {
    const VirtualDisplay x;
    for (const bool windowed : {false, true}) {
        SCOPED_TRACE(windowed ? "window on Xvfb" : "no display");
        if (windowed && kUnderThreadSanitizer)
            GTEST_SKIP() << "Qt's D-Bus thread under ThreadSanitizer";
        if (windowed && !x.name())
            GTEST_SKIP() << x.problem();
        TemporaryFolder home;
        LoopbackSocket orvane;
        LoopbackSocket device;
        const auto listen = LoopbackSocket::unusedPorts(3);
        writeSettings(home.path(), orvane, device, listen);
        const auto relay =
            startInPlainSession(home.path(), windowed ? x.name() : std::optional<std::string>());
        ASSERT_TRUE(relay->waitForOutput("tandrel: relaying")) << relay->output();

        relay->signal(SIGHUP);
        if (windowed) {
            ASSERT_TRUE(relay->waitForOutput("hang-up (SIGHUP) ignored")) << relay->output();
            relay->signal(SIGHUP);
            const Bytes cue = OscBytes::intMessage("/cue/go", 4);
            orvane.sendTo(listen[0], cue);
            EXPECT_EQ(device.receive(), cue) << "still relaying";
            relay->signal(SIGTERM);
        }
        const auto status = relay->waitForExit();
        EXPECT_TRUE(endedWithStatusZero(status)) << relay->output();
        EXPECT_TRUE(LoopbackSocket::portIsFree(listen[0]));
        EXPECT_EQ(occurrences(relay->output(), "hang-up"), windowed ? 1U : 0U) << relay->output();
        std::istringstream output(relay->output());
        for (std::string line; std::getline(output, line);)
            EXPECT_TRUE(line.starts_with("tandrel: ")) << line;
    }
}

// What Qt says when it cannot open the display is what the person must read to mend it.
TEST(DesktopApplication, ADisplayThatCannotBeOpenedIsStillSaid) {
    TemporaryFolder home;
    // No X server listens on a display number this large.
    const auto relay = startInPlainSession(home.path(), ":65000");
    const auto status = relay->waitForExit();
    ASSERT_TRUE(status);
    EXPECT_FALSE(endedWithStatusZero(status));
    EXPECT_NE(relay->output().find("could not connect to display :65000"), std::string::npos)
        << relay->output();
}

} // namespace
