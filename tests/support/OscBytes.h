// OSC datagrams written byte by byte, as any OSC peer writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/Bytes.h"

namespace testing_support {

/// The tests' own writer and reader of OSC bytes, apart from the library under test, so that
/// a fault in the library's wire rules shows as a difference instead of being shared.
class OscBytes {
public:
    OscBytes() = delete;

    /// A 32-bit number as 4 bytes, most significant first.
    static Bytes word(std::uint32_t value);
    /// The 4 bytes at `at` as a 32-bit number, most significant first.
    static std::uint32_t wordAt(std::span<const std::uint8_t> bytes, std::size_t at);

    /// A message with one int32 argument.
    static Bytes intMessage(const std::string& address, std::int32_t value);
    /// A message with one string argument.
    static Bytes stringMessage(const std::string& address, const std::string& value);
    /// A bundle of the elements, its time tag's seconds (from 2001, plus 0x5C000000) and
    /// fraction as given.
    static Bytes bundle(std::uint32_t seconds, std::uint32_t fraction,
                        const std::vector<Bytes>& elements);
    static Bytes concatenated(Bytes first, const Bytes& second);
    /// The text, then 1 to 4 zero bytes up to a multiple of 4: a string block.
    static Bytes padded(const std::string& text);
    /// The parts one after the other.
    static Bytes joined(const std::vector<Bytes>& parts);
};

} // namespace testing_support
