#include "classes/RelayEndpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <ifaddrs.h>

#include "classes/DelegateWrapper.h"
#include "common/osc/KXOSCListener.h"
#include "common/osc/KXOSCPacket.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopTimer.h"
#include "platform/Thread.h"
#include "platform/UdpSocketTable.h"

namespace {

/// The wall clock at the kernel's tick: a read of shared memory, never a system call, so it
/// may be read per datagram.
EndpointStatus::Time coarseNow() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return EndpointStatus::Time(std::chrono::duration_cast<EndpointStatus::Time::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

/// Whether a datagram sent to `address` stays on this machine: a loopback address, 0.0.0.0
/// (which the system takes as this machine) or an address of one of its interfaces.
bool isThisMachine(in_addr address) {
    const std::uint32_t host = ntohl(address.s_addr);
    if (host == INADDR_ANY || host >> 24 == IN_LOOPBACKNET)
        return true;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return false;
    bool local = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr && !local; entry = entry->ifa_next)
        local = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr ==
                    address.s_addr;
    freeifaddrs(interfaces);
    return local;
}

EndpointStatus::ListenFault faultOf(const KXOSCListener::Failure& failure) {
    using Fault = EndpointStatus::ListenFault;
    switch (failure.step) {
    case KXOSCListener::Failure::Step::Socket:
        return Fault::NoSocket;
    case KXOSCListener::Failure::Step::Bind:
        return failure.error == EADDRINUSE ? Fault::PortInUse : Fault::BindRefused;
    case KXOSCListener::Failure::Step::Thread:
        break;
    }
    return Fault::NoThread;
}

} // namespace

std::chrono::milliseconds
RelayEndpoint::RetrySchedule::delayBefore(std::size_t retry) const noexcept {
    if (delays.empty())
        return std::chrono::seconds(5);
    return delays[std::min(retry, delays.size() - 1)];
}

RelayEndpoint::RetrySchedule RelayEndpoint::standardRetrySchedule() {
    using std::chrono::seconds;
    return {{seconds(1), seconds(2), seconds(4), seconds(5)}};
}

RelayEndpoint::~RelayEndpoint() {
    teardown();
}

void RelayEndpoint::setWrapper(std::shared_ptr<DelegateWrapper> wrapper) {
    wrapper_ = std::move(wrapper);
}

void RelayEndpoint::resetSender() {
    cancelRetry(senderRetry_);
    ++senderAttempt_;
    // The old sender goes before the new one is made, so that the two never hold a socket at
    // the same time.
    sender_.reset();
    KXOSCSender::Failure reason{};
    sender_ = KXOSCSender::senderWithDestinationHostName(host_, sendPort_, &reason);
    if (sender_) {
        senderFailure_.reset();
        return;
    }
    senderFailure_ = std::move(reason);
    if (senderMayHeal())
        scheduleRetry(senderRetry_, &RelayEndpoint::retrySender);
}

void RelayEndpoint::resetListener() {
    cancelRetry(listenerRetry_);
    startListener(false);
    if (listenerMayHeal())
        scheduleRetry(listenerRetry_, &RelayEndpoint::retryListener);
}

void RelayEndpoint::startListener(bool quiet) {
    stopListener();
    // A receive thread that ends on its own leaves the port bound and read by nobody: the
    // endpoint then makes a new listener, as for a port that was in use.
    auto ended = [self = std::weak_ptr<RelayEndpoint*>(self_), attempt = ++listenerAttempt_] {
        if (const auto endpoint = self.lock())
            (*endpoint)->listenerEnded(attempt);
    };
    listener_ = KXOSCListener::listenerOnPort(listenPort_, wrapper_, source_,
                                              quiet ? KXOSCListener::Reporting::Quiet
                                                    : KXOSCListener::Reporting::PrintFailures,
                                              std::move(ended));
}

