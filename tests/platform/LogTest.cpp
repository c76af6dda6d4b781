/*
 * Tests Log output on stderr, captured with googletest's internal capture. Log::write puts a
 * prefix of a millisecond time, the "tandrel" name, the process id and the thread id before the
 * text and ends the entry with one newline. writePlain and writeSystemError print without a
 * prefix. Entries from concurrent writers must come out whole. parse() checks the prefix's shape
 * and pid and returns the thread id and the text after the prefix.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

/// What follows "YYYY-MM-DD hh:mm:ss.mmm tandrel[pid:tid] " in `written`, with the thread id;
/// none when the prefix is malformed or names another process.
struct Entry {
    long thread;
    std::string text;
};
// Returns nothing on any mismatch, so a test asserting has_value() fails on a malformed prefix.
std::optional<Entry> parse(std::string_view written) {
    // Each 'd' stands for any one digit; every other character must match exactly.
    constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd ";
    if (written.size() < kShape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
        const bool digit = std::isdigit(static_cast<unsigned char>(written[i])) != 0;
        if (kShape[i] == 'd' ? !digit : written[i] != kShape[i])
            return std::nullopt;
    }
    written.remove_prefix(kShape.size());
    // The current pid goes into the expected text, so an entry from another process does not
    // parse.
    const std::string process = "tandrel[" + std::to_string(getpid()) + ":";
    if (written.substr(0, process.size()) != process)
        return std::nullopt;
    written.remove_prefix(process.size());
    const std::size_t close = written.find("] ");
    // A close at position 0 would mean an empty thread id.
    if (close == 0 || close == std::string_view::npos)
        return std::nullopt;
    const std::string thread(written.substr(0, close));
    // Only decimal digits are allowed, so std::stol cannot meet a sign or stop early.
    if (thread.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // close + 2 skips "] "; the text keeps its trailing newline, which the tests expect.
    return Entry{std::stol(thread), std::string(written.substr(close + 2))};
}

TEST(Log, WritesOneLinePrefixedWithTimeProcessAndThread) {
    testing::internal::CaptureStderr();
    Log::write("DISPATCH: (null)");
    const std::string written = testing::internal::GetCapturedStderr();
    const auto entry = parse(written);
    ASSERT_TRUE(entry.has_value()) << written;
    // The prefix must carry the kernel's id of the writing thread, the one gettid returns.
    EXPECT_EQ(entry->thread, static_cast<long>(gettid()));
    EXPECT_EQ(entry->text, "DISPATCH: (null)\n");
}

TEST(Log, TextWithLineBreaksStaysOneEntry) {
    testing::internal::CaptureStderr();
    // The embedded newline stays inside the entry: one prefix, and the newline that ends the entry
    // comes after "1".
    Log::write("DISPATCH: /a ,i\n    1");
    const std::string written = testing::internal::GetCapturedStderr();
    const auto entry = parse(written);
    ASSERT_TRUE(entry.has_value()) << written;
    EXPECT_EQ(entry->text, "DISPATCH: /a ,i\n    1\n");
}

// The relay's own lines and the system's errors go out as they are: tests and people match
// them by their first word.
TEST(Log, PlainLinesAndSystemErrorsHaveNoPrefix) {
    testing::internal::CaptureStderr();
    Log::writePlain("tandrel: one");
    Log::writePlain("tandrel: two\ntandrel: three\n");
    // Writes the given name, a colon and the error's message text for EADDRINUSE.
    Log::writeSystemError("bind", EADDRINUSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tandrel: one\ntandrel: two\ntandrel: three\nbind: Address already in use\n");
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 100;
    // Longer than a pipe's atomic write, so that only one write per line keeps lines whole.
    constexpr std::size_t kTextLength = 6000;
    testing::internal::CaptureStderr();
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
        writers.emplace_back([thread] {
            // Each thread writes lines of one letter only, so any mixing shows up as a line with a
            // second letter or a wrong length.
            const std::string text(kTextLength, static_cast<char>('a' + thread));
            for (int line = 0; line < kLinesPerThread; ++line)
                Log::write(text);
        });
    }
    for (auto& writer : writers)
        writer.join();
    std::istringstream written(testing::internal::GetCapturedStderr());

    int lines[kThreads] = {};
    std::string line;
    while (std::getline(written, line)) {
        const auto entry = parse(line);
        // Only the first 80 characters go into a failure message, keeping 6000-character lines out
        // of it.
        ASSERT_TRUE(entry.has_value()) << line.substr(0, 80);
        ASSERT_EQ(entry->text.size(), kTextLength) << line.substr(0, 80);
        const char letter = entry->text[0];
        ASSERT_TRUE(letter >= 'a' && letter < 'a' + kThreads);
        // Every character of the text must be the thread's letter.
        ASSERT_EQ(entry->text.find_first_not_of(letter), std::string::npos);
        ++lines[letter - 'a'];
    }
    // Each thread must account for exactly its 100 lines: none lost, none split in two.
    for (int count : lines)
        EXPECT_EQ(count, kLinesPerThread);
}

} // namespace
