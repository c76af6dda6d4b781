// What the test process holds right now: its open descriptors and its threads.
#pragma once

#include <cstddef>
#include <filesystem>

namespace testing_support {

inline std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

inline std::size_t openDescriptors() {
    return entriesIn("/proc/self/fd");
}

inline std::size_t threads() {
    return entriesIn("/proc/self/task");
}

} // namespace testing_support
