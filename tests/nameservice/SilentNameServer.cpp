#include "SilentNameServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A DNS header is 12 bytes, and the question starts right after it.
constexpr std::size_t kHeaderSize = 12;

/// The dotted name a query asks for, and where its question ends; none for a query that does
/// not read as one.
std::optional<std::pair<std::string, std::size_t>>
questionOf(const std::vector<unsigned char>& query) {
    std::string name;
    std::size_t at = kHeaderSize;
    while (at < query.size() && query[at] != 0) {
        const std::size_t length = query[at];
        // A label that would run past the end of the datagram makes the query unreadable rather
        // than reading outside the buffer.
        if (at + 1 + length > query.size())
            return std::nullopt;
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(&query[at + 1]), length);
        at += 1 + length;
    }
    // The name's final zero, then its type and class.
    const std::size_t end = at + 1 + 4;
    if (end > query.size())
        return std::nullopt;
    return std::pair{name, end};
}

} // namespace

SilentNameServer::SilentNameServer() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 53 needs the right to use that port. Failure is recorded as a test failure
    // instead of throwing, so the test goes on and shows what follows.
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        ADD_FAILURE() << "cannot take 127.0.0.1 port 53 for the name server";
    thread_ = std::thread([this] { serve(); });
}

SilentNameServer::~SilentNameServer() {
    // The thread is woken through the stop descriptor and joined before the socket is closed, so
    // it never polls or reads a descriptor that has already been closed.
    stop_.signal();
    thread_.join();
    ::close(socket_);
}

void SilentNameServer::answerFromNowOn() {
    std::lock_guard lock(mutex_);
    // The flag is set under the same lock the server thread takes, so any query arriving after the
    // flush is answered at once instead of being queued.
    answering_ = true;
    for (const Query& query : unanswered_)
        answer(query);
    unanswered_.clear();
}

std::set<std::string> SilentNameServer::namesAsked() const {
    std::lock_guard lock(mutex_);
    return names_;
}

void SilentNameServer::serve() {
    for (;;) {
        pollfd ready[] = {{socket_, POLLIN, 0}, {stop_.descriptor(), POLLIN, 0}};
        // An error from `poll` or a signal on the stop descriptor ends the thread, even if a query
        // is also waiting.
        if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0)
            return;
        // The buffer is 512 bytes, the classic DNS size limit over UDP; anything longer is cut by
        // `recvfrom`.
        Query query{{}, std::vector<unsigned char>(512)};
        socklen_t fromLength = sizeof query.from;
        const ssize_t size = ::recvfrom(socket_, query.bytes.data(), query.bytes.size(), 0,
                                        reinterpret_cast<sockaddr*>(&query.from), &fromLength);
        if (size < 0)
            continue;
        query.bytes.resize(static_cast<std::size_t>(size));
        const auto question = questionOf(query.bytes);
        if (!question)
            continue;
        // The answer is the header and the question alone.
        query.bytes.resize(question->second);
        std::lock_guard lock(mutex_);
        names_.insert(question->first);
        if (answering_)
            answer(query);
        else
            unanswered_.push_back(std::move(query));
    }
}

void SilentNameServer::answer(const Query& query) const {
    // The question always ends at or beyond byte 17, so the header bytes written below are always
    // present.
    std::vector<unsigned char> reply = query.bytes;
    // A response (QR) to the same operation, recursion available, name error (NXDOMAIN); the
    // question echoed, no records.
    reply[2] = static_cast<unsigned char>(0x80 | (reply[2] & 0x79));
    reply[3] = 0x80 | 3;
    // Bytes 6 to 11 hold the answer, authority and additional record counts, and all three are set
    // to zero to match a reply that carries no records.
    for (std::size_t at = 6; at < kHeaderSize; ++at)
        reply[at] = 0;
    ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
             sizeof query.from);
}
