// The shipped tandrel binary, started as a child process of a test.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testing_support {

/// The tandrel binary of this build (the relay as it ships, its Qt shell included), running
/// with a settings folder of the test's and its standard error read back by the test.
class TandrelProcess {
public:
    /// Starts the binary with XDG_CONFIG_HOME and HOME set to `configHome`, standard error piped
    /// back to the test and the signals at their defaults. A `launcher` (a command and its
    /// arguments, found on PATH, such as {"prlimit", "--nofile=12", "--"}) runs it.
    explicit TandrelProcess(const std::filesystem::path& configHome,
                            const std::vector<std::string>& launcher = {});
    TandrelProcess(const TandrelProcess&) = delete;
    TandrelProcess& operator=(const TandrelProcess&) = delete;
    /// Kills and reaps the process if it still runs.
    ~TandrelProcess();

    /// Waits until standard error has shown `text`. False when the process closes its standard
    /// error first or the time-out passes.
    bool waitForOutput(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Everything read from standard error so far.
    const std::string& output() const noexcept { return output_; }

    /// Stops reading standard error and closes the pipe's reading end, as a log reader that went
    /// away would: the relay's next write to it finds nobody reading.
    void closeOutput();

    void signal(int number) const;
    /// The wait status once the process has ended, or none when it has not ended in time.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    /// Reads what standard error holds, waiting at most until the deadline for more; false at
    /// end of file or deadline.
    bool readUntil(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int stderr_ = -1;
    std::string output_;
    std::optional<int> status_;
};

} // namespace testing_support
