// An X server of the test's own (Xvfb), for the relay with a window on a display.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace testing_support {

/// Starts Xvfb on a display number of its own choosing and waits (bounded) until it takes
/// clients; ends it when destroyed.
class VirtualDisplay {
public:
    VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay();

    /// The display's name (":N") for DISPLAY; none when Xvfb could not be started, with the
    /// reason in problem().
    const std::optional<std::string>& name() const noexcept { return name_; }
    const std::string& problem() const noexcept { return problem_; }

private:
    pid_t pid_ = -1;
    std::optional<std::string> name_;
    std::string problem_;
};

} // namespace testing_support
