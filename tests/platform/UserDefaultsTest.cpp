/*
 * Tests UserDefaults, a key-value settings store kept as a text file of key=value lines with
 * backslash escapes after a comment header. The fixture gives each test a temporary folder with
 * the settings at tandrel/tandrel.conf below it, and helpers that write and read the raw file.
 * ChildProcess forks a child joined to the test by two pipes; tests use it for stores in other
 * processes, for writers killed mid-write and for a read-only mount, and StoreProcess wraps it as
 * a second relay that takes set commands. The tests cover escaping round trips, hand-written
 * files, integer parsing, error reports, replace-by-rename writes, keeping lines and other
 * processes' changes, moving unreadable files aside, links, modes and the standard path.
 */
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;

// The settings file sits one folder below the temporary folder, so tests can delete that folder or
// put a plain file in its place.
class UserDefaultsTest : public ::testing::Test {
protected:
    void writeFile(const std::string& contents) const {
        // Creates the folder first, since several tests delete it before writing.
        fs::create_directories(path_.parent_path());
        // Binary mode lets "\r\n" and NUL bytes reach the file unchanged.
        std::ofstream(path_, std::ios::binary) << contents;
    }
    std::string readFile() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }
    /// The permission bits of the file at `path`, followed through links.
    static int modeOf(const fs::path& path) {
        // stat follows links, so for a link this reports the final target's bits.
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
        return static_cast<int>(status.st_mode & 07777);
    }
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        // Lists the settings folder, so tests can check that no temporary or extra file is left
        // there.
        for (const auto& entry : fs::directory_iterator(path_.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    const testing_support::TemporaryFolder temporary_;
    // folder_ and path_ are declared after temporary_ and are therefore initialised after it, from
    // its path.
    const fs::path folder_ = temporary_.path();
    const fs::path path_ = folder_ / "tandrel" / "tandrel.conf";
};

/// A child process of the test, forked to run `body` with a pipe from the test and a pipe back
/// to it; its exit status is what `body` returns.
class ChildProcess {
public:
    using Body = std::function<int(int fromTest, int toTest)>;

    explicit ChildProcess(const Body& body) {
        // down carries bytes from the test to the child, and up carries them back.
        int down[2];
        int up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        // The child keeps the read end of down and the write end of up; _exit ends it with the
        // body's result without running the copied parent's exit handlers.
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            ::_exit(body(down[0], up[1]));
        }
        ::close(down[0]);
        ::close(up[1]);
        // The parent keeps the other two ends; having closed the child's ends, each side reads
        // end-of-file once the other side closes.
        toChild_ = down[1];
        fromChild_ = up[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// A child waiting for the test sees the end of its pipe and ends; every other child here
    /// ends by itself.
    ~ChildProcess() {
        ::close(toChild_);
        ::close(fromChild_);
        // Closing the write end first lets a child blocked in read see end-of-file, so the wait
        // cannot hang on it.
        wait();
    }

    void send(const std::string& text) const {
        // ASSERT in a void helper ends only this helper, not the calling test.
        ASSERT_EQ(::write(toChild_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    /// The next `count` bytes from the child; fewer when it closes its end first.
    std::string receive(std::size_t count) const {
        std::string text;
        char chunk[4096];
        // read may return fewer bytes than asked, so it is called until count bytes arrive.
        while (text.size() < count) {
            const ssize_t size =
                ::read(fromChild_, chunk, std::min(sizeof chunk, count - text.size()));
            // An interrupted read is retried; end-of-file or any other error ends the loop with
            // what was read so far.
            if (size < 0 && errno == EINTR)
                continue;
            if (size <= 0)
                break;
            text.append(chunk, static_cast<std::size_t>(size));
        }
        return text;
    }
    // SIZE_MAX means: read until the child closes its end.
    std::string receiveAll() const { return receive(SIZE_MAX); }

    bool hasEnded() {
        if (status_)
            return true;
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs; the status is kept because a child
        // can be reaped only once.
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }
    /// The wait status once the child has ended.
    int wait() {
        // Blocks until the child ends, unless hasEnded already reaped it.
        if (!status_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
        }
        return *status_;
    }
    // SIGKILL cannot be caught, so the child stops wherever it is, possibly in the middle of a
    // write.
    void kill() const { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::optional<int> status_;
};

/// Another relay on the same file: a store made when the process starts, which then sets what
/// the test tells it ("key\tvalue\n") and answers once each set has returned.
class StoreProcess {
public:
    explicit StoreProcess(const fs::path& path)
        : child_([path](int fromTest, int toTest) {
              // The store reads the file before "r" is sent, so it holds the contents from when
              // this relay started.
              UserDefaults store(path);
              if (::write(toTest, "r", 1) != 1)
                  return 1;
              // fdopen wraps the pipe so getline can read whole command lines.
              FILE* commands = ::fdopen(fromTest, "r");
              char* line = nullptr;
              std::size_t capacity = 0;
              // getline returns -1 once the test closes the pipe; the loop ends and the child
              // exits with 0.
              for (ssize_t length; (length = ::getline(&line, &capacity, commands)) > 0;) {
                  // length - 1 drops the newline that set() puts at the end of each command.
                  const std::string_view command(line, static_cast<std::size_t>(length) - 1);
                  const auto tab = command.find('\t');
                  // The text after the tab is the value and the text before it the key, matching
                  // setValue's order of value then key.
                  store.setValue(std::string(command.substr(tab + 1)), command.substr(0, tab));
                  if (::write(toTest, "d", 1) != 1)
                      return 1;
              }
              return 0;
          }) {
        // Waits until the child's store has read the file, so later writes by the test come after
        // that read.
        EXPECT_EQ(child_.receive(1), "r");
    }

    void set(std::string_view key, std::string_view value) const {
        child_.send(std::string(key) + "\t" + std::string(value) + "\n");
        // "d" comes only after setValue has returned, so the file already holds the change when
        // set() returns.
        EXPECT_EQ(child_.receive(1), "d");
    }

private:
    ChildProcess child_;
};

TEST_F(UserDefaultsTest, EveryStringReadsBackExactlyAfterARestart) {
    // The strings cover empty and blank values, spaces at the ends, the separator, the comment
    // sign, backslashes, line breaks, tabs, valid and invalid UTF-8, an embedded NUL and control
    // characters.
    const std::vector<std::string> strings = {
        "",
        "localhost",
        " ",
        "  leading and trailing  ",
        "a=b=c",
        "#not a comment",
        "back\\slash \\n \\x41 \\",
        "line\nbreak\r\nand\rreturn",
        "tab\tinside\t",
        "h\xC3\xB6st \xE2\x86\x92 \xF0\x9F\x8E\x9B",                // valid UTF-8
        "\xFF\xFE \xC3 \xE0\x80\x80 \xED\xA0\x80 \xF4\x90\x80\x80", // not UTF-8
        std::string("nul\0inside", 10),
        "\x01\x1F\x7F",
    };
    {
        // The inner block destroys this store before the file is read again.
        UserDefaults store(path_);
        // setValue takes the value first and the key second.
        for (std::size_t i = 0; i < strings.size(); ++i)
            store.setValue(strings[i], "key" + std::to_string(i));
        // Keys are escaped the same way.
        for (const std::string& key :
             {std::string("=key="), std::string("#key"), std::string(" key "), std::string("")})
            store.setValue("value of " + key, key);
    }
    // A second store on the same file stands for a restart of the relay.
    const UserDefaults reloaded(path_);
    for (std::size_t i = 0; i < strings.size(); ++i)
        EXPECT_EQ(reloaded.stringForKey("key" + std::to_string(i)), strings[i]) << i;
    for (const std::string& key :
         {std::string("=key="), std::string("#key"), std::string(" key "), std::string("")})
        EXPECT_EQ(reloaded.stringForKey(key), "value of " + key);
}

TEST_F(UserDefaultsTest, FileIsPlainKeyValueLinesAfterAHeader) {
    UserDefaults store(path_);
    // setInteger also takes the value first and the key second.
    store.setInteger(5000, "orvaneSendPort");
    store.setValue("localhost", "device1Host");
    store.setValue(" two words ", "device2Host");
    const std::string contents = readFile();
    // find("\norvane") skips the header; the spaces at both ends of " two words " are written as
    // \x20 so that reading does not trim them.
    EXPECT_EQ(contents.substr(contents.find("\norvane") + 1),
              "orvaneSendPort=5000\ndevice1Host=localhost\ndevice2Host=\\x20two words\\x20\n");
    // The header starts with '#', the comment sign, so it carries no key.
    EXPECT_EQ(contents.front(), '#');
}

TEST_F(UserDefaultsTest, ReadsWhatAPersonWrites) {
    // A comment, an indented comment, a blank line, spaces around the separator, a CR LF line, a
    // tab indent, a repeated key and a missing final newline.
    writeFile("# comment\n"
              "   # indented comment = not a key\n"
              "\n"
              "orvaneSendPort = 6000\r\n"
              "\tdevice1Host=  studio-a  \n"
              "device2Host=first\n"
              "device2Host=second\n"
              "device2SendPort=6021"); // no line end at the end
    const UserDefaults store(path_);
    EXPECT_EQ(store.integerForKey("orvaneSendPort"), 6000);
    EXPECT_EQ(store.stringForKey("device1Host"), "studio-a");
    // Of the two lines for one key, the later one wins.
    EXPECT_EQ(store.stringForKey("device2Host"), "second");
    EXPECT_EQ(store.integerForKey("device2SendPort"), 6021);
    // A '#' after leading whitespace still starts a comment, so its '=' makes no key.
    EXPECT_EQ(store.stringForKey("# indented comment"), std::nullopt);
    EXPECT_EQ(store.stringForKey("missing"), std::nullopt);
    // A missing key reads as 0 through integerForKey.
    EXPECT_EQ(store.integerForKey("missing"), 0);
}

TEST_F(UserDefaultsTest, OnlyADecimalSigned32BitIntegerReadsAsAnInteger) {
    // An optional '-' and decimal digits within 32 bits read as numbers; leading zeros pass, while
    // '+', hex, exponents, decimals, escaped spaces or NULs and out-of-range values all give 0.
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"5000", 5000},
        {"-1", -1},
        {"0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"99999999999999999999", 0},
        {"+5", 0},
        {"5x", 0},
        {"0x10", 0},
        {"1e3", 0},
        {"5.0", 0},
        {"", 0},
        {"\\x205000", 0},
        {"50\\x0000", 0},
        {"--5", 0},
    };
    std::string contents;
    for (std::size_t i = 0; i < cases.size(); ++i)
        contents += "port" + std::to_string(i) + "=" + cases[i].first + "\n";
    writeFile(contents);
    const UserDefaults store(path_);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(store.integerForKey("port" + std::to_string(i)), cases[i].second)
            << cases[i].first;
}

TEST_F(UserDefaultsTest, IntegersRoundTripAtTheEdgesOfTheRange) {
    {
        UserDefaults store(path_);
        store.setInteger(INT32_MIN, "low");
        store.setInteger(INT32_MAX, "high");
        store.setInteger(0, "zero");
    }
    const UserDefaults reloaded(path_);
    EXPECT_EQ(reloaded.integerForKey("low"), INT32_MIN);
    EXPECT_EQ(reloaded.integerForKey("high"), INT32_MAX);
    // An integer is stored as plain decimal text, so zero reads back as the string "0".
    EXPECT_EQ(reloaded.stringForKey("zero"), "0");
}

TEST_F(UserDefaultsTest, UnparsableLinesAreReportedWithFileAndLineThenIgnoredAndKept) {
    const std::string contents = "orvaneSendPort=6000\n"
                                 "no separator here\n"
                                 "device1Host=bad \\q escape\n"
                                 "device2Host=short \\x4\n"
                                 "tail=\\\n"
                                 "bad\\key=1\n"
                                 "# a comment the user wrote\n";
    writeFile(contents);
    testing::internal::CaptureStderr();
    UserDefaults store(path_);
    const std::string errors = testing::internal::GetCapturedStderr();
    // Each bad line is reported as the path, a colon, its line number and another colon.
    for (int line : {2, 3, 4, 5, 6})
        EXPECT_NE(errors.find(path_.string() + ":" + std::to_string(line) + ": "),
                  std::string::npos)
            << errors;
    EXPECT_EQ(errors.find(":1: "), std::string::npos);
    EXPECT_EQ(errors.find(":7: "), std::string::npos);
    EXPECT_EQ(store.integerForKey("orvaneSendPort"), 6000);
    // No bad line yields a value, whether under its written key or under "bad".
    for (const char* key : {"device1Host", "device2Host", "tail", "bad\\key", "bad"})
        EXPECT_EQ(store.stringForKey(key), std::nullopt) << key;

    // A rewrite keeps what the person wrote, so nothing is lost to a typo.
    store.setValue("localhost", "device1Host");
    // substr(20) is everything after "orvaneSendPort=6000\n"; the bad lines stay in place and the
    // new key is appended after them.
    EXPECT_EQ(readFile(),
              "orvaneSendPort=6000\n" + contents.substr(20) + "device1Host=localhost\n");
}

TEST_F(UserDefaultsTest, FirstWriteCreatesTheFoldersAndRemovingAKeyDropsItsLine) {
    // Two folders that do not exist yet, both created by the first write.
    const fs::path deep = folder_ / "a" / "b" / "tandrel.conf";
    {
        UserDefaults store(deep);
        EXPECT_EQ(store.stringForKey("device1Host"), std::nullopt);
        store.setValue("localhost", "device1Host");
        store.setInteger(5010, "device1ListenPort");
        // nullopt removes the key; removing a key that was never set changes nothing.
        store.setValue(std::nullopt, "device1Host");
        store.setValue(std::nullopt, "never set");
        EXPECT_EQ(store.stringForKey("device1Host"), std::nullopt);
    }
    const UserDefaults reloaded(deep);
    EXPECT_EQ(reloaded.stringForKey("device1Host"), std::nullopt);
    EXPECT_EQ(reloaded.integerForKey("device1ListenPort"), 5010);
    // Counts the entries of the folder: only the settings file may be there.
    const auto entries = std::distance(fs::directory_iterator(deep.parent_path()), {});
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST_F(UserDefaultsTest, FailedWriteIsReportedOnceAndTheValueStaysInForce) {
    // A regular file where the folder should be makes every write fail, even for root.
    std::ofstream(folder_ / "tandrel") << "in the way";
    testing::internal::CaptureStderr();
    UserDefaults store(path_);
    // A plain file in place of the folder already makes the read at construction fail, and that is
    // reported.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read"), std::string::npos);
    testing::internal::CaptureStderr();
    store.setValue("first", "device1Host");
    store.setInteger(7000, "device1SendPort");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("cannot save settings to " + path_.string()), std::string::npos);
    // Two failing sets produce a single line: the first failure is reported and the next is not.
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
    // Both values stay in force in memory although neither was saved.
    EXPECT_EQ(store.stringForKey("device1Host"), "first");
    EXPECT_EQ(store.integerForKey("device1SendPort"), 7000);

    // Once writing works again, everything in force is saved; a later failure is news again.
    fs::remove(folder_ / "tandrel");
    testing::internal::CaptureStderr();
    store.setValue("second", "device1Host");
    // Once the folder can be made again, the set succeeds without any message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The port set during the failure is saved too, by the set of a different key.
    EXPECT_EQ(UserDefaults(path_).integerForKey("device1SendPort"), 7000);
    // remove_all, because the folder now exists and holds the settings file.
    fs::remove_all(folder_ / "tandrel");
    std::ofstream(folder_ / "tandrel") << "in the way";
    testing::internal::CaptureStderr();
    store.setValue("third", "device1Host");
    errors = testing::internal::GetCapturedStderr();
    // A failure after a successful write is reported again.
    EXPECT_NE(errors.find("cannot save settings"), std::string::npos);
}

TEST_F(UserDefaultsTest, SettingWhatIsStoredWritesNothingUnlessTheLastWriteFailed) {
    // Every write replaces the file by renaming a new one over it: a new inode.
    const auto inode = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(path_.c_str(), &status), 0);
        return status.st_ino;
    };
    UserDefaults store(path_);
    store.setValue("localhost", "device1Host");
    const auto written = inode();
    store.setValue("localhost", "device1Host");
    store.setValue(std::nullopt, "never set");
    // Setting the stored value again, or removing a key that is not there, leaves the file
    // untouched.
    EXPECT_EQ(inode(), written);
    store.setValue("127.0.0.1", "device1Host");
    EXPECT_NE(inode(), written);

    // A value set while writing failed is written by the next set, even of the same value.
    fs::remove_all(path_.parent_path());
    // A plain file where the settings folder was makes the next write fail.
    std::ofstream(path_.parent_path()) << "in the way";
    testing::internal::CaptureStderr();
    store.setInteger(7000, "device1SendPort");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot save"), std::string::npos);
    fs::remove(path_.parent_path());
    // The same value is set again and, since the last write failed, it is written this time.
    store.setInteger(7000, "device1SendPort");
    EXPECT_EQ(UserDefaults(path_).integerForKey("device1SendPort"), 7000);
}

TEST_F(UserDefaultsTest, WriteThatRunsOutOfSpaceLeavesTheOldFileWhole) {
    UserDefaults store(path_);
    store.setValue("old", "device1Host");
    const std::string before = readFile();

    // A file size limit makes write() fail part-way, as a full disk does.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignoring it makes
    // the write fail instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 10 bytes above the old size, so a new file with a 200-character value cannot fit.
    small.rlim_cur = before.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    store.setValue(std::string(200, 'x'), "device1Host");
    const std::string errors = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_NE(errors.find("cannot write"), std::string::npos) << errors;
    // The old file is unchanged and no partly written temporary file remains beside it.
    EXPECT_EQ(readFile(), before);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"tandrel.conf"});
    // The value that could not be saved is still the one in force.
    EXPECT_EQ(store.stringForKey("device1Host"), std::string(200, 'x'));
}

std::string randomBytes(std::size_t size) {
    // The fixed seed gives the same bytes on every call, so a moved file can be compared with a
    // fresh call's result.
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies every byte, NULs and whitespace included.
    return {std::istreambuf_iterator<char>(in), {}};
}

/// The names in `folder` that begin with `prefix`, sorted.
std::vector<fs::path> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix))
            found.push_back(entry.path());
    // Sorted by name, so results compare in a fixed order.
    std::sort(found.begin(), found.end());
    return found;
}

