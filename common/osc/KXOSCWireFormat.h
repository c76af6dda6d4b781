// The byte rules that every OSC encoder and reader of this library shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "platform/Data.h"

/// The layout of OSC atoms and of a bundle's head, written once for the whole library: the
/// encoders (KXOSCDataUtilities, KXOSCMessage, KXOSCBundle) and the decoder (KXOSCDecoder)
/// all build and read their bytes with these helpers. Internal to common/osc.
namespace KXOSCWireFormat {

/// An int32, uint32, float32 or size field; every string and blob block is a multiple of it.
constexpr std::size_t kWordSize = 4;

/// 4 - (length mod 4): the zero bytes after a string or a blob payload. Always 1 to 4, never
/// 0, so a string block ends in at least one zero byte. For blobs this differs from OSC 1.0,
/// which pads a payload whose size is a multiple of 4 with nothing.
constexpr std::size_t padLength(std::size_t length) noexcept {
    return kWordSize - length % kWordSize;
}

/// The bytes and their pad: the length of a string block of `length` characters. Written so
/// that it compiles to the next multiple of 4 above `length`.
constexpr std::size_t paddedLength(std::size_t length) noexcept {
    return length - length % kWordSize + kWordSize;
}

/// The size field, the payload and its pad.
constexpr std::size_t blobBlockLength(std::size_t payloadLength) noexcept {
    return kWordSize + paddedLength(payloadLength);
}

/// Writes a 32-bit number big-endian, most significant byte first.
inline void writeUInt32(std::uint8_t* out, std::uint32_t value) noexcept {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

/// Reads the big-endian 32-bit number at `in`, whose 4 bytes the caller has checked.
inline std::uint32_t readUInt32(const std::uint8_t* in) noexcept {
    return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
           std::uint32_t{in[3]};
}

/// memcpy for the short runs that packets are made of (texts and atoms of up to 16 bytes are
/// the common case), without a library call for each.
inline void copyBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t count) noexcept {
    // No object is larger than PTRDIFF_MAX. Said here, it keeps the compiler from warning about
    // copies of a wrapped-around size on paths that no buffer can take.
    if (count > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        __builtin_unreachable();
    if (count >= 8 && count <= 16) {
        std::memcpy(out, in, 8);
        std::memcpy(out + count - 8, in + count - 8, 8);
    } else if (count >= 4 && count < 8) {
        std::memcpy(out, in, 4);
        std::memcpy(out + count - 4, in + count - 4, 4);
    } else if (count > 0 && count < 4) {
        out[0] = in[0];
        out[count / 2] = in[count / 2];
        out[count - 1] = in[count - 1];
    } else if (count > 16) {
        std::memcpy(out, in, count);
    }
}

/// Writes the bytes and their pad (a string block when they are ASCII text); returns the end.
inline std::uint8_t* writePadded(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t length = paddedLength(bytes.size());
    // The last word holds the pad; the bytes, written after it, may cover part of it.
    std::memset(out + length - kWordSize, 0, kWordSize);
    copyBytes(out, bytes.data(), bytes.size());
    return out + length;
}

/// The bytes and their pad as a buffer of their own.
inline Data padded(std::span<const std::uint8_t> bytes) {
    return Data::withLength(paddedLength(bytes.size()),
                            [&](std::uint8_t* out) { writePadded(out, bytes); });
}

/// A blob block: the payload's size as an int32, the payload, then its pad.
inline Data blobBlock(std::span<const std::uint8_t> payload) {
    return Data::withLength(blobBlockLength(payload.size()), [&](std::uint8_t* out) {
        writeUInt32(out, static_cast<std::uint32_t>(payload.size()));
        writePadded(out + kWordSize, payload);
    });
}

/// The payload of the blob block that `bytes` begin with, or none when its size field does not
/// fit the bytes after it; a size field cut short reads as size 0. The sum of the size and its
/// field is taken modulo 2^32 on purpose: a size from -4 to -1 passes and then asks for a
/// payload past the end, which throws DataRangeError, while every smaller size and one close
/// to the int32 maximum is no blob.
inline std::optional<std::span<const std::uint8_t>>
blobPayload(std::span<const std::uint8_t> bytes) {
    const auto size =
        static_cast<std::int32_t>(bytes.size() >= kWordSize ? readUInt32(bytes.data()) : 0);
    if (bytes.size() < static_cast<std::uint32_t>(size) + std::uint32_t{kWordSize})
        return std::nullopt;
    if (size < 0)
        throw DataRangeError();
    return bytes.subspan(kWordSize, static_cast<std::size_t>(size));
}

/// The text of a string block whose last byte is at `last`: its bytes from `start`, less the zero
/// characters at both ends (the block's last byte is one of them).
inline std::string_view trimmedText(std::span<const std::uint8_t> bytes, std::size_t start,
                                    std::size_t last) noexcept {
    std::size_t first = start;
    while (first < last && bytes[first] == 0)
        ++first;
    std::size_t stop = last;
    while (stop > first && bytes[stop - 1] == 0)
        --stop;
    return {reinterpret_cast<const char*>(bytes.data() + first), stop - first};
}

/// A time tag: its seconds field, then its fraction field.
constexpr std::size_t kTimeTagSize = 8;
/// The seconds field of a time tag counts from the reference date, 2001-01-01 00:00:00 UTC,
/// plus this many seconds (not the 0xBDFA4700 seconds from 1900 of an NTP time stamp). The
/// writer adds it and the reader takes it off, so whole seconds survive a relay unchanged.
constexpr std::uint32_t kTimeTagSecondsAtReferenceDate = 0x5C000000u;
/// The time tag 00 00 00 00 00 00 00 01: "at once".
constexpr std::uint32_t kImmediateTimeTagSeconds = 0;
constexpr std::uint32_t kImmediateTimeTagFraction = 1;

/// "#bundle" as a string block, the first bytes of every bundle.
constexpr std::array<std::uint8_t, 8> kBundleMarker = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
/// Where a bundle's time tag starts: right after its marker.
constexpr std::size_t kBundleTimeTagPosition = kBundleMarker.size();
/// The marker and the time tag; the elements follow, each after a size field.
constexpr std::size_t kBundleHeadSize = kBundleTimeTagPosition + kTimeTagSize;

} // namespace KXOSCWireFormat
