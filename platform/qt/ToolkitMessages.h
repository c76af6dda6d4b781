// Qt's own messages on the relay's standard error.
#pragma once

#include <QtGlobal>

class QString;

/// Passes every message of Qt through one handler, so that standard error carries the relay's
/// own lines: what means nothing to a show technician (Qt's notes on a session without a runtime
/// folder, the offscreen platform's notes on window features it lacks, debug and info output) is
/// dropped; other warnings, critical and fatal messages (a display that cannot be opened) are
/// written as plain lines after "tandrel: ".
class ToolkitMessages {
public:
    ToolkitMessages() = delete;

    /// Installs the handler for the whole process; call it before the QApplication is made, so
    /// that what Qt says while it starts passes through it too.
    static void install();

private:
    /// Whether a message of this type and text is dropped.
    static bool isNoise(QtMsgType type, const QString& text);
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);
};
