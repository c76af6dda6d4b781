#include "platform/UserDefaults.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Log.h"

namespace {

// Far more than eight settings ever need; a larger file is not ours to read whole.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Another writer holds the lock for a few milliseconds; one that holds it far longer is stuck,
// and the relay must not freeze with it.
constexpr auto kLockWait = std::chrono::seconds(3);

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

constexpr std::string_view kBlanks = " \t\r";

// Enough to find a typo; a file of thousands of bad lines is named by their count.
constexpr std::size_t kNamedBadLines = 5;

// The unread files kept beside the settings, the latest ones: enough to find what a person
// wants back, while a start that fails over and over cannot fill the disk.
constexpr std::size_t kKeptUnreadFiles = 3;

constexpr std::string_view kUnreadSuffix = ".unread-";

const char* const kHeader[] = {
    "# Tandrel settings: one key=value per line, # starts a comment.",
    "# Tandrel rewrites only the line of a setting it changes and keeps every other line;",
    "# what you edit here while it runs is kept and takes effect at its next start.",
    "# Escapes: \\\\ backslash, \\n line feed, \\r return, \\t tab, \\xHH any byte.",
};

void report(const std::string& text) {
    Log::writePlain("tandrel: " + text);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

/// The range that the byte after a lead byte must lie in: narrower than a continuation byte's
/// after the leads whose sequences could be overlong, a surrogate or past U+10FFFF.
std::pair<unsigned, unsigned> secondByteRange(unsigned lead) {
    switch (lead) {
    case 0xE0:
        return {0xA0, 0xBF};
    case 0xED:
        return {0x80, 0x9F};
    case 0xF0:
        return {0x90, 0xBF};
    case 0xF4:
        return {0x80, 0x8F};
    default:
        return {0x80, 0xBF};
    }
}

/// The length of the valid UTF-8 sequence of two to four bytes at `index`, or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t index) {
    const auto byte = [&](std::size_t at) -> unsigned {
        return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    };
    const unsigned lead = byte(index);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0)
        return 0;
    const auto [low, high] = secondByteRange(lead);
    const unsigned second = byte(index + 1);
    if (second < low || second > high)
        return 0;
    for (std::size_t at = index + 2; at < index + length; ++at)
        if ((byte(at) & 0xC0u) != 0x80u)
            return 0;
    return length;
}

void appendHexEscape(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
}

/// The file form of a key or value: readable where it can be, escaped where the reader would
/// otherwise take it differently (see the class comment).
std::string escaped(std::string_view text, bool isKey) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool atEdge = i == 0 || i + 1 == text.size();
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F || (byte == ' ' && atEdge) ||
                   (isKey && (byte == '=' || (byte == '#' && i == 0)))) {
            appendHexEscape(out, byte);
        } else if (byte >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                appendHexEscape(out, byte);
            } else {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        } else {
            out += static_cast<char>(byte);
        }
        ++i;
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// The text that `escaped` stands for, or no string (with the reason) for a bad escape.
std::optional<std::string> unescaped(std::string_view text, std::string& error) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) {
            error = "backslash at the end of the line";
            return std::nullopt;
        }
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = "\\x needs two hex digits";
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + text[i];
            return std::nullopt;
        }
    }
    return out;
}

std::string entryLine(const std::string& key, const std::string& value) {
    return escaped(key, true) + "=" + escaped(value, false);
}

/// One line of a settings file as read.
struct FileLine {
    /// The line without its line feed; a CR before the line feed stays in it.
    std::string_view text;
    /// Whether a line feed ends it; only the last line of a file may lack one.
    bool ended = false;
    /// For an entry that parses: its key and value.
    std::optional<std::string> key;
    std::string value;
    /// For a line that is no entry, comment or blank line: why it does not parse.
    std::optional<std::string> error;
};

