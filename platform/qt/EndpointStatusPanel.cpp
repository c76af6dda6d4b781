/*
 * Builds the status rows of one endpoint inside a settings form and refreshes them from
 * EndpointStatus snapshots. The constructor makes the labels (a light and a text for receiving and
 * for sending, plus the counters) in a grid added as one row of the form, and optionally a note
 * under the host field. Each show() call compares the snapshot's traffic with the one shown
 * before: the difference decides whether a light glows green and, divided by the time between
 * calls, the arrival rate. The text helpers turn faults, retries and counters into sentences.
 * showText and showFault touch a label only when its text or style actually changes.
 */
#include "platform/qt/EndpointStatusPanel.h"

#include <QDateTime>
#include <QFormLayout>
#include <QGridLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <cmath>
#include <cstring>

#include <arpa/inet.h>

namespace {

using Fault = EndpointStatus::ListenFault;
using Reason = KXOSCSender::Failure::Reason;

// Turns an errno value into the system's message, decoded from the local 8-bit encoding.
QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// An absent host reads as the empty string, so the messages show it blank rather than failing.
QString hostText(const EndpointStatus& status) {
    return QString::fromStdString(status.host.value_or(std::string()));
}

// Gives the time of day to the millisecond, e.g. "14:03:07.250"; retryText keeps only its first 8
// characters, down to the second.
QString timeText(const std::optional<EndpointStatus::Time>& time) {
    if (!time)
        return EndpointStatusPanel::tr("never");
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(milliseconds).toString(QStringLiteral("HH:mm:ss.zzz"));
}

// The label is parented to the form's widget, which owns and deletes it.
QLabel* statusLabel(QWidget* parent, const QString& name, Qt::TextFormat format) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(format);
    return label;
}

} // namespace

EndpointStatusPanel::EndpointStatusPanel(Endpoint endpoint, QFormLayout& form, QLineEdit* hostField,
                                         QObject* parent)
    : QObject(parent), endpoint_(endpoint) {
    QWidget* group = form.parentWidget();
    // Picks the object-name prefix by the endpoint's index into this list, so index 1 gives names
    // such as "device1ReceiveLight"; the list's order must match indexOfEndpoint.
    const QString prefix = QStringLiteral("orvane,device1,device2")
                               .split(QLatin1Char(','))
                               .at(static_cast<qsizetype>(indexOfEndpoint(endpoint)));
    receiveLight_ = statusLabel(group, prefix + QStringLiteral("ReceiveLight"), Qt::RichText);
    receiveStatus_ = statusLabel(group, prefix + QStringLiteral("ReceiveStatus"), Qt::PlainText);
    sendLight_ = statusLabel(group, prefix + QStringLiteral("SendLight"), Qt::RichText);
    sendStatus_ = statusLabel(group, prefix + QStringLiteral("SendStatus"), Qt::PlainText);
    counters_ = statusLabel(group, prefix + QStringLiteral("Counters"), Qt::PlainText);
    // Long names and system texts wrap instead of widening the window.
    for (QLabel* text : {receiveStatus_, sendStatus_, counters_}) {
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    // The lights sit in a narrow first column and the texts stretch in the second; the counters go
    // under the texts, with no light beside them.
    auto* grid = new QGridLayout();
    grid->setColumnStretch(1, 1);
    grid->addWidget(receiveLight_, 0, 0, Qt::AlignTop);
    grid->addWidget(receiveStatus_, 0, 1);
    grid->addWidget(sendLight_, 1, 0, Qt::AlignTop);
    grid->addWidget(sendStatus_, 1, 1);
    grid->addWidget(counters_, 2, 1);
    form.addRow(grid);

    // The host note is inserted in the row just below the host field and stays hidden until show()
    // finds a send failure.
    if (hostField != nullptr) {
        hostNote_ = statusLabel(group, prefix + QStringLiteral("HostNote"), Qt::PlainText);
        hostNote_->setWordWrap(true);
        int row = 0;
        QFormLayout::ItemRole role{};
        form.getWidgetPosition(hostField, &row, &role);
        form.insertRow(row + 1, QString(), hostNote_);
        hostNote_->hide();
    }
}

// Orvane is returned after the switch, so every path, even a value outside the enum, yields a
// title.
QString EndpointStatusPanel::titleOf(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::Device1:
        return tr("Device 1");
    case Endpoint::Device2:
        return tr("Device 2");
    case Endpoint::Orvane:
        break;
    }
    return tr("Orvane");
}

QString EndpointStatusPanel::faultColour() {
    // A red that keeps its contrast on a light and on a dark window background.
    return QStringLiteral("#d9413b");
}

