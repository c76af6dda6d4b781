#include "common/osc/KXOSCDecodeFailure.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/osc/KXOSCArgument.h"
#include "common/osc/KXOSCWireFormat.h"

// Each step below follows the decoder's reading of the same field (KXOSCDecoder.cpp), so that
// what it names is what made the decoder give up, and nothing it accepts is named.

namespace {

using namespace KXOSCWireFormat;
using Bytes = std::span<const std::uint8_t>;

/// What may be wrong with a string block.
enum class TextFault { None, PastEnd, NotAscii, ZeroInside };

/// Reads the string block at `start` as the decoder does: it ends with the first word, counted
/// from `start`, whose last byte is zero. `end` is after that word; `text` is what is left once
/// zero characters are trimmed at both ends.
TextFault readText(Bytes bytes, std::size_t start, std::size_t& end, std::string_view& text) {
    std::size_t last = start + kWordSize - 1;
    while (last < bytes.size() && bytes[last] != 0)
        last += kWordSize;
    if (last >= bytes.size())
        return TextFault::PastEnd;
    end = last + 1;
    for (std::size_t at = start; at <= last; ++at)
        if (bytes[at] >= 0x80)
            return TextFault::NotAscii;
    text = trimmedText(bytes, start, last);
    return text.find('\0') == std::string_view::npos ? TextFault::None : TextFault::ZeroInside;
}

std::string textFaultIn(std::string_view what, TextFault fault) {
    switch (fault) {
    case TextFault::PastEnd:
        return std::string(what) + " runs past the end";
    case TextFault::NotAscii:
        return "text not ASCII in " + std::string(what);
    case TextFault::ZeroInside:
        return std::string(what) + " holds a zero character";
    case TextFault::None:
        break;
    }
    return {};
}

std::string argumentName(std::size_t index, char type) {
    return "argument " + std::to_string(index + 1) + " (" + std::string(1, type) + ")";
}

/// Why the argument of `type` at `cursor` gives no packet, and moves `cursor` past it; empty
/// when it reads. `paddedBlob` is set after a blob whose size is a multiple of 4.
std::string argumentFault(Bytes bytes, std::size_t& cursor, std::size_t index, char type,
                          std::optional<std::size_t>& paddedBlob) {
    const std::string name = argumentName(index, type);
    switch (type) {
    case KXOSCArgument::kString: {
        std::string_view text;
        const TextFault fault = readText(bytes, cursor, cursor, text);
        return textFaultIn(name, fault);
    }
    case KXOSCArgument::kInt:
    case KXOSCArgument::kFloat:
        if (cursor > bytes.size() || bytes.size() - cursor < kWordSize)
            return "size past the end: " + name + " needs 4 bytes at " + std::to_string(cursor);
        cursor += kWordSize;
        return {};
    case KXOSCArgument::kBlob:
        break;
    default:
        return "unsupported type tag `" + std::string(1, type) + "`";
    }
    if (cursor > bytes.size())
        return "size past the end: " + name + " starts at " + std::to_string(cursor);
    std::optional<Bytes> payload;
    try {
        payload = blobPayload(bytes.subspan(cursor));
    } catch (const DataRangeError&) {
        return "size past the end: " + name + " has a negative size";
    }
    const std::size_t size = payload ? payload->size() : 0;
    cursor += blobBlockLength(size);
    // The decoder pads a blob whose size is a multiple of 4 with 4 bytes where other OSC
    // implementations put none, so what follows such a blob is read 4 bytes late.
    if (size % kWordSize == 0 && size > 0)
        paddedBlob = size;
    return {};
}

/// Why the message's address and type tags give no packet, and moves `cursor` past them to
/// the tags; `refused` tells whether the decoder refuses the message (which a bundle skips)
/// rather than the whole datagram. Empty when they read.
std::string headFault(Bytes bytes, std::size_t& cursor, std::string_view& tags, bool& refused) {
    refused = true;
    std::string_view address;
    if (const TextFault fault = readText(bytes, 0, cursor, address); fault != TextFault::None)
        return textFaultIn("the address", fault);
    if (!address.empty() && address.front() == '#')
        return "address begins with #";
    std::string_view types;
    const TextFault fault = readText(bytes, cursor, cursor, types);
    if (fault == TextFault::PastEnd || fault == TextFault::NotAscii)
        return textFaultIn("the type tags", fault);
    refused = false;
    if (types.empty())
        return "empty type tags";
    if (types.front() != ',') {
        refused = true;
        return "no type tags (no comma)";
    }
    tags = types.substr(1);
    return {};
}

/// Why the message in `bytes` gives no packet (see headFault for `refused`); empty when it
/// decodes.
std::string messageFault(Bytes bytes, bool& refused) {
    std::size_t cursor = 0;
    std::string_view tags;
    std::string fault = headFault(bytes, cursor, tags, refused);
    if (!fault.empty())
        return fault;
    std::optional<std::size_t> paddedBlob;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const std::optional<std::size_t> before = paddedBlob;
        fault = argumentFault(bytes, cursor, i, tags[i], paddedBlob);
        if (fault.empty())
            continue;
        if (before)
            fault += " (after a blob of " + std::to_string(*before) +
                     " bytes, read with 4 bytes of padding)";
        return fault;
    }
    return {};
}

/// Why the bundle in `bytes`, and the bundles nested in it, give no packet; empty when they
/// decode. Nested bundles are kept on a list, not on the call stack.
std::string bundleFault(Bytes whole) {
    std::vector<Bytes> open{whole};
    std::vector<std::size_t> cursors{kBundleHeadSize};
    if (whole.size() < kBundleHeadSize)
        return "bundle shorter than its 16-byte head";
    while (!open.empty()) {
        const Bytes bytes = open.back();
        std::size_t& cursor = cursors.back();
        if (cursor + 1 >= bytes.size()) {
            open.pop_back();
            cursors.pop_back();
            continue;
        }
        if (bytes.size() - cursor < kWordSize)
            return "size past the end: a bundle element's size field is cut short";
        const auto size = static_cast<std::int32_t>(readUInt32(bytes.data() + cursor));
        cursor += kWordSize;
        if (size < 0 || static_cast<std::size_t>(size) > bytes.size() - cursor)
            return "size past the end: a bundle element of " + std::to_string(size) +
                   " bytes, with " + std::to_string(bytes.size() - cursor) + " left";
        const Bytes element = bytes.subspan(cursor, static_cast<std::size_t>(size));
        cursor += element.size();
        if (element.empty())
            continue;
        if (element.front() == '#') {
            if (element.size() < kBundleHeadSize)
                return "bundle shorter than its 16-byte head";
            open.push_back(element);
            cursors.push_back(kBundleHeadSize);
            continue;
        }
        bool refused = false;
        std::string fault = messageFault(element, refused);
        // A refused message is left out of its bundle; only the rest stops the datagram.
        if (!fault.empty() && !refused)
            return "in a bundle: " + fault;
    }
    return {};
}

} // namespace

std::optional<std::string> KXOSCDecodeFailure::reasonForData(const Data& data) {
    const Bytes bytes = data.span();
    if (bytes.empty())
        return "empty datagram";
    std::string fault;
    if (bytes.front() == '#') {
        fault = bundleFault(bytes);
    } else {
        bool refused = false;
        fault = messageFault(bytes, refused);
    }
    if (fault.empty())
        return std::nullopt;
    return fault;
}
