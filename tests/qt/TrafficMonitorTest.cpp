/*
 * Drives the relay's settings window and its traffic monitor under Qt against real loopback peers,
 * and checks what the monitor's list shows. Each test gets a fresh settings file in a temporary
 * folder, a started application and an active window. Traffic either comes through the relay's
 * sockets from RelayPeers or is fed straight into the model's TrafficLog. Records fed in directly
 * appear only after refresh(). The filter, selection, copy and save calls all read the rows the
 * filter lets through.
 */
#include "platform/qt/TrafficMonitor.h"

#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QtPrinters.h"
#include "classes/TandrelApplication.h"
#include "classes/TandrelController.h"
#include "classes/TrafficLog.h"
#include "common/osc/KXOSCDecoder.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/qt/RunLoopAdapter.h"
#include "platform/qt/SettingsWindow.h"
#include "platform/qt/TrafficFilter.h"
#include "platform/qt/TrafficModel.h"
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

// Upper bound, in milliseconds, on each qWaitFor below, so a lost datagram fails the test instead
// of hanging it.
constexpr int kWaitLimitMs = 10000;

// A 16-byte datagram with a type tag the relay does not handle; the tests expect it dropped, with
// its bytes shown as hex in the packet column.
const Bytes kDoubleArgument = {'/',  'x',  0,    0,    ',',  'd',  0,    0,
                               0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18};

/// A record as routing makes it, for feeding the monitor directly.
TrafficRecord recordOf(Endpoint from, const Bytes& datagram) {
    TrafficRecord record;
    record.endpoint = from;
    record.size = datagram.size();
    // The packet is decoded here, not left in head, so the model shows its text form; nothing here
    // sets a source address, which the copy check below sees as "unknown".
    record.packet = KXOSCDecoder::decodeData(Data::copyOf(datagram));
    record.deliveryCount = 1;
    // One delivery, relayed to Orvane, whatever the endpoint, so every record built here reads
    // "relayed to Orvane" in the outcome column.
    record.deliveries[0] = {Endpoint::Orvane, TrafficRecord::Outcome::Relayed, 0};
    return record;
}

// The relay's window on a store of its own, aimed at the peers, with the main run loop served
// by Qt as in the application.
class TrafficMonitorTest : public ::testing::Test, protected RelayPeers {
protected:
    // XDG_CONFIG_HOME points into the temporary folder, so anything written under the standard
    // per-user config location stays inside it.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
        {
            // Scoped so this first store is destroyed before defaults_ opens the same file.
            UserDefaults store(folder_.path() / "tandrel.conf");
            storeRoutableSettings(store);
        }
        defaults_ = std::make_unique<UserDefaults>(folder_.path() / "tandrel.conf");
        window_ = std::make_unique<SettingsWindow>(*defaults_);
        window_->application().start();
        window_->show();
        window_->activateWindow();
        // Key clicks below need an active window; a fatal failure in SetUp skips the test body.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }

    TrafficMonitor& monitor() const { return window_->trafficMonitor(); }
    TrafficModel& model() const { return monitor().model(); }
    QString cell(int row, int column) const { return model().index(row, column).data().toString(); }
    /// The rows the filter lets through, as their packet texts.
    QStringList shownPackets() const {
        QStringList packets;
        const TrafficFilter& filter = monitor().filter();
        // Rows are read through the filter, not the model, so they follow the text and endpoint
        // filters.
        for (int row = 0; row < filter.rowCount(); ++row)
            packets << filter.index(row, TrafficModel::Packet).data().toString();
        return packets;
    }

    TemporaryFolder folder_;
    // Members are built in declaration order, so the adapter serving RunLoop::main() exists before
    // the store and window and is destroyed after them.
    RunLoopAdapter runLoop_{RunLoop::main()};
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<SettingsWindow> window_;
};