void EndpointStatusPanel::show(const EndpointStatus& status) {
    const EndpointStatus::Traffic& traffic = status.traffic;
    // A light counts as active only when its counter moved since the previous show(), so it goes
    // back to grey once traffic stops.
    const bool receiving = traffic.received != shown_.received;
    const bool sending = traffic.sent != shown_.sent;
    // What came in, whether relayed or lost, since the last reading: a device that floods the
    // relay shows its rate and, while its datagrams are being dropped, says so.
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t lost = traffic.droppedWaiting + traffic.droppedBySystem;
    const std::uint64_t lostBefore = shown_.droppedWaiting + shown_.droppedBySystem;
    Arrival arrival;
    // The first call has no earlier reading, so it reports no rate and no dropping. Example: 600
    // more received and 20 more lost over 0.2 s gives 620 / 0.2 = 3100 per second.
    if (shownAt_) {
        const double seconds = std::chrono::duration<double>(now - *shownAt_).count();
        const std::uint64_t arrived = traffic.received - shown_.received + lost - lostBefore;
        if (seconds > 0)
            arrival.perSecond = static_cast<double>(arrived) / seconds;
        arrival.droppingNow = lost > lostBefore;
    }
    shown_ = traffic;
    shownAt_ = now;

    showText(*receiveLight_, light(status.isListening(), receiving, tr("in")));
    showText(*sendLight_, light(status.isSending(), sending, tr("out")));
    showFault(*receiveStatus_, receiveText(status) + retryText(status.listenRetry),
              !status.isListening());
    // Sending is also shown as a fault when it works but nothing listens at the destination on
    // this computer.
    showFault(*sendStatus_, sendText(status) + retryText(status.sendRetry),
              !status.isSending() ||
                  status.destination == EndpointStatus::Destination::NothingListening);
    showFault(*counters_, countersText(status, arrival), arrival.droppingNow);
    const QString times = tr("Last received %1, last sent %2")
                              .arg(timeText(traffic.lastReceived), timeText(traffic.lastSent));
    if (counters_->toolTip() != times)
        counters_->setToolTip(times);
    // Both notes are recomputed on every call, so they always match the latest status.
    listenPortNote_ = listenFaultNote(status);
    sendPortNote_ = sendFaultNote(status);
    if (hostNote_ != nullptr) {
        // The note under the host field carries only the reason for a send failure, and disappears
        // as soon as that failure clears.
        const QString note = status.sendFailure ? sendNowhereText(status) : QString();
        showFault(*hostNote_, note, true);
        hostNote_->setVisible(!note.isEmpty());
    }
}

// Returns a grey dot when the direction works but is idle, a green dot when it saw traffic since
// the last show(), and a red cross when it does not work.
QString EndpointStatusPanel::light(bool working, bool active, const QString& word) const {
    // Shape and word carry the meaning; the colour only repeats it.
    QString mark = QStringLiteral("\u25CF");
    // The palette's mid tone is grey on light and dark themes alike.
    QString colour = receiveLight_->palette().color(QPalette::Mid).name();
    if (!working) {
        mark = QStringLiteral("\u2716");
        colour = faultColour();
    } else if (active) {
        colour = QStringLiteral("#3da84a");
    }
    return QStringLiteral("<span style=\"color:%1\">%2</span>&nbsp;%3")
        .arg(colour, mark, word.toHtmlEscaped());
}

void EndpointStatusPanel::showText(QLabel& label, const QString& text) {
    // Five times a second, mostly with nothing new: a label given its own text again would
    // still lay itself out and repaint.
    if (label.text() != text)
        label.setText(text);
}

// Red is applied only to a faulty label that has text; otherwise the style is cleared, so a label
// that recovers loses its colour.
void EndpointStatusPanel::showFault(QLabel& label, const QString& text, bool fault) {
    showText(label, text);
    const QString style =
        fault && !text.isEmpty() ? QStringLiteral("color: %1").arg(faultColour()) : QString();
    if (label.styleSheet() != style)
        label.setStyleSheet(style);
}

// A bound port means listening. The second branch covers a configured port whose low 16 bits are
// zero, e.g. 65536, which is cut to 0 and so lets the system choose; the first covers a configured
// 0.
QString EndpointStatusPanel::receiveText(const EndpointStatus& status) {
    const auto port = static_cast<std::uint16_t>(status.listenPort);
    if (status.boundPort) {
        QString listening = tr("Listening on UDP port %1").arg(*status.boundPort);
        if (status.listenPort == 0)
            return listening + tr(", which the system chose; the next start uses the default");
        if (port == 0)
            return listening + tr(", which the system chose");
        return listening;
    }
    const QString detail = QString::fromStdString(status.listenDetail);
    // Without a bound port, the fault decides the sentence; ReceiveEnded leaves the switch and
    // reaches the final return.
    switch (status.listenFault) {
    case Fault::NoListener:
        return tr("Not listening");
    case Fault::NoSocket:
        return tr("Not listening: the system refused a socket (%1)").arg(detail);
    case Fault::PortInUse:
        if (status.portHeldBy)
            return tr("Not listening: UDP port %1 is already used by %2 in this relay")
                .arg(port)
                .arg(titleOf(*status.portHeldBy));
        return tr("Not listening: UDP port %1 is in use by another program").arg(port);
    case Fault::BindRefused:
        return tr("Not listening: UDP port %1 cannot be used (%2)").arg(port).arg(detail);
    case Fault::NoThread:
        return tr("Not listening on UDP port %1: the system refused a thread (%2)")
            .arg(port)
            .arg(detail);
    case Fault::ReceiveEnded:
        break;
    }
    return tr("Not listening on UDP port %1: reception stopped (%2)").arg(port).arg(detail);
}

