// The words and numbers a traffic monitor shows for one routed datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <netinet/in.h>

#include "classes/Endpoint.h"
#include "classes/TrafficRecord.h"

class KXOSCPacket;

/// Renders a TrafficRecord's columns as text: each on one line, made only when it is shown.
/// Values are written as received: an integer from its 32 bits, a float as the shortest
/// decimal that reads back as the same float, text as it came.
class TrafficText {
public:
    /// The longest packet text: a longer one ends in "…".
    static constexpr std::size_t kLongestPacketText = 512;

    TrafficText() = delete;

    /// The local time of day to the millisecond: "14:05:09.042".
    static std::string timeText(std::chrono::system_clock::time_point time);
    /// "Orvane → devices", "device 1 → Orvane" or "device 2 → Orvane".
    static std::string directionText(Endpoint from);
    /// "192.168.1.20:9000"; "unknown" when the address is not known.
    static std::string sourceText(const sockaddr_in& source);
    /// The packet on one line: a message as its address, its type tags and its values
    /// ("/fader/1 ,if 7 0.5"); a bundle as "#bundle", its time tag and its element count, then
    /// its elements in braces, separated by " ; ".
    static std::string packetText(const KXOSCPacket& packet,
                                  std::size_t longest = kLongestPacketText);
    /// Bytes in hexadecimal, two digits each, separated by spaces.
    static std::string hexText(std::span<const std::uint8_t> bytes);
    /// The packet column: the packet's text, or for a datagram that did not decode its first
    /// bytes in hexadecimal.
    static std::string packetColumn(const TrafficRecord& record);
    /// What became of the datagram: "relayed to device 1, device 2", "device 2: send failed
    /// (Connection refused)", "device 1: no sender", or "dropped: " and the reason.
    static std::string outcomeText(const TrafficRecord& record);
    /// Every column, separated by tabs, for copying and saving.
    static std::string rowText(const TrafficRecord& record);
};
