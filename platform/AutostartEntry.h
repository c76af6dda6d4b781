// The user's choice to start the relay when they log in, kept where XDG desktops look for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The relay's entry among the programs that the desktop starts at login: a desktop entry named
/// as the installed one, in the user's autostart folder or in a system-wide one. The desktop
/// acts on the first it finds of the user's entry, then the system-wide ones in order, and
/// starts the relay unless that entry says `Hidden=true` or `X-GNOME-Autostart-enabled=false`.
///
/// Turning it on writes the user's entry (atomically, creating the folder): the installed
/// desktop entry with `Exec` and `TryExec` naming the running binary by its absolute path, so
/// that a relay built from source starts as well as an installed one. Turning it off removes
/// the user's entry, or, where a system-wide entry would still start the relay, writes a user's
/// entry with `Hidden=true` that masks it.
class AutostartEntry {
public:
    /// The entry's file name: the installed desktop entry's.
    static constexpr std::string_view kFileName = "tandrel.desktop";

    /// The entry of the user running the process: in `${XDG_CONFIG_HOME:-$HOME/.config}/autostart`
    /// and the `autostart` folders of `${XDG_CONFIG_DIRS:-/etc/xdg}`, for the running binary
    /// (/proc/self/exe) and the desktop entry it is installed with.
    static AutostartEntry standardEntry();

    /// An entry in `userFolder`, with `systemFolders` the system-wide autostart folders, most
    /// important first; `desktopEntry` is the text of the application's desktop entry and
    /// `executable` the binary that the written entry starts.
    AutostartEntry(std::filesystem::path userFolder,
                   std::vector<std::filesystem::path> systemFolders, std::string desktopEntry,
                   std::filesystem::path executable);

    const std::filesystem::path& userFolder() const noexcept { return userFolder_; }

    /// Whether the desktop will start the relay at the next login.
    bool isEnabled() const;
    /// The text that turning it on writes.
    std::string enabledEntry() const;

    /// Turns the start at login on or off. What failed, or none.
    std::optional<std::string> setEnabled(bool enabled) const;

private:
    std::filesystem::path userPath() const;
    /// The first system-wide entry that exists, if any.
    std::optional<std::filesystem::path> systemPath() const;

    std::filesystem::path userFolder_;
    std::vector<std::filesystem::path> systemFolders_;
    std::string desktopEntry_;
    std::filesystem::path executable_;
};
