/*
 * Replaces a file by writing a uniquely named temporary file beside it, flushing it, renaming it
 * over the target and then flushing the folder, and reports the first step that failed as text.
 * Until the rename succeeds, the two lambdas in replace make sure that any failure removes the
 * temporary file. While the temporary file is still open, they close its descriptor first.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int descriptor, const std::string& contents) {
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t result =
            ::write(descriptor, contents.data() + written, contents.size() - written);
        // A write interrupted by a signal is retried; a write of zero bytes counts as a failure,
        // so the loop cannot spin forever.
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += static_cast<std::size_t>(result);
    }
    return true;
}

} // namespace

std::optional<std::string> AtomicFile::replace(const std::filesystem::path& path,
                                               const std::string& contents, mode_t mode) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // mkostemp replaces the six X's in place, so the temporary file lies in the target's folder
    // and the rename stays within one file system.
    std::string temporary = path.string() + ".XXXXXX";
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0)
        return "cannot create a temporary file in " + folder.string() + ": " + std::strerror(errno);
    const auto fail = [&](const char* step) -> std::optional<std::string> {
        // errno is saved first because unlink may change it before the message is built.
        const int savedErrno = errno;
        ::unlink(temporary.c_str());
        return std::string(step) + " " + temporary + ": " + std::strerror(savedErrno);
    };
    const auto failOpen = [&](const char* step) {
        // close may change errno, so it is restored for fail's message.
        const int savedErrno = errno;
        ::close(descriptor);
        errno = savedErrno;
        return fail(step);
    };
    // mkostemp makes the file private; the caller says what mode the file has.
    if (::fchmod(descriptor, mode) != 0)
        return failOpen("cannot set the mode of");
    if (!writeAll(descriptor, contents))
        return failOpen("cannot write");
    if (::fsync(descriptor) != 0)
        return failOpen("cannot flush");
    if (::close(descriptor) != 0)
        return fail("cannot close");
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("cannot rename");

    // The rename itself is durable only once the folder is flushed.
    const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor < 0)
        return "cannot open " + folder.string() + ": " + std::strerror(errno);
    const bool flushed = ::fsync(folderDescriptor) == 0;
    const int savedErrno = errno;
    ::close(folderDescriptor);
    if (!flushed)
        return "cannot flush " + folder.string() + ": " + std::strerror(savedErrno);
    return std::nullopt;
}
