/*
 * Tests of the settings window over a relay that the test drives from outside. The fixture keeps a
 * store file in a temporary folder, a window built on that store, and a RunLoopAdapter that has Qt
 * serve the main RunLoop, so the relay's work runs inside Qt's event loop as in the application. A
 * test seeds the store if it needs to, then calls start(), which reads the store, so seeding must
 * come first. It then types into fields found by object name and checks the controller, the store
 * reopened from disk, the notes and status labels, and datagrams exchanged with the RelayPeers
 * sockets. SetUp points the XDG config variables at folders under the temporary folder, and
 * TearDown restores them, so autostart entries are read and written there.
 */
#include "platform/qt/SettingsWindow.h"

#include <QCheckBox>
#include <QDialog>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QtPrinters.h"
#include "classes/TandrelApplication.h"
#include "classes/TandrelController.h"
#include "common/osc/KXOSCAddress.h"
#include "common/osc/KXOSCMessage.h"
#include "common/osc/KXOSCSender.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/qt/RunLoopAdapter.h"
#include "support/LoopbackSocket.h"
#include "support/OscBytes.h"
#include "support/RelayPeers.h"
#include "support/TemporaryFolder.h"

namespace {

using testing_support::Bytes;
using testing_support::LoopbackSocket;
using testing_support::OscBytes;
using testing_support::RelayPeers;
using testing_support::TemporaryFolder;

// Bounds every qWaitFor below and the timers that close dialogs or menus, so a relay that never
// delivers fails the test after 10 s instead of hanging it.
constexpr int kWaitLimitMs = 10000;

// The window on a store of its own, with the main run loop served by Qt as in the application.
class SettingsWindowTest : public ::testing::Test, protected RelayPeers {
protected:
    // The start at login is looked up in config folders of the test's own, never the user's.
    void SetUp() override {
        // Both variables are saved before either is changed, so TearDown can put each one back.
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
            // A variable that was unset is saved as nullopt, so TearDown unsets it again instead
            // of leaving it set to an empty string.
            const char* value = std::getenv(variable);
            savedEnvironment_.emplace_back(
                variable, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("XDG_CONFIG_HOME", userConfig().c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", systemConfig().c_str(), 1);
    }
    // Restores each saved variable: set again to its old value, or unset if it was unset before
    // SetUp.
    void TearDown() override {
        for (const auto& [variable, value] : savedEnvironment_) {
            if (value)
                ::setenv(variable.c_str(), value->c_str(), 1);
            else
                ::unsetenv(variable.c_str());
        }
    }
    // Neither folder exists until a test creates it; only the autostart test creates one, as an
    // autostart subfolder.
    std::filesystem::path userConfig() const { return folder_.path() / "user"; }
    std::filesystem::path systemConfig() const { return folder_.path() / "system"; }

    // Each test gets its own store, because the file lives in the fixture's temporary folder.
    std::filesystem::path storePath() const { return folder_.path() / "tandrel.conf"; }

    /// Stores settings that aim the relay at the peers and listen on free ports.
    void seedRoutableSettings() {
        // A separate UserDefaults on the same file, scoped to this call; it is opened before
        // start(), so the window reads what it stores.
        UserDefaults store(storePath());
        storeRoutableSettings(store);
    }

    /// Loads the window, starts the relay and shows the window, as the application run does.
    void start() {
        // The window takes the store by reference; defaults_ is declared before window_, so the
        // window is destroyed first and never outlives its store.
        defaults_ = std::make_unique<UserDefaults>(storePath());
        window_ = std::make_unique<SettingsWindow>(*defaults_);
        // The relay is started before the window is shown, so the first status the window shows
        // already reflects open listeners.
        window_->application().start();
        window_->show();
        window_->activateWindow();
        // A fatal assertion in a helper only returns from the helper; the test that called start()
        // carries on, and its own checks then fail.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }

    TandrelController& controller() const { return window_->controller(); }
    // The line edit's object name is the setting's key, e.g. "device1Host", so tests can name
    // fields by key.
    QLineEdit& field(const char* property) const {
        return *window_->findChild<QLineEdit*>(QString::fromLatin1(property));
    }
    // The note beside a field is the label named after the key plus "Note", e.g.
    // "orvaneSendPortNote"; an empty text means no note.
    QString note(const char* property) const {
        return window_->findChild<QLabel*>(QString::fromLatin1(property) + QStringLiteral("Note"))
            ->text();
    }
    /// A status label of the window, e.g. "device1ReceiveStatus", as the window shows it now.
    QString shown(const char* name) const {
        // The label is refreshed just before it is read, so it shows the relay's state now and not
        // an earlier reading.
        window_->refreshStatus();
        const auto* label = window_->findChild<QLabel*>(QString::fromLatin1(name));
        // A label that is missing or hidden inside the window reads as an empty string, so a check
        // for a hidden status fails on its text.
        return label != nullptr && label->isVisibleTo(window_.get()) ? label->text() : QString();
    }

    /// Types `text` over the field's content and presses Enter, as a user would.
    void enter(const char* property, const QString& text) const {
        QLineEdit& edit = field(property);
        // The field must have the focus for the key clicks to reach it, and selecting everything
        // first makes the typed text replace the old content.
        edit.setFocus();
        edit.selectAll();
        QTest::keyClicks(&edit, text);
        // Return applies the edit; until then the relay and the store keep the old value.
        QTest::keyClick(&edit, Qt::Key_Return);
    }

    /// Whether `peer` receives `bytes` before the time limit, Qt serving the relay meanwhile.
    static bool receives(LoopbackSocket& peer, const Bytes& bytes) {
        std::optional<Bytes> received;
        const auto arrived = [&] {
            // Polling with a zero timeout keeps the wait inside qWaitFor, which turns Qt's event
            // loop between polls so the relay keeps forwarding.
            received = peer.receive(std::chrono::milliseconds(0));
            return received.has_value();
        };
        // Only the first datagram is compared: if another datagram arrives first, the result is
        // false rather than waiting for a match.
        return QTest::qWaitFor(arrived, kWaitLimitMs) && received == bytes;
    }

    // Declared first, so it is destroyed last, after the window and the store that use files
    // inside it.
    TemporaryFolder folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
    // Adapts the main RunLoop, which the relay schedules on, to Qt's event loop for as long as the
    // fixture lives.
    RunLoopAdapter runLoop_{RunLoop::main()};
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<SettingsWindow> window_;
};

// With no store file, every field shows the relay's defaults.
TEST_F(SettingsWindowTest, AFirstStartShowsTheDefaults) {
    start();
    const struct {
        const char* property;
        const char* text;
    } fields[] = {
        {"orvaneSendPort", "5000"},  {"orvaneListenPort", "5001"},  {"device1Host", "localhost"},
        {"device1SendPort", "5011"}, {"device1ListenPort", "5010"}, {"device2Host", "localhost"},
        {"device2SendPort", "5021"}, {"device2ListenPort", "5020"},
    };
    for (const auto& f : fields)
        EXPECT_EQ(field(f.property).text(), QString::fromLatin1(f.text)) << f.property;
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Tandrel"));
}

// The stored values are kept as stored, out of range or not; the note names the port a value ends
// up as, the value modulo 65536.
TEST_F(SettingsWindowTest, AStartOnASeededStoreShowsTheStoredValuesAndThePortsReallyUsed) {
    {
        UserDefaults store(storePath());
        store.setInteger(-1, "orvaneSendPort");
        store.setInteger(orvaneListen_, "orvaneListenPort");
        store.setValue("", "device1Host");
        // 65616 is one past the range: 65616 − 65536 = 80, as the note checked below says.
        store.setInteger(65616, "device1SendPort");
        store.setInteger(device1Listen_, "device1ListenPort");
        store.setValue("mixer.local", "device2Host");
        // INT_MIN is −32768 × 65536, so it wraps to port 0.
        store.setInteger(INT_MIN, "device2SendPort");
        store.setInteger(device2Listen_, "device2ListenPort");
    }
    start();
    // −1 + 65536 = 65535, the port the note names.
    EXPECT_EQ(field("orvaneSendPort").text(), QStringLiteral("-1"));
    // Nothing listens on port 65535 of this machine, and the note says so too.
    EXPECT_EQ(note("orvaneSendPort"),
              QStringLiteral("-1 is port 65535; nothing listens there on this computer"));
    EXPECT_EQ(field("orvaneListenPort").text(), QString::number(orvaneListen_));
    // A listen port that is in range and free gets no note.
    EXPECT_EQ(note("orvaneListenPort"), QString());
    EXPECT_EQ(field("device1Host").text(), QString());
    EXPECT_EQ(field("device1SendPort").text(), QStringLiteral("65616"));
    EXPECT_EQ(note("device1SendPort"), QStringLiteral("65616 is port 80"));
    EXPECT_EQ(field("device2Host").text(), QStringLiteral("mixer.local"));
    EXPECT_EQ(field("device2SendPort").text(), QStringLiteral("-2147483648"));
    EXPECT_EQ(note("device2SendPort"), QStringLiteral("-2147483648 is port 0"));
    EXPECT_EQ(field("device2ListenPort").text(), QString::number(device2Listen_));
}

TEST_F(SettingsWindowTest, EnteringAListenPortMovesTheListenerAndStoresThePort) {
    seedRoutableSettings();
    start();
    // Both ports come from the peers and are free, so the move can only fail if the relay does not
    // move.
    const std::uint16_t oldPort = orvaneListen_;
    const std::uint16_t newPort = spareListen_;
    enter("orvaneListenPort", QString::number(newPort));

    EXPECT_EQ(controller().orvaneListenPort(), newPort);
    EXPECT_EQ(UserDefaults(storePath()).integerForKey("orvaneListenPort"), newPort);
    // The old listener is closed, not kept beside the new one.
    EXPECT_TRUE(LoopbackSocket::portIsFree(oldPort));
    const Bytes cue = OscBytes::intMessage("/cue/go", 7);
    orvane_.sendTo(newPort, cue);
    // One cue sent to the new port reaching both devices shows that the moved listener still
    // forwards to every device.
    EXPECT_TRUE(receives(device1_, cue));
    EXPECT_TRUE(receives(device2_, cue));
}

TEST_F(SettingsWindowTest, EditingAHostRebuildsThatDevicesSenderOnly) {
    seedRoutableSettings();
    // Device 1 has no host, so the relay starts without a sender for it, as the assertion below
    // requires.
    UserDefaults(storePath()).setValue("", "device1Host");
    start();
    ASSERT_EQ(controller().endpoint(Endpoint::Device1).sender(), nullptr);
    // Device 2's sender pointer is kept to show that an edit to device 1 leaves it in place.
    const auto device2Sender = controller().endpoint(Endpoint::Device2).sender();

    // Leaving the field applies it as Enter does.
    QLineEdit& host = field("device1Host");
    host.setFocus();
    QTest::keyClicks(&host, QStringLiteral("127.0.0.1"));
    // Moving the focus away, with no Return, is what applies the host here.
    field("device1SendPort").setFocus();

    EXPECT_EQ(controller().device1Host(), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(UserDefaults(storePath()).stringForKey("device1Host"),
              std::optional<std::string>("127.0.0.1"));
    EXPECT_NE(controller().endpoint(Endpoint::Device1).sender(), nullptr);
    // The same pointer as before means device 2's sender was not rebuilt.
    EXPECT_EQ(controller().endpoint(Endpoint::Device2).sender(), device2Sender);
    const Bytes fader = OscBytes::intMessage("/fader/1", 64);
    orvane_.sendTo(orvaneListen_, fader);
    EXPECT_TRUE(receives(device1_, fader));
}

TEST_F(SettingsWindowTest, ASetterCalledFromCodeUpdatesItsField) {
    seedRoutableSettings();
    start();
    // Each setter is called on the controller and not typed, to show that the fields follow
    // changes made in code.
    controller().setDevice2SendPort(6021);
    // A nullopt host shows as an empty field.
    controller().setDevice1Host(std::nullopt);
    controller().setOrvaneSendPort(65616);
    EXPECT_EQ(field("device2SendPort").text(), QStringLiteral("6021"));
    EXPECT_EQ(field("device1Host").text(), QString());
    EXPECT_EQ(field("orvaneSendPort").text(), QStringLiteral("65616"));
    EXPECT_EQ(note("orvaneSendPort"),
              QStringLiteral("65616 is port 80; nothing listens there on this computer"));
}

// A send port that equals one of the relay's own listen ports is noted, and the note goes once the
// ports differ.
TEST_F(SettingsWindowTest, ASendPortThatLeadsBackIntoTheRelayIsNotedWhileItDoes) {
    seedRoutableSettings();
    start();
    const QString intoOrvane =
        QStringLiteral("sends back into this relay (its Orvane listen port)");
    enter("device1SendPort", QString::number(orvaneListen_));
    EXPECT_EQ(note("device1SendPort"), intoOrvane);
    // Device 2 still sends elsewhere, so its note stays empty.
    EXPECT_EQ(note("device2SendPort"), QString());

    // The note follows the listener, and stands beside the port really used.
    enter("orvaneListenPort", QString::number(spareListen_));
    EXPECT_EQ(note("device1SendPort"), QStringLiteral("nothing listens there on this computer"));
    // 65536 + spareListen_ wraps to spareListen_, Orvane's listen port since the previous edit, so
    // the note gives both the wrap and the loop.
    enter("device2SendPort", QString::number(65536 + spareListen_));
    EXPECT_EQ(note("device2SendPort"),
              QStringLiteral("%1 is port %2; ").arg(65536 + spareListen_).arg(spareListen_) +
                  intoOrvane);
    // The check also runs the other way: Orvane's send port set to device 1's listen port names
    // Device 1.
    enter("orvaneSendPort", QString::number(device1Listen_));
    EXPECT_EQ(note("orvaneSendPort"),
              QStringLiteral("sends back into this relay (its Device 1 listen port)"));
}

// −5000 is kept as typed in the controller, the store and the field; only the note shows that it
// wraps to −5000 + 65536 = 60536.
TEST_F(SettingsWindowTest, ANegativePortIsAcceptedAndStoredUnchanged) {
    seedRoutableSettings();
    start();
    enter("device2SendPort", QStringLiteral("-5000"));
    EXPECT_EQ(controller().device2SendPort(), -5000);
    EXPECT_EQ(UserDefaults(storePath()).integerForKey("device2SendPort"), -5000);
    EXPECT_EQ(field("device2SendPort").text(), QStringLiteral("-5000"));
    // Port 60536 is in the system's range for ports it chooses: whether something listens there
    // depends on what else runs.
    EXPECT_TRUE(note("device2SendPort").startsWith(QStringLiteral("-5000 is port 60536")));
}

TEST_F(SettingsWindowTest, PortFieldsTakeOnlyIntegersAndHostFieldsAnyText) {
    seedRoutableSettings();
    start();
    const std::uint16_t port = spareListen_;
    // The digits of the port with "x. " put after the first one; only the port's digits stay in
    // the field and reach the controller.
    enter("device1ListenPort", QString::number(port).insert(1, QStringLiteral("x. ")));
    EXPECT_EQ(controller().device1ListenPort(), port);
    EXPECT_EQ(field("device1ListenPort").text(), QString::number(port));

    QLineEdit& host = field("device2Host");
    host.setFocus();
    host.selectAll();
    // Inserted directly rather than typed key by key, so the non-ASCII letter reaches the field.
    host.insert(QStringLiteral("Stage left \u00e4"));
    QTest::keyClick(&host, Qt::Key_Return);
    // Host fields keep any text, spaces and non-ASCII letters included.
    EXPECT_EQ(controller().device2Host(), std::optional<std::string>("Stage left \u00e4"));
}

TEST_F(SettingsWindowTest, EachGroupShowsWhyItsEndpointReceivesOrSendsNothing) {
    seedRoutableSettings();
    // Another program holds device 2's listen port from the start.
    UserDefaults(storePath()).setInteger(device1_.port(), "device2ListenPort");
    start();
    // The relay tries the port again in the background, from a second on.
    const QString inUse = QStringLiteral("Not listening: UDP port %1 is in use by another "
                                         "program; trying again in 1 s")
                              .arg(device1_.port());
    EXPECT_EQ(shown("device2ReceiveStatus"), inUse);
    EXPECT_EQ(note("device2ListenPort"), QStringLiteral("in use by another program"));
    EXPECT_EQ(shown("device1ReceiveStatus"),
              QStringLiteral("Listening on UDP port %1").arg(device1Listen_));

    // Typing a free port clears the fault.
    enter("device2ListenPort", QString::number(spareListen_));
    EXPECT_EQ(shown("device2ReceiveStatus"),
              QStringLiteral("Listening on UDP port %1").arg(spareListen_));
    EXPECT_EQ(note("device2ListenPort"), QString());

    // A port that the other device's endpoint holds names it.
    enter("device1ListenPort", QString::number(spareListen_));
    EXPECT_EQ(shown("device1ReceiveStatus"),
              QStringLiteral("Not listening: UDP port %1 is already used by Device 2 in this "
                             "relay; trying again in 1 s")
                  .arg(spareListen_));
    EXPECT_EQ(note("device1ListenPort"), QStringLiteral("in use by Device 2"));

    // A name that nobody knows shows under the host field and in the status.
    enter("device1Host", QStringLiteral("  mixer.shwo "));
    EXPECT_EQ(controller().device1Host(), std::optional<std::string>("mixer.shwo"));
    EXPECT_TRUE(shown("device1SendStatus").startsWith(QStringLiteral("Sending nowhere: ")));
    // The failed lookup shows on the host's own note as well as in the send status.
    EXPECT_TRUE(shown("device1HostNote").contains(QStringLiteral("mixer.shwo")));

    // A device aimed back into the relay, and Orvane's port closed on this computer.
    enter("device2SendPort", QString::number(orvaneListen_));
    EXPECT_EQ(shown("device2SendStatus"),
              QStringLiteral("Sending to 127.0.0.1 port %1: back into this relay (its Orvane "
                             "listen port)")
                  .arg(orvaneListen_));
    // A port that nothing listens on at this moment; the relay reports it as closed on this
    // computer.
    const std::uint16_t closed = LoopbackSocket::unusedPorts(1).front();
    enter("orvaneSendPort", QString::number(closed));
    EXPECT_EQ(shown("orvaneSendStatus"),
              QStringLiteral("Sending to 127.0.0.1 port %1: nothing is listening on port %1 on "
                             "this computer")
                  .arg(closed));
}

// Each endpoint counts its own datagrams, and lights its light while they pass.
TEST_F(SettingsWindowTest, DatagramsMoveTheCountersAndLightTheLightOfTheirOwnEndpoint) {
    seedRoutableSettings();
    start();
    EXPECT_EQ(shown("device1Counters"), QStringLiteral("received 0 · sent 0 · not OSC 0 · lost 0"));
    const Bytes reply = OscBytes::intMessage("/device/1/ok", 1);
    // Received on device 1's endpoint and sent on by Orvane's: that is what makes "received" on
    // device 1 and "sent 1" on Orvane's below.
    device1_.sendTo(device1Listen_, reply);
    ASSERT_TRUE(receives(orvane_, reply));
    // Not OSC, so it adds to both "received" and "not OSC" on device 1 but is not sent on; hence
    // received 2 and not OSC 1.
    device1_.sendTo(device1Listen_, Bytes{'n', 'o', 'p', 'e'});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shown("device1Counters").contains(QStringLiteral("not OSC 1")); },
        kWaitLimitMs));

    EXPECT_EQ(shown("device1Counters"), QStringLiteral("received 2 · sent 0 · not OSC 1 · lost 0"));
    EXPECT_EQ(shown("device2Counters"), QStringLiteral("received 0 · sent 0 · not OSC 0 · lost 0"));
    EXPECT_EQ(shown("orvaneCounters"), QStringLiteral("received 0 · sent 1 · not OSC 0 · lost 0"));
    // Lit while datagrams pass, then dark again at the next reading without traffic.
    device1_.sendTo(device1Listen_, reply);
    ASSERT_TRUE(receives(orvane_, reply));
    // This reading sees the reply just relayed, so both lights involved in it are lit.
    window_->refreshStatus();
    const auto light = [this](const char* name) {
        return window_->findChild<QLabel*>(QString::fromLatin1(name))->text();
    };
    const QString lit = QStringLiteral("#3da84a");
    EXPECT_TRUE(light("device1ReceiveLight").contains(lit));
    EXPECT_TRUE(light("orvaneSendLight").contains(lit));
    EXPECT_FALSE(light("device2ReceiveLight").contains(lit));
    // A second reading with no traffic since the first turns the light dark again.
    window_->refreshStatus();
    EXPECT_FALSE(light("device1ReceiveLight").contains(lit));
}

TEST_F(SettingsWindowTest, ADeviceThatFloodsTheRelayShowsItsRateAndThatItIsDroppingNow) {
    seedRoutableSettings();
    start();
    // A first reading before the flood, so the rate read after it covers the flood.
    window_->refreshStatus();
    // The main thread serves nothing meanwhile: past the bound on what may wait for it, the
    // relay drops what comes, as under a flood faster than it relays.
    const Bytes datagram = OscBytes::stringMessage("/meter", std::string(1000, 'x'));
    // 10000 datagrams of over 1000 bytes each are sent with no turn of Qt's loop between them, so
    // the relay's queue passes its bound and drops.
    for (int i = 0; i < 10000; ++i)
        device1_.sendTo(device1Listen_, datagram);
    const QString counters = shown("device1Counters");
    EXPECT_TRUE(counters.endsWith(QStringLiteral("/s · dropping now"))) << counters.toStdString();
    // Some datagrams were counted as lost.
    EXPECT_FALSE(counters.contains(QStringLiteral("lost 0 "))) << counters.toStdString();
    // The flood on device 1 shows nothing on device 2's counters.
    EXPECT_FALSE(shown("device2Counters").contains(QStringLiteral("dropping")));
}

TEST_F(SettingsWindowTest, AWindowNobodyCanSeeReadsNoStatusOnATimer) {
    seedRoutableSettings();
    start();
    // The suite runs on Qt's offscreen platform.
    EXPECT_FALSE(window_->isRefreshingStatus());
    window_->hide();
    EXPECT_FALSE(window_->isRefreshingStatus());
}

// A modal dialog runs a nested event loop of its own: deliveries must still be served.
TEST_F(SettingsWindowTest, RelaysWhileAModalDialogIsOpen) {
    seedRoutableSettings();
    start();
    // A child of the window and modal, so exec() runs a nested event loop while the window stays
    // open.
    QDialog dialog(window_.get());
    dialog.setModal(true);
    QUdpSocket device;
    // A loopback peer needs no proxy; looking for one starts a thread inside Qt.
    device.setProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(device.bind(QHostAddress::LocalHost, 0));
    // Device 2 now sends to this socket, so the cue relayed from Orvane arrives here.
    controller().setDevice2SendPort(device.localPort());
    // The dialog is accepted only when the relayed datagram arrives; otherwise the timer below
    // rejects it after the limit.
    QObject::connect(&device, &QUdpSocket::readyRead, &dialog, &QDialog::accept);
    QTimer::singleShot(kWaitLimitMs, &dialog, &QDialog::reject);
    const Bytes cue = OscBytes::stringMessage("/cue/go", "12.5");
    // Sent once exec() has started its own loop, so the relay has to be served inside that nested
    // loop to deliver it.
    QTimer::singleShot(0, &dialog, [&] { orvane_.sendTo(orvaneListen_, cue); });

    ASSERT_EQ(dialog.exec(), QDialog::Accepted);
    const QByteArray received = device.receiveDatagram().data();
    EXPECT_EQ(Bytes(received.begin(), received.end()), cue);
}

TEST_F(SettingsWindowTest, RelaysWhileAControlIsHeld) {
    seedRoutableSettings();
    start();
    QLineEdit& held = field("device1Host");
    // The button stays down until the release below, so the relay has to forward while the button
    // is held.
    QTest::mousePress(&held, Qt::LeftButton);
    ASSERT_NE(QGuiApplication::mouseButtons(), Qt::NoButton);
    const Bytes reply = OscBytes::intMessage("/reply", 1);
    device1_.sendTo(device1Listen_, reply);
    EXPECT_TRUE(receives(orvane_, reply));
    QTest::mouseRelease(&held, Qt::LeftButton);
}

TEST_F(SettingsWindowTest, TheSendersFlushTimersRunInsideAModalDialogAndWhileAControlIsHeld) {
    seedRoutableSettings();
    start();
    QUdpSocket device;
    // A loopback peer needs no proxy; looking for one starts a thread inside Qt.
    device.setProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(device.bind(QHostAddress::LocalHost, 0));
    // Device 1 now sends to this socket, which sees only what device 1's sender sends.
    controller().setDevice1SendPort(device.localPort());
    const auto collect = [this] {
        auto message =
            KXOSCMessage::messageWithKXOSCAddress(KXOSCAddress::addressWithString("/collected"));
        // The message is only added to the sender; it goes out later as a bundle, so a datagram
        // arriving shows that the sender ran on its own.
        controller().endpoint(Endpoint::Device1).sender()->addOSCMessage(message);
    };
    const auto isBundle = [](const QByteArray& datagram) {
        return datagram.startsWith("#bundle");
    };

    QDialog dialog(window_.get());
    dialog.setModal(true);
    QObject::connect(&device, &QUdpSocket::readyRead, &dialog, &QDialog::accept);
    QTimer::singleShot(kWaitLimitMs, &dialog, &QDialog::reject);
    // The message is added only once the dialog's nested loop has started.
    QTimer::singleShot(0, &dialog, collect);
    ASSERT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(isBundle(device.receiveDatagram().data()));

    QLineEdit& held = field("device2Host");
    // The button is held down from here on, and the message is added while it is held.
    QTest::mousePress(&held, Qt::LeftButton);
    collect();
    // qWaitFor turns Qt's loop, so the datagram can only come from work the relay does while the
    // button is held.
    EXPECT_TRUE(QTest::qWaitFor([&] { return device.hasPendingDatagrams(); }, kWaitLimitMs));
    EXPECT_TRUE(isBundle(device.receiveDatagram().data()));
    QTest::mouseRelease(&held, Qt::LeftButton);
}

// Quitting (a signal, say) destroys the window while a field may have the focus and an
// unapplied edit: the edit is dropped and nothing reaches the relay as the fields go.
TEST_F(SettingsWindowTest, DestroyingTheWindowDuringAnEditLeavesTheSettingsAsTheyWere) {
    // A lone "-" that is not yet a number, and a digit that is one: neither may reach the store
    // when the window goes.
    for (const char* typed : {"-", "7"}) {
        SCOPED_TRACE(typed);
        // Each pass seeds and starts again; start() replaces the window and the store of the
        // previous pass.
        seedRoutableSettings();
        start();
        QLineEdit& edit = field("orvaneSendPort");
        edit.setFocus();
        edit.selectAll();
        QTest::keyClicks(&edit, QString::fromLatin1(typed));
        // Destroys the window with the field focused and the edit not applied, as quitting would.
        window_.reset();
        // The seeded value, Orvane's peer port, must still be on disk.
        EXPECT_EQ(UserDefaults(storePath()).integerForKey("orvaneSendPort"), orvane_.port());
    }
}

std::string contentsOf(const std::filesystem::path& path) {
    // Reads the file whole, bytes as they are; a file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The box shows what the desktop will do at the next login: the user's entry if there is one,
// else a system-wide one. A click writes or removes the user's entry; where a system-wide entry
// would still start the relay, turning it off masks that entry instead.
TEST_F(SettingsWindowTest, StartAtLoginBoxShowsTheAutostartEntryAndAClickChangesIt) {
    // The user's entry, read and written under the test's user config folder.
    const std::filesystem::path user = userConfig() / "autostart" / "tandrel.desktop";
    // The system-wide entry, which the window only reads.
    const std::filesystem::path system = systemConfig() / "autostart" / "tandrel.desktop";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Tandrel\nExec=tandrel\n";
    const struct {
        const char* name;
        std::optional<std::string> userEntry;
        std::optional<std::string> systemEntry;
        bool shown;
    } cases[] = {
        {"no entry", std::nullopt, std::nullopt, false},
        {"the user's entry", entry, std::nullopt, true},
        {"the user's entry, hidden", entry + "Hidden=true\n", std::nullopt, false},
        {"the user's entry, turned off for GNOME", entry + "X-GNOME-Autostart-enabled=false\n",
         std::nullopt, false},
        {"a system-wide entry", std::nullopt, entry, true},
        {"a system-wide entry, hidden by the user's", entry + "Hidden = true\n", entry, false},
    };
    seedRoutableSettings();
    // The path of the running test binary, which the written entry must name as the program to
    // start.
    const std::string binary = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        // Each case starts with no autostart folders, so no entry is left over from the case
        // before.
        std::filesystem::remove_all(userConfig() / "autostart");
        std::filesystem::remove_all(systemConfig() / "autostart");
        // Only the entries a case gives are written; a nullopt leaves that file absent.
        for (const auto& [path, text] : {std::pair(user, run.userEntry), {system, run.systemEntry}})
            if (text) {
                std::filesystem::create_directories(path.parent_path());
                std::ofstream(path) << *text;
            }
        // Started again for each case, so the box is set from the entries just written.
        start();
        auto& box = *window_->findChild<QCheckBox*>(QStringLiteral("startAtLogin"));
        EXPECT_EQ(box.isChecked(), run.shown);
        // On the box itself: the widget is wider than its box and label.
        QStyleOptionButton option;
        option.initFrom(&box);
        // The centre of the check indicator, because a click elsewhere on the wider widget might
        // not toggle the box.
        const QPoint indicator =
            box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box).center();

        QTest::mouseClick(&box, Qt::LeftButton, {}, indicator);
        ASSERT_EQ(box.isChecked(), !run.shown);
        // Turning the box on writes the user's entry, naming this binary for Exec and TryExec
        // along with the icon.
        if (!run.shown) {
            const std::string written = contentsOf(user);
            EXPECT_NE(written.find("\nExec=" + binary + "\n"), std::string::npos) << written;
            EXPECT_NE(written.find("\nTryExec=" + binary + "\n"), std::string::npos) << written;
            EXPECT_NE(written.find("\nIcon=tandrel\n"), std::string::npos) << written;
        } else if (run.systemEntry) {
            EXPECT_NE(contentsOf(user).find("\nHidden=true\n"), std::string::npos);
        } else {
            // With no system-wide entry, turning it off removes the user's entry.
            EXPECT_FALSE(std::filesystem::exists(user));
        }
        if (run.systemEntry) {
            // Whatever the click did, the system-wide file is the one the case wrote.
            EXPECT_EQ(contentsOf(system), *run.systemEntry) << "a system-wide entry is not ours";
        }

        QTest::mouseClick(&box, Qt::LeftButton, {}, indicator);
        // A second click brings the box back to what it showed at the start.
        EXPECT_EQ(box.isChecked(), run.shown) << "and back";
        // These clicks leave the settings note hidden.
        EXPECT_TRUE(window_->findChild<QLabel*>(QStringLiteral("settingsNote"))->isHidden());
    }
}

TEST_F(SettingsWindowTest, ASettingsFileThatCannotBeReadIsMovedAsideAndTheWindowSaysWhere) {
    std::filesystem::create_directories(storePath().parent_path());
    // 2 << 20 = 2,097,152 bytes, all the same byte, in place of a store the window can read.
    std::ofstream(storePath(), std::ios::binary) << std::string(2 << 20, '\x7f');
    start();
    const auto& note = *window_->findChild<QLabel*>(QStringLiteral("settingsNote"));
    // The store records where the unreadable file was moved, and the window's note names that
    // path.
    ASSERT_TRUE(defaults_->movedAsidePath());
    EXPECT_TRUE(note.isVisible());
    EXPECT_TRUE(note.text().contains(QString::fromStdString(defaults_->movedAsidePath()->string())))
        << note.text().toStdString();
    // The moved file keeps all 2,097,152 bytes.
    EXPECT_EQ(std::filesystem::file_size(*defaults_->movedAsidePath()), 2U << 20);
}

} // namespace
