/*
 * Keeps one label listing what the person should know about the settings: an unreadable settings
 * file that was moved aside, and the last start-at-login failure. refresh() rebuilds the whole
 * text from both each time.
 */
#include "platform/qt/SettingsNote.h"

#include <QLabel>
#include <QStringList>

#include "platform/UserDefaults.h"

SettingsNote::SettingsNote(QLabel& label, const UserDefaults& defaults, QObject* parent)
    : QObject(parent), label_(label), defaults_(defaults) {
    refresh();
}

void SettingsNote::refresh() {
    QStringList parts;
    if (const auto moved = defaults_.movedAsidePath())
        parts << tr("The settings file could not be read, so it was moved aside to %1 and a new "
                    "one written.")
                     .arg(QString::fromStdString(moved->string()));
    if (!startAtLoginFailure_.isEmpty())
        parts << tr("The start at login could not be changed: %1").arg(startAtLoginFailure_);
    label_.setText(parts.join(QLatin1Char('\n')));
    // With neither line present, the label is hidden rather than left showing empty text.
    label_.setVisible(!parts.isEmpty());
}

void SettingsNote::showStartAtLoginFailure(const QString& reason) {
    // An empty reason clears an earlier failure, because refresh() then adds no line for it.
    startAtLoginFailure_ = reason;
    refresh();
}
