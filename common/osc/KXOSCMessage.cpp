/*
 * Encodes an OSC message in two passes over the same arguments from attachedObjects(). layout()
 * measures the address block, the type tag block and each argument's encoded bytes. encodeInto()
 * then writes exactly that many bytes into a buffer sized from that measure. An address that is
 * not strict ASCII is written as the empty string. The text form is built from the same arguments.
 */
#include "common/osc/KXOSCMessage.h"

#include <cstring>
#include <string_view>

#include "common/osc/KXOSCWireFormat.h"
#include "platform/Ascii.h"

namespace {

using namespace KXOSCWireFormat;

/// The bytes a text contributes to its string block: all of them when it is ASCII, none
/// otherwise (text that has no ASCII form is written as the empty string).
std::string_view asciiOrEmpty(std::string_view text) {
    return isStrictAscii(text) ? text : std::string_view();
}

// No address reads as empty text, both on the wire and in stringRepresentation().
std::string_view addressText(const std::shared_ptr<KXOSCAddress>& address) {
    return address != nullptr ? std::string_view(address->address()) : std::string_view();
}

} // namespace

std::shared_ptr<KXOSCMessage>
KXOSCMessage::messageWithKXOSCAddress(std::shared_ptr<KXOSCAddress> address) {
    if (address == nullptr)
        return nullptr;
    return std::make_shared<KXOSCMessage>(std::move(address));
}

std::string KXOSCMessage::typeTagString() const {
    std::string tags = ",";
    if (const auto& arguments = attachedObjects()) {
        tags.reserve(1 + arguments->size());
        for (const auto& argument : *arguments)
            tags += argument->type();
    }
    return tags;
}

// Type bytes are ORed into seen; if any has its high bit set, the tag block gets no characters,
// though paddedLength(0) still gives it one zero word. Example: with address "/ab" and three
// ASCII-tagged arguments, the address takes 4 bytes and the tags take 8 (comma plus 3 characters,
// plus padding), so size is 12 plus the argument bytes.
KXOSCMessage::Layout KXOSCMessage::layout() const {
    // A message without arguments keeps tagsLength 1, which is the lone comma.
    Layout layout{asciiOrEmpty(addressText(address_)), 1, 0};
    std::size_t argumentBytes = 0;
    if (const auto& arguments = attachedObjects()) {
        unsigned char seen = 0;
        for (const auto& argument : *arguments) {
            seen |= static_cast<unsigned char>(argument->type());
            argumentBytes += argument->packetizedData().size();
        }
        layout.tagsLength = seen < 0x80 ? 1 + arguments->size() : 0;
    }
    layout.size =
        paddedLength(layout.address.size()) + paddedLength(layout.tagsLength) + argumentBytes;
    return layout;
}

// out must hold layout.size bytes, and layout must come from layout() on the unchanged message, or
// these writes overrun the buffer.
std::uint8_t* KXOSCMessage::encodeInto(const Layout& layout, std::uint8_t* out) const {
    out = writePadded(out, bytesOfText(layout.address));
    // The type tag block is written in place, over its zeroed last word, while the arguments'
    // bytes are copied after it.
    const std::size_t tagsSize = paddedLength(layout.tagsLength);
    // Zeroing the last word gives the tags their terminating zeros. It must come before the tag
    // writes, which may land in that word.
    std::memset(out + tagsSize - kWordSize, 0, kWordSize);
    std::uint8_t* tag = out;
    out += tagsSize;
    if (layout.tagsLength > 0)
        *tag++ = ',';
    const auto& arguments = attachedObjects();
    if (!arguments)
        return out;
    for (const auto& argument : *arguments) {
        if (layout.tagsLength > 0)
            *tag++ = static_cast<std::uint8_t>(argument->type());
        const Data& bytes = argument->packetizedData();
        copyBytes(out, bytes.bytes(), bytes.size());
        out += bytes.size();
    }
    return out;
}

Data KXOSCMessage::packetizedData() const {
    const Layout measured = layout();
    return Data::withLength(measured.size, [&](std::uint8_t* out) { encodeInto(measured, out); });
}

std::string KXOSCMessage::stringRepresentation() const {
    std::string text = "MESSAGE:\naddress:";
    text += addressText(address_);
    text += "\n types:";
    text += typeTagString();
    if (const auto& arguments = attachedObjects()) {
        for (const auto& argument : *arguments) {
            text += '\n';
            text += argument->description();
        }
    }
    return text;
}
