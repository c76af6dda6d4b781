// The note beneath the window's settings.
#pragma once

#include <QObject>
#include <QString>

class QLabel;
class UserDefaults;

/// What the person should know about where the settings are kept: that the settings file could
/// not be read and was moved aside (and where to), and why the start at login could not be
/// changed. Hidden while there is nothing to say.
class SettingsNote : public QObject {
    Q_OBJECT

public:
    SettingsNote(QLabel& label, const UserDefaults& defaults, QObject* parent = nullptr);

    /// Reads the store again: call it after a setting was written.
    void refresh();
    /// Shows why the start at login could not be changed; nothing for an empty reason.
    void showStartAtLoginFailure(const QString& reason);

private:
    QLabel& label_;
    const UserDefaults& defaults_;
    QString startAtLoginFailure_;
};
