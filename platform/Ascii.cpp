/*
 * Converts between text and bytes only when every byte is 7-bit ASCII, and trims zero characters
 * from a text's ends.
 */
#include "platform/Ascii.h"

Data asciiBytesFromString(std::string_view text) {
    if (!isStrictAscii(text))
        return Data();
    return Data::copyOf(bytesOfText(text));
}

std::optional<std::string> asciiStringFromBytes(std::span<const std::uint8_t> bytes) {
    if (!isStrictAscii(bytes))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string_view trimmingZeroCharacters(std::string_view text) noexcept {
    const auto first = text.find_first_not_of('\0');
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of('\0');
    // For "\0ab\0c\0", first is 1 and last is 4, so the result is "ab\0c"; an empty or all-zero
    // text returns an empty view.
    return text.substr(first, last - first + 1);
}
