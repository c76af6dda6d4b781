#include "platform/qt/ToolkitMessages.h"

#include <QString>

#include <algorithm>
#include <iterator>

#include "platform/Log.h"

namespace {

// Warnings that Qt gives on every start in a plain session or on the offscreen platform, and
// that ask nothing of the person running the relay.
constexpr const char* kNoise[] = {
    "QStandardPaths: XDG_RUNTIME_DIR not set",
    "This plugin does not support ",
};

} // namespace

void ToolkitMessages::install() {
    qInstallMessageHandler(&ToolkitMessages::handle);
}

bool ToolkitMessages::isNoise(QtMsgType type, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return true;
    if (type != QtWarningMsg)
        return false;
    return std::any_of(std::begin(kNoise), std::end(kNoise), [&text](const char* noise) {
        return text.startsWith(QLatin1String(noise));
    });
}

void ToolkitMessages::handle(QtMsgType type, const QMessageLogContext& context,
                             const QString& text) {
    if (isNoise(type, text))
        return;
    // Qt's own form keeps the category ("qt.qpa.xcb: could not connect to display :0"); after a
    // fatal message Qt ends the process itself.
    Log::writePlain("tandrel: " + qFormatLogMessage(type, context, text).toStdString());
}
