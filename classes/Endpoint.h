// The relay's three endpoints, named in one place.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

/// An endpoint of the relay: a listener and a sender for one peer. What comes from Orvane goes
/// to both devices; what comes from either device goes to Orvane only.
enum class Endpoint { Orvane, Device1, Device2 };

/// Every endpoint, in the order of the settings, the reports and the window.
inline constexpr std::array<Endpoint, 3> kEndpoints = {Endpoint::Orvane, Endpoint::Device1,
                                                       Endpoint::Device2};

/// The endpoint's name in the relay's own lines: "Orvane", "device 1", "device 2".
constexpr std::string_view nameOfEndpoint(Endpoint endpoint) noexcept {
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

/// The endpoint's position in kEndpoints, for arrays kept per endpoint.
constexpr std::size_t indexOfEndpoint(Endpoint endpoint) noexcept {
    return static_cast<std::size_t>(endpoint);
}
