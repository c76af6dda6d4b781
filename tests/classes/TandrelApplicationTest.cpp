/*
 * Checks the one-line-per-endpoint text the application reports, both as a whole and as single
 * changes are made through its controller. The fixture stores the peers' routable settings before
 * `start()` so that start-up binds and aims every endpoint at them. It then subscribes to change
 * reports, and each test reads and clears them with `takeReported()`. The rows and steps within a
 * test depend on the state left by the ones before them, so their order matters.
 */
#include "classes/TandrelApplication.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "classes/TandrelController.h"
#include "common/osc/KXOSCListener.h"
#include "platform/UserDefaults.h"
#include "support/RelayPeers.h"
#include "support/TemporaryFolder.h"

namespace {

using testing_support::RelayPeers;
using testing_support::TemporaryFolder;

class TandrelApplicationTest : public ::testing::Test, protected RelayPeers {
protected:
    // Settings must be written before `start()` reads them. The report callback is set only after
    // `start()`, so it cannot receive anything start-up reports and `reported_` begins empty.
    void SetUp() override {
        storeRoutableSettings(settings_);
        application_.start();
        // Reports are appended rather than assigned, so one change that reports several lines
        // leaves them all in order.
        application_.reportChanges([this](std::string_view lines) { reported_ += lines; });
    }

    TandrelController& controller() { return application_.controller(); }
    static std::string port(std::int32_t number) { return std::to_string(number); }

    /// What the last change reported, forgotten once read.
    std::string takeReported() { return std::exchange(reported_, std::string()); }

