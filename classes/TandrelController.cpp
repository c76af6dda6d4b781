/*
 * Makes the relay run. Each setter stores its value in the endpoint, persists it in the settings
 * store, rebuilds that endpoint's sender or listener and then notifies observers by property name.
 * awakeFromNib() attaches a delegate wrapper to each endpoint and replays the stored settings
 * through those setters. Datagrams come in through the wrappers to the packetFrom methods, which
 * count, decode and forward them and, while a tap is set, hand it a TrafficRecord. Statuses add
 * facts that only the other endpoints' listeners reveal: a sender aimed back into the relay, or a
 * port another endpoint holds.
 */
#include "classes/TandrelController.h"

#include <algorithm>

#include "classes/DelegateWrapper.h"
#include "common/osc/KXOSCDecodeFailure.h"
#include "common/osc/KXOSCDecoder.h"
#include "common/osc/KXOSCListener.h"
#include "platform/UdpSocketTable.h"
#include "platform/UserDefaults.h"

namespace {

// These are the fallbacks for awakeFromNib(). No default send port (5000, 5011, 5021) equals a
// default listen port (5001, 5010, 5020), so with the defaults no sender aims at one of the
// relay's own listeners.
constexpr std::int32_t kDefaultOrvaneSendPort = 5000;
constexpr std::int32_t kDefaultOrvaneListenPort = 5001;
constexpr std::string_view kDefaultDeviceHost = "localhost";
constexpr std::int32_t kDefaultDevice1SendPort = 5011;
constexpr std::int32_t kDefaultDevice1ListenPort = 5010;
constexpr std::int32_t kDefaultDevice2SendPort = 5021;
constexpr std::int32_t kDefaultDevice2ListenPort = 5020;

// The wrapper names which packetFrom method a delivery calls, and it holds the controller only
// weakly.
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
    // The factory uses plain new because the constructor is private. Ownership by a shared_ptr is
    // what lets weak_from_this() in awakeFromNib() yield a usable pointer.
    return std::shared_ptr<TandrelController>(new TandrelController(defaults));
}

TandrelController::TandrelController(UserDefaults& defaults) : defaults_(defaults) {
    // Orvane's host is no setting: it is always this machine.
    mutableEndpoint(Endpoint::Orvane).setHost(std::string(kOrvaneHost));
    // Indexed by indexOfEndpoint, so each endpoint's change handler notifies with its own name
    // rather than a property.
    constexpr std::string_view endpointNames[] = {kOrvaneEndpoint, kDevice1Endpoint,
                                                  kDevice2Endpoint};
    for (RelayEndpoint& endpoint : endpoints_) {
        const std::string_view name = endpointNames[indexOfEndpoint(endpoint.endpoint())];
        endpoint.setChangeHandler([this, name] { notify(name); });
    }
}

void TandrelController::setRetrySchedule(const RelayEndpoint::RetrySchedule& schedule) {
    for (RelayEndpoint& endpoint : endpoints_)
        endpoint.setRetrySchedule(schedule);
}

TandrelController::~TandrelController() {
    teardown();
}

// The host is persisted as the endpoint now holds it, and only the sender is rebuilt, since a host
// affects sending alone. Observers are told last, so they see the rebuilt sender.
void TandrelController::setHost(Endpoint endpoint, std::string_view property,
                                std::optional<std::string> host) {
    RelayEndpoint& changed = mutableEndpoint(endpoint);
    changed.setHost(std::move(host));
    defaults_.setValue(changed.host(), property);
    changed.resetSender();
    notify(property);
}

void TandrelController::setSendPort(Endpoint endpoint, std::string_view property,
                                    std::int32_t port) {
    RelayEndpoint& changed = mutableEndpoint(endpoint);
    changed.setSendPort(port);
    defaults_.setInteger(port, property);
    changed.resetSender();
    notify(property);
}

// A listen port affects only the listener; the sender keeps running.
void TandrelController::setListenPort(Endpoint endpoint, std::string_view property,
                                      std::int32_t port) {
    RelayEndpoint& changed = mutableEndpoint(endpoint);
    changed.setListenPort(port);
    defaults_.setInteger(port, property);
    changed.resetListener();
    notify(property);
}

void TandrelController::setOrvaneSendPort(std::int32_t port) {
    setSendPort(Endpoint::Orvane, kOrvaneSendPort, port);
}

void TandrelController::setOrvaneListenPort(std::int32_t port) {
    setListenPort(Endpoint::Orvane, kOrvaneListenPort, port);
}

// Unlike the setters, this neither persists anything nor notifies observers.
void TandrelController::resetDevice1Sender() {
    mutableEndpoint(Endpoint::Device1).resetSender();
}

void TandrelController::setDevice1Host(std::optional<std::string> host) {
    setHost(Endpoint::Device1, kDevice1Host, std::move(host));
}

