// What a listener hands each received datagram to.
#pragma once

#include <netinet/in.h>

#include "platform/Data.h"

/// The receiver of a listener's datagrams (KXOSCDispatcher, or the relay's own adapter). A
/// listener holds its delegate by counted reference; each delivery also holds the delegate it
/// was posted to until it has run.
class KXOSCRawPacketDelegate {
public:
    virtual ~KXOSCRawPacketDelegate() = default;

    /// One datagram's bytes, 0 to 65506 of them; called on the main thread. A delegate that
    /// keeps the buffer keeps its own reference to it.
    virtual void dispatchRawPacket(const Data& packet) = 0;
    /// The same, with the IPv4 address and port the datagram came from, which the receive
    /// already had; this is what a listener calls. A delegate that does not look at the
    /// source is handed the datagram alone.
    virtual void dispatchRawPacketFrom(const Data& packet, const sockaddr_in& /*source*/) {
        dispatchRawPacket(packet);
    }

protected:
    KXOSCRawPacketDelegate() = default;
    KXOSCRawPacketDelegate(const KXOSCRawPacketDelegate&) = default;
    KXOSCRawPacketDelegate& operator=(const KXOSCRawPacketDelegate&) = default;
};
