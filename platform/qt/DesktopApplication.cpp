#include "platform/qt/DesktopApplication.h"

#include <QApplication>
#include <QThreadPool>

#include <csignal>
#include <optional>
#include <string>

#include "classes/TandrelApplication.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/UserDefaults.h"
#include "platform/qt/QuitSignals.h"
#include "platform/qt/RunLoopAdapter.h"
#include "platform/qt/SettingsWindow.h"
#include "platform/qt/SingleInstance.h"
#include "platform/qt/ToolkitMessages.h"

namespace {

bool hasNoDisplay() {
    return qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

} // namespace

int DesktopApplication::applicationMain(int argc, char** argv) {
    // First, before Qt starts threads of its own, so that every thread inherits the block.
    QuitSignals::blockTerminationSignals();
    // A relay must never die of its log: with standard error a pipe that nobody reads any more
    // (a terminal closed, a log reader stopped), a write fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Decided before Qt starts: Qt aborts when the platform it picks has no display.
    const bool headless = hasNoDisplay();
    if (headless)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ToolkitMessages::install();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tandrel"));
    QApplication::setDesktopFileName(QStringLiteral("tandrel"));
    // Qt paints large areas of a window on threads of its pool and waits for them; a thread
    // that cannot start, with the default stack under a tight address-space limit, would leave
    // the main thread, and with it the relay, waiting for ever. The painting needs little stack.
    QThreadPool::globalInstance()->setStackSize(Thread::kStackSize);
    // Offscreen nobody sees the window: it is never shown, which spares the relay the painting
    // and the painting threads that Qt would start (and need descriptors for) to draw it.
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    // Before any port is bound: a second relay on the same settings would find them all taken.
    SingleInstance instance(UserDefaults::standardPath());
    if (const std::optional<int> status = instance.handOverToRunningRelay())
        return *status;
    // A signal that came before, during start-up, ends the run as soon as the loop starts.
    // Closing the terminal that started a relay with a window must not end the show: the window
    // is how it ends. Without a window, a hang-up ends it as SIGTERM does.
    QuitSignals quitSignals(QGuiApplication::platformName() == QLatin1String("offscreen")
                                ? QuitSignals::HangUp::quits
                                : QuitSignals::HangUp::isIgnored);
    RunLoopAdapter runLoop(RunLoop::main());

    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    SettingsWindow window(defaults);
    // Whoever started the relay again was looking for this window. Offscreen there is nothing
    // to see, and Qt would only warn that it cannot raise the window.
    QObject::connect(&instance, &SingleInstance::handedOver, &window, [&window, offscreen] {
        if (offscreen)
            return;
        window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window.show();
        window.raise();
        window.activateWindow();
    });
    window.application().start();
    if (!offscreen)
        window.show();
    // Said on standard error, for whoever started the relay from a terminal or a service
    // manager.
    std::string report = "tandrel: settings in " + defaults.path().string() + "\n" +
                         window.application().endpointReport() +
                         "tandrel: relaying until the window is closed or interrupted\n";
    if (headless)
        report.insert(0, "tandrel: no display (DISPLAY and WAYLAND_DISPLAY are not set): "
                         "running without a window, on Qt's offscreen platform\n");
    Log::writePlain(report);
    window.application().reportChanges([](std::string_view lines) { Log::writePlain(lines); });
    const int status = QApplication::exec();
    window.application().finish();
    return status;
}