// What the store cannot read is never overwritten: the first write moves it aside, whole, and
// says where, then writes a new file in its place.
TEST_F(UserDefaultsTest, FileThatCannotBeReadIsMovedAsideBeforeANewOneIsWritten) {
    // 2 << 20 is 2 MiB, twice the 1 MiB named in the expected message.
    const std::string large = randomBytes(2 << 20);
    const fs::path dotfiles = folder_ / "dotfiles";
    const struct {
        const char* name;
        std::function<void()> make;
        const char* problem;
        // The file that goes aside: the settings path, or the final target of its link.
        fs::path moved;
    } cases[] = {
        {"2 MiB of random bytes", [&] { writeFile(large); }, "larger than 1 MiB", path_},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "not a regular file",
         path_},
        {"a folder", [&] { fs::create_directories(path_ / "inside"); }, "not a regular file",
         path_},
        {"a link to 2 MiB of random bytes",
         [&] {
             fs::create_directories(dotfiles);
             std::ofstream(dotfiles / "tandrel.conf", std::ios::binary) << large;
             fs::create_symlink("../dotfiles/tandrel.conf", path_);
         },
         "larger than 1 MiB", dotfiles / "tandrel.conf"},
    };
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        // Each case starts from empty folders, so nothing is left over from the case before.
        fs::remove_all(path_.parent_path());
        fs::remove_all(dotfiles);
        fs::create_directories(path_.parent_path());
        run.make();
        struct stat before {};
        // lstat gives the inode of the file that should move, so after the move a matching inode
        // shows a rename rather than a copy.
        ASSERT_EQ(::lstat(run.moved.c_str(), &before), 0);

        testing::internal::CaptureStderr();
        UserDefaults store(path_); // must not block on a FIFO
        EXPECT_EQ(store.stringForKey("device1Host"), std::nullopt);
        // Reading alone moves nothing; the move happens with the first write.
        EXPECT_EQ(store.movedAsidePath(), std::nullopt);
        store.setValue("stage", "device1Host");
        const std::string errors = testing::internal::GetCapturedStderr();

        // The moved file is named after the original plus ".unread-" and something more, and it
        // stays in the original's folder.
        const auto copies = entriesStartingWith(run.moved.parent_path(),
                                                run.moved.filename().string() + ".unread-");
        ASSERT_EQ(copies.size(), 1U) << errors;
        EXPECT_EQ(store.movedAsidePath(), copies.front());
        struct stat after {};
        ASSERT_EQ(::lstat(copies.front().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file itself, not a copy of its bytes";
        // Only the regular-file cases have contents to compare; a FIFO or a folder has none.
        if (S_ISREG(after.st_mode)) {
            EXPECT_TRUE(contentsOf(copies.front()) == large) << "byte for byte";
        }
        EXPECT_NE(errors.find(run.problem), std::string::npos) << errors;
        EXPECT_NE(errors.find(copies.front().string()), std::string::npos) << errors;
        // When the settings path is a link, the link stays and still says the same.
        if (run.moved != path_) {
            EXPECT_EQ(fs::read_symlink(path_), "../dotfiles/tandrel.conf");
        }
        // A new store reads back the value written in place of the unreadable file.
        EXPECT_EQ(UserDefaults(path_).stringForKey("device1Host"), "stage");
    }
}

