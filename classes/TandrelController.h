// The relay: three endpoints, their eight settings and the routing between them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classes/Endpoint.h"
#include "classes/EndpointStatus.h"
#include "classes/RelayEndpoint.h"
#include "classes/TrafficRecord.h"
#include "platform/Data.h"

class UdpSocketTable;
class UserDefaults;

/// Owns the relay's three endpoints (Orvane on this machine, device 1, device 2), each a
/// listener and a sender (RelayEndpoint), and their eight settings. What arrives from Orvane is
/// decoded once and sent, freshly encoded, to device 1 then device 2; what arrives from either
/// device is sent to Orvane. A datagram that does not decode is dropped and counted.
///
/// Each setting is a property. Its setter stores the value, persists it under the property's
/// name in the settings store, then rebuilds only its own endpoint's sender or listener, even
/// when the value has not changed, and finally tells the observers the property's name. A
/// sender that cannot be built leaves its endpoint without one (what is routed there is
/// dropped, and senderFailure() tells why); a listener that cannot bind stays in place, deaf.
/// Either is made again in the background while waiting may mend it (RelayEndpoint). A sender or
/// listener that a retry made work, or a listener whose receive thread ended on its own, tells the
/// observers the endpoint's name (kDevice1Endpoint, ...). Building a sender in a setter waits for
/// the name service at most KXOSCSender::kLookupDeadline; a retry never makes the main thread wait
/// for it.
///
/// Lifetime: the controller is made by its factory and owned by one owner (the application
/// run). Its wrappers (one per endpoint, so that each delivery says where it came from) hold it
/// weakly, so listeners and queued deliveries never keep it alive; teardown() (also run by the
/// destructor) stops every listener, releases every sender and drops the observers, whoever
/// else still holds a wrapper. Everything runs on the main thread.
class TandrelController : public std::enable_shared_from_this<TandrelController> {
public:
    /// Told the name of a property after its setter has applied it.
    using Observer = std::function<void(std::string_view property)>;
    using ObserverId = std::uint64_t;
    using Endpoint = ::Endpoint;

    // The property names, which are also the keys in the settings store.
    static constexpr std::string_view kOrvaneSendPort = "orvaneSendPort";
    static constexpr std::string_view kOrvaneListenPort = "orvaneListenPort";
    static constexpr std::string_view kDevice1Host = "device1Host";
    static constexpr std::string_view kDevice1SendPort = "device1SendPort";
    static constexpr std::string_view kDevice1ListenPort = "device1ListenPort";
    static constexpr std::string_view kDevice2Host = "device2Host";
    static constexpr std::string_view kDevice2SendPort = "device2SendPort";
    static constexpr std::string_view kDevice2ListenPort = "device2ListenPort";

    /// Not properties: the names observers are told when an endpoint's listener or sender
    /// changed on its own: a retry made it work, or a receive thread ended. No setting changed.
    static constexpr std::string_view kOrvaneEndpoint = "orvaneEndpoint";
    static constexpr std::string_view kDevice1Endpoint = "device1Endpoint";
    static constexpr std::string_view kDevice2Endpoint = "device2Endpoint";

    /// Orvane runs on this machine; only its ports are settings.
    static constexpr std::string_view kOrvaneHost = "127.0.0.1";

    /// The endpoint whose listener or sender a property sets, or that an endpoint's name names.
    static Endpoint endpointOfProperty(std::string_view property);

    /// A controller that keeps its settings in `defaults`, which must outlive it. Every
    /// setting is zero or missing and no endpoint is open until awakeFromNib().
    static std::shared_ptr<TandrelController> controllerWithUserDefaults(UserDefaults& defaults);

    TandrelController(const TandrelController&) = delete;
    TandrelController& operator=(const TandrelController&) = delete;
    ~TandrelController();

    std::int32_t orvaneSendPort() const noexcept { return orvane().sendPort(); }
    void setOrvaneSendPort(std::int32_t port);
    std::int32_t orvaneListenPort() const noexcept { return orvane().listenPort(); }
    void setOrvaneListenPort(std::int32_t port);

    /// Replaces device 1's sender from its host and send port as they are now.
    void resetDevice1Sender();
    const std::optional<std::string>& device1Host() const noexcept { return device1().host(); }
    void setDevice1Host(std::optional<std::string> host);
    std::int32_t device1SendPort() const noexcept { return device1().sendPort(); }
    void setDevice1SendPort(std::int32_t port);
    std::int32_t device1ListenPort() const noexcept { return device1().listenPort(); }
    void setDevice1ListenPort(std::int32_t port);

    /// Replaces device 2's sender from its host and send port as they are now.
    void resetDevice2Sender();
    const std::optional<std::string>& device2Host() const noexcept { return device2().host(); }
    void setDevice2Host(std::optional<std::string> host);
    std::int32_t device2SendPort() const noexcept { return device2().sendPort(); }
    void setDevice2SendPort(std::int32_t port);
    std::int32_t device2ListenPort() const noexcept { return device2().listenPort(); }
    void setDevice2ListenPort(std::int32_t port);