void TandrelController::setDevice1SendPort(std::int32_t port) {
    setSendPort(Endpoint::Device1, kDevice1SendPort, port);
}

void TandrelController::setDevice1ListenPort(std::int32_t port) {
    setListenPort(Endpoint::Device1, kDevice1ListenPort, port);
}

void TandrelController::resetDevice2Sender() {
    mutableEndpoint(Endpoint::Device2).resetSender();
}

void TandrelController::setDevice2Host(std::optional<std::string> host) {
    setHost(Endpoint::Device2, kDevice2Host, std::move(host));
}

void TandrelController::setDevice2SendPort(std::int32_t port) {
    setSendPort(Endpoint::Device2, kDevice2SendPort, port);
}

void TandrelController::setDevice2ListenPort(std::int32_t port) {
    setListenPort(Endpoint::Device2, kDevice2ListenPort, port);
}

// weak_from_this() is empty unless the controller came from the factory. Each endpoint gets its
// own wrapper, so a delivery tells which endpoint it came from.
void TandrelController::awakeFromNib() {
    mutableEndpoint(Endpoint::Orvane)
        .setWrapper(wrapperFor(weak_from_this(), &TandrelController::packetFromOrvane));
    mutableEndpoint(Endpoint::Device1)
        .setWrapper(wrapperFor(weak_from_this(), &TandrelController::packetFromDevice1));
    mutableEndpoint(Endpoint::Device2)
        .setWrapper(wrapperFor(weak_from_this(), &TandrelController::packetFromDevice2));

    // A stored 0 counts as not stored. For example, orvaneListenPort stored as 0 yields 5001, so a
    // port of 0 can never be kept.
    const auto port = [this](std::string_view key, std::int32_t fallback) {
        const std::int32_t stored = defaults_.integerForKey(key);
        return stored != 0 ? stored : fallback;
    };
    // Only a missing host falls back to localhost; any stored value is used as it is.
    const auto host = [this](std::string_view key) {
        std::optional<std::string> stored = defaults_.stringForKey(key);
        return stored ? std::move(*stored) : std::string(kDefaultDeviceHost);
    };
    // Each setter persists the resolved value, so defaults are written back to the store on the
    // first start, and observers are told all eight properties in this order.
    setOrvaneSendPort(port(kOrvaneSendPort, kDefaultOrvaneSendPort));
    setOrvaneListenPort(port(kOrvaneListenPort, kDefaultOrvaneListenPort));
    setDevice1Host(host(kDevice1Host));
    setDevice1SendPort(port(kDevice1SendPort, kDefaultDevice1SendPort));
    setDevice1ListenPort(port(kDevice1ListenPort, kDefaultDevice1ListenPort));
    setDevice2Host(host(kDevice2Host));
    setDevice2SendPort(port(kDevice2SendPort, kDefaultDevice2SendPort));
    setDevice2ListenPort(port(kDevice2ListenPort, kDefaultDevice2ListenPort));
}

void TandrelController::packetFromOrvane(const Data& data, const sockaddr_in& source) {
    RelayEndpoint& from = mutableEndpoint(Endpoint::Orvane);
    // Counted before decoding, so the received count includes the datagrams that fail to decode.
    from.countReceived();
    const std::shared_ptr<KXOSCPacket> packet = KXOSCDecoder::decodeData(data);
    if (!packet) {
        from.countNotDecoded();
        if (tap_)
            tapDropped(Endpoint::Orvane, data, source);
        return;
    }
    // The packet is decoded once and the same object goes to both devices. Device 2 is tried
    // whatever device 1's delivery gave, and both outcomes are kept in this order for the tap.
    const std::array deliveries = {mutableEndpoint(Endpoint::Device1).send(packet),
                                   mutableEndpoint(Endpoint::Device2).send(packet)};
    if (tap_)
        tapRelayed(Endpoint::Orvane, data, source, packet, deliveries);
}

void TandrelController::packetFromDevice1(const Data& data, const sockaddr_in& source) {
    packetFromDevice(mutableEndpoint(Endpoint::Device1), data, source);
}

void TandrelController::packetFromDevice2(const Data& data, const sockaddr_in& source) {
    packetFromDevice(mutableEndpoint(Endpoint::Device2), data, source);
}

void TandrelController::packetFromDevice(RelayEndpoint& device, const Data& data,
                                         const sockaddr_in& source) {
    device.countReceived();
    const std::shared_ptr<KXOSCPacket> packet = KXOSCDecoder::decodeData(data);
    if (!packet) {
        device.countNotDecoded();
        if (tap_)
            tapDropped(device.endpoint(), data, source);
        return;
    }
    const TrafficRecord::Delivery delivery = mutableEndpoint(Endpoint::Orvane).send(packet);
    if (tap_)
        tapRelayed(device.endpoint(), data, source, packet, std::span(&delivery, 1));
}

