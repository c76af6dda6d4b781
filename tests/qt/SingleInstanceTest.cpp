// One relay per settings file, tried with real starts of the shipped binary.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>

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

constexpr const char* kRelaying = "tandrel: relaying";

bool exitedWithZero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class SingleInstanceTest : public ::testing::Test, protected RelayPeers {
protected:
    SingleInstanceTest() {
        UserDefaults store(settingsPath());
        storeRoutableSettings(store);
    }

    std::filesystem::path settingsPath() const { return home_.path() / "tandrel" / "tandrel.conf"; }

    /// Whether a cue from Orvane still reaches device 1 through the relay.
    bool relays() {
        const Bytes cue = OscBytes::intMessage("/cue/go", 7);
        orvane_.sendTo(orvaneListen_, cue);
        return device1_.receive() == cue;
    }

    TemporaryFolder home_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverToTheRunningRelayAndEnds) {
    TandrelProcess first(home_.path());
    ASSERT_TRUE(first.waitForOutput(kRelaying)) << first.output();

    TandrelProcess second(home_.path());
    const auto status = second.waitForExit();
    EXPECT_TRUE(exitedWithZero(status)) << second.output();
    EXPECT_NE(second.output().find("tandrel: Tandrel already runs on " + settingsPath().string()),
              std::string::npos)
        << second.output();
    EXPECT_NE(second.output().find("tandrel: handed over: its window was brought to the front"),
              std::string::npos)
        << second.output();
    // It ended before binding anything: no port was tried, no endpoint reported.
    EXPECT_EQ(second.output().find("bind"), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find(kRelaying), std::string::npos) << second.output();

    EXPECT_TRUE(first.waitForOutput("tandrel: a second start was handed over to this relay"))
        << first.output();
    EXPECT_TRUE(relays());

    // The lock goes with the relay: the next start runs.
    first.signal(SIGTERM);
    EXPECT_TRUE(exitedWithZero(first.waitForExit())) << first.output();
    TandrelProcess next(home_.path());
    EXPECT_TRUE(next.waitForOutput(kRelaying)) << next.output();
    EXPECT_TRUE(relays());
}

TEST_F(SingleInstanceTest, LockOfARelayThatWasKilledDoesNotBlockTheNextStart) {
    {
        TandrelProcess killed(home_.path());
        ASSERT_TRUE(killed.waitForOutput(kRelaying)) << killed.output();
        killed.signal(SIGKILL);
        const auto status = killed.waitForExit();
        ASSERT_TRUE(status && WIFSIGNALED(*status));
    }
    ASSERT_TRUE(std::filesystem::exists(settingsPath().string() + ".lock"))
        << "the killed relay left its lock file behind";

    TandrelProcess next(home_.path());
    ASSERT_TRUE(next.waitForOutput(kRelaying)) << next.output();
    EXPECT_TRUE(relays());
    // And it answers later starts in its turn.
    TandrelProcess second(home_.path());
    EXPECT_TRUE(exitedWithZero(second.waitForExit())) << second.output();
    EXPECT_TRUE(next.waitForOutput("handed over")) << next.output();
}

TEST_F(SingleInstanceTest, StartWaitingForARelayThatDoesNotAnswerStopsAtCtrlC) {
    TandrelProcess hung(home_.path());
    ASSERT_TRUE(hung.waitForOutput(kRelaying)) << hung.output();
    hung.signal(SIGSTOP);

    // The relay takes SIGINT in a thread of its own once it runs; a start still waiting for the
    // running relay's answer ends at once, as any program does.
    TandrelProcess second(home_.path());
    ASSERT_TRUE(second.waitForOutput("handing over to it")) << second.output();
    second.signal(SIGINT);
    const auto status = second.waitForExit();
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << second.output();
    hung.signal(SIGCONT);
}

TEST_F(SingleInstanceTest, RelaysOnDifferentSettingsFilesRunSideBySide) {
    TandrelProcess first(home_.path());
    ASSERT_TRUE(first.waitForOutput(kRelaying)) << first.output();

    // Chosen while the first relay holds its ports, so that none of them comes up again.
    TemporaryFolder otherHome;
    const auto otherListen = LoopbackSocket::unusedPorts(3);
    {
        UserDefaults store(otherHome.path() / "tandrel" / "tandrel.conf");
        storeRoutableSettings(store);
        store.setInteger(otherListen[0], "orvaneListenPort");
        store.setInteger(otherListen[1], "device1ListenPort");
        store.setInteger(otherListen[2], "device2ListenPort");
    }
    TandrelProcess other(otherHome.path());
    ASSERT_TRUE(other.waitForOutput(kRelaying)) << other.output();

    EXPECT_TRUE(relays());
    const Bytes cue = OscBytes::intMessage("/cue/other", 8);
    orvane_.sendTo(otherListen[0], cue);
    EXPECT_EQ(device1_.receive(), cue);
}

} // namespace