TEST_F(UserDefaultsTest, OnlyTheLastThreeUnreadFilesAreKept) {
    std::vector<fs::path> moved;
    for (int start = 0; start < 4; ++start) {
        // The first byte becomes the start's digit, so each moved file can be told apart from the
        // others.
        writeFile(randomBytes(2 << 20).replace(0, 1, std::to_string(start)));
        testing::internal::CaptureStderr();
        UserDefaults store(path_);
        store.setInteger(6000 + start, "orvaneSendPort");
        // The messages about the moved file are read and discarded.
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(store.movedAsidePath());
        moved.push_back(*store.movedAsidePath());
    }
    const auto copies = entriesStartingWith(path_.parent_path(), "tandrel.conf.unread-");
    // The oldest moved file is deleted; the sorted names must be the last three moves, in order.
    EXPECT_EQ(copies, std::vector<fs::path>(moved.begin() + 1, moved.end()));
    for (std::size_t start = 1; start < moved.size(); ++start)
        EXPECT_EQ(contentsOf(moved[start]).front(), static_cast<char>('0' + start));
    EXPECT_EQ(UserDefaults(path_).integerForKey("orvaneSendPort"), 6003);
}

TEST_F(UserDefaultsTest, ManyLinesThatDoNotReadAreNamedOnlyAFewThenCounted) {
    std::string contents;
    // 100000 lines without '=', none of which reads.
    for (int line = 0; line < 100'000; ++line)
        contents += "x\n";
    writeFile(contents + "orvaneSendPort=6000\n");
    testing::internal::CaptureStderr();
    const UserDefaults store(path_);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.integerForKey("orvaneSendPort"), 6000);
    // No more than 10 lines on stderr for 100000 bad lines.
    EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 10) << errors.substr(0, 2000);
    EXPECT_NE(errors.find(path_.string() + ":1: line ignored"), std::string::npos);
    const auto more = errors.find(" more lines ignored");
    ASSERT_NE(more, std::string::npos) << errors;
    // The number is the word before " more lines ignored"; named lines plus that number must be
    // 100000, for example 5 named and 99995 counted.
    const auto count = errors.rfind(' ', more - 1);
    // Every line of the output but the summary names one bad line.
    const std::size_t named = std::count(errors.begin(), errors.end(), '\n') - 1;
    EXPECT_EQ(std::stoul(errors.substr(count + 1, more - count - 1)) + named, 100'000U) << errors;
}

