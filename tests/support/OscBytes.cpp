/*
 * Builds OSC wire bytes by hand: appendPadded zero-pads strings to 4-byte blocks and appendWord
 * writes numbers big-endian, and the public builders chain these two onto one growing vector.
 */
#include "support/OscBytes.h"

#include <stdexcept>

namespace testing_support {

namespace {

void appendPadded(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    // Always adds 1 to 4 zeros, so the terminator is never skipped: "/a" gets 2 for 4 bytes,
    // "/abc" gets 4 for 8.
    out.resize(out.size() + 4 - text.size() % 4, 0);
}

void appendWord(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

Bytes OscBytes::word(std::uint32_t value) {
    Bytes out;
    appendWord(out, value);
    return out;
}

std::uint32_t OscBytes::wordAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The first test keeps the subtraction from wrapping: with 6 bytes, at 3 leaves 3 and throws.
    if (at > bytes.size() || bytes.size() - at < 4)
        throw std::out_of_range("no 32-bit word at that offset");
    std::uint32_t value = 0;
    for (const std::uint8_t byte : bytes.subspan(at, 4))
        value = value << 8 | byte;
    return value;
}

Bytes OscBytes::intMessage(const std::string& address, std::int32_t value) {
    Bytes out;
    appendPadded(out, address);
    appendPadded(out, ",i");
    // The cast keeps the two's complement bits, so -1 is written as FF FF FF FF.
    appendWord(out, static_cast<std::uint32_t>(value));
    return out;
}

Bytes OscBytes::stringMessage(const std::string& address, const std::string& value) {
    Bytes out;
    appendPadded(out, address);
    appendPadded(out, ",s");
    appendPadded(out, value);
    return out;
}

Bytes OscBytes::bundle(std::uint32_t seconds, std::uint32_t fraction,
                       const std::vector<Bytes>& elements) {
    Bytes out;
    // "#bundle" is 7 characters, so one zero pads it to 8 bytes.
    appendPadded(out, "#bundle");
    appendWord(out, seconds);
    appendWord(out, fraction);
    for (const Bytes& element : elements) {
        // Each element is preceded by its byte count; elements are copied as given, without
        // padding.
        appendWord(out, static_cast<std::uint32_t>(element.size()));
        out.insert(out.end(), element.begin(), element.end());
    }
    return out;
}

Bytes OscBytes::concatenated(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Bytes OscBytes::padded(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    do
        bytes.push_back(0);
    while (bytes.size() % 4 != 0);
    return bytes;
}

Bytes OscBytes::joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace testing_support
