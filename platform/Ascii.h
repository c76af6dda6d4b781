// Strict 7-bit ASCII conversion between text and bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Data.h"

/// The text's bytes, one per character, as they are: no conversion, no check.
inline std::span<const std::uint8_t> bytesOfText(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Whether every byte is at most 0x7F, so that the text has a byte form (and the bytes a text
/// form) under strict ASCII. Inline and eight bytes at a time: every address and string that
/// the relay writes is tested.
inline bool isStrictAscii(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        seen |= word;
    }
    for (; i < bytes.size(); ++i)
        seen |= bytes[i];
    return (seen & 0x8080808080808080u) == 0;
}
inline bool isStrictAscii(std::string_view text) noexcept {
    return isStrictAscii(bytesOfText(text));
}

/// The text's bytes, one per character; absent when any byte is above 0x7F (a character
/// above U+007F in UTF-8 text). No lossy conversion ever takes place.
Data asciiBytesFromString(std::string_view text);

/// The bytes as text; no string when any byte is above 0x7F.
std::optional<std::string> asciiStringFromBytes(std::span<const std::uint8_t> bytes);

/// The text without the U+0000 characters at its start and at its end; inner ones stay.
std::string_view trimmingZeroCharacters(std::string_view text) noexcept;
