// What the relay's routing hands a traffic monitor for each datagram it handled.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "classes/Endpoint.h"

class KXOSCPacket;

/// One datagram as routing saw it: where it came from, when, its size, and either the packet
/// it decoded to and what became of it at each destination, or why it did not decode and its
/// first bytes. Made only while a monitor listens.
struct TrafficRecord {
    /// What a send to one destination came to: sent; refused by the system; not tried, the
    /// endpoint having no sender; or nothing to send (a bundle without elements).
    enum class Outcome { Relayed, SendFailed, NoSender, NothingToSend };
    struct Delivery {
        Endpoint destination = Endpoint::Orvane;
        Outcome outcome = Outcome::NoSender;
        /// The system's error number of a failed send.
        int error = 0;
    };
    /// The most of a datagram's bytes a record keeps.
    static constexpr std::size_t kKeptBytes = 512;

    std::chrono::system_clock::time_point time;
    /// The endpoint that received the datagram.
    Endpoint endpoint = Endpoint::Orvane;
    sockaddr_in source{};
    /// The datagram's whole size in bytes.
    std::size_t size = 0;
    /// The packet routing decoded and relayed; none when the datagram did not decode.
    std::shared_ptr<const KXOSCPacket> packet;
    /// One per destination of the endpoint, in routing order.
    std::array<Delivery, 2> deliveries{};
    std::size_t deliveryCount = 0;
    /// Why the datagram did not decode; empty when it did.
    std::string dropReason;
    /// The first kKeptBytes bytes (at most) of a datagram that did not decode.
    std::vector<std::uint8_t> head;
    /// The packet's one-line text, made in advance for a packet larger than kKeptBytes, which
    /// is then not kept.
    std::string line;
};
