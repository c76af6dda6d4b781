// The relay's one window: its eight settings, each in a field bound to the controller.
#pragma once

#include <QMainWindow>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classes/TandrelController.h"

class FieldBinding;
class QLabel;
class QLineEdit;
class SettingsNote;
class TandrelApplication;
class UserDefaults;
namespace Ui {
class SettingsWindow;
}

/// The settings window, laid out by resources/SettingsWindow.ui. Making it makes the relay
/// (a TandrelApplication and its one controller, keeping its settings in the given store) and
/// binds each field to the controller property of the same name: an edit is handed to the
/// property's setter on Enter or when the changed field loses focus, and every change made
/// through a setter, those of start-up included, is shown in its field. The controller knows
/// nothing of the window; the window only observes it.
///
/// Beside each port field, a note tells what the user may not expect: the port really used when
/// it differs from the number typed, and, for a send port, that its endpoint sends back into
/// this relay (to one of the relay's own listen ports on this machine).
///
/// Beneath the settings, a note says when the settings file could not be read and was moved
/// aside, and a box turns the start at login on or off (StartAtLoginBinding).
///
/// The relay is not started: the application run starts it once the fields are bound.
class SettingsWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit SettingsWindow(UserDefaults& defaults, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    TandrelApplication& application() const noexcept { return *application_; }
    TandrelController& controller() const noexcept;

private:
    using PortGetter = std::int32_t (TandrelController::*)() const noexcept;
    using PortSetter = void (TandrelController::*)(std::int32_t);
    using HostGetter = const std::optional<std::string>& (TandrelController::*)() const noexcept;
    using HostSetter = void (TandrelController::*)(std::optional<std::string>);

    using Endpoint = TandrelController::Endpoint;

    /// A send port's note, which changes with the settings of every endpoint.
    struct SendPortNote {
        QLineEdit* field;
        QLabel* note;
        Endpoint sending;
    };

    void alignLabelColumns();
    /// `sending` names the endpoint for a send port, none for a listen port.
    void bindPort(std::string_view property, QLineEdit& field, QLabel& note, PortGetter get,
                  PortSetter set, std::optional<Endpoint> sending = std::nullopt);
    void showPortNote(QLabel& note, const QString& text, std::optional<Endpoint> sending) const;
    void bindHost(std::string_view property, QLineEdit& field, HostGetter get, HostSetter set);

    std::unique_ptr<Ui::SettingsWindow> ui_;
    std::unique_ptr<TandrelApplication> application_;
    TandrelController::ObserverId observer_ = 0;
    std::map<std::string, std::unique_ptr<FieldBinding>, std::less<>> bindings_;
    std::vector<SendPortNote> sendPortNotes_;
    SettingsNote* settingsNote_ = nullptr;
};
