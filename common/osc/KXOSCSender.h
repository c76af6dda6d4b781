// Sending OSC packets to a UDP destination.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <netinet/in.h>

#include "common/osc/KXOSCBundle.h"
#include "common/osc/KXOSCPacket.h"
#include "platform/HostLookup.h"
#include "platform/RunLoopTimer.h"

/// Sends OSC packets as UDP datagrams to one destination, resolved once when the sender is
/// made. Messages may also be collected into one bundle that a repeating 0.01-second timer on
/// the main run loop flushes; the timer fires in the default and the event-tracking modes and
/// refers to the sender without owning it.
///
/// The owner holds the only owning reference: releasing it destroys the sender at once, which
/// stops the timer, closes the socket and drops a collected bundle unsent. A sender is made,
/// used and released on the main thread, where its timer fires.
class KXOSCSender : public std::enable_shared_from_this<KXOSCSender> {
public:
    /// The flush timer's interval, in seconds.
    static constexpr double kFlushInterval = 0.01;

    /// The longest the factory waits for the name service to answer a host name. A name that
    /// a working network or the hosts file knows answers within milliseconds; past this, the
    /// name counts as not resolvable.
    static constexpr std::chrono::milliseconds kLookupDeadline{1000};

    /// Why the factory made no sender.
    struct Failure {
        enum class Reason {
            /// No socket could be made; `detail` holds the system's text.
            NoSocket,
            /// The host is missing or empty.
            NoHost,
            /// The host holds a character outside ASCII, or a zero character.
            NotAscii,
            /// The name service answered without an IPv4 address; `detail` holds its text.
            NotResolved,
            /// The name service did not answer within kLookupDeadline.
            NoAnswerInTime,
            /// Not looked up: the name service has left HostLookup::kMaximumLookupsInFlight
            /// earlier lookups without an answer.
            NameServiceNotAnswering,
            /// Not looked up: no thread could be started for the lookup; `detail` holds the
            /// system's text.
            NoLookupThread,
        };
        Reason reason;
        std::string detail;
    };

    /// A sender to the host (a name or a dotted IPv4 address) and to the port given by the low
    /// 16 bits of `portNumber`. None when no socket can be made ("socket" and the system's
    /// error text are printed on standard error) or when the host is missing or empty, holds a
    /// character outside ASCII (or a zero character), or does not resolve to an IPv4 address
    /// (nothing printed); `failure`, when given, then tells which. A dotted address is taken
    /// as it stands, without any lookup; a name is looked up (HostLookup), and its first IPv4
    /// address is used. The calling thread waits for the name service at most
    /// kLookupDeadline.
    static std::shared_ptr<KXOSCSender>
    senderWithDestinationHostName(const std::optional<std::string>& hostName,
                                  std::int32_t portNumber, Failure* failure = nullptr);

    /// A sender to `address`, which the caller has already found for `hostName` (kept as the
    /// destination's name), at the port given by the low 16 bits of `portNumber`. Nothing is
    /// looked up and nothing is printed; none when no socket can be made, and `failure`, when
    /// given, then says so.
    static std::shared_ptr<KXOSCSender>
    senderWithDestinationAddress(const std::optional<std::string>& hostName, in_addr address,
                                 std::int32_t portNumber, Failure* failure = nullptr);

    /// Why a lookup that found nothing leaves a sender unmade.
    static Failure::Reason reasonForLookup(HostLookup::Outcome outcome) noexcept;

    KXOSCSender(const KXOSCSender&) = delete;
    KXOSCSender& operator=(const KXOSCSender&) = delete;
    ~KXOSCSender();

    int socketDescriptor() const noexcept { return socketDescriptor_; }
    std::int32_t portNumber() const noexcept { return portNumber_; }
    const std::optional<std::string>& destinationHostName() const noexcept {
        return destinationHostName_;
    }
    const sockaddr_in& destinationAddress() const noexcept { return destinationAddress_; }
    /// The collected bundle, or none between a flush and the next addition.
    const std::shared_ptr<KXOSCBundle>& mainBundle() const noexcept { return mainBundle_; }
    const std::shared_ptr<RunLoopTimer>& timer() const noexcept { return timer_; }

    /// Encodes the packet and sends its bytes as one datagram, at once; false when the send
    /// fails (a datagram larger than the socket layer takes, no route, ...), and lastSendError()
    /// then tells the system's error. Nothing is printed or retried.
    ///
    /// No packet (what the decoder gives for a datagram it cannot read), or a packet without
    /// bytes (a bundle without elements), has nothing to put in a datagram: nothing is sent and
    /// the result is false.
    bool sendOSCPacket(const std::shared_ptr<KXOSCPacket>& packet);

    /// The system's error number of the last send that the system refused; 0 when the last
    /// send got that far and succeeded.
    int lastSendError() const noexcept { return lastSendError_; }

    /// Adds the packet to the collected bundle, after those added before; the first addition
    /// after a flush makes the bundle, stamped with the date of that moment.
    void addOSCMessage(std::shared_ptr<KXOSCPacket> message);

    /// The timer's action: sends the collected bundle, if any, and drops it whether or not the
    /// send succeeded.
    void sendMainBundle(RunLoopTimer& timer);

private:
    KXOSCSender(std::optional<std::string> hostName, std::int32_t portNumber)
        : portNumber_(portNumber), destinationHostName_(std::move(hostName)) {}

    /// Makes the socket; false, with the reason in `failure`, when the system refuses one.
    bool openSocket(Failure& failure);
    /// The destination's address, looked up when the host is a name; none, with the reason in
    /// `failure`, when there is none.
    std::optional<in_addr> resolveDestination(Failure& failure) const;
    /// Aims the socket at `address` and starts the flush timer.
    void start(in_addr address);

    int socketDescriptor_ = -1;
    std::int32_t portNumber_;
    std::optional<std::string> destinationHostName_;
    sockaddr_in destinationAddress_{};
    int lastSendError_ = 0;
    std::shared_ptr<KXOSCBundle> mainBundle_;
    std::shared_ptr<RunLoopTimer> timer_;
};
