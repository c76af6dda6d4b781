// One endpoint's live status in its group of the settings window.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

#include "classes/EndpointStatus.h"

class QFormLayout;
class QLabel;
class QLineEdit;

/// Shows an endpoint's status under its group's fields, in words a show technician reads at a
/// glance: a line for receiving and one for sending, each behind an activity light, and the
/// counters since the relay started. The light of a direction lights while datagrams pass, and
/// a dead path shows a cross and the word that says so, never colour alone.
///
/// A fault also shows beside the field that causes it: the host's note under a device's host
/// field, and the port notes, which the window composes from listenPortNote() and
/// sendPortNote().
class EndpointStatusPanel : public QObject {
    Q_OBJECT

public:
    /// Adds the status rows at the end of `form` and, for a device, a note under `hostField`
    /// (none for Orvane). The labels are children of the form's widget.
    EndpointStatusPanel(Endpoint endpoint, QFormLayout& form, QLineEdit* hostField,
                        QObject* parent = nullptr);

    /// The endpoint's name in the window: "Orvane", "Device 1", "Device 2".
    static QString titleOf(Endpoint endpoint);

    /// Shows `status`; the lights compare its counters with those shown before.
    void show(const EndpointStatus& status);

    /// What the listen port's note should add to the port's own note; empty when nothing.
    const QString& listenPortNote() const noexcept { return listenPortNote_; }
    /// What the send port's note should add; empty when nothing.
    const QString& sendPortNote() const noexcept { return sendPortNote_; }

    /// The colour of a fault's text, readable on light and dark themes alike.
    static QString faultColour();

private:
    static QString receiveText(const EndpointStatus& status);
    static QString sendText(const EndpointStatus& status);
    static QString sendNowhereText(const EndpointStatus& status);
    /// How datagrams come in, measured between two readings.
    struct Arrival {
        double perSecond = 0;
        /// Datagrams were lost since the last reading.
        bool droppingNow = false;
    };
    static QString countersText(const EndpointStatus& status, Arrival arrival);
    /// How a part that failed is tried again: "; trying again every 5 s, last try 12:03:05".
    static QString retryText(const std::optional<EndpointStatus::Retry>& retry);
    static QString listenFaultNote(const EndpointStatus& status);
    static QString sendFaultNote(const EndpointStatus& status);
    QString light(bool working, bool active, const QString& word) const;
    static void showText(QLabel& label, const QString& text);
    static void showFault(QLabel& label, const QString& text, bool fault);

    const Endpoint endpoint_;
    QLabel* receiveLight_;
    QLabel* receiveStatus_;
    QLabel* sendLight_;
    QLabel* sendStatus_;
    QLabel* counters_;
    QLabel* hostNote_ = nullptr;
    QString listenPortNote_;
    QString sendPortNote_;
    // The counters as last shown, and when.
    EndpointStatus::Traffic shown_;
    std::optional<std::chrono::steady_clock::time_point> shownAt_;
};
