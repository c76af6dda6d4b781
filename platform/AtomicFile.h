// Replacing a file so that a crash leaves the old one or the new one, never a torn one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

/// Writes a file's whole contents atomically: a temporary file beside it is written, flushed to
/// disk and renamed over it, then the folder is flushed, so that the rename itself is durable.
class AtomicFile {
public:
    AtomicFile() = delete;

    /// Replaces the file at `path` (or creates it; its folder must exist) with `contents` and
    /// the permission bits `mode`. What failed, or none; a failure leaves no temporary file
    /// behind and the old file as it was.
    static std::optional<std::string> replace(const std::filesystem::path& path,
                                              const std::string& contents, mode_t mode);
};
