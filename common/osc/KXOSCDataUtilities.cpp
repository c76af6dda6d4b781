#include "common/osc/KXOSCDataUtilities.h"

#include <bit>
#include <cmath>
#include <limits>

#include "common/osc/KXOSCWireFormat.h"
#include "platform/Ascii.h"

namespace {

using namespace KXOSCWireFormat;

Data timeTag(std::uint32_t seconds, std::uint32_t fraction) {
    return Data::withLength(kTimeTagSize, [&](std::uint8_t* out) {
        writeUInt32(out, seconds);
        writeUInt32(out + kWordSize, fraction);
    });
}

/// Whole seconds toward zero; NaN and anything outside the int32 range give -2^31. The range
/// test comes before the cast, which would be undefined for such values.
std::int32_t truncatedSeconds(double seconds) noexcept {
    const double whole = std::trunc(seconds);
    if (!(whole >= -2147483648.0 && whole <= 2147483647.0))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(whole);
}

/// Toward zero to int64; NaN and anything outside the int64 range give -2^63. Every double
/// in [-2^63, 2^63) truncates to a value inside the range.
std::int64_t truncatedInt64(double value) noexcept {
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

} // namespace

Data KXOSCDataUtilities::dataBlockFromInt(std::int32_t value) {
    return dataBlockFromUInt(static_cast<std::uint32_t>(value));
}

Data KXOSCDataUtilities::dataBlockFromUInt(std::uint32_t value) {
    return Data::withLength(kWordSize, [&](std::uint8_t* out) { writeUInt32(out, value); });
}

Data KXOSCDataUtilities::dataBlockFromString(std::optional<std::string_view> string) {
    // No string and text without a strict ASCII form both encode as the empty string.
    const bool hasBytes = string && isStrictAscii(*string);
    return padded(bytesOfText(hasBytes ? *string : std::string_view()));
}

Data KXOSCDataUtilities::dataBlockFromFloat(float value) {
    return dataBlockFromUInt(std::bit_cast<std::uint32_t>(value));
}

Data KXOSCDataUtilities::dataBlockFromBlob(const Data& blob) {
    return blobBlock(blob.span());
}

Data KXOSCDataUtilities::paddedDataFromData(const Data& data) {
    return padded(data.span());
}

std::int32_t KXOSCDataUtilities::intFromDataBlock(const Data& block) {
    return static_cast<std::int32_t>(uIntFromDataBlock(block));
}

std::uint32_t KXOSCDataUtilities::uIntFromDataBlock(const Data& block) {
    if (block.size() < kWordSize)
        return 0;
    return readUInt32(block.bytes());
}

std::optional<std::string> KXOSCDataUtilities::stringFromDataBlock(const Data& block) {
    const std::string_view text{reinterpret_cast<const char*>(block.bytes()), block.size()};
    // The trimmed zeros are ASCII themselves, so testing the rest decides for the whole buffer.
    const std::string_view trimmed = trimmingZeroCharacters(text);
    return asciiStringFromBytes(bytesOfText(trimmed));
}

float KXOSCDataUtilities::floatFromDataBlock(const Data& block) {
    return std::bit_cast<float>(uIntFromDataBlock(block));
}

Data KXOSCDataUtilities::blobFromDataBlock(const Data& block) {
    const auto payload = blobPayload(block.span());
    if (!payload)
        return Data();
    return block.subdata(kWordSize, payload->size());
}

Data KXOSCDataUtilities::ntpTimestampForImmediate() {
    return timeTag(kImmediateTimeTagSeconds, kImmediateTimeTagFraction);
}

Data KXOSCDataUtilities::ntpTimestampFromNSDate(const std::optional<Date>& date) {
    if (date && date->isDistantPast())
        return ntpTimestampForImmediate();
    const double t = date ? date->timeIntervalSinceReferenceDate() : 0.0;
    const std::int32_t seconds = truncatedSeconds(t);
    const double fraction = 4294967296.0 * (t - seconds);
    return timeTag(static_cast<std::uint32_t>(seconds) + kTimeTagSecondsAtReferenceDate,
                   static_cast<std::uint32_t>(truncatedInt64(fraction)));
}

Date KXOSCDataUtilities::dateFromNTPTimestamp(const Data& block) {
    if (!block.inRange(kWordSize, kWordSize))
        throw DataRangeError();
    const std::uint32_t seconds = readUInt32(block.bytes());
    if (seconds == kImmediateTimeTagSeconds &&
        readUInt32(block.bytes() + kWordSize) == kImmediateTimeTagFraction)
        return Date::distantPast();
    return Date(static_cast<std::int32_t>(seconds - kTimeTagSecondsAtReferenceDate));
}