TEST_F(TrafficMonitorTest, ShowsEachEndpointsDatagramsWithTheirSourceTextAndOutcome) {
    // Ctrl+T toggles the monitor; showing it must also check the window's button and give the
    // controller a traffic tap.
    QTest::keyClick(window_.get(), Qt::Key_T, Qt::ControlModifier);
    ASSERT_TRUE(monitor().isVisible());
    EXPECT_TRUE(window_->findChild<QPushButton*>(QStringLiteral("showTraffic"))->isChecked());
    EXPECT_TRUE(window_->controller().hasTrafficTap());

    const struct {
        LoopbackSocket& peer;
        std::uint16_t port;
        Bytes datagram;
        const char* direction;
        const char* packet;
        const char* outcome;
    } cases[] = {
        {orvane_, orvaneListen_, OscBytes::intMessage("/fader/1", 16777217), "Orvane → devices",
         "/fader/1 ,i 16777217", "relayed to device 1, device 2"},
        {device1_, device1Listen_, OscBytes::stringMessage("/device/1/ok", "yes"),
         "device 1 → Orvane", "/device/1/ok ,s \"yes\"", "relayed to Orvane"},
        {device2_, device2Listen_, OscBytes::intMessage("/device/2/level", -3), "device 2 → Orvane",
         "/device/2/level ,i -3", "relayed to Orvane"},
        {device1_, device1Listen_, kDoubleArgument, "device 1 → Orvane",
         "2f 78 00 00 2c 64 00 00 40 09 21 fb 54 44 2d 18", "dropped: unsupported type tag `d`"},
    };
    // One row per datagram, in sending order: each case waits until the model holds more than row
    // rows, then reads row row.
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        c.peer.sendTo(c.port, c.datagram);
        ASSERT_TRUE(QTest::qWaitFor([&] { return model().rowCount() > row; }, kWaitLimitMs));
        EXPECT_EQ(cell(row, TrafficModel::Direction), QString::fromUtf8(c.direction));
        EXPECT_EQ(cell(row, TrafficModel::Source),
                  QStringLiteral("127.0.0.1:%1").arg(c.peer.port()));
        EXPECT_EQ(cell(row, TrafficModel::Size), QString::number(c.datagram.size()));
        EXPECT_EQ(cell(row, TrafficModel::Packet), QString::fromUtf8(c.packet));
        EXPECT_EQ(cell(row, TrafficModel::Outcome), QString::fromUtf8(c.outcome));
        ++row;
    }

    // Hidden, the monitor taps nothing.
    QTest::keyClick(&monitor(), Qt::Key_T, Qt::ControlModifier);
    EXPECT_FALSE(monitor().isVisible());
    EXPECT_FALSE(window_->controller().hasTrafficTap());
}

TEST_F(TrafficMonitorTest, PausedTheListStaysWhileTheRelayGoesOn) {
    monitor().show();
    const Bytes before = OscBytes::intMessage("/before", 1);
    orvane_.sendTo(orvaneListen_, before);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().rowCount() == 1; }, kWaitLimitMs));
    EXPECT_EQ(device1_.receive(), before);

    // Pausing removes the tap, yet the relay still forwards: the datagram sent while paused
    // reaches device 1 but adds no row.
    QTest::mouseClick(&monitor().pauseButton(), Qt::LeftButton);
    EXPECT_FALSE(window_->controller().hasTrafficTap());
    const Bytes during = OscBytes::intMessage("/during", 2);
    orvane_.sendTo(orvaneListen_, during);
    std::optional<Bytes> relayed;
    // A receive with zero wait inside qWaitFor polls the socket while qWaitFor keeps Qt's events
    // running.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (relayed = device1_.receive(std::chrono::milliseconds(0))).has_value(); },
        kWaitLimitMs));
    EXPECT_EQ(relayed, during);
    // A forced refresh would show any record taken while paused; the count stays at 1.
    monitor().refresh();
    EXPECT_EQ(model().rowCount(), 1);

    // A second click resumes the tap, so /after arrives as row 1.
    QTest::mouseClick(&monitor().pauseButton(), Qt::LeftButton);
    orvane_.sendTo(orvaneListen_, OscBytes::intMessage("/after", 3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().rowCount() == 2; }, kWaitLimitMs))
        << model().rowCount() << " " << monitor().pauseButton().isChecked();
    EXPECT_EQ(cell(1, TrafficModel::Packet), QStringLiteral("/after ,i 3"));
}

