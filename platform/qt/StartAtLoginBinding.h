// The window's "Start Tandrel when I log in" box, bound to the relay's autostart entry.
#pragma once

#include <QObject>
#include <QString>

#include "platform/AutostartEntry.h"

class QCheckBox;

/// Shows in the box whether the desktop will start the relay at the next login, and turns it
/// on or off when the user clicks the box. Where that fails, the box shows the state as it is
/// and applied() says why.
class StartAtLoginBinding : public QObject {
    Q_OBJECT

public:
    StartAtLoginBinding(QCheckBox& box, AutostartEntry entry, QObject* parent = nullptr);

    /// Shows the entry's state again, as the desktop sees it now.
    void refresh();

signals:
    /// A click was handled: `failure` says why the entry could not be changed, and is empty
    /// when it was.
    void applied(const QString& failure);

private:
    QCheckBox& box_;
    const AutostartEntry entry_;
};