void TandrelController::tapRelayed(Endpoint from, const Data& data, const sockaddr_in& source,
                                   std::shared_ptr<const KXOSCPacket> packet,
                                   std::span<const TrafficRecord::Delivery> deliveries) {
    TrafficRecord record;
    record.time = std::chrono::system_clock::now();
    record.endpoint = from;
    record.source = source;
    record.size = data.size();
    record.packet = std::move(packet);
    // This clamps to the record's fixed room: Orvane passes 2 deliveries and a device passes 1.
    record.deliveryCount = std::min(deliveries.size(), record.deliveries.size());
    std::copy_n(deliveries.begin(), record.deliveryCount, record.deliveries.begin());
    tap_(std::move(record));
}

void TandrelController::tapDropped(Endpoint from, const Data& data, const sockaddr_in& source) {
    TrafficRecord record;
    record.time = std::chrono::system_clock::now();
    record.endpoint = from;
    record.source = source;
    record.size = data.size();
    // The decoder's failure reason is used when it has one, otherwise a generic reason.
    record.dropReason = KXOSCDecodeFailure::reasonForData(data).value_or("not an OSC packet");
    const std::span<const std::uint8_t> bytes = data.span();
    // Keeps at most kKeptBytes of the datagram; a 3-byte datagram keeps all 3.
    record.head.assign(bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(bytes.size(), TrafficRecord::kKeptBytes)));
    tap_(std::move(record));
}

void TandrelController::teardown() {
    for (RelayEndpoint& endpoint : endpoints_)
        endpoint.teardown();
    // This calls RelayEndpoint::setHost directly, not the controller's setter, so the stored hosts
    // stay in the settings store and no observer is told. Orvane's fixed host is kept.
    mutableEndpoint(Endpoint::Device1).setHost(std::nullopt);
    mutableEndpoint(Endpoint::Device2).setHost(std::nullopt);
    // Observers may hold the controller themselves; dropping them breaks such a cycle.
    observers_.clear();
    tap_ = nullptr;
}

TandrelController::ObserverId TandrelController::addObserver(Observer observer) {
    // Ids start at 1 and only grow, so one is never reused. The shared_ptr lets notify()'s
    // snapshot keep an observer's function alive even if it is removed while running.
    observers_.emplace_back(++lastObserverId_,
                            std::make_shared<const Observer>(std::move(observer)));
    return lastObserverId_;
}

void TandrelController::removeObserver(ObserverId id) {
    // An unknown or already removed id changes nothing.
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

TandrelController::Endpoint TandrelController::endpointOfProperty(std::string_view property) {
    if (property == kDevice1Host || property == kDevice1SendPort ||
        property == kDevice1ListenPort || property == kDevice1Endpoint)
        return Endpoint::Device1;
    if (property == kDevice2Host || property == kDevice2SendPort ||
        property == kDevice2ListenPort || property == kDevice2Endpoint)
        return Endpoint::Device2;
    // Orvane's names and any unrecognised string both land here.
    return Endpoint::Orvane;
}

std::optional<TandrelController::Endpoint>
TandrelController::listenerReachedBy(Endpoint sending) const {
    const std::optional<std::uint16_t> port = endpoint(sending).localDestinationPort();
    if (!port)
        return std::nullopt;
    // The first endpoint in order whose bound port matches wins, and that may be the sending
    // endpoint itself.
    for (const RelayEndpoint& candidate : endpoints_) {
        const auto& listener = candidate.listener();
        if (listener && listener->boundPort() == *port)
            return candidate.endpoint();
    }
    return std::nullopt;
}

EndpointStatus TandrelController::statusWith(Endpoint endpoint,
                                             const UdpSocketTable& sockets) const {
    EndpointStatus status = this->endpoint(endpoint).status(sockets);
    status.sendsBackInto = listenerReachedBy(endpoint);
    // When the port is in use, the code looks for another endpoint of this relay holding it. For
    // example, device 1 set to listen on 5001 while Orvane listens there gives portHeldBy Orvane.
    // If several match, the last in order is kept.
    if (status.listenFault == EndpointStatus::ListenFault::PortInUse) {
        const auto port = static_cast<std::uint16_t>(status.listenPort);
        for (const RelayEndpoint& other : endpoints_) {
            const auto& listener = other.listener();
            if (other.endpoint() != endpoint && listener && listener->boundPort() == port)
                status.portHeldBy = other.endpoint();
        }
    }
    return status;
}

std::array<EndpointStatus, 3> TandrelController::endpointStatuses() const {
    // A single reading of the socket table is shared, so the three statuses describe the same
    // moment.
    const UdpSocketTable sockets = UdpSocketTable::current();
    return {statusWith(Endpoint::Orvane, sockets), statusWith(Endpoint::Device1, sockets),
            statusWith(Endpoint::Device2, sockets)};
}

EndpointStatus TandrelController::endpointStatus(Endpoint endpoint) const {
    return statusWith(endpoint, UdpSocketTable::current());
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