std::vector<FileLine> fileLines(std::string_view contents) {
    std::vector<FileLine> lines;
    while (!contents.empty()) {
        FileLine line;
        const auto end = contents.find('\n');
        line.text = contents.substr(0, end);
        line.ended = end != std::string_view::npos;
        contents = line.ended ? contents.substr(end + 1) : std::string_view();

        const std::string_view content = trimmed(line.text);
        if (!content.empty() && content.front() != '#') {
            std::string error = "no '=' between key and value";
            const auto separator = content.find('=');
            std::optional<std::string> key;
            std::optional<std::string> value;
            if (separator != std::string_view::npos) {
                key = unescaped(trimmed(content.substr(0, separator)), error);
                if (key)
                    value = unescaped(trimmed(content.substr(separator + 1)), error);
            }
            if (key && value) {
                line.key = std::move(key);
                line.value = std::move(*value);
            } else {
                line.error = std::move(error);
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

using Values = std::map<std::string, std::string, std::less<>>;
using Keys = std::set<std::string, std::less<>>;

/// Whether `lines` already give each of `keys` its value in `values`, or no value to a key
/// that has none there.
bool holdAlready(const std::vector<FileLine>& lines, const Keys& keys, const Values& values) {
    std::map<std::string_view, std::string_view> read;
    for (const FileLine& line : lines)
        if (line.key)
            read.insert_or_assign(*line.key, line.value);
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
        const auto found = read.find(key);
        const auto value = values.find(key);
        if (found == read.end() || value == values.end())
            return found == read.end() && value == values.end();
        return found->second == value->second;
    });
}

/// `lines` with the entry of each of `keys` set to its value in `values`, or dropped for a key
/// that has none there; every other line as read. A key's first line takes its new entry and
/// keeps its own line end, its later lines go; a key without a line gets one at the end, with
/// the file's line end: CR LF when its first line ends so.
std::string rewritten(const std::vector<FileLine>& lines, const Keys& keys, const Values& values) {
    const std::string_view lineEnd =
        !lines.empty() && lines.front().ended && lines.front().text.ends_with('\r') ? "\r\n" : "\n";
    std::string out;
    // A new file starts with a few lines for the person who opens it.
    if (lines.empty())
        for (const char* header : kHeader)
            (out += header) += lineEnd;
    std::set<std::string_view> placed;
    for (const FileLine& line : lines) {
        if (line.key && keys.contains(*line.key)) {
            const auto value = values.find(*line.key);
            if (value == values.end() || !placed.insert(value->first).second)
                continue;
            out += entryLine(value->first, value->second);
            if (line.text.ends_with('\r'))
                out += '\r';
        } else {
            out += line.text;
        }
        if (line.ended)
            out += '\n';
    }
    for (const std::string& key : keys) {
        const auto value = values.find(key);
        if (value == values.end() || placed.contains(key))
            continue;
        if (!out.empty() && !out.ends_with('\n'))
            out += lineEnd;
        (out += entryLine(key, value->second)) += lineEnd;
    }
    return out;
}

/// An open file descriptor, closed by its owner.
class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) noexcept : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }
    ~Descriptor() {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }

    int get() const noexcept { return descriptor_; }
    bool valid() const noexcept { return descriptor_ >= 0; }

private:
    int descriptor_;
};

enum class Reading { read, notSettings, failed };

/// Reads the file open at `descriptor` whole into `contents`. A special file or one over 1 MiB
/// holds no settings; `problem` says what is wrong with it, or why reading failed.
Reading readSettings(int descriptor, std::string& contents, std::string& problem) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        problem = std::strerror(errno);
        return Reading::failed;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = "not a regular file";
        return Reading::notSettings;
    }
    contents.clear();
    char chunk[8192];
    for (;;) {
        const ssize_t result = ::read(descriptor, chunk, sizeof chunk);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0) {
            problem = std::strerror(errno);
            return Reading::failed;
        }
        if (result == 0)
            return Reading::read;
        contents.append(chunk, static_cast<std::size_t>(result));
        if (contents.size() > kMaxFileSize) {
            problem = "larger than 1 MiB";
            return Reading::notSettings;
        }
    }
}

/// The file's bytes; no bytes (with nothing reported) when it does not exist, and no bytes
/// with a report when it cannot be read whole.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO put in the file's place cannot stall the start.
    const Descriptor descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    std::string contents;
    std::string problem;
    if (!descriptor.valid()) {
        if (errno == ENOENT)
            return std::nullopt;
        problem = std::strerror(errno);
    } else if (readSettings(descriptor.get(), contents, problem) == Reading::read) {
        return contents;
    }
    report("cannot read " + path.string() + ": " + problem);
    return std::nullopt;
}

/// The file that `path` finally names when it is a symbolic link or a chain of them, whether
/// that file exists or not; `path` itself otherwise.
std::optional<std::filesystem::path> finalTarget(const std::filesystem::path& path,
                                                 std::string& error) {
    std::filesystem::path current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno == ENOENT)
                return current;
            error = "cannot read " + current.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode))
            return current;
        std::error_code code;
        const std::filesystem::path says = std::filesystem::read_symlink(current, code);
        if (code) {
            error = "cannot read the link " + current.string() + ": " + code.message();
            return std::nullopt;
        }
        current = says.is_absolute() ? says : current.parent_path() / says;
    }
    error = "cannot follow " + path.string() + ": " + std::strerror(ELOOP);
    return std::nullopt;
}

