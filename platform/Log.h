// The relay's standard error: the platform log and the relay's own plain lines.
#pragma once

#include <string_view>

/// The one writer of standard error. Log lines are prefixed with the local time and the
/// process: "2026-12-11 07:10:17.123 tandrel[pid:tid] text"; plain lines (the relay's
/// "tandrel: …" lines and the system's errors) are written as they are. Each call writes with one
/// system call, so that lines of different threads never interleave. Safe on any thread; never
/// throws: a line that cannot be made or written is lost.
class Log {
public:
    /// The process name in the prefix.
    static constexpr std::string_view kProcessName = "tandrel";

    Log() = delete;

    /// Writes the prefix, the text and a line end. A text with line breaks of its own (a
    /// packet's multi-line form) stays one entry.
    static void write(std::string_view text) noexcept;
    /// Writes one or more whole lines as they are, adding a line end after the last when it
    /// lacks one.
    static void writePlain(std::string_view lines) noexcept;
    /// Writes "call: " and the system's text for `errorNumber`, as perror does.
    static void writeSystemError(std::string_view call, int errorNumber) noexcept;
};