TEST_F(TrafficMonitorTest, FiltersOnTextAndEndpointCopiesSavesAndClears) {
    // Records go straight into the log, with no sockets involved; the refresh below brings them
    // into the model.
    TrafficLog& log = model().log();
    log.take(recordOf(Endpoint::Orvane, OscBytes::intMessage("/fader/1", 1)));
    log.take(recordOf(Endpoint::Device1, OscBytes::intMessage("/mute", 0)));
    log.take(recordOf(Endpoint::Device2, OscBytes::intMessage("/Fader/2", 5)));
    // A dropped record carries only its first bytes in head and a reason; the checks below expect
    // its packet column to show those bytes as hex.
    TrafficRecord dropped;
    dropped.endpoint = Endpoint::Device1;
    dropped.size = kDoubleArgument.size();
    dropped.head = kDoubleArgument;
    dropped.dropReason = "unsupported type tag `d`";
    log.take(std::move(dropped));
    monitor().refresh();
    ASSERT_EQ(monitor().filter().rowCount(), 4);

    // "/fader" also matches "/Fader/2", so the text filter ignores case.
    QTest::keyClicks(&monitor().textFilterField(), QStringLiteral("/fader"));
    EXPECT_EQ(shownPackets(), (QStringList{"/fader/1 ,i 1", "/Fader/2 ,i 5"}));
    // The rows run Orvane, device 1, device 2, device 1 (dropped); index 3 keeps device 2 only,
    // index 2 device 1's two rows, index 1 Orvane, index 0 everything.
    monitor().endpointFilterBox().setCurrentIndex(3);
    EXPECT_EQ(shownPackets(), (QStringList{"/Fader/2 ,i 5"}));
    monitor().textFilterField().clear();
    monitor().endpointFilterBox().setCurrentIndex(2);
    EXPECT_EQ(shownPackets().size(), 2);
    // "dropped" matches the outcome text, not the hex packet, so the text filter looks beyond the
    // packet column.
    QTest::keyClicks(&monitor().textFilterField(), QStringLiteral("dropped"));
    EXPECT_EQ(shownPackets(), (QStringList{"2f 78 00 00 2c 64 00 00 40 09 21 fb 54 44 2d 18"}));

    monitor().textFilterField().clear();
    monitor().endpointFilterBox().setCurrentIndex(0);
    // Rows 1 and 2 of the unfiltered list, /mute and /Fader/2, end up selected together.
    monitor().view().selectRow(1);
    monitor().view().selectionModel()->select(
        monitor().filter().index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const QStringList copied = monitor().selectedText().split(QLatin1Char('\n'));
    // Two lines plus the empty part after the last newline make three; mid(1) skips the time
    // column, and "16" is /mute's size: 8 bytes of padded address, 4 of type tags, 4 of integer.
    ASSERT_EQ(copied.size(), 3);
    EXPECT_EQ(
        copied[0].split(QLatin1Char('\t')).mid(1),
        (QStringList{"device 1 → Orvane", "unknown", "16", "/mute ,i 0", "relayed to Orvane"}));
    EXPECT_TRUE(copied[1].endsWith(QStringLiteral("\t/Fader/2 ,i 5\trelayed to Orvane")));
    // Ctrl+C in the list copies the same lines, not the one cell the list would copy alone.
    monitor().show();
    monitor().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&monitor()));
    monitor().view().setFocus();
    // Ctrl+C has to reach the focused view in an active window, hence the activation above.
    QTest::keyClick(&monitor().view(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), monitor().selectedText());

    monitor().endpointFilterBox().setCurrentIndex(1);
    const QString path = QString::fromStdString((folder_.path() / "traffic.txt").string());
    QString error;
    // With endpoint index 1 only the Orvane row is shown, so the file holds a header, that row and
    // an empty part after the final newline.
    ASSERT_TRUE(monitor().saveShownRows(path, &error)) << error.toStdString();
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(saved.readAll()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("Time\tEndpoint\tFrom\tBytes\tPacket\tOutcome"));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("\t/fader/1 ,i 1\t"))) << lines[1].toStdString();

    // Clear empties both the model and the log underneath it.
    QTest::mouseClick(monitor().findChild<QPushButton*>(QStringLiteral("clear")), Qt::LeftButton);
    EXPECT_EQ(model().rowCount(), 0);
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(TrafficMonitorTest, AHundredThousandPacketsLeaveTheListWithinItsRowsAndBytes) {
    const std::vector<Bytes> datagrams = {
        OscBytes::intMessage("/fader/1", 1),
        OscBytes::stringMessage("/big", std::string(3000, 'x')),
        OscBytes::stringMessage("/name", "a name of some length"),
    };
    // 100,000 records cycle through three datagrams, one of them over 3000 bytes, so the log's
    // byte total grows quickly as well as its count.
    for (int i = 0; i < 100000; ++i) {
        model().log().take(recordOf(Endpoint::Device1, datagrams[i % datagrams.size()]));
        // As often as the monitor's timer would at 100,000 packets a second.
        if (i % 10000 == 0)
            monitor().refresh();
    }
    // A final refresh so the model matches the log's last state.
    monitor().refresh();
    const TrafficLog& log = model().log();
    EXPECT_LE(log.size(), TrafficLog::kMostRecords);
    EXPECT_LE(log.bytes(), TrafficLog::kByteBudget);
    EXPECT_EQ(model().rowCount(), static_cast<int>(log.size()));
    // The last record is number 99,999, and 99,999 % 3 is 0, so the newest row is /fader/1.
    EXPECT_EQ(cell(model().rowCount() - 1, TrafficModel::Packet), QStringLiteral("/fader/1 ,i 1"));
    // recordAt must return a record for every row the model reports.
    for (int row = 0; row < model().rowCount(); ++row)
        ASSERT_NE(model().recordAt(row), nullptr) << row;
}

} // namespace
