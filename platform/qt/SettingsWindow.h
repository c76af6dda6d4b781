// The relay's one window: its eight settings, each in a field bound to the controller, and
// each endpoint's live status.
#pragma once

#include <QMainWindow>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classes/TandrelController.h"

class EndpointStatusPanel;
class RunLoopTimer;
class FieldBinding;
class QLabel;
class QLineEdit;
class SettingsNote;
class TandrelApplication;
class TrafficMonitor;
class UserDefaults;
namespace Ui {
class SettingsWindow;
}

/// The settings window, laid out by resources/SettingsWindow.ui. Making it makes the relay
/// (a TandrelApplication and its one controller, keeping its settings in the given store) and
/// binds each field to the controller property of the same name: an edit is handed to the
/// property's setter on Enter or when the changed field loses focus, and every change made
/// through a setter, those of start-up included, is shown in its field. A typed host is handed
/// on without blanks around it. The controller knows nothing of the window; the window only
/// observes it and reads its endpoints' statuses.
///
/// Under each group's fields, the endpoint's status (EndpointStatusPanel), read again on each
/// change of a setting and, while the window is shown on a screen, every kStatusInterval; a
/// hidden or minimised window, or one on Qt's offscreen platform, reads nothing on a timer.
///
/// Beside each port field, a note tells what the user may not expect: the port really used when
/// it differs from the number typed, a listen port that another program or endpoint holds, and
/// a send port that leads back into this relay or to nothing on this computer.
///
/// Beneath the settings, a note says when the settings file could not be read and was moved
/// aside, and a box turns the start at login on or off (StartAtLoginBinding).
///
/// The relay is not started: the application run starts it once the fields are bound.
class SettingsWindow : public QMainWindow {
    Q_OBJECT

public:
    /// How often a window on the screen looks at the endpoints' counters, and reads and shows
    /// their statuses again when any moved.
    static constexpr std::chrono::milliseconds kStatusInterval{200};
    /// How often it reads the statuses all the same, for what changes without traffic: the
    /// system's drop counts, whether a destination on this computer listens, a receive thread
    /// that ended.
    static constexpr std::chrono::milliseconds kQuietStatusInterval{1000};
    /// Shows or hides the traffic monitor, from either window.
    static constexpr std::string_view kTrafficShortcut = "Ctrl+T";

    explicit SettingsWindow(UserDefaults& defaults, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    TandrelApplication& application() const noexcept { return *application_; }
    TandrelController& controller() const noexcept;

    /// Reads every endpoint's status and shows it, with the port notes.
    void refreshStatus();
    /// The traffic monitor, which the Traffic button and kTrafficShortcut show and hide.
    TrafficMonitor& trafficMonitor() const noexcept { return *trafficMonitor_; }

    /// Whether the status is read on a timer now.
    bool isRefreshingStatus() const noexcept { return statusTimer_ && statusTimer_->isValid(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    using PortGetter = std::int32_t (TandrelController::*)() const noexcept;
    using PortSetter = void (TandrelController::*)(std::int32_t);
    using HostGetter = const std::optional<std::string>& (TandrelController::*)() const noexcept;
    using HostSetter = void (TandrelController::*)(std::optional<std::string>);

    using Endpoint = TandrelController::Endpoint;

    /// A port field's note, which changes with the typed text and the endpoint's status.
    struct PortNote {
        QLineEdit* field;
        QLabel* note;
        Endpoint endpoint;
        bool isSendPort;
    };

    void alignLabelColumns();
    void bindPort(std::string_view property, QLineEdit& field, QLabel& note, PortGetter get,
                  PortSetter set, Endpoint endpoint, bool isSendPort);
    void showPortNote(const PortNote& entry) const;
    void bindHost(std::string_view property, QLineEdit& field, HostGetter get, HostSetter set);
    /// Starts or stops the status timer as the window is seen or not.
    void followVisibility();
    /// The timer's turn: refreshes the status when the counters moved since the last refresh,
    /// when the last refresh showed traffic (its lights go dark now), or once a quiet interval
    /// has passed.
    void refreshStatusIfMoved();

    std::unique_ptr<Ui::SettingsWindow> ui_;
    std::unique_ptr<TandrelApplication> application_;
    TrafficMonitor* trafficMonitor_ = nullptr;
    TandrelController::ObserverId observer_ = 0;
    std::map<std::string, std::unique_ptr<FieldBinding>, std::less<>> bindings_;
    std::vector<PortNote> portNotes_;
    std::array<EndpointStatusPanel*, 3> panels_{};
    // A timer of the main run loop rather than Qt's: its firings fall on the same wake-ups as
    // the senders' timers, so a window on the screen adds no wake-up of its own.
    std::shared_ptr<RunLoopTimer> statusTimer_;
    std::array<EndpointStatus::Traffic, 3> shownTraffic_{};
    bool shownActivity_ = false;
    std::chrono::steady_clock::time_point shownAt_;
    SettingsNote* settingsNote_ = nullptr;
};
