#include "platform/AutostartEntry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/InstalledDesktopEntry.h"
#include "platform/UserDefaults.h"

namespace {

// Far more than a desktop entry needs; a larger file is none of ours.
constexpr std::streamsize kMaxEntrySize = std::streamsize{64} * 1024;

constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

/// The file's text; none when it does not exist or cannot be read.
std::optional<std::string> readEntry(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(kMaxEntrySize), '\0');
    in.read(text.data(), kMaxEntrySize);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

/// Whether a desktop entry's text lets the desktop start it: its main group says neither
/// `Hidden=true` nor `X-GNOME-Autostart-enabled=false`.
bool startsAtLogin(const std::string& text) {
    std::istringstream lines(text);
    bool inMainGroup = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string_view content = trimmed(line);
        if (content.starts_with('[')) {
            inMainGroup = content == "[Desktop Entry]";
            continue;
        }
        const auto separator = content.find('=');
        if (!inMainGroup || separator == std::string_view::npos)
            continue;
        const std::string_view key = trimmed(content.substr(0, separator));
        const std::string_view value = trimmed(content.substr(separator + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

/// `path` as one argument of an Exec line: quoted where the desktop would split or expand it,
/// then escaped as a string value of a desktop entry.
std::string execArgument(const std::string& path) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string argument;
    if (path.find_first_of(kReserved) == std::string::npos) {
        argument = path;
    } else {
        argument = "\"";
        for (const char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    std::string value;
    for (const char c : argument) {
        if (c == '\\')
            value += '\\';
        else if (c == '%')
            value += '%';
        value += c;
    }
    return value;
}

/// `path` as a string value of a desktop entry.
std::string stringValue(const std::string& path) {
    std::string value;
    for (const char c : path) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value;
}

std::vector<std::filesystem::path> systemAutostartFolders() {
    const char* const dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/etc/xdg";
    std::vector<std::filesystem::path> folders;
    std::istringstream entries(list);
    for (std::string folder; std::getline(entries, folder, ':');)
        if (!folder.empty() && folder.front() == '/')
            folders.push_back(std::filesystem::path(folder) / "autostart");
    return folders;
}

} // namespace

AutostartEntry AutostartEntry::standardEntry() {
    std::error_code code;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code)
        executable = "tandrel";
    // The settings live in the same config folder, found by the same rules.
    const std::filesystem::path configHome =
        UserDefaults::standardPath().parent_path().parent_path();
    return AutostartEntry(configHome / "autostart", systemAutostartFolders(),
                          std::string(kInstalledDesktopEntry), std::move(executable));
}

AutostartEntry::AutostartEntry(std::filesystem::path userFolder,
                               std::vector<std::filesystem::path> systemFolders,
                               std::string desktopEntry, std::filesystem::path executable)
    : userFolder_(std::move(userFolder)), systemFolders_(std::move(systemFolders)),
      desktopEntry_(std::move(desktopEntry)), executable_(std::move(executable)) {}

std::filesystem::path AutostartEntry::userPath() const {
    return userFolder_ / kFileName;
}

std::optional<std::filesystem::path> AutostartEntry::systemPath() const {
    for (const std::filesystem::path& folder : systemFolders_) {
        std::error_code code;
        if (std::filesystem::exists(folder / kFileName, code))
            return folder / kFileName;
    }
    return std::nullopt;
}

bool AutostartEntry::isEnabled() const {
    if (const std::optional<std::string> user = readEntry(userPath()))
        return startsAtLogin(*user);
    if (const std::optional<std::filesystem::path> system = systemPath()) {
        const std::optional<std::string> text = readEntry(*system);
        return text && startsAtLogin(*text);
    }
    return false;
}

std::string AutostartEntry::enabledEntry() const {
    std::istringstream lines(desktopEntry_);
    std::string text;
    bool tryExecWritten = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Exec=")) {
            line = "Exec=" + execArgument(executable_.string());
        } else if (line.starts_with("TryExec=")) {
            line = "TryExec=" + stringValue(executable_.string());
            tryExecWritten = true;
        }
        text += line + "\n";
    }
    // The desktop skips an entry whose binary is gone, such as a build tree deleted since.
    if (!tryExecWritten)
        text += "TryExec=" + stringValue(executable_.string()) + "\n";
    return text;
}

std::optional<std::string> AutostartEntry::setEnabled(bool enabled) const {
    std::error_code code;
    const std::optional<std::filesystem::path> system = systemPath();
    const std::optional<std::string> systemText =
        system ? readEntry(*system) : std::optional<std::string>();
    const bool systemStarts = systemText && startsAtLogin(*systemText);
    if (!enabled && !systemStarts) {
        std::filesystem::remove(userPath(), code);
        if (code)
            return "cannot remove " + userPath().string() + ": " + code.message();
        return std::nullopt;
    }
    std::filesystem::create_directories(userFolder_, code);
    if (code)
        return "cannot create " + userFolder_.string() + ": " + code.message();
    // The user's entry takes the place of the system-wide one: to turn that off, it says
    // Hidden=true under the same name.
    const std::string text =
        enabled ? enabledEntry() : "[Desktop Entry]\nType=Application\nName=Tandrel\nHidden=true\n";
    return AtomicFile::replace(userPath(), text, 0644);
}
