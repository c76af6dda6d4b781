/*
 * Starts a relay executable as a child process inside a fresh temporary folder and gives it its
 * settings, either as a settings file under that folder or as extra arguments. The child's
 * standard output and error go to a log file in the same folder. While the child runs, the
 * measuring methods read its CPU clock and its /proc files by process id. stop ends the child and
 * resets that id, and the destructor stops a child that is still running and then removes the
 * folder; receiveDrops needs no instance and reads the system-wide UDP table.
 */
#include "RelayUnderTest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// A file that can't be opened gives an empty string, which the /proc parsers below turn into 0.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Turns a waitpid status into the text stop returns, e.g. "exit 0" for a normal exit with code 0
// or "signal 15" for a child ended by SIGTERM.
std::string describe(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

} // namespace

RelayUnderTest::RelayUnderTest(const std::string& executable, Configuration configuration,
                               const RelaySettings& settings) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tandrel-bench-relay-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the created
    // folder's real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    folder_ = pattern;
    std::vector<std::string> arguments{executable};
    if (configuration == Configuration::settingsFile) {
        std::filesystem::create_directories(folder_ + "/tandrel");
        std::ofstream(folder_ + "/tandrel/tandrel.conf") << settings.fileText();
    } else {
        const auto items = settings.items();
        arguments.insert(arguments.end(), items.begin(), items.end());
    }
    const std::string logPath = folder_ + "/relay.log";
    // Everything the child needs is made before the fork: the child only redirects and execs.
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + folder_, "HOME=" + folder_};
    // Inherited XDG_CONFIG_HOME and HOME are dropped so the child sees only the two pointing at
    // the temporary folder; 16 and 5 are the lengths of the two prefixes.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "XDG_CONFIG_HOME=", 16) != 0 &&
            std::strncmp(*variable, "HOME=", 5) != 0) {
            environment.emplace_back(*variable);
        }
    }
    // argv and envp point into the strings of arguments and environment, so those vectors must
    // stay alive and unresized until execve.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid_ == 0) {
        // The log is truncated for each run, and standard input reads /dev/null so the relay never
        // waits on the terminal.
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execve(executable.c_str(), argv.data(), envp.data());
        // If execve returns, the child leaves with 127 without running the parent's exit handlers
        // or flushing its copied stdio buffers; stop then reports "exit 127".
        _exit(127);
    }
}

// The child is reaped before its folder goes, and filesystem errors during removal are ignored.
RelayUnderTest::~RelayUnderTest() {
    if (running()) {
        stop();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

double RelayUnderTest::cpuSeconds() const {
    // The process's CPU clock sums the scheduler's exact run time of all its threads, those
    // that have ended included. /proc/PID/stat counts in 10 ms ticks, rounded per thread: too
    // coarse for an idle relay's few tens of milliseconds.
    clockid_t clock{};
    timespec time{};
    if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &time) != 0) {
        return 0;
    }
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Matches the first line that starts with the name and a colon, so "VmRSS" can't match a longer
// name sharing its start; "VmHWM:    20480 kB" gives 20480, as strtoull skips the spaces and stops
// at " kB".
std::uint64_t RelayUnderTest::statusField(const std::string& statusText, const char* name) {
    std::istringstream status(statusText);
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return 0;
}

std::uint64_t RelayUnderTest::peakResidentKiB() const {
    return statusField(readFile("/proc/" + std::to_string(pid_) + "/status"), "VmHWM");
}

std::uint64_t RelayUnderTest::residentKiB() const {
    return statusField(readFile("/proc/" + std::to_string(pid_) + "/status"), "VmRSS");
}

std::uint64_t RelayUnderTest::contextSwitches() const {
    // The process's own status counts its first thread only.
    std::uint64_t switches = 0;
    std::error_code error;
    // With the error_code form, a process that is gone gives an empty iteration and a sum of 0.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
        const std::string status = readFile((task.path() / "status").string());
        switches += statusField(status, "voluntary_ctxt_switches") +
                    statusField(status, "nonvoluntary_ctxt_switches");
    }
    return switches;
}

std::string RelayUnderTest::stop() {
    if (!running()) {
        return "not running";
    }
    kill(pid_, SIGTERM);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    std::string ending;
    for (;;) {
        // Polls every 10 ms without blocking so the five-second limit can be checked; after
        // SIGKILL a blocking wait reaps the child.
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            ending = describe(status);
            break;
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ending = "killed after 5 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Makes running() false, so the destructor won't signal the reaped id again.
    pid_ = -1;
    return ending;
}

std::string RelayUnderTest::logTail() const {
    const std::string log = readFile(folder_ + "/relay.log");
    constexpr std::size_t tail = 2000;
    // Keeps the last 2000 bytes, which may begin mid-line.
    return log.size() > tail ? log.substr(log.size() - tail) : log;
}

std::uint64_t RelayUnderTest::receiveDrops(std::int32_t port) {
    std::istringstream table(readFile("/proc/net/udp"));
    std::string line;
    // Skips the header line. Ports then match on the local address's last five characters: port
    // 9000 becomes ":2328", matching "00000000:2328"; sockets of any process on that port are
    // summed.
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port & 0xFFFF));
    std::uint64_t drops = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) {
            continue;
        }
        // The drop count is the line's last field.
        const auto last = line.find_last_not_of(' ');
        // Finds the space before the last field, skipping trailing spaces; the count is parsed
        // from just after it.
        const auto begin = line.find_last_of(' ', last);
        drops += std::strtoull(line.c_str() + begin + 1, nullptr, 10);
    }
    return drops;
}