// Random files made of the format's special characters: reading never fails, and a rewrite
// never changes what the file means.
TEST_F(UserDefaultsTest, RewritingAnyFileKeepsItsMeaning) {
    // Pieces of the format: separators, whole, partial and unknown escapes, comment signs, line
    // ends, blanks, odd bytes and one complete line.
    const std::vector<std::string> pieces = {"=",
                                             "\\",
                                             "\\x",
                                             "\\x4",
                                             "\\x41",
                                             "\\n",
                                             "\\\\",
                                             "#",
                                             "\n",
                                             "\r",
                                             " ",
                                             "\t",
                                             "k",
                                             "v",
                                             "5",
                                             "-",
                                             "\xFF",
                                             "\xC3\xB6",
                                             std::string(1, '\0'),
                                             "\x7F",
                                             "\\q",
                                             "key=value\n"};
    // The fixed seed gives the same 300 files on every run.
    std::mt19937 random(20261211);
    for (int round = 0; round < 300; ++round) {
        std::string contents;
        // Each file is made of between 0 and 39 pieces.
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i)
            contents += pieces[random() % pieces.size()];
        writeFile(contents);

        testing::internal::CaptureStderr();
        UserDefaults first(path_);
        // The file's meaning is compared through these keys only, read before and after the
        // rewrite.
        const std::vector<std::string> keys = {"", "k", "kk", "key", "k k", "=", "#", "v", "\t"};
        std::vector<std::optional<std::string>> before;
        before.reserve(keys.size());
        for (const std::string& key : keys)
            before.push_back(first.stringForKey(key));
        // Setting a new key forces a rewrite of the whole file.
        first.setValue("marker", "marker key");
        const UserDefaults second(path_);
        // Parse errors are expected here, so the captured messages are discarded.
        testing::internal::GetCapturedStderr();

        for (std::size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(second.stringForKey(keys[i]), before[i])
                << "key '" << keys[i] << "' in round " << round;
        ASSERT_EQ(second.stringForKey("marker key"), "marker");
    }
}

