/*
 * Wraps a loopback UDP socket. The constructor binds to port 0 and reads the chosen port back
 * through boundPort, sendTo and receive move whole datagrams, and the static helpers find ports by
 * briefly binding probe sockets to the wildcard address. System failures go through fail, which
 * adds errno's text to the exception.
 */
#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

sockaddr_in address(in_addr_t host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

[[noreturn]] void fail(const std::string& what) {
    // Reads errno, so nothing that may change it can run between the failing call and this.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

std::uint16_t boundPort(int descriptor) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // A failed query yields 0, the same as an unbound socket.
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.sin_port);
}

LoopbackSocket::LoopbackSocket() : descriptor_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (descriptor_ < 0)
        fail("socket");
    // Port 0 lets the system pick a free port, which port_ then records.
    const sockaddr_in local = address(INADDR_LOOPBACK, 0);
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // close may overwrite errno, so bind's error is saved and restored for fail to report.
        const int error = errno;
        ::close(descriptor_);
        errno = error;
        fail("bind");
    }
    port_ = boundPort(descriptor_);
}

LoopbackSocket::~LoopbackSocket() {
    ::close(descriptor_);
}

std::vector<std::uint16_t> LoopbackSocket::unusedPorts(std::size_t count) {
    // All probes stay bound until every port is known, so that no port is handed out twice.
    std::vector<int> probes;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in any = address(INADDR_ANY, 0);
        if (probe < 0 || ::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
            fail("probe");
        probes.push_back(probe);
        ports.push_back(boundPort(probe));
    }
    for (const int probe : probes)
        ::close(probe);
    return ports;
}

bool LoopbackSocket::portIsFree(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = address(INADDR_ANY, port);
    // A successful bind to the wildcard address shows that no socket conflicted with the port; the
    // probe is closed at once, so nothing keeps the port reserved.
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    ::close(probe);
    return bound;
}

void LoopbackSocket::sendTo(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
    const sockaddr_in destination = address(INADDR_LOOPBACK, port);
    if (::sendto(descriptor_, bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&destination),
                 sizeof destination) != static_cast<ssize_t>(bytes.size()))
        fail("sendto");
}

std::optional<Bytes> LoopbackSocket::receive(std::chrono::milliseconds timeout) const {
    pollfd ready{descriptor_, POLLIN, 0};
    int result;
    do {
        // A signal that interrupts poll restarts the full time-out; a time-out of 0 returns at
        // once.
        result = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        fail("poll");
    if (result == 0)
        return std::nullopt;
    // 65536 bytes exceed any UDP payload, so recv never truncates a datagram; the buffer is then
    // cut to the received size.
    Bytes datagram(65536);
    const ssize_t size = ::recv(descriptor_, datagram.data(), datagram.size(), 0);
    if (size < 0)
        fail("recv");
    datagram.resize(static_cast<std::size_t>(size));
    return datagram;
}

} // namespace testing_support
