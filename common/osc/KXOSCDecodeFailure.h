// Why a datagram gives no packet, in words, for a person looking at the traffic.
#pragma once

#include <optional>
#include <string>

#include "platform/Data.h"

/// Reads a datagram along the decoder's rules and names the first thing that stops it: an
/// argument type the decoder does not take, text that is not ASCII, a field that runs past the
/// end, and so on. A reading for people only: the relay's routing uses KXOSCDecoder::decodeData
/// and never this, and this is only asked about a datagram that did not decode.
class KXOSCDecodeFailure {
public:
    KXOSCDecodeFailure() = delete;

    /// The reason decodeData gives no packet for `data`, such as "unsupported type tag `d`";
    /// none when it gives one.
    static std::optional<std::string> reasonForData(const Data& data);
};
