// One endpoint of the relay: its settings, its listener and sender, and what went through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classes/Endpoint.h"
#include "classes/EndpointStatus.h"
#include "classes/TrafficRecord.h"
#include "common/osc/KXOSCSender.h"
#include "platform/RunLoop.h"

class DelegateWrapper;
class KXOSCListener;
class KXOSCPacket;
class RunLoopTimer;
class UdpSocketTable;

/// Holds one endpoint's three settings (host, send port, listen port), the listener and the
/// sender built from them, why either is missing, and the endpoint's counters. The controller
/// stores a setting here, persists it, then asks the endpoint to rebuild the part it concerns.
///
/// A part that failed for a reason that waiting may mend (a name not known yet, a name service
/// that does not answer, a port another program holds, the system short of descriptors or
/// threads) is built again in the background, paced by a timer of the main run loop, until it
/// works: a new sender or listener each time, as a change of its setting would make. A host is
/// looked up again on a thread of its own, and the sender is built on the main thread from the
/// address found, so that the main thread never waits for the name service. A change of any of
/// the endpoint's settings, and teardown, cancel the retry; a lookup that answers after that
/// builds nothing.
///
/// Counting costs an increment on the main thread's routing path, and the time of the last
/// datagram one read of the coarse clock; the kernel's drop counts are read only when the
/// status is. Everything runs on the main thread.
class RelayEndpoint {
public:
    /// The waits before the retries of a failed part: the n-th retry waits delays[n], and
    /// every retry after the last one given waits the last delay.
    struct RetrySchedule {
        std::vector<std::chrono::milliseconds> delays;
        std::chrono::milliseconds delayBefore(std::size_t retry) const noexcept;
    };
    /// The relay's own schedule: 1, 2 and 4 s, then every 5 s.
    static RetrySchedule standardRetrySchedule();

    /// Told when a retry has made a part work, and when a listener's receive thread ended on
    /// its own (the part then fails, and is retried).
    using ChangeHandler = std::function<void()>;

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
    void setChangeHandler(ChangeHandler handler) { changed_ = std::move(handler); }
    /// The schedule of the retries started from now on.
    void setRetrySchedule(RetrySchedule schedule) { schedule_ = std::move(schedule); }

    /// Cancels a retry of the sender, lets go of the sender, then builds one to the host and
    /// send port as they are now; without one, senderFailure() tells why, and a retry starts
    /// when waiting may mend it.
    void resetSender();
    /// Cancels a retry of the listener, stops and releases the listener, then makes one on the
    /// listen port as it is now. A listener that cannot bind or start stays in place, deaf,
    /// and a retry starts when waiting may mend it.
    void resetListener();

    /// One datagram arrived from this endpoint's peer.
    void countReceived() noexcept;
    /// A datagram from this endpoint's peer did not decode.
    void countNotDecoded() noexcept { ++traffic_.notDecoded; }
    /// Sends the packet to this endpoint's peer, when it has a sender, and counts the result,
    /// which it also returns.
    TrafficRecord::Delivery send(const std::shared_ptr<KXOSCPacket>& packet);

    /// Cancels every retry, stops and releases the listener and releases the sender and the
    /// wrapper, which then finds no target for deliveries still queued. Safe to call more than
    /// once.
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
    /// A retry under way: the timer of the next try, and what the status shows of it. Made
    /// value-initialised: no try yet.
    struct PendingRetry {
        std::shared_ptr<RunLoopTimer> timer;
        std::size_t tries;
        EndpointStatus::Retry shown;
    };

    /// Retires the listener, keeping what its socket counted.
    void stopListener();
    /// Makes the listener on the listen port; a failed start prints its reason unless `quiet`.
    void startListener(bool quiet);
    /// Starts waiting for the next try of `retry`, which calls `tryAgain`.
    void scheduleRetry(std::optional<PendingRetry>& retry, void (RelayEndpoint::*tryAgain)());
    static void cancelRetry(std::optional<PendingRetry>& retry);
    void retryListener();
    /// The receive thread of the listener made by `attempt` has ended on its own.
    void listenerEnded(std::uint64_t attempt);
    void retrySender();
    /// A lookup of the host made for a retry has answered; `attempt` tells which try it was
    /// for, so that one made before a change or a cancel builds nothing.
    void senderLookupAnswered(std::uint64_t attempt, const HostLookup::Result& result);
    bool listenerMayHeal() const;
    bool senderMayHeal() const;

    const Endpoint endpoint_;
    std::optional<std::string> host_;
    std::int32_t sendPort_ = 0;
    std::int32_t listenPort_ = 0;

    std::shared_ptr<DelegateWrapper> wrapper_;
    // What every listener of the endpoint posts its deliveries through: the main thread serves
    // the endpoints in turn, and one endpoint's deliveries in their order, across a replaced
    // listener too.
    const std::shared_ptr<RunLoop::Source> source_ = RunLoop::main().makeSource();
    ChangeHandler changed_;
    RetrySchedule schedule_ = standardRetrySchedule();
    std::optional<PendingRetry> listenerRetry_;
    std::optional<PendingRetry> senderRetry_;
    // Counts the listeners made, so that the end of an old one's thread is not taken for the
    // current one's.
    std::uint64_t listenerAttempt_ = 0;
    // Counts the sender's attempts, so that a lookup's answer finds whether it is still wanted.
    std::uint64_t senderAttempt_ = 0;
    // What a lookup's answer, posted from its thread, reaches the endpoint through: gone with
    // the endpoint's teardown, so that a late answer finds nothing.
    std::shared_ptr<RelayEndpoint*> self_ = std::make_shared<RelayEndpoint*>(this);
    std::shared_ptr<KXOSCListener> listener_;
    std::shared_ptr<KXOSCSender> sender_;
    std::optional<KXOSCSender::Failure> senderFailure_;

    // The counters of the endpoint's listeners and sockets that were replaced are kept in
    // the drop counts; the current ones are added when the status is read.
    EndpointStatus::Traffic traffic_;
};
