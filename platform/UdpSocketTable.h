// The system's table of this machine's UDP sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

/// A snapshot of the IPv4 UDP sockets open on this machine, as the kernel lists them in
/// /proc/net/udp: where each is bound and how many datagrams the kernel dropped for it before
/// it was read (a full receive buffer). Reading it costs one pass over a small text file, so it
/// is read when someone looks at the relay's state, never per datagram.
class UdpSocketTable {
public:
    /// One socket of the table.
    struct Entry {
        /// The local address in network byte order (INADDR_ANY for a socket bound to all).
        std::uint32_t localAddress = 0;
        std::uint16_t localPort = 0;
        /// The socket's inode number, as fstat gives it for the descriptor.
        std::uint64_t inode = 0;
        /// Datagrams the kernel dropped for this socket since it was made.
        std::uint64_t drops = 0;
    };

    /// The table as the kernel lists it now; empty where the file cannot be read.
    static UdpSocketTable current();
    /// The table of a text in the kernel's format (its heading line first).
    static UdpSocketTable fromText(const std::string& text);

    /// The kernel's drop count of the socket behind `descriptor`; none when it is not listed.
    std::optional<std::uint64_t> dropsOfSocket(int descriptor) const;

    /// Whether a socket would receive a datagram sent to `address` and `port`: one bound to
    /// that port on that address or on all addresses (any address, for 0.0.0.0, which the
    /// system takes as this machine).
    bool receives(in_addr address, std::uint16_t port) const;

    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
};
