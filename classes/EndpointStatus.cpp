/*
 * Renders an EndpointStatus as its line for standard error. reportLine pads the endpoint's name,
 * then joins a phrase for receiving, built by listenText from the bound port or the listen fault,
 * and one for sending, built from the destination or, through sendNowhereText, from the send
 * failure. Ports are shown as set, with the 16-bit value used when that differs, and hosts are
 * quoted with control bytes escaped.
 */
#include "classes/EndpointStatus.h"

#include <cstdio>
#include <string_view>

#include "platform/HostLookup.h"

namespace {

using SenderFailure = KXOSCSender::Failure;
using ListenFault = EndpointStatus::ListenFault;

std::string portText(std::int32_t port) {
    std::string text = "port " + std::to_string(port);
    // Only the low 16 bits reach the socket layer.
    const auto effective = static_cast<std::uint16_t>(port);
    // For example 70000 is taken as 4464 and -1 as 65535, giving "port 70000 (taken as 4464)".
    if (effective != port)
        text += " (taken as " + std::to_string(effective) + ")";
    return text;
}

/// A host as typed, in quotes; bytes that a terminal would act on are shown as \xHH.
std::string quoted(const std::string& host) {
    std::string text = "\"";
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped too, so the quoted text ends only at its closing
        // quote; a tab, for instance, shows as \x09.
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
            // Five bytes: the four characters of \xHH and the terminating null.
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
    // Whole seconds print as seconds: 5000 gives "5 s", 2500 gives "2500 ms".
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

std::string listenText(const EndpointStatus& status) {
    const std::int32_t port = status.listenPort;
    if (status.boundPort) {
        // A set port whose low 16 bits are 0 asks the system to choose: 65536 bound to 49152 reads
        // "listens on UDP port 49152 (65536 taken as 0: a port the system chose)".
        if (static_cast<std::uint16_t>(port) != 0)
            return "listens on UDP " + portText(port);
        const std::string asked = port == 0 ? "0" : std::to_string(port) + " taken as 0";
        return "listens on UDP port " + std::to_string(*status.boundPort) + " (" + asked +
               ": a port the system chose)";
    }
    const std::string& detail = status.listenDetail;
    switch (status.listenFault) {
    case ListenFault::NoListener:
        return "receives nothing";
    case ListenFault::NoSocket:
        return "receives nothing: no socket (" + detail + ")";
    case ListenFault::PortInUse:
    case ListenFault::BindRefused:
        return "receives nothing: cannot bind UDP " + portText(port) + " (" + detail + ")";
    case ListenFault::ReceiveEnded:
        return "receives nothing on UDP " + portText(port) + ": its receive thread ended" +
               (detail.empty() ? std::string() : " (" + detail + ")");
    case ListenFault::NoThread:
        // NoThread leaves the switch for the final return, so every enumerator gets a line without
        // a default label.
        break;
    }
    return "receives nothing on UDP " + portText(port) + ": no receive thread (" + detail + ")";
}

std::string sendNowhereText(const std::optional<std::string>& host, const SenderFailure& failure) {
    // Empty when no host is set; only the reasons that name the host use it.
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

} // namespace

std::string EndpointStatus::reportLine() const {
    // Padded so that the three lines align.
    std::string line = "tandrel: ";
    line += nameOfEndpoint(endpoint);
    // "tandrel: Orvane" is two characters shorter than "tandrel: device 1" and is padded with
    // spaces; the device names already have that length.
    line.resize(std::string_view("tandrel: device 1").size(), ' ');
    line += ' ';
    line += listenText(*this);
    line += ", ";
    if (sendFailure) {
        line += sendNowhereText(host, *sendFailure);
    } else {
        // value_or keeps an unset host from being read, printing an empty name instead.
        line += "sends to " + host.value_or("") + " " + portText(sendPort);
        if (sendsBackInto)
            line += ", back into this relay (its " + std::string(nameOfEndpoint(*sendsBackInto)) +
                    " listen port)";
    }
    return line + "\n";
}
