// The per-user store of the relay's settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

/// A persistent map from keys to text, kept in one plain-text file that a person can read and
/// edit, and that other processes may write too.
///
/// File format: one `key=value` per line; a line whose first non-blank character is `#` is a
/// comment and a blank line is ignored. Blanks (space, tab, CR) around the key and around the
/// value are ignored, so `key = value` reads like `key=value`. In keys and values, `\\` stands
/// for a backslash, `\n` `\r` `\t` for line feed, carriage return and tab, and `\xHH` (two hex
/// digits) for any byte. The store writes every other byte as it is, except control bytes,
/// bytes that are not part of valid UTF-8, and a blank at either end of a value (each written
/// as `\xHH`), and `=` or a leading `#` in a key; so every string, the empty one included,
/// reads back exactly as it was set. A line that does not parse is ignored and kept as it is in
/// the file; the first five are reported on standard error with the file's name and the line
/// number, and one line more counts the rest. When a key appears twice, the later line wins.
///
/// The file is read once, when the store is made: the values in force are those read then and
/// those set since in this process. Each set writes at once, and writes only its own key: under
/// an exclusive lock on the file, it reads the file as it is now, replaces that key's line (or
/// adds one, or drops it for no string) and keeps every other line as read, so what another
/// process or a person wrote meanwhile stays in the file and takes effect at the next start.
/// The new file is written atomically: a temporary file beside it, flushed to disk, renamed
/// over the old one, then the folder flushed; so a crash at any moment leaves the old or the
/// new file. A symbolic link (or a chain of them) is written through: the link stays and its
/// final target is replaced, or created when missing. The file keeps its permission bits (a new
/// one gets 0644 less the umask) and its line ends (CR LF where it used them). Missing folders
/// are created. A file that is not read (larger than 1 MiB, or not a regular file: a FIFO, a
/// folder) is never overwritten: the first write renames it aside, beside it as
/// `<name>.unread-<UTC time>` (the link's target for a link, whose link stays), says so on
/// standard error, and then writes a new file; the latest three such copies are kept. A set waits
/// at most 3 s for another writer to let go of the lock. A write that fails (that wait included) is
/// reported once on standard error (again only after a write has succeeded since); the value stays
/// in force in memory and is written with the next set that succeeds.
///
/// All operations are safe to call from any thread.
class UserDefaults {
public:
    /// The store of the user running the process, kept in
    /// `${XDG_CONFIG_HOME:-$HOME/.config}/tandrel/tandrel.conf`; made and loaded at first use.
    static UserDefaults& standardUserDefaults();
    /// Where the standard store lives. XDG_CONFIG_HOME counts only when it is an absolute path;
    /// without HOME, the home folder comes from the user database.
    static std::filesystem::path standardPath();

    /// A store kept in the file at `path`, loaded now; a missing file reads as an empty store.
    explicit UserDefaults(std::filesystem::path path);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    /// Where this store moved the file it could not read, the last one if several; none when it
    /// moved none.
    std::optional<std::filesystem::path> movedAsidePath() const;

    /// The value under `key` as a decimal signed 32-bit integer; 0 when there is no value or
    /// it is anything else (blanks, a sign other than a leading `-`, out of range).
    std::int32_t integerForKey(std::string_view key) const;
    /// The value under `key`; no string when the key holds nothing.
    std::optional<std::string> stringForKey(std::string_view key) const;

    /// Stores the integer's decimal text under the key and writes it to the file unless the
    /// file already holds it.
    void setInteger(std::int32_t value, std::string_view forKey);
    /// Stores the string under the key, or removes the key for no string, and writes that to
    /// the file unless the file already says so.
    void setValue(const std::optional<std::string>& value, std::string_view forKey);

private:
    void load();
    /// Writes the keys set since the last successful write; reports a failure.
    void save();
    /// What failed, or nothing when the file now holds every unsaved key's value in force.
    std::optional<std::string> writeUnsavedKeys();

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
    /// Keys set in this process whose value in force may not be in the file yet.
    std::set<std::string, std::less<>> unsaved_;
    bool failureReported_ = false;
    std::optional<std::filesystem::path> movedAside_;
};