TEST_F(UserDefaultsTest, TwoRelaysOnOneFileKeepEachOthersChanges) {
    // A header comment and a key that are already in the file before either store starts.
    writeFile("# studio A\norvaneSendPort=5000\n");
    UserDefaults first(path_);
    // Both stores read the file before either writes, so each holds only what was there then.
    const StoreProcess second(path_);
    first.setInteger(6001, "orvaneListenPort");
    second.set("device1Host", "stage-left");
    first.setInteger(6011, "device1SendPort");
    second.set("device2Host", "stage-right");

    // Both processes' keys end up in the file in the order they were first set, with the header
    // and the old key kept.
    EXPECT_EQ(readFile(), "# studio A\norvaneSendPort=5000\norvaneListenPort=6001\n"
                          "device1Host=stage-left\ndevice1SendPort=6011\n"
                          "device2Host=stage-right\n");
    // What another process wrote is for the next start; the values in force stay as they were.
    EXPECT_EQ(first.stringForKey("device1Host"), std::nullopt);

    // A value this store holds but another process has changed in the file is written again.
    second.set("orvaneListenPort", "7001");
    // The first store still holds 6001, but the file says 7001, so this set writes again.
    first.setInteger(6001, "orvaneListenPort");
    EXPECT_EQ(UserDefaults(path_).integerForKey("orvaneListenPort"), 6001);
}