    // Members are built in declaration order: the folder must exist before `settings_` takes a
    // path inside it, and `settings_` must exist before `application_` is given it.
    TemporaryFolder folder_;
    UserDefaults settings_{folder_.path() / "tandrel.conf"};
    TandrelApplication application_{settings_};
    std::string reported_;
};

// Orvane's name is padded with spaces so that its line lines up with the two device lines.
TEST_F(TandrelApplicationTest, TheReportSaysWhatEachEndpointListensOnAndSendsTo) {
    EXPECT_EQ(application_.endpointReport(),
              "tandrel: Orvane   listens on UDP port " + port(orvaneListen_) +
                  ", sends to 127.0.0.1 port " + port(orvane_.port()) + "\n" +
                  "tandrel: device 1 listens on UDP port " + port(device1Listen_) +
                  ", sends to localhost port " + port(device1_.port()) + "\n" +
                  "tandrel: device 2 listens on UDP port " + port(device2Listen_) +
                  ", sends to 127.0.0.1 port " + port(device2_.port()) + "\n");
}

TEST_F(TandrelApplicationTest, EachChangeReportsWhyItsEndpointReceivesOrSendsNothing) {
    TandrelController& c = controller();
    const std::string device1 = "tandrel: device 1 listens on UDP port " + port(device1Listen_);
    const std::string sendsToDevice1 = ", sends to localhost port " + port(device1_.port()) + "\n";
    // Each row changes one thing and expects exactly one line for device 1. The rows run in order
    // and build on one another, so row two undoes row one's failed bind, and the "localhost" row
    // restores the host after the bad ones.
    const struct {
        std::function<void()> change;
        std::string line;
    } cases[] = {
        // The peer's own socket holds 127.0.0.1 at that port.
        {[&] { c.setDevice1ListenPort(orvane_.port()); },
         "tandrel: device 1 receives nothing: cannot bind UDP port " + port(orvane_.port()) +
             " (Address already in use)" + sendsToDevice1},
        {[&] { c.setDevice1ListenPort(device1Listen_); }, device1 + sendsToDevice1},
        {[&] { c.setDevice1Host(""); }, device1 + ", sends nowhere: no host\n"},
        {[&] { c.setDevice1Host(std::nullopt); }, device1 + ", sends nowhere: no host\n"},
        {[&] { c.setDevice1Host("h\xC3\xB4st"); },
         device1 + ", sends nowhere: \"h\xC3\xB4st\" is not an ASCII host name\n"},
        {[&] { c.setDevice1Host(std::string("local\0host\"\n", 12)); },
         device1 + ", sends nowhere: \"local\\x00host\\x22\\x0A\" is not an ASCII host name\n"},
        {[&] { c.setDevice1Host("localhost"); }, device1 + sendsToDevice1},
        {[&] { c.setDevice1SendPort(device1_.port() + 65536); },
         device1 + ", sends to localhost port " + port(device1_.port() + 65536) + " (taken as " +
             port(device1_.port()) + ")\n"},
    };
    for (const auto& row : cases) {
        row.change();
        EXPECT_EQ(takeReported(), row.line);
    }
}

TEST_F(TandrelApplicationTest, AListenPortWhoseLow16BitsAreZeroReportsThePortTheSystemChose) {
    // Both 0 and 65536 have zero in their low 16 bits. The listener therefore binds to a port the
    // system picks, and the report names that bound port alongside what was asked.
    for (const std::int32_t asked : {0, 65536}) {
        controller().setDevice2ListenPort(asked);
        // `boundPort()` yields the port actually bound, and it must be a real, nonzero one for the
        // report to name it.
        const auto& bound = controller().endpoint(Endpoint::Device2).listener()->boundPort();
        ASSERT_TRUE(bound) << asked;
        EXPECT_NE(*bound, 0);
        const std::string askedText = asked == 0 ? "0" : "65536 taken as 0";
        EXPECT_EQ(takeReported(), "tandrel: device 2 listens on UDP port " + port(*bound) + " (" +
                                      askedText + ": a port the system chose), sends to " +
                                      "127.0.0.1 port " + port(device2_.port()) + "\n");
    }
}

TEST_F(TandrelApplicationTest, ASenderAimedAtOneOfTheRelaysOwnListenersIsReportedWhileItIsSo) {
    TandrelController& c = controller();
    using Endpoint = TandrelController::Endpoint;
    const std::string device1Listens = "tandrel: device 1 listens on UDP port " +
                                       port(device1Listen_) + ", sends to localhost port " +
                                       port(orvaneListen_);

    // Device 1's host is localhost, so pointing its send port at Orvane's listen port sends into
    // the relay's own listener.
    c.setDevice1SendPort(orvaneListen_);
    EXPECT_EQ(takeReported(), device1Listens + ", back into this relay (its Orvane listen port)\n");
    EXPECT_EQ(c.listenerReachedBy(Endpoint::Device1), Endpoint::Orvane);

    // Moving the listener away changes device 1's line too, and back again.
    c.setOrvaneListenPort(spareListen_);
    // Moving Orvane's listener away reports Orvane's own line and then device 1's line, now
    // without the "back into" note.
    EXPECT_EQ(takeReported(), "tandrel: Orvane   listens on UDP port " + port(spareListen_) +
                                  ", sends to 127.0.0.1 port " + port(orvane_.port()) + "\n" +
                                  device1Listens + "\n");
    // Orvane's old port is now free, so device 2 can take it, and device 1's line names device 2
    // as the listener it reaches.
    c.setDevice2ListenPort(orvaneListen_);
    EXPECT_EQ(takeReported(), "tandrel: device 2 listens on UDP port " + port(orvaneListen_) +
                                  ", sends to 127.0.0.1 port " + port(device2_.port()) + "\n" +
                                  device1Listens +
                                  ", back into this relay (its device 2 listen port)\n");

    // 0.0.0.0 reaches this machine too; another machine's address never does.
    c.setOrvaneSendPort(device1Listen_);
    EXPECT_EQ(c.listenerReachedBy(Endpoint::Orvane), Endpoint::Device1);
    c.setDevice2Host("0.0.0.0");
    c.setDevice2SendPort(spareListen_);
    EXPECT_EQ(c.listenerReachedBy(Endpoint::Device2), Endpoint::Orvane);
    c.setDevice2Host("192.0.2.1"); // reserved for documentation: never this machine
    EXPECT_EQ(c.listenerReachedBy(Endpoint::Device2), std::nullopt);
}

} // namespace
