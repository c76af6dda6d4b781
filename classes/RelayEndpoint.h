// One endpoint of the relay: its settings, its listener and sender, and what went through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "classes/Endpoint.h"
#include "classes/EndpointStatus.h"
#include "common/osc/KXOSCSender.h"

class DelegateWrapper;
class KXOSCListener;
class KXOSCPacket;
class UdpSocketTable;

/// Holds one endpoint's three settings (host, send port, listen port), the listener and the
/// sender built from them, why either is missing, and the endpoint's counters. The controller
/// stores a setting here, persists it, then asks the endpoint to rebuild the part it concerns.
///
/// Counting costs an increment on the main thread's routing path, and the time of the last
/// datagram one read of the coarse clock; the kernel's drop counts are read only when the
/// status is. Everything runs on the main thread.
class RelayEndpoint {
public:
    explicit RelayEndpoint(Endpoint endpoint) : endpoint_(endpoint) {}
    RelayEndpoint(const RelayEndpoint&) = delete;
    RelayEndpoint& operator=(const RelayEndpoint&) = delete;
    ~RelayEndpoint();

    Endpoint endpoint() const noexcept { return endpoint_; }

    const std::optional<std::string>& host() const noexcept { return host_; }
    void setHost(std::optional<std::string> host) { host_ = std::move(host); }
    std::int32_t sendPort() const noexcept { return sendPort_; }
    void setSendPort(std::int32_t port) noexcept { sendPort_ = port; }
    std::int32_t listenPort() const noexcept { return listenPort_; }
    void setListenPort(std::int32_t port) noexcept { listenPort_ = port; }

    /// The wrapper that the endpoint's listeners deliver to.
    void setWrapper(std::shared_ptr<DelegateWrapper> wrapper);

    /// Lets go of the sender, then builds one to the host and send port as they are now;
    /// without one, senderFailure() tells why.
    void resetSender();
    /// Stops and releases the listener, then makes one on the listen port as it is now. A
    /// listener that cannot bind or start stays in place, deaf.
    void resetListener();

    /// One datagram arrived from this endpoint's peer.
    void countReceived() noexcept;
    /// A datagram from this endpoint's peer did not decode.
    void countNotDecoded() noexcept { ++traffic_.notDecoded; }
    /// Sends the packet to this endpoint's peer, when it has a sender, and counts the result.
    void send(const std::shared_ptr<KXOSCPacket>& packet);

    /// Stops and releases the listener and releases the sender and the wrapper, which then finds
    /// no target for deliveries still queued. Safe to call more than once.
    void teardown();

    const std::shared_ptr<KXOSCListener>& listener() const noexcept { return listener_; }
    const std::shared_ptr<KXOSCSender>& sender() const noexcept { return sender_; }
    const std::optional<KXOSCSender::Failure>& senderFailure() const noexcept {
        return senderFailure_;
    }

    /// What went through the endpoint, without the kernel's drop count of its current socket:
    /// a copy of counters, for a reader that looks often and wants to know whether anything
    /// moved.
    EndpointStatus::Traffic traffic() const noexcept;

    /// The port the sender sends to when its destination is this machine (a loopback address,
    /// 0.0.0.0 or an address of one of its interfaces); none otherwise, or without a sender.
    std::optional<std::uint16_t> localDestinationPort() const;

    /// The endpoint's own status as the socket table shows it; the facts that depend on the
    /// other endpoints (who holds a port, a sender aimed back into the relay) are the
    /// controller's to add.
    EndpointStatus status(const UdpSocketTable& sockets) const;

private:
    /// Retires the listener, keeping what its socket counted.
    void stopListener();

    const Endpoint endpoint_;
    std::optional<std::string> host_;
    std::int32_t sendPort_ = 0;
    std::int32_t listenPort_ = 0;

    std::shared_ptr<DelegateWrapper> wrapper_;
    std::shared_ptr<KXOSCListener> listener_;
    std::shared_ptr<KXOSCSender> sender_;
    std::optional<KXOSCSender::Failure> senderFailure_;

    // The counters of the endpoint's listeners and sockets that were replaced are kept in
    // the drop counts; the current ones are added when the status is read.
    EndpointStatus::Traffic traffic_;
};