// A send failure wins over everything else; next, no resolved address means sending nowhere.
QString EndpointStatusPanel::sendText(const EndpointStatus& status) {
    if (status.sendFailure)
        return tr("Sending nowhere: %1").arg(sendNowhereText(status));
    if (!status.address)
        return tr("Sending nowhere");
    const QString host = hostText(status);
    // ntohl turns the address from network byte order into the host-order integer that
    // QHostAddress expects.
    const QString address = QHostAddress(ntohl(status.address->s_addr)).toString();
    const auto port = static_cast<std::uint16_t>(status.sendPort);
    QString text = host == address ? tr("Sending to %1 port %2").arg(address).arg(port)
                                   : tr("Sending to %1 (%2) port %3").arg(host, address).arg(port);
    if (status.sendsBackInto)
        text +=
            tr(": back into this relay (its %1 listen port)").arg(titleOf(*status.sendsBackInto));
    else if (status.destination == EndpointStatus::Destination::NothingListening)
        text += tr(": nothing is listening on port %1 on this computer").arg(port);
    return text;
}

// Must be called only when sendFailure is set, since it reads that failure without checking.
QString EndpointStatusPanel::sendNowhereText(const EndpointStatus& status) {
    const QString host = hostText(status);
    const KXOSCSender::Failure& failure = *status.sendFailure;
    const QString detail = QString::fromStdString(failure.detail);
    switch (failure.reason) {
    case Reason::NoSocket:
        return tr("the system refused a socket (%1)").arg(detail);
    case Reason::NoHost:
        return tr("no device address");
    case Reason::NotAscii:
        return tr("\"%1\" is not a host name (only plain ASCII letters, digits, dots and dashes)")
            .arg(host);
    case Reason::NotResolved:
        return tr("no computer is known as %1").arg(host);
    case Reason::NoAnswerInTime:
        // The lookup deadline is printed in seconds as a decimal number.
        return tr("the name service did not answer for %1 within %2 s")
            .arg(host)
            .arg(std::chrono::duration<double>(KXOSCSender::kLookupDeadline).count());
    case Reason::NameServiceNotAnswering:
        return tr("%1 was not looked up: the name service is not answering").arg(host);
    case Reason::NoLookupThread:
        // NoLookupThread leaves the switch, so the final return also covers any value the cases do
        // not name.
        break;
    }
    return tr("%1 was not looked up: the system refused a thread (%2)").arg(host, detail);
}

// No retry gives no text. Without a last try yet, it says when the first retry comes; after one,
// it gives the interval and the time of that last try.
QString EndpointStatusPanel::retryText(const std::optional<EndpointStatus::Retry>& retry) {
    if (!retry)
        return {};
    const double seconds = std::chrono::duration<double>(retry->interval).count();
    if (!retry->lastTry)
        return tr("; trying again in %1 s").arg(seconds);
    return tr("; trying again every %1 s, last try %2")
        .arg(seconds)
        .arg(timeText(retry->lastTry).left(8));
}

// Lost counts both the datagrams dropped while waiting and those the system dropped.
QString EndpointStatusPanel::countersText(const EndpointStatus& status, Arrival arrival) {
    QString text = tr("received %1 · sent %2 · not OSC %3 · lost %4")
                       .arg(status.traffic.received)
                       .arg(status.traffic.sent)
                       .arg(status.traffic.notDecoded)
                       .arg(status.traffic.droppedWaiting + status.traffic.droppedBySystem);
    if (status.traffic.sendFailures != 0)
        text += tr(" · sends failed %1 (%2)")
                    .arg(status.traffic.sendFailures)
                    .arg(systemText(status.traffic.lastSendError));
    // Only a rate worth a glance: a show's occasional cue is no traffic to watch.
    if (arrival.perSecond >= 100)
        text += tr(" · %1/s").arg(std::llround(arrival.perSecond));
    if (arrival.droppingNow)
        text += tr(" · dropping now");
    return text;
}

// A short note for the listen-port field, given only when the port is in use, naming the endpoint
// of this relay that holds it if there is one.
QString EndpointStatusPanel::listenFaultNote(const EndpointStatus& status) {
    if (status.listenFault != Fault::PortInUse)
        return {};
    if (status.portHeldBy)
        return tr("in use by %1").arg(titleOf(*status.portHeldBy));
    return tr("in use by another program");
}

// A short note for the send-port field: looping back into this relay takes precedence over nothing
// listening there.
QString EndpointStatusPanel::sendFaultNote(const EndpointStatus& status) {
    if (status.sendsBackInto)
        return tr("sends back into this relay (its %1 listen port)")
            .arg(titleOf(*status.sendsBackInto));
    if (status.destination == EndpointStatus::Destination::NothingListening)
        return tr("nothing listens there on this computer");
    return {};
}