/// The settings file, open and under this process's exclusive lock.
struct LockedFile {
    Descriptor descriptor;
    /// The file that the settings path finally names.
    std::filesystem::path path;
    mode_t mode = 0;
};

/// Opens the file that `path` finally names into `descriptor`, creating it empty (0644 less
/// the umask) and its folders when missing, and sets `target` to that name. What failed, or
/// none.
std::optional<std::string> openFinalTarget(const std::filesystem::path& path,
                                           std::optional<std::filesystem::path>& target,
                                           Descriptor& descriptor) {
    std::string error;
    target = finalTarget(path, error);
    if (!target)
        return error;
    const std::filesystem::path folder =
        target->has_parent_path() ? target->parent_path() : std::filesystem::path(".");
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code)
        return "cannot create " + folder.string() + ": " + code.message();
    // Non-blocking, so that a FIFO put in the file's place cannot stall the relay.
    descriptor = Descriptor(
        ::open(target->c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    // A folder in the file's place is opened as it is, so that it can be moved aside.
    if (!descriptor.valid() && errno == EISDIR)
        descriptor = Descriptor(::open(target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid())
        return "cannot open " + target->string() + ": " + std::strerror(errno);
    return std::nullopt;
}

/// Opens the file that `path` finally names, creating it empty (0644 less the umask) and its
/// folders when missing, and takes its exclusive lock, waiting at most kLockWait for another
/// writer to let go. The lock is flock's, which also keeps apart two threads of one process.
/// Writers replace the file by renaming a new one over it, so a lock that was granted on a
/// file replaced while waiting guards nothing: then the path is opened and locked again.
std::optional<std::string> lockFile(const std::filesystem::path& path, LockedFile& locked) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        std::optional<std::filesystem::path> target;
        Descriptor descriptor;
        if (std::optional<std::string> error = openFinalTarget(path, target, descriptor))
            return error;

        const std::string stuck = "cannot lock " + target->string() + ": another process has " +
                                  "held its lock for " + std::to_string(kLockWait.count()) + " s";
        while (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return "cannot lock " + target->string() + ": " + std::strerror(errno);
            if (std::chrono::steady_clock::now() >= deadline)
                return stuck;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(10));
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(descriptor.get(), &opened) != 0)
            return "cannot read " + target->string() + ": " + std::strerror(errno);
        if (::stat(target->c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            locked = LockedFile{std::move(descriptor), std::move(*target), opened.st_mode & 07777};
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return stuck;
    }
}

/// The name for the next copy of `path` moved aside: its name, the suffix and the time (UTC, to
/// the nanosecond), so that the copies sort by age.
std::filesystem::path unreadName(const std::filesystem::path& path) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    std::snprintf(stamp + length, sizeof stamp - length, ".%09ldZ", now.tv_nsec);
    return path.string() + std::string(kUnreadSuffix) + stamp;
}

/// Deletes the copies beside `path` but `newest` and the latest others, kKeptUnreadFiles in
/// all; `newest` stays even if a clock set back gave it an older name. A copy that is a folder
/// with something in it is never deleted.
void pruneUnreadCopies(const std::filesystem::path& path, const std::filesystem::path& newest) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string prefix = path.filename().string() + std::string(kUnreadSuffix);
    std::vector<std::filesystem::path> copies;
    std::error_code code;
    for (std::filesystem::directory_iterator entry(folder, code), end; !code && entry != end;
         entry.increment(code))
        if (entry->path().filename().string().starts_with(prefix) && entry->path() != newest)
            copies.push_back(entry->path());
    if (copies.size() < kKeptUnreadFiles)
        return;
    std::sort(copies.begin(), copies.end());
    for (auto copy = copies.begin(); copy != copies.end() - (kKeptUnreadFiles - 1); ++copy)
        std::filesystem::remove(*copy, code);
}

