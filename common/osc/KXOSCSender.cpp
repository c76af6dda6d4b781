/*
 * Makes UDP senders for OSC packets and sends them. A factory opens the socket and finds the IPv4
 * destination (through HostLookup for a name), then start() fixes the destination and schedules
 * the flush timer. Packets go out at once through sendOSCPacket, or addOSCMessage gathers them
 * into mainBundle_, which the timer's sendMainBundle sends and clears. The timer holds the sender
 * only weakly; the destructor invalidates the timer and closes the socket.
 */
#include "common/osc/KXOSCSender.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/Ascii.h"
#include "platform/Date.h"
#include "platform/HostLookup.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

// resolveDestination calls this only for outcomes other than Found, so Found falls through to
// NotResolved with NotResolved itself.
KXOSCSender::Failure::Reason KXOSCSender::reasonForLookup(HostLookup::Outcome outcome) noexcept {
    switch (outcome) {
    case HostLookup::Outcome::NoAnswerInTime:
        return Failure::Reason::NoAnswerInTime;
    case HostLookup::Outcome::NameServiceNotAnswering:
        return Failure::Reason::NameServiceNotAnswering;
    case HostLookup::Outcome::NoThread:
        return Failure::Reason::NoLookupThread;
    case HostLookup::Outcome::Found:
    case HostLookup::Outcome::NotResolved:
        break;
    }
    return Failure::Reason::NotResolved;
}

std::shared_ptr<KXOSCSender>
KXOSCSender::senderWithDestinationHostName(const std::optional<std::string>& hostName,
                                           std::int32_t portNumber, Failure* failure) {
    // The constructor is private, so make_shared cannot reach it. The sender must be owned by a
    // shared_ptr before start(), whose weak_from_this() would otherwise be empty.
    std::shared_ptr<KXOSCSender> sender(new KXOSCSender(hostName, portNumber));
    Failure reason{};
    std::optional<in_addr> address;
    // If the socket fails, the lookup is skipped and the socket's reason is the one reported. On
    // any failure the sender is released, and its destructor closes the socket.
    if (sender->openSocket(reason))
        address = sender->resolveDestination(reason);
    if (!address) {
        if (failure != nullptr)
            *failure = std::move(reason);
        return nullptr;
    }
    sender->start(*address);
    return sender;
}

std::shared_ptr<KXOSCSender>
KXOSCSender::senderWithDestinationAddress(const std::optional<std::string>& hostName,
                                          in_addr address, std::int32_t portNumber,
                                          Failure* failure) {
    std::shared_ptr<KXOSCSender> sender(new KXOSCSender(hostName, portNumber));
    // Unlike openSocket, this path prints nothing on failure.
    sender->socketDescriptor_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (sender->socketDescriptor_ == -1) {
        if (failure != nullptr)
            *failure = {Failure::Reason::NoSocket, std::strerror(errno)};
        return nullptr;
    }
    sender->start(address);
    return sender;
}

void KXOSCSender::start(in_addr address) {
    destinationAddress_ = sockaddr_in{};
    destinationAddress_.sin_family = AF_INET;
    // Only the low 16 bits of the port survive the cast, so 70000 becomes 4464.
    destinationAddress_.sin_port = htons(static_cast<std::uint16_t>(portNumber_));
    destinationAddress_.sin_addr = address;

    RunLoop& loop = RunLoop::main();
    timer_ = loop.scheduledTimerWithTimeInterval(
        kFlushInterval, [weakSender = weak_from_this()](RunLoopTimer& timer) {
            // The sender's destructor invalidates this timer, so the sender is there whenever
            // the timer fires; the weak reference keeps the timer from owning it.
            if (const auto strongSender = weakSender.lock())
                strongSender->sendMainBundle(timer);
        });
    // The scheduled timer already fires in the default mode. This adds the event-tracking mode, so
    // flushes go on while the loop tracks events.
    loop.addTimer(timer_, RunLoop::Mode::EventTracking);
}

KXOSCSender::~KXOSCSender() {
    close(socketDescriptor_);
    if (timer_)
        timer_->invalidate();
}

bool KXOSCSender::openSocket(Failure& failure) {
    socketDescriptor_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (socketDescriptor_ == -1) {
        const int error = errno;
        Log::writeSystemError("socket", error);
        failure = {Failure::Reason::NoSocket, std::strerror(error)};
        return false;
    }
    return true;
}

std::optional<in_addr> KXOSCSender::resolveDestination(Failure& failure) const {
    // A missing or empty host fails here, before any lookup is made.
    if (!destinationHostName_ || destinationHostName_->empty()) {
        failure = {Failure::Reason::NoHost, {}};
        return std::nullopt;
    }
    // A zero character would cut the name short when handed on as a C string.
    if (asciiBytesFromString(*destinationHostName_).isAbsent() ||
        destinationHostName_->find('\0') != std::string::npos) {
        failure = {Failure::Reason::NotAscii, {}};
        return std::nullopt;
    }
    HostLookup::Result found =
        HostLookup::addressForHostName(*destinationHostName_, kLookupDeadline);
    if (found.outcome != HostLookup::Outcome::Found) {
        failure = {reasonForLookup(found.outcome), std::move(found.detail)};
        return std::nullopt;
    }
    return found.address;
}

bool KXOSCSender::sendOSCPacket(const std::shared_ptr<KXOSCPacket>& packet) {
    if (packet == nullptr)
        return false;
    const Data bytes = packet->packetizedData();
    if (bytes.isAbsent())
        return false;
    const bool sent = sendto(socketDescriptor_, bytes.bytes(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&destinationAddress_),
                             sizeof destinationAddress_) != -1;
    // lastSendError_ changes only when sendto is reached. No packet, or a packet without bytes,
    // leaves it as it was.
    lastSendError_ = sent ? 0 : errno;
    return sent;
}

void KXOSCSender::addOSCMessage(std::shared_ptr<KXOSCPacket> message) {
    if (mainBundle_ == nullptr)
        mainBundle_ = KXOSCBundle::bundleWithTimestamp(Date::now());
    mainBundle_->attachObject(std::move(message));
}

void KXOSCSender::sendMainBundle(RunLoopTimer& /*timer*/) {
    if (mainBundle_ == nullptr)
        return;
    // The bundle is taken out before the send, so it is dropped whatever the send's result, and
    // later additions start a new bundle.
    const std::shared_ptr<KXOSCPacket> bundle = std::exchange(mainBundle_, nullptr);
    sendOSCPacket(bundle);
}
