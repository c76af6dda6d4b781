#include "classes/TandrelController.h"

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "classes/DelegateWrapper.h"
#include "common/osc/KXOSCDecoder.h"
#include "common/osc/KXOSCListener.h"
#include "common/osc/KXOSCSender.h"
#include "platform/UserDefaults.h"

namespace {

constexpr std::int32_t kDefaultOrvaneSendPort = 5000;
constexpr std::int32_t kDefaultOrvaneListenPort = 5001;
constexpr std::string_view kDefaultDeviceHost = "localhost";
constexpr std::int32_t kDefaultDevice1SendPort = 5011;
constexpr std::int32_t kDefaultDevice1ListenPort = 5010;
constexpr std::int32_t kDefaultDevice2SendPort = 5021;
constexpr std::int32_t kDefaultDevice2ListenPort = 5020;

/// Lets go of the old sender before the new one is made, so that the two never hold a socket at
/// the same time.
void replaceSender(std::shared_ptr<KXOSCSender>& sender,
                   std::optional<KXOSCSender::Failure>& failure,
                   const std::optional<std::string>& host, std::int32_t port) {
    sender.reset();
    KXOSCSender::Failure reason{};
    sender = KXOSCSender::senderWithDestinationHostName(host, port, &reason);
    if (sender)
        failure.reset();
    else
        failure = std::move(reason);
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

void stopAndRelease(std::shared_ptr<KXOSCListener>& listener) {
    if (!listener)
        return;
    listener->stopListening();
    listener.reset();
}

std::shared_ptr<DelegateWrapper> wrapperFor(std::weak_ptr<TandrelController> target,
                                            DelegateWrapper::Selector selector) {
    auto wrapper = std::make_shared<DelegateWrapper>();
    wrapper->setTarget(std::move(target));
    wrapper->setSelector(selector);
    return wrapper;
}

} // namespace

std::shared_ptr<TandrelController>
TandrelController::controllerWithUserDefaults(UserDefaults& defaults) {
    return std::shared_ptr<TandrelController>(new TandrelController(defaults));
}

TandrelController::~TandrelController() {
    teardown();
}

void TandrelController::setOrvaneSendPort(std::int32_t port) {
    orvaneSendPort_ = port;
    defaults_.setInteger(port, kOrvaneSendPort);
    replaceSender(orvaneSender_, orvaneSenderFailure_, std::string(kOrvaneHost), orvaneSendPort_);
    notify(kOrvaneSendPort);
}

void TandrelController::setOrvaneListenPort(std::int32_t port) {
    orvaneListenPort_ = port;
    defaults_.setInteger(port, kOrvaneListenPort);
    replaceListener(orvaneListener_, orvaneListenPort_, orvaneSource_, fromOrvane_);
    notify(kOrvaneListenPort);
}

void TandrelController::resetDevice1Sender() {
    replaceSender(device1Sender_, device1SenderFailure_, device1Host_, device1SendPort_);
}

void TandrelController::setDevice1Host(std::optional<std::string> host) {
    device1Host_ = std::move(host);
    defaults_.setValue(device1Host_, kDevice1Host);
    resetDevice1Sender();
    notify(kDevice1Host);
}

void TandrelController::setDevice1SendPort(std::int32_t port) {
    device1SendPort_ = port;
    defaults_.setInteger(port, kDevice1SendPort);
    resetDevice1Sender();
    notify(kDevice1SendPort);
}

void TandrelController::setDevice1ListenPort(std::int32_t port) {
    device1ListenPort_ = port;
    defaults_.setInteger(port, kDevice1ListenPort);
    replaceListener(device1Listener_, device1ListenPort_, device1Source_, fromDevice_);
    notify(kDevice1ListenPort);
}

void TandrelController::resetDevice2Sender() {
    replaceSender(device2Sender_, device2SenderFailure_, device2Host_, device2SendPort_);
}

void TandrelController::setDevice2Host(std::optional<std::string> host) {
    device2Host_ = std::move(host);
    defaults_.setValue(device2Host_, kDevice2Host);
    resetDevice2Sender();
    notify(kDevice2Host);
}

void TandrelController::setDevice2SendPort(std::int32_t port) {
    device2SendPort_ = port;
    defaults_.setInteger(port, kDevice2SendPort);
    resetDevice2Sender();
    notify(kDevice2SendPort);
}

void TandrelController::setDevice2ListenPort(std::int32_t port) {
    device2ListenPort_ = port;
    defaults_.setInteger(port, kDevice2ListenPort);
    replaceListener(device2Listener_, device2ListenPort_, device2Source_, fromDevice_);
    notify(kDevice2ListenPort);
}

void TandrelController::awakeFromNib() {
    fromOrvane_ = wrapperFor(weak_from_this(), &TandrelController::packetFromOrvane);
    fromDevice_ = wrapperFor(weak_from_this(), &TandrelController::packetFromDevice);

    const auto port = [this](std::string_view key, std::int32_t fallback) {
        const std::int32_t stored = defaults_.integerForKey(key);
        return stored != 0 ? stored : fallback;
    };
    const auto host = [this](std::string_view key) {
        std::optional<std::string> stored = defaults_.stringForKey(key);
        return stored ? std::move(*stored) : std::string(kDefaultDeviceHost);
    };
    setOrvaneSendPort(port(kOrvaneSendPort, kDefaultOrvaneSendPort));
    setOrvaneListenPort(port(kOrvaneListenPort, kDefaultOrvaneListenPort));
    setDevice1Host(host(kDevice1Host));
    setDevice1SendPort(port(kDevice1SendPort, kDefaultDevice1SendPort));
    setDevice1ListenPort(port(kDevice1ListenPort, kDefaultDevice1ListenPort));
    setDevice2Host(host(kDevice2Host));
    setDevice2SendPort(port(kDevice2SendPort, kDefaultDevice2SendPort));
    setDevice2ListenPort(port(kDevice2ListenPort, kDefaultDevice2ListenPort));
}

void TandrelController::packetFromOrvane(const Data& data) {
    const std::shared_ptr<KXOSCPacket> packet = KXOSCDecoder::decodeData(data);
    if (!packet)
        return;
    if (device1Sender_)
        device1Sender_->sendOSCPacket(packet);
    if (device2Sender_)
        device2Sender_->sendOSCPacket(packet);
}

void TandrelController::packetFromDevice(const Data& data) {
    const std::shared_ptr<KXOSCPacket> packet = KXOSCDecoder::decodeData(data);
    if (packet && orvaneSender_)
        orvaneSender_->sendOSCPacket(packet);
}

void TandrelController::teardown() {
    stopAndRelease(orvaneListener_);
    orvaneSender_.reset();
    stopAndRelease(device1Listener_);
    device1Sender_.reset();
    stopAndRelease(device2Listener_);
    device2Sender_.reset();
    // Listeners may still have deliveries queued for the wrappers: once cleared, those find no
    // target, even if something else keeps this controller alive.
    for (std::shared_ptr<DelegateWrapper>* wrapper : {&fromOrvane_, &fromDevice_}) {
        if (*wrapper)
            (*wrapper)->setTarget({});
        wrapper->reset();
    }
    device1Host_.reset();
    device2Host_.reset();
    // Observers may hold the controller themselves; dropping them breaks such a cycle.
    observers_.clear();
}

TandrelController::ObserverId TandrelController::addObserver(Observer observer) {
    observers_.emplace_back(++lastObserverId_,
                            std::make_shared<const Observer>(std::move(observer)));
    return lastObserverId_;
}

void TandrelController::removeObserver(ObserverId id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void TandrelController::replaceListener(std::shared_ptr<KXOSCListener>& listener, std::int32_t port,
                                        const std::shared_ptr<RunLoop::Source>& source,
                                        const std::shared_ptr<DelegateWrapper>& delegate) {
    stopAndRelease(listener);
    listener = KXOSCListener::defaultListenerOnPort(port, source);
    listener->setDelegate(delegate);
}

TandrelController::Endpoint TandrelController::endpointOfProperty(std::string_view property) {
    if (property == kDevice1Host || property == kDevice1SendPort || property == kDevice1ListenPort)
        return Endpoint::Device1;
    if (property == kDevice2Host || property == kDevice2SendPort || property == kDevice2ListenPort)
        return Endpoint::Device2;
    return Endpoint::Orvane;
}

const std::optional<KXOSCSender::Failure>&
TandrelController::senderFailure(Endpoint endpoint) const noexcept {
    return partsOf(endpoint).senderFailure;
}

std::optional<TandrelController::Endpoint>
TandrelController::listenerReachedBy(Endpoint sending) const {
    const std::shared_ptr<KXOSCSender>& sender = partsOf(sending).sender;
    if (!sender || !isThisMachine(sender->destinationAddress().sin_addr))
        return std::nullopt;
    const std::uint16_t port = ntohs(sender->destinationAddress().sin_port);
    for (const Endpoint endpoint : {Endpoint::Orvane, Endpoint::Device1, Endpoint::Device2}) {
        const std::shared_ptr<KXOSCListener>& listener = partsOf(endpoint).listener;
        if (listener && listener->boundPort() == port)
            return endpoint;
    }
    return std::nullopt;
}

TandrelController::EndpointParts TandrelController::partsOf(Endpoint endpoint) const noexcept {
    switch (endpoint) {
    case Endpoint::Device1:
        return {device1Listener_, device1Sender_, device1SenderFailure_};
    case Endpoint::Device2:
        return {device2Listener_, device2Sender_, device2SenderFailure_};
    case Endpoint::Orvane:
        break;
    }
    return {orvaneListener_, orvaneSender_, orvaneSenderFailure_};
}

void TandrelController::notify(std::string_view property) {
    // A snapshot, so that observers may change the list while being told; one removed
    // meanwhile is no longer told.
    const auto snapshot = observers_;
    for (const auto& entry : snapshot) {
        const ObserverId id = entry.first;
        const bool stillObserving =
            std::any_of(observers_.begin(), observers_.end(),
                        [id](const auto& current) { return current.first == id; });
        if (stillObserving)
            (*entry.second)(property);
    }
}
