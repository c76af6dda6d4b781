// What one endpoint of the relay is doing, as one value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <netinet/in.h>

#include "classes/Endpoint.h"
#include "common/osc/KXOSCSender.h"

/// One endpoint's state at the moment it was read: whether and where it receives, whether and
/// where it sends, and what went through it since the relay started. Everything a person reads
/// about an endpoint (the lines on standard error, the window's status) is rendered from it.
struct EndpointStatus {
    using Time = std::chrono::system_clock::time_point;

    /// Why an endpoint receives nothing.
    enum class ListenFault {
        /// No listener at all: before the start, after the end.
        NoListener,
        /// The system refused a socket.
        NoSocket,
        /// The port is held by another socket: another program, or `portHeldBy`.
        PortInUse,
        /// The system refused the bind for another reason (no permission, ...).
        BindRefused,
        /// The system refused the thread that reads the port.
        NoThread,
        /// The thread that read the port has ended; the port is bound but read by nobody.
        ReceiveEnded,
    };

    /// Where a destination on this machine stands.
    enum class Destination {
        /// Another machine, or not known.
        Elsewhere,
        /// A socket on this machine is bound to the destination's port.
        Listening,
        /// Nothing on this machine is bound to it: what is sent there is lost.
        NothingListening,
    };

    /// A part that failed and is being built again in the background.
    struct Retry {
        /// The wait before the next try.
        std::chrono::milliseconds interval{};
        /// When the last try was made; none before the first.
        std::optional<Time> lastTry;
    };

    Endpoint endpoint = Endpoint::Orvane;

    // -- Receiving --------------------------------------------------------------------------
    /// The listen port as set.
    std::int32_t listenPort = 0;
    /// The port the listener receives on (the one the system chose for 0); none when it does
    /// not receive, and `listenFault` tells why.
    std::optional<std::uint16_t> boundPort;
    ListenFault listenFault = ListenFault::NoListener;
    /// The system's text and error number for the fault.
    std::string listenDetail;
    int listenError = 0;
    /// The relay's own endpoint that holds the listen port, when it is one of them.
    std::optional<Endpoint> portHeldBy;
    /// The listener is made again in the background until it receives; none when the failure
    /// is one that waiting cannot mend, or while it receives.
    std::optional<Retry> listenRetry;

    // -- Sending ----------------------------------------------------------------------------
    /// The destination as set: the host ("127.0.0.1" for Orvane) and the send port.
    std::optional<std::string> host;
    std::int32_t sendPort = 0;
    /// The IPv4 address the host resolved to; none when there is no sender.
    std::optional<in_addr> address;
    /// Why there is no sender; none while there is one.
    std::optional<KXOSCSender::Failure> sendFailure;
    /// The endpoint of this relay whose listener receives what this one sends.
    std::optional<Endpoint> sendsBackInto;
    Destination destination = Destination::Elsewhere;
    /// The sender is built again in the background until it can send; none when the failure
    /// is one that waiting cannot mend (no host, a host that is not ASCII), or while it sends.
    std::optional<Retry> sendRetry;

    /// What went through the endpoint since the relay started.
    struct Traffic {
        std::uint64_t received = 0;
        /// Received datagrams that did not decode, and were dropped.
        std::uint64_t notDecoded = 0;
        std::uint64_t sent = 0;
        std::uint64_t sendFailures = 0;
        /// The system's error number of the last failed send; 0 when none failed.
        int lastSendError = 0;
        /// Datagrams dropped because too many waited for the main thread.
        std::uint64_t droppedWaiting = 0;
        /// Datagrams the system dropped before the relay read them, over all of the
        /// endpoint's sockets.
        std::uint64_t droppedBySystem = 0;
        std::optional<Time> lastReceived;
        std::optional<Time> lastSent;

        friend bool operator==(const Traffic&, const Traffic&) = default;
    };
    Traffic traffic;

    /// Whether the endpoint receives.
    bool isListening() const noexcept { return boundPort.has_value(); }
    /// Whether the endpoint has a sender.
    bool isSending() const noexcept { return !sendFailure.has_value() && address.has_value(); }

    /// The endpoint's line for standard error, with its line end: "tandrel: device 1 listens
    /// on UDP port 5010, sends to localhost port 5011", or why it receives or sends nothing.
    std::string reportLine() const;
};
