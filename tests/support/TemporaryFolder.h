// A folder of its own for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>

namespace testing_support {

class TemporaryFolder {
public:
    /// A new, empty folder under the system's temporary folder; throws std::runtime_error when
    /// it cannot be made.
    TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace testing_support