TEST_F(UserDefaultsTest, HandEditBetweenTwoWritesIsKept) {
    UserDefaults store(path_);
    store.setValue("localhost", "device1Host");
    store.setInteger(5011, "device1SendPort");

    std::string edited = readFile();
    // 21 is the length of "device1Host=localhost"; the replacement uses a person's layout, with
    // spaces around '='.
    edited.replace(edited.find("device1Host=localhost"), 21, "device1Host = desk-1");
    edited += "# moved to the new desk\ndevice2Host=desk-2\nlaterKey=kept\nthis does not parse\n";
    writeFile(edited);

    // Only the device1SendPort line changes: layout, comments, unknown keys and the bad line stay.
    store.setInteger(5012, "device1SendPort");
    std::string expected = edited;
    // 20 is the length of "device1SendPort=5011".
    expected.replace(expected.find("device1SendPort=5011"), 20, "device1SendPort=5012");
    EXPECT_EQ(readFile(), expected);
    // A key added by hand stays in the file but is not taken into memory.
    EXPECT_EQ(store.stringForKey("device2Host"), std::nullopt);

    // This store still holds "localhost", but the file now says otherwise: the set writes.
    store.setValue("localhost", "device1Host");
    const UserDefaults next(path_);
    EXPECT_EQ(next.stringForKey("device1Host"), "localhost");
    EXPECT_EQ(next.stringForKey("device2Host"), "desk-2");
    EXPECT_EQ(next.stringForKey("laterKey"), "kept");
}

TEST_F(UserDefaultsTest, WritersInSeveralProcessesAtOnceLoseNothingAndNeverShowATornFile) {
    constexpr int kWriters = 4;
    constexpr int kSets = 40;
    // The header must stay at the top of every file the writers produce.
    const std::string header = "# shared by four processes\n";
    writeFile(header);
    std::vector<std::unique_ptr<ChildProcess>> writers;
    writers.reserve(kWriters);
    for (int writer = 0; writer < kWriters; ++writer)
        writers.push_back(std::make_unique<ChildProcess>([&, writer](int fromTest, int) {
            UserDefaults store(path_);
            char go = 0;
            if (::read(fromTest, &go, 1) != 1)
                return 1;
            for (int set = 1; set <= kSets; ++set)
                store.setInteger(set, "writer" + std::to_string(writer));
            return 0;
        }));
    for (const auto& writer : writers)
        writer->send("g");

    // Whenever it is read, the file is one that a writer wrote whole.
    const auto isWhole = [&](const std::string& contents) {
        // A whole file is the header followed by lines "writerN=digits" with N below kWriters; a
        // length of at least 9 requires one digit.
        if (!contents.starts_with(header) || !contents.ends_with('\n'))
            return false;
        std::istringstream lines(contents.substr(header.size()));
        for (std::string line; std::getline(lines, line);)
            if (line.size() < 9 || !line.starts_with("writer") || line[6] < '0' ||
                line[6] >= '0' + kWriters || line[7] != '=' ||
                line.find_first_not_of("0123456789", 8) != std::string::npos)
                return false;
        return true;
    };
    const auto allEnded = [&] {
        bool ended = true;
        for (const auto& writer : writers)
            ended = writer->hasEnded() && ended;
        return ended;
    };
    int reads = 0;
    // Reads the file again and again while any writer still runs; every read must be whole.
    while (!allEnded()) {
        const std::string contents = readFile();
        ASSERT_TRUE(isWhole(contents)) << contents;
        ++reads;
    }
    for (const auto& writer : writers)
        EXPECT_EQ(writer->wait(), 0);
    const UserDefaults after(path_);
    for (int writer = 0; writer < kWriters; ++writer)
        EXPECT_EQ(after.integerForKey("writer" + std::to_string(writer)), kSets) << writer;
    // At least one read must have happened while writers were running.
    EXPECT_GT(reads, 0);
}

