#include "classes/TandrelApplication.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "classes/TandrelController.h"
#include "common/osc/KXOSCListener.h"
#include "common/osc/KXOSCSender.h"
#include "platform/HostLookup.h"
#include "platform/UserDefaults.h"

namespace {

using Endpoint = TandrelController::Endpoint;
using SenderFailure = KXOSCSender::Failure;
using ListenerFailure = KXOSCListener::Failure;

constexpr Endpoint kEndpoints[] = {Endpoint::Orvane, Endpoint::Device1, Endpoint::Device2};

std::string nameOf(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::Device1:
        return "device 1";
    case Endpoint::Device2:
        return "device 2";
    case Endpoint::Orvane:
        break;
    }
    return "Orvane";
}

std::string portText(std::int32_t port) {
    std::string text = "port " + std::to_string(port);
    // Only the low 16 bits reach the socket layer.
    const auto effective = static_cast<std::uint16_t>(port);
    if (effective != port)
        text += " (taken as " + std::to_string(effective) + ")";
    return text;
}

/// A host as typed, in quotes; bytes that a terminal would act on are shown as \xHH.
std::string quoted(const std::string& host) {
    std::string text = "\"";
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

std::string deadlineText() {
    const auto milliseconds = KXOSCSender::kLookupDeadline.count();
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

std::string listenText(std::int32_t port, const KXOSCListener& listener) {
    if (const auto& bound = listener.boundPort()) {
        if (static_cast<std::uint16_t>(port) != 0)
            return "listens on UDP " + portText(port);
        const std::string asked = port == 0 ? "0" : std::to_string(port) + " taken as 0";
        return "listens on UDP port " + std::to_string(*bound) + " (" + asked +
               ": a port the system chose)";
    }
    const ListenerFailure& failure = *listener.failure();
    switch (failure.step) {
    case ListenerFailure::Step::Socket:
        return "receives nothing: no socket (" + failure.detail + ")";
    case ListenerFailure::Step::Bind:
        return "receives nothing: cannot bind UDP " + portText(port) + " (" + failure.detail + ")";
    case ListenerFailure::Step::Thread:
        break;
    }
    return "receives nothing on UDP " + portText(port) + ": no receive thread (" + failure.detail +
           ")";
}

std::string sendNowhereText(const std::optional<std::string>& host, const SenderFailure& failure) {
    const std::string name = host ? quoted(*host) : std::string();
    switch (failure.reason) {
    case SenderFailure::Reason::NoSocket:
        return "sends nowhere: no socket (" + failure.detail + ")";
    case SenderFailure::Reason::NoHost:
        return "sends nowhere: no host";
    case SenderFailure::Reason::NotAscii:
        return "sends nowhere: " + name + " is not an ASCII host name";
    case SenderFailure::Reason::NotResolved:
        return "sends nowhere: " + name + " cannot be resolved (" + failure.detail + ")";
    case SenderFailure::Reason::NoAnswerInTime:
        return "sends nowhere: " + name + " did not resolve within " + deadlineText() +
               " (the name service did not answer in time)";
    case SenderFailure::Reason::NameServiceNotAnswering:
        return "sends nowhere: " + name +
               " was not looked up: the name service is not answering (" +
               std::to_string(HostLookup::kMaximumLookupsInFlight) + " lookups still wait for it)";
    case SenderFailure::Reason::NoLookupThread:
        break;
    }
    return "sends nowhere: " + name + " was not looked up: no lookup thread (" + failure.detail +
           ")";
}

/// What an endpoint's line reports on, besides the controller's queries.
struct EndpointSettings {
    std::int32_t listenPort;
    const KXOSCListener* listener;
    std::optional<std::string> host;
    std::int32_t sendPort;
};

EndpointSettings settingsOf(const TandrelController& c, Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::Device1:
        return {c.device1ListenPort(), c.device1Listener().get(), c.device1Host(),
                c.device1SendPort()};
    case Endpoint::Device2:
        return {c.device2ListenPort(), c.device2Listener().get(), c.device2Host(),
                c.device2SendPort()};
    case Endpoint::Orvane:
        break;
    }
    return {c.orvaneListenPort(), c.orvaneListener().get(),
            std::string(TandrelController::kOrvaneHost), c.orvaneSendPort()};
}

std::string endpointLine(const TandrelController& c, Endpoint endpoint) {
    const auto [listenPort, listener, host, sendPort] = settingsOf(c, endpoint);
    // Padded so that the three lines align.
    std::string line = "tandrel: ";
    line += nameOf(endpoint);
    line.resize(std::string_view("tandrel: device 1").size(), ' ');
    line += ' ';
    line += listener != nullptr ? listenText(listenPort, *listener) : "receives nothing";
    line += ", ";
    if (const auto& failure = c.senderFailure(endpoint)) {
        line += sendNowhereText(host, *failure);
    } else {
        line += "sends to " + host.value_or("") + " " + portText(sendPort);
        if (const auto reached = c.listenerReachedBy(endpoint))
            line += ", back into this relay (its " + nameOf(*reached) + " listen port)";
    }
    return line + "\n";
}

} // namespace

TandrelApplication::TandrelApplication(UserDefaults& defaults)
    : controller_(TandrelController::controllerWithUserDefaults(defaults)) {}

TandrelApplication::~TandrelApplication() {
    finish();
}

void TandrelApplication::start() {
    controller_->awakeFromNib();
}

void TandrelApplication::finish() {
    controller_->teardown();
}

std::string TandrelApplication::endpointReport() const {
    std::string report;
    for (const Endpoint endpoint : kEndpoints)
        report += endpointLine(*controller_, endpoint);
    return report;
}

void TandrelApplication::reportChanges(ReportWriter write) {
    for (const Endpoint endpoint : kEndpoints)
        reported_[static_cast<std::size_t>(endpoint)] = endpointLine(*controller_, endpoint);
    controller_->addObserver([this, write = std::move(write)](std::string_view property) {
        const Endpoint changed = TandrelController::endpointOfProperty(property);
        std::string lines = endpointLine(*controller_, changed);
        reported_[static_cast<std::size_t>(changed)] = lines;
        for (const Endpoint endpoint : kEndpoints) {
            std::string line = endpointLine(*controller_, endpoint);
            std::string& reported = reported_[static_cast<std::size_t>(endpoint)];
            if (line != reported) {
                lines += line;
                reported = std::move(line);
            }
        }
        write(lines);
    });
}