/// Moves the file at `path` aside, beside it under a name of its own, by a rename (so a large
/// file costs nothing and a folder or FIFO moves as well), then keeps only the latest copies.
/// The copy's name, or what failed.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path,
                                               std::string& error) {
    // A name already taken (a clock set back) is never replaced: a later instant is tried.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::filesystem::path copy = unreadName(path);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) == 0) {
            pruneUnreadCopies(path, copy);
            // Named as a person finds it, not through the link that led to it.
            std::error_code code;
            const std::filesystem::path found = std::filesystem::canonical(copy, code);
            return code ? copy : found;
        }
        if (errno != EEXIST)
            break;
    }
    error = "cannot move " + path.string() + " aside: " + std::strerror(errno);
    return std::nullopt;
}

} // namespace

UserDefaults& UserDefaults::standardUserDefaults() {
    static UserDefaults store(standardPath());
    return store;
}

std::filesystem::path UserDefaults::standardPath() {
    std::filesystem::path base;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') {
        base = configHome;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            const passwd* entry = ::getpwuid(::getuid());
            home = entry != nullptr ? entry->pw_dir : nullptr;
        }
        // With no home folder at all, the settings are kept below the working folder.
        base = std::filesystem::path(home != nullptr ? home : ".") / ".config";
    }
    return base / "tandrel" / "tandrel.conf";
}

UserDefaults::UserDefaults(std::filesystem::path path) : path_(std::move(path)) {
    load();
}

std::optional<std::filesystem::path> UserDefaults::movedAsidePath() const {
    const std::lock_guard lock(mutex_);
    return movedAside_;
}

std::int32_t UserDefaults::integerForKey(std::string_view key) const {
    const std::optional<std::string> text = stringForKey(key);
    if (!text)
        return 0;
    std::int32_t value = 0;
    const char* const end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    return error == std::errc() && stop == end ? value : 0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end())
        return std::nullopt;
    return found->second;
}

void UserDefaults::setInteger(std::int32_t value, std::string_view forKey) {
    setValue(std::to_string(value), forKey);
}

void UserDefaults::setValue(const std::optional<std::string>& value, std::string_view forKey) {
    const std::lock_guard lock(mutex_);
    if (value)
        values_.insert_or_assign(std::string(forKey), *value);
    else if (const auto found = values_.find(forKey); found != values_.end())
        values_.erase(found);
    unsaved_.emplace(forKey);
    save();
}

void UserDefaults::load() {
    const std::optional<std::string> contents = readFile(path_);
    if (!contents)
        return;
    std::size_t number = 0;
    std::size_t badLines = 0;
    for (FileLine& line : fileLines(*contents)) {
        ++number;
        if (line.error) {
            if (++badLines <= kNamedBadLines)
                report(path_.string() + ":" + std::to_string(number) +
                       ": line ignored: " + *line.error);
        } else if (line.key) {
            values_.insert_or_assign(std::move(*line.key), std::move(line.value));
        }
    }
    if (badLines > kNamedBadLines)
        report(path_.string() + ": " + std::to_string(badLines - kNamedBadLines) +
               " more lines ignored");
}

void UserDefaults::save() {
    const std::optional<std::string> failure = writeUnsavedKeys();
    if (!failure) {
        unsaved_.clear();
        failureReported_ = false;
        return;
    }
    if (!failureReported_)
        report("cannot save settings to " + path_.string() + " (" + *failure +
               "); changed settings stay in force until the relay ends");
    failureReported_ = true;
}

std::optional<std::string> UserDefaults::writeUnsavedKeys() {
    LockedFile file;
    if (std::optional<std::string> failure = lockFile(path_, file))
        return failure;
    std::string contents;
    std::string problem;
    switch (readSettings(file.descriptor.get(), contents, problem)) {
    case Reading::read:
        break;
    case Reading::notSettings: {
        // Such a file was not read at the start either. It may hold what a person wants back,
        // so it goes aside, whole, before a new file takes its place.
        std::string error;
        std::optional<std::filesystem::path> copy = moveAside(file.path, error);
        if (!copy)
            return error;
        report("kept the settings file that could not be read (" + problem + ") as " +
               copy->string() + ", and wrote a new one");
        movedAside_ = std::move(copy);
        contents.clear();
        break;
    }
    case Reading::failed:
        return "cannot read " + file.path.string() + ": " + problem;
    }
    const std::vector<FileLine> lines = fileLines(contents);
    // A start sets all eight settings again; where the file already says the same, eight
    // synced writes would change nothing.
    if (holdAlready(lines, unsaved_, values_))
        return std::nullopt;
    return AtomicFile::replace(file.path, rewritten(lines, unsaved_, values_), file.mode);
}