TEST_F(UserDefaultsTest, WriterKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
    const std::string kept = "# kept\norvaneSendPort=6000\n";
    writeFile(kept);
    // Two lengths, so any mix of the old and the new contents matches neither value.
    const std::string values[] = {std::string(3000, 'a'), std::string(5000, 'b')};
    // The fixed seed gives the same kill points on every run.
    std::mt19937 random(20261212);
    for (int round = 0; round < 12; ++round) {
        ChildProcess writer([&](int, int toTest) {
            UserDefaults store(path_);
            for (int set = 0; set < 10000; ++set) {
                store.setValue(values[set % 2], "device1Host");
                // One "w" after each completed set tells the test how far the writer has got.
                if (::write(toTest, "w", 1) != 1)
                    return 1;
            }
            return 0;
        });
        // Killed somewhere in a write, after a few whole ones.
        ASSERT_FALSE(writer.receive(1 + random() % 4).empty());
        // Zero to 63 reads of the file vary the moment of the kill.
        for (auto spin = random() % 64; spin > 0; --spin)
            readFile();
        writer.kill();
        // WTERMSIG reads the signal out of the wait status.
        EXPECT_EQ(WTERMSIG(writer.wait()), SIGKILL);

        testing::internal::CaptureStderr();
        const UserDefaults after(path_);
        // Nothing is reported, so what the killed writer left can be read.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const auto host = after.stringForKey("device1Host");
        ASSERT_TRUE(host == values[0] || host == values[1]) << "round " << round;
        // The header and the kept line are intact, with exactly one device1Host line after them.
        EXPECT_EQ(readFile(), kept + "device1Host=" + *host + "\n");
    }
}

TEST_F(UserDefaultsTest, RewriteChangesOnlyTheKeysLinesAndKeepsTheFilesLineEnds) {
    // The cases keep CR LF line ends where the file uses them and add a final newline only when a
    // line is appended. A repeated key collapses into its first line, a removed key's line goes,
    // and a key whose line does not parse keeps that line with a new one appended.
    const struct {
        const char* name;
        std::string before;
        const char* key;
        std::optional<std::string> value;
        std::string after;
    } cases[] = {
        {"CR LF file, key replaced", "# c\r\nport=1\r\nhost=old\r\n", "host", "new",
         "# c\r\nport=1\r\nhost=new\r\n"},
        {"CR LF file, key added", "# c\r\nport=1\r\n", "host", "new",
         "# c\r\nport=1\r\nhost=new\r\n"},
        {"last line without line end, key added", "a=1\nb=2", "c", "3", "a=1\nb=2\nc=3\n"},
        {"last line without line end, its key replaced", "a=1\nb=2", "b", "3", "a=1\nb=3"},
        {"key written twice", "k=1\n# between\nk=2\nz=0\n", "k", "3", "k=3\n# between\nz=0\n"},
        {"key removed", "a=1\nk=2\n\nb=3\n", "k", std::nullopt, "a=1\n\nb=3\n"},
        {"line of a person's layout", "  k = 1  \nk2 =  x\n", "k", "2", "k=2\nk2 =  x\n"},
        {"line of the key that does not parse", "k=\\q\n", "k", "1", "k=\\q\nk=1\n"},
    };
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        // Each case starts from its own file contents.
        writeFile(run.before);
        testing::internal::CaptureStderr();
        UserDefaults store(path_);
        // A nullopt value removes the key.
        store.setValue(run.value, run.key);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(), run.after);
    }
}

TEST_F(UserDefaultsTest, WritesThroughSymbolicLinksToTheirFinalTarget) {
    const fs::path dotfiles = folder_ / "dotfiles";
    const struct {
        const char* name;
        // Each link as (link, what it says), from the settings path to the final target.
        std::vector<std::pair<fs::path, fs::path>> links;
        fs::path target;
        bool targetExists;
    } cases[] = {
        {"relative link", {{path_, "../dotfiles/tandrel.conf"}}, dotfiles / "tandrel.conf", true},
        {"absolute link", {{path_, dotfiles / "abs.conf"}}, dotfiles / "abs.conf", true},
        {"chain of links",
         {{path_, "middle.conf"}, {path_.parent_path() / "middle.conf", dotfiles / "end.conf"}},
         dotfiles / "end.conf",
         true},
        {"dangling link",
         {{path_, "../dotfiles/new/tandrel.conf"}},
         dotfiles / "new" / "tandrel.conf",
         false},
    };
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        fs::remove_all(path_.parent_path());
        fs::remove_all(dotfiles);
        fs::create_directories(path_.parent_path());
        fs::create_directories(dotfiles);
        // create_symlink takes what the link says first and the link's own path second.
        for (const auto& [link, says] : run.links)
            fs::create_symlink(says, link);
        if (run.targetExists) {
            std::ofstream(run.target) << "# in the repository\norvaneSendPort=6000\n";
            // A mode other than the default, to show that the target's mode survives the rewrite.
            fs::permissions(run.target, fs::perms(0640));
        }

        UserDefaults store(path_);
        store.setValue("stage", "device1Host");

        for (const auto& [link, says] : run.links) {
            ASSERT_TRUE(fs::is_symlink(link)) << link;
            // Every link is left as it was; the write went to the final target.
            EXPECT_EQ(fs::read_symlink(link), says);
        }
        // symlink_status shows the target itself is a regular file, not a link put in its place.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(run.target)));
        std::ifstream in(run.target);
        const std::string contents{std::istreambuf_iterator<char>(in), {}};
        if (run.targetExists) {
            EXPECT_EQ(contents, "# in the repository\norvaneSendPort=6000\ndevice1Host=stage\n");
            EXPECT_EQ(modeOf(run.target), 0640);
        }
        EXPECT_EQ(UserDefaults(path_).stringForKey("device1Host"), "stage");
        // The target must be alone in its folder: no temporary file is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(run.target.parent_path()), {}), 1)
            << "nothing else beside the target";
    }
}

