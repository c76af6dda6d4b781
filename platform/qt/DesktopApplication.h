// The application run of the desktop relay.
#pragma once

/// Runs the relay with its settings window on Qt 6 Widgets.
class DesktopApplication {
public:
    /// The application run: loads the settings window (which makes the relay controller and
    /// binds the fields), starts the relay, shows the window and runs Qt's event loop, which
    /// also serves the main run loop. Closing the window, SIGINT or SIGTERM ends the run:
    /// the relay is torn down (its ports freed) and the result, the exit status, is 0. A hang-up
    /// (SIGHUP) ends a relay without a window the same way, and is ignored, said once, by one
    /// whose window is on a display (QuitSignals).
    ///
    /// A start for a settings file that a relay already runs on hands over to that relay (its
    /// window comes to the front) and ends, before binding any port (SingleInstance).
    ///
    /// Once started it says on standard error where it listens and sends, and again for an
    /// endpoint each time one of its settings changes. SIGPIPE is ignored, so that standard
    /// error closed by its reader never ends the relay. Without a display
    /// (neither DISPLAY nor WAYLAND_DISPLAY set, and no QT_QPA_PLATFORM chosen) it runs on
    /// Qt's offscreen platform, relaying all the same, and says so there once. Qt's own messages
    /// pass through ToolkitMessages, so that standard error carries the relay's lines. The
    /// arguments go to Qt.
    static int applicationMain(int argc, char** argv);
};