    /// Start-up, once: makes the three wrappers, then applies the eight stored settings
    /// through their setters in a fixed order (Orvane send and listen port, then each device's
    /// host, send and listen port), taking the default for a port stored as 0 or not at all
    /// and for a host not stored. Observers added before are told each property.
    void awakeFromNib();

    /// Routes one datagram from Orvane to device 1, then device 2. The source address is
    /// handed to the traffic tap alone; routing does not look at it.
    void packetFromOrvane(const Data& data, const sockaddr_in& source = {});
    /// Route one datagram from device 1 or device 2 to Orvane, never to the other device.
    void packetFromDevice1(const Data& data, const sockaddr_in& source = {});
    void packetFromDevice2(const Data& data, const sockaddr_in& source = {});

    /// Told of each datagram routed, on the main thread, while set.
    using TrafficTap = std::function<void(TrafficRecord&&)>;
    /// Sets the tap, or none (an empty function): without one, routing makes no record and
    /// costs one test more than it would without a tap at all.
    void setTrafficTap(TrafficTap tap) { tap_ = std::move(tap); }
    bool hasTrafficTap() const noexcept { return static_cast<bool>(tap_); }

    /// Ends the controller: stops and releases each listener and releases each sender,
    /// endpoint by endpoint (Orvane, device 1, device 2), with its wrapper, then the hosts and
    /// the observers. Safe to call more than once.
    void teardown();

    /// The waits between the tries of a failed listener or sender, for every endpoint, from the
    /// next failure on (RelayEndpoint::standardRetrySchedule() unless set).
    void setRetrySchedule(const RelayEndpoint::RetrySchedule& schedule);

    /// Adds an observer; the id removes it again. Observers may add or remove observers and
    /// call setters while being told.
    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

    /// The endpoint as it is now, for reports and tests.
    const RelayEndpoint& endpoint(Endpoint endpoint) const noexcept {
        return endpoints_[indexOfEndpoint(endpoint)];
    }

    /// Why the endpoint has no sender; none while it has one.
    const std::optional<KXOSCSender::Failure>& senderFailure(Endpoint endpoint) const noexcept {
        return this->endpoint(endpoint).senderFailure();
    }

    /// The endpoint whose listener receives what `sending`'s sender sends, when that is one of
    /// this relay's own: the destination is this machine (a loopback address, 0.0.0.0 or an
    /// address of one of its interfaces) and its port one that a listener of the relay has
    /// bound. Nothing prevents such a setting, but each packet then comes back into the relay
    /// and may circulate for ever. None when the sender sends elsewhere, or there is none.
    std::optional<Endpoint> listenerReachedBy(Endpoint sending) const;

    /// Every endpoint's status, in the order of kEndpoints, from one reading of the system's
    /// socket table.
    std::array<EndpointStatus, 3> endpointStatuses() const;
    /// One endpoint's status.
    EndpointStatus endpointStatus(Endpoint endpoint) const;

private:
    explicit TandrelController(UserDefaults& defaults);

    RelayEndpoint& mutableEndpoint(Endpoint endpoint) noexcept {
        return endpoints_[indexOfEndpoint(endpoint)];
    }
    const RelayEndpoint& orvane() const noexcept { return endpoint(Endpoint::Orvane); }
    const RelayEndpoint& device1() const noexcept { return endpoint(Endpoint::Device1); }
    const RelayEndpoint& device2() const noexcept { return endpoint(Endpoint::Device2); }

    // What every setter does, for the endpoint and the property it names.
    void setHost(Endpoint endpoint, std::string_view property, std::optional<std::string> host);
    void setSendPort(Endpoint endpoint, std::string_view property, std::int32_t port);
    void setListenPort(Endpoint endpoint, std::string_view property, std::int32_t port);

    void packetFromDevice(RelayEndpoint& device, const Data& data, const sockaddr_in& source);
    /// Hands the tap the record of a datagram that decoded, and of one that did not.
    void tapRelayed(Endpoint from, const Data& data, const sockaddr_in& source,
                    std::shared_ptr<const KXOSCPacket> packet,
                    std::span<const TrafficRecord::Delivery> deliveries);
    void tapDropped(Endpoint from, const Data& data, const sockaddr_in& source);
    EndpointStatus statusWith(Endpoint endpoint, const UdpSocketTable& sockets) const;
    void notify(std::string_view property);

    UserDefaults& defaults_;
    std::vector<std::pair<ObserverId, std::shared_ptr<const Observer>>> observers_;
    ObserverId lastObserverId_ = 0;
    TrafficTap tap_;

    std::array<RelayEndpoint, 3> endpoints_{RelayEndpoint(Endpoint::Orvane),
                                            RelayEndpoint(Endpoint::Device1),
                                            RelayEndpoint(Endpoint::Device2)};
};