void RelayEndpoint::listenerEnded(std::uint64_t attempt) {
    if (attempt != listenerAttempt_ || listenerRetry_)
        return;
    scheduleRetry(listenerRetry_, &RelayEndpoint::retryListener);
    if (changed_)
        changed_();
}

bool RelayEndpoint::listenerMayHeal() const {
    if (listener_ && listener_->receiveEnded())
        return true;
    if (!listener_ || !listener_->failure())
        return false;
    const KXOSCListener::Failure& failure = *listener_->failure();
    switch (failure.step) {
    case KXOSCListener::Failure::Step::Socket:
        // The system short of descriptors or memory.
        return failure.error == EMFILE || failure.error == ENFILE || failure.error == ENOBUFS ||
               failure.error == ENOMEM;
    case KXOSCListener::Failure::Step::Bind:
        // Held by another program, or by another endpoint of this relay, either of which may
        // let go; a port the relay may not bind stays so.
        return failure.error == EADDRINUSE;
    case KXOSCListener::Failure::Step::Thread:
        break;
    }
    return true;
}

bool RelayEndpoint::senderMayHeal() const {
    using Reason = KXOSCSender::Failure::Reason;
    return senderFailure_ && senderFailure_->reason != Reason::NoHost &&
           senderFailure_->reason != Reason::NotAscii;
}

void RelayEndpoint::scheduleRetry(std::optional<PendingRetry>& retry,
                                  void (RelayEndpoint::*tryAgain)()) {
    if (!retry)
        retry = PendingRetry{};
    retry->shown.interval = schedule_.delayBefore(retry->tries);
    retry->timer = RunLoop::main().scheduledTimerWithTimeInterval(
        std::chrono::duration<double>(retry->shown.interval).count(),
        [this, tryAgain](RunLoopTimer& timer) {
            // One firing per wait: the next wait starts when this try has its answer.
            timer.invalidate();
            (this->*tryAgain)();
        });
}

void RelayEndpoint::cancelRetry(std::optional<PendingRetry>& retry) {
    if (retry && retry->timer)
        retry->timer->invalidate();
    retry.reset();
}

void RelayEndpoint::retryListener() {
    ++listenerRetry_->tries;
    listenerRetry_->shown.lastTry = coarseNow();
    // The first failure was said on standard error; the tries after it say nothing.
    startListener(true);
    if (listenerMayHeal()) {
        scheduleRetry(listenerRetry_, &RelayEndpoint::retryListener);
        return;
    }
    cancelRetry(listenerRetry_);
    if (changed_ && listener_->boundPort())
        changed_();
}

void RelayEndpoint::retrySender() {
    ++senderRetry_->tries;
    senderRetry_->shown.lastTry = coarseNow();
    const std::uint64_t attempt = ++senderAttempt_;
    // The lookup's thread waits for the name service as long as a change of the host would;
    // the main thread only gets the answer.
    const std::error_code error = Thread::detachNewThread(
        [self = std::weak_ptr<RelayEndpoint*>(self_), attempt, host = host_.value_or("")] {
            HostLookup::Result result =
                HostLookup::addressForHostName(host, KXOSCSender::kLookupDeadline);
            RunLoop::main().post([self, attempt, result = std::move(result)] {
                if (const auto endpoint = self.lock())
                    (*endpoint)->senderLookupAnswered(attempt, result);
            });
        });
    if (error) {
        senderFailure_ =
            KXOSCSender::Failure{KXOSCSender::Failure::Reason::NoLookupThread, error.message()};
        scheduleRetry(senderRetry_, &RelayEndpoint::retrySender);
    }
}

void RelayEndpoint::senderLookupAnswered(std::uint64_t attempt, const HostLookup::Result& result) {
    if (attempt != senderAttempt_ || !senderRetry_)
        return;
    KXOSCSender::Failure reason{KXOSCSender::reasonForLookup(result.outcome), result.detail};
    if (result.outcome == HostLookup::Outcome::Found) {
        sender_ =
            KXOSCSender::senderWithDestinationAddress(host_, result.address, sendPort_, &reason);
        if (sender_) {
            senderFailure_.reset();
            cancelRetry(senderRetry_);
            if (changed_)
                changed_();
            return;
        }
    }
    senderFailure_ = std::move(reason);
    scheduleRetry(senderRetry_, &RelayEndpoint::retrySender);
}

