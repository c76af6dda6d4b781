/*
 * Formats lines and writes them to standard error. write prefixes the text with the local time to
 * the millisecond, the process name, and the process and thread ids; writePlain and
 * writeSystemError add only a line end. Each builds the whole line as one string and hands it to
 * writeWhole. Each catches std::exception, so a line that cannot be built is dropped.
 */
#include "platform/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include <unistd.h>

namespace {

std::string lineFor(std::string_view text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char prefix[96];
    const std::size_t dateLength =
        std::strftime(prefix, sizeof prefix, "%Y-%m-%d %H:%M:%S", &local);
    // Written after the date: a tv_nsec of 123456789 divided by 1000000 gives 123, printed as
    // ".123", and 5 would print as ".005".
    const int prefixLength = std::snprintf(
        prefix + dateLength, sizeof prefix - dateLength, ".%03ld %.*s[%ld:%ld] ",
        now.tv_nsec / 1000000L, static_cast<int>(Log::kProcessName.size()),
        Log::kProcessName.data(), static_cast<long>(getpid()), static_cast<long>(gettid()));

    std::string line;
    line.reserve(dateLength + static_cast<std::size_t>(prefixLength) + text.size() + 1);
    line.append(prefix, dateLength + static_cast<std::size_t>(prefixLength));
    line.append(text);
    line.push_back('\n');
    return line;
}

void writeWhole(const std::string& line) noexcept {
    const char* next = line.data();
    std::size_t left = line.size();
    // One write carries the line; the loop only finishes a write that a signal or a full pipe
    // cut short.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Any other error drops the rest of the line without reporting it.
            return;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

void Log::write(std::string_view text) noexcept {
    try {
        writeWhole(lineFor(text));
    } catch (const std::exception&) {
    }
}

void Log::writePlain(std::string_view lines) noexcept {
    try {
        std::string whole(lines);
        // "a\n" is written as it stands, while "a" becomes "a\n".
        if (!whole.ends_with('\n'))
            whole.push_back('\n');
        writeWhole(whole);
    } catch (const std::exception&) {
    }
}

void Log::writeSystemError(std::string_view call, int errorNumber) noexcept {
    try {
        std::string line(call);
        line += ": ";
        line += std::strerror(errorNumber);
        line.push_back('\n');
        writeWhole(line);
    } catch (const std::exception&) {
    }
}
