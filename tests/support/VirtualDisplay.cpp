/*
 * Starts a private Xvfb server as a child process, learns which display number it picked by
 * reading a pipe the server writes to, and ends the server on destruction. The constructor fills
 * either name_ or problem_, and the destructor uses pid_ to decide whether there is a child to
 * stop.
 */
#include "support/VirtualDisplay.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

// Xvfb names its display within a second; a loaded machine may take several.
constexpr int kStartWaitMilliseconds = 30'000;

} // namespace

VirtualDisplay::VirtualDisplay() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        problem_ = "pipe: " + std::string(std::strerror(errno));
        return;
    }
    // Xvfb writes the number of the display it chose to this descriptor once it takes clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves descriptor 3 without close-on-exec, so the child keeps that copy while pipe[1]
    // itself closes at exec.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> command = {"Xvfb", "-displayfd", "3", "-nolisten",
                                        "tcp",  "-screen",    "0", "1024x768x24"};
    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (std::string& argument : command)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    const int result = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (result != 0) {
        // Resetting pid_ tells the destructor there is no child to signal.
        pid_ = -1;
        ::close(pipe[0]);
        problem_ =
            "cannot start Xvfb (install the xvfb package): " + std::string(std::strerror(result));
        return;
    }
    std::string number;
    pollfd ready{pipe[0], POLLIN, 0};
    // The wait restarts for each chunk. The loop ends on a newline, end of file, a read error or a
    // quiet time-out.
    while (::poll(&ready, 1, kStartWaitMilliseconds) > 0) {
        char chunk[16];
        const ssize_t size = ::read(pipe[0], chunk, sizeof chunk);
        if (size <= 0)
            break;
        number.append(chunk, static_cast<std::size_t>(size));
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(pipe[0]);
    // For example, "5\n" gives ":5". A bare newline (end 0) or text with no newline leaves name_
    // empty.
    if (const auto end = number.find('\n'); end != std::string::npos && end > 0)
        name_ = ":" + number.substr(0, end);
    else
        problem_ = "Xvfb named no display";
}

VirtualDisplay::~VirtualDisplay() {
    // pid_ stays -1 when the pipe or the spawn failed.
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

} // namespace testing_support