void RelayEndpoint::stopListener() {
    if (!listener_)
        return;
    if (const auto drops = UdpSocketTable::current().dropsOfSocket(listener_->socketDescriptor()))
        traffic_.droppedBySystem += *drops;
    listener_->stopListening();
    traffic_.droppedWaiting += listener_->droppedDatagrams();
    listener_.reset();
}

void RelayEndpoint::countReceived() noexcept {
    ++traffic_.received;
    traffic_.lastReceived = coarseNow();
}

TrafficRecord::Delivery RelayEndpoint::send(const std::shared_ptr<KXOSCPacket>& packet) {
    using Outcome = TrafficRecord::Outcome;
    if (!sender_)
        return {endpoint_, Outcome::NoSender, 0};
    if (sender_->sendOSCPacket(packet)) {
        ++traffic_.sent;
        traffic_.lastSent = coarseNow();
        return {endpoint_, Outcome::Relayed, 0};
    }
    const int error = sender_->lastSendError();
    // A bundle without elements has no bytes to send.
    if (error == 0)
        return {endpoint_, Outcome::NothingToSend, 0};
    ++traffic_.sendFailures;
    traffic_.lastSendError = error;
    return {endpoint_, Outcome::SendFailed, error};
}

void RelayEndpoint::teardown() {
    cancelRetry(listenerRetry_);
    cancelRetry(senderRetry_);
    self_.reset();
    stopListener();
    sender_.reset();
    // Listeners may still have deliveries queued for the wrapper: once cleared, those find no
    // target, even if something else keeps the controller alive.
    if (wrapper_)
        wrapper_->setTarget({});
    wrapper_.reset();
}

std::optional<std::uint16_t> RelayEndpoint::localDestinationPort() const {
    if (!sender_ || !isThisMachine(sender_->destinationAddress().sin_addr))
        return std::nullopt;
    return ntohs(sender_->destinationAddress().sin_port);
}

EndpointStatus::Traffic RelayEndpoint::traffic() const noexcept {
    EndpointStatus::Traffic traffic = traffic_;
    if (listener_)
        traffic.droppedWaiting += listener_->droppedDatagrams();
    return traffic;
}

EndpointStatus RelayEndpoint::status(const UdpSocketTable& sockets) const {
    EndpointStatus status;
    status.endpoint = endpoint_;
    status.listenPort = listenPort_;
    status.host = host_;
    status.sendPort = sendPort_;
    status.traffic = traffic();
    if (listener_) {
        if (const auto drops = sockets.dropsOfSocket(listener_->socketDescriptor()))
            status.traffic.droppedBySystem += *drops;
        if (const auto& failure = listener_->failure()) {
            status.listenFault = faultOf(*failure);
            status.listenDetail = failure->detail;
            status.listenError = failure->error;
        } else if (listener_->receiveEnded()) {
            status.listenFault = EndpointStatus::ListenFault::ReceiveEnded;
            status.listenError = listener_->receiveError();
            if (status.listenError != 0)
                status.listenDetail = std::strerror(status.listenError);
        } else {
            status.boundPort = listener_->boundPort();
        }
    }
    if (listenerRetry_)
        status.listenRetry = listenerRetry_->shown;
    if (senderRetry_)
        status.sendRetry = senderRetry_->shown;
    status.sendFailure = senderFailure_;
    if (sender_) {
        const sockaddr_in& destination = sender_->destinationAddress();
        status.address = destination.sin_addr;
        if (const auto port = localDestinationPort())
            status.destination = sockets.receives(destination.sin_addr, *port)
                                     ? EndpointStatus::Destination::Listening
                                     : EndpointStatus::Destination::NothingListening;
    }
    return status;
}