TEST_F(UserDefaultsTest, RewriteKeepsTheFilesModeAndANewFileFollowsTheUmask) {
    // Even 0444 is rewritten, since renaming a new file over the old needs write access to the
    // folder, not to the file.
    for (const auto mode : {0600, 0640, 0664, 0444}) {
        writeFile("orvaneSendPort=6000\n");
        fs::permissions(path_, fs::perms(mode));
        UserDefaults(path_).setInteger(6001, "orvaneSendPort");
        EXPECT_EQ(UserDefaults(path_).integerForKey("orvaneSendPort"), 6001);
        EXPECT_EQ(modeOf(path_), mode) << std::oct << mode;
    }
    for (const auto mask : {022, 077, 002}) {
        fs::remove(path_);
        // The umask is changed only around the construction and the set, then put back.
        const mode_t saved = ::umask(static_cast<mode_t>(mask));
        UserDefaults(path_).setInteger(6001, "orvaneSendPort");
        ::umask(saved);
        // A new file gets 0644 less the umask: 077 gives 0600, 022 and 002 give 0644.
        EXPECT_EQ(modeOf(path_), 0644 & ~mask) << std::oct << mask;
    }
}

TEST_F(UserDefaultsTest, ReadOnlyFolderLeavesTheFileAndKeepsTheValueInForce) {
    writeFile("# mounted read-only\ndevice1Host=old\n");
    const std::string before = readFile();
    // Root writes any folder whatever its mode: only a read-only mount refuses it. The mount
    // is made in a mount namespace of the child's own.
    ChildProcess child([&](int, int toTest) {
        const std::string folder = path_.parent_path().string();
        // A mount namespace of the child's own, with every mount made private so nothing spreads
        // to the system; the folder is bound onto itself and then remounted read-only.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0) {
            const std::string reason = std::strerror(errno);
            // Exit status 77 tells the test to skip, and the reason goes back through the pipe.
            return ::write(toTest, reason.data(), reason.size()) >= 0 ? 77 : 1;
        }
        ::dup2(toTest, 2);
        // The child's stderr is now the pipe, so the test sees the store's messages.
        UserDefaults store(path_);
        store.setValue("new", "device1Host");
        store.setInteger(6010, "device1ListenPort");
        // Exit 0 only if both values are in force although neither could be saved.
        return store.stringForKey("device1Host") == "new" &&
                       store.integerForKey("device1ListenPort") == 6010
                   ? 0
                   : 1;
    });
    // receiveAll returns when the child has exited and its end of the pipe is closed.
    const std::string output = child.receiveAll();
    const int status = child.wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no read-only mount in a private mount namespace here: " << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("cannot save settings to " + path_.string()), std::string::npos)
        << output;
    EXPECT_NE(output.find("Read-only file system"), std::string::npos) << output;
    // Two failed sets give a single report line.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "reported once: " << output;
    EXPECT_EQ(readFile(), before);
    // The folder holds only the old file, unchanged.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"tandrel.conf"});
}

TEST(UserDefaultsStandardPath, FollowsXdgConfigHomeThenHome) {
    // Keeps the current value, or none when the variable is unset, so the test can put it back.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    const auto savedXdg = saved("XDG_CONFIG_HOME");
    const auto savedHome = saved("HOME");

    ::setenv("HOME", "/home/tech", 1);
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    // An absolute XDG_CONFIG_HOME is used with tandrel/tandrel.conf below it.
    EXPECT_EQ(UserDefaults::standardPath(), "/srv/config/tandrel/tandrel.conf");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1); // not absolute: ignored
    EXPECT_EQ(UserDefaults::standardPath(), "/home/tech/.config/tandrel/tandrel.conf");
    ::setenv("XDG_CONFIG_HOME", "", 1);
    // An empty value is treated like an unset one: HOME/.config is used.
    EXPECT_EQ(UserDefaults::standardPath(), "/home/tech/.config/tandrel/tandrel.conf");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserDefaults::standardPath(), "/home/tech/.config/tandrel/tandrel.conf");

    // Puts back the environment as it was, for the tests that follow.
    restore("XDG_CONFIG_HOME", savedXdg);
    restore("HOME", savedHome);
}

} // namespace
