// A real UDP socket on the loopback interface: a test's peer, client or sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/Data.h"
#include "support/Bytes.h"

namespace testing_support {

/// The local port a socket is bound to; 0 when it is bound to none.
std::uint16_t boundPort(int descriptor);

/// A UDP socket bound to 127.0.0.1 on a port the system chooses, closed on destruction. Every
/// failure of the system throws std::runtime_error, which fails the test that meets it.
class LoopbackSocket {
public:
    LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    ~LoopbackSocket();

    /// Distinct ports that no socket holds right now on any local address, for listeners to
    /// take.
    static std::vector<std::uint16_t> unusedPorts(std::size_t count);
    /// Whether a socket could bind the port on every local address at this moment.
    static bool portIsFree(std::uint16_t port);

    int descriptor() const noexcept { return descriptor_; }
    std::uint16_t port() const noexcept { return port_; }

    /// Sends the bytes as one datagram to 127.0.0.1 at the port.
    void sendTo(std::uint16_t port, std::span<const std::uint8_t> bytes) const;
    void sendTo(std::uint16_t port, const Data& bytes) const { sendTo(port, bytes.span()); }
    /// The next datagram received, or none when none arrives within the time-out. A time-out of
    /// zero only looks at what has already arrived.
    std::optional<Bytes>
    receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace testing_support
