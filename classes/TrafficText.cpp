/*
 * Turns a TrafficRecord into the text of each monitor column. Packet text comes from writePacket,
 * which walks messages and nested bundles into a LineWriter; the writer caps the line's length,
 * and the loops stop early once it is full. packetColumn uses the decoded packet first, then the
 * line made in advance, then the kept head bytes in hexadecimal. outcomeText lists the relayed
 * destinations ahead of the other outcomes, and rowText joins every column with tabs.
 */
#include "classes/TrafficText.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>

#include "common/osc/KXOSCArgument.h"
#include "common/osc/KXOSCBundle.h"
#include "common/osc/KXOSCDataUtilities.h"
#include "common/osc/KXOSCMessage.h"

namespace {

/// The most blob bytes shown in hexadecimal.
constexpr std::size_t kBlobBytesShown = 16;
/// The most bytes of a dropped datagram shown in hexadecimal.
constexpr std::size_t kDroppedBytesShown = 32;

/// Appends to a line that stops growing at its limit, where it ends in "…".
class LineWriter {
public:
    // Collects text up to `longest` characters; once a piece would pass that limit, the line is
    // cut there, "…" is added after the limit and every later append is ignored.
    explicit LineWriter(std::size_t longest) : longest_(longest) {}

    bool full() const noexcept { return full_; }
    void append(std::string_view text) {
        if (full_)
            return;
        if (line_.size() + text.size() <= longest_) {
            line_ += text;
            return;
        }
        // Only what still fits is kept. Example: with longest 10 and 8 characters written,
        // appending "xyz" keeps "x", adds "…" and marks the line full.
        line_ += text.substr(0, longest_ - line_.size());
        line_ += "…";
        full_ = true;
    }
    std::string take() { return std::move(line_); }

private:
    std::size_t longest_;
    std::string line_;
    bool full_ = false;
};

// to_chars with no precision gives the shortest decimal that reads back as the same float; 32
// characters hold any float written that way.
std::string floatText(float value) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return {buffer.data(), result.ptr};
}

/// A bundle's time tag as the decoder read it (to the second), or "immediately".
std::string timeTagText(const std::optional<Date>& date) {
    // The decoder reads the immediate time tag as the distant past, so both that and no date show
    // as "immediately".
    if (!date || date->isDistantPast())
        return "immediately";
    return date->description();
}

void writeArgument(LineWriter& line, const KXOSCArgument& argument) {
    switch (argument.type()) {
    case KXOSCArgument::kInt:
        // From the 32 bits received: intValue() passes through a float.
        line.append(std::to_string(KXOSCDataUtilities::intFromDataBlock(argument.data())));
        return;
    case KXOSCArgument::kFloat:
        line.append(floatText(argument.floatValue()));
        return;
    case KXOSCArgument::kString:
        line.append("\"");
        line.append(argument.stringValue().value_or(""));
        line.append("\"");
        return;
    case KXOSCArgument::kBlob: {
        const Data blob = argument.dataBlobValue();
        const std::span<const std::uint8_t> bytes = blob.span();
        // An empty blob shows as "blob(0)". A 20-byte blob shows its first 16 bytes and then "
        // …)".
        line.append("blob(" + std::to_string(bytes.size()) + (bytes.empty() ? ")" : ": "));
        if (bytes.empty())
            return;
        line.append(TrafficText::hexText(bytes.first(std::min(bytes.size(), kBlobBytesShown))));
        line.append(bytes.size() > kBlobBytesShown ? " …)" : ")");
        return;
    }
    default:
        line.append("?");
        return;
    }
}

void writeMessage(LineWriter& line, const KXOSCMessage& message) {
    // A message with no address starts with an empty address, so the line begins with the space
    // before the type tags.
    line.append(message.address() ? message.address()->address() : std::string());
    line.append(" ");
    line.append(message.typeTagString());
    if (const auto& arguments = message.attachedObjects()) {
        for (const auto& argument : *arguments) {
            // Stops at the first argument after the line fills, so the remaining arguments are not
            // formatted only to be thrown away.
            if (line.full())
                return;
            line.append(" ");
            writeArgument(line, *argument);
        }
    }
}

void writePacket(LineWriter& line, const KXOSCPacket& packet) {
    // dynamic_cast also matches subclasses of a message or a bundle. A packet that is neither adds
    // nothing to the line.
    if (const auto* message = dynamic_cast<const KXOSCMessage*>(&packet)) {
        writeMessage(line, *message);
        return;
    }
    const auto* bundle = dynamic_cast<const KXOSCBundle*>(&packet);
    if (bundle == nullptr)
        return;
    const auto& elements = bundle->attachedObjects();
    const std::size_t count = elements ? elements->size() : 0;
    // Example: "#bundle immediately [1 element] { /a ,i 1 }"; a bundle with no elements ends after
    // the count.
    line.append("#bundle " + timeTagText(bundle->timeStamp()) + " [" + std::to_string(count) +
                (count == 1 ? " element]" : " elements]"));
    if (count == 0)
        return;
    line.append(" {");
    const char* separator = " ";
    for (const auto& element : *elements) {
        if (line.full())
            return;
        line.append(separator);
        writePacket(line, *element);
        separator = " ; ";
    }
    line.append(" }");
}

} // namespace

std::string TrafficText::timeText(std::chrono::system_clock::time_point time) {
    // The milliseconds come from the remainder, and the clock time from the whole seconds.
    // Example: 1,700,000,009,042 ms since the epoch gives seconds ending in 09 and ".042".
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(
            std::chrono::floor<std::chrono::seconds>(sinceEpoch)));
    std::tm parts{};
    // localtime_r fills the caller's own std::tm with the local time zone's time of day.
    localtime_r(&seconds, &parts);
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min,
                  parts.tm_sec, static_cast<int>(sinceEpoch.count() % 1000));
    return buffer.data();
}

std::string TrafficText::directionText(Endpoint from) {
    if (from == Endpoint::Orvane)
        return "Orvane → devices";
    return std::string(nameOfEndpoint(from)) + " → Orvane";
}

std::string TrafficText::sourceText(const sockaddr_in& source) {
    // A record whose source was never filled in is all zeros, so its family is not AF_INET and it
    // shows as "unknown".
    if (source.sin_family != AF_INET)
        return "unknown";
    std::array<char, INET_ADDRSTRLEN> address{};
    inet_ntop(AF_INET, &source.sin_addr, address.data(), address.size());
    // The port is stored in network byte order, so ntohs turns it back before it is written.
    return std::string(address.data()) + ":" + std::to_string(ntohs(source.sin_port));
}

std::string TrafficText::packetText(const KXOSCPacket& packet, std::size_t longest) {
    LineWriter line(longest);
    writePacket(line, packet);
    return line.take();
}

std::string TrafficText::hexText(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    // Each byte takes two digits plus a separating space, so n bytes give 3n − 1 characters.
    text.reserve(bytes.size() * 3);
    for (const std::uint8_t byte : bytes) {
        if (!text.empty())
            text += ' ';
        // The high nibble comes first: 0xA5 gives "a5".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

std::string TrafficText::packetColumn(const TrafficRecord& record) {
    if (record.packet)
        return packetText(*record.packet);
    // A packet larger than kKeptBytes is not kept, so its text was made in advance and stored in
    // the record.
    if (!record.line.empty())
        return record.line;
    const std::span<const std::uint8_t> head(record.head);
    std::string text = hexText(head.first(std::min(head.size(), kDroppedBytesShown)));
    // The marker depends on the datagram's whole size, not on how many bytes were kept.
    if (record.size > kDroppedBytesShown)
        text += " …";
    return text;
}

std::string TrafficText::outcomeText(const TrafficRecord& record) {
    if (!record.dropReason.empty())
        return "dropped: " + record.dropReason;
    std::string relayed;
    std::string others;
    for (std::size_t i = 0; i < record.deliveryCount; ++i) {
        const TrafficRecord::Delivery& delivery = record.deliveries.at(i);
        const std::string name(nameOfEndpoint(delivery.destination));
        std::string other;
        switch (delivery.outcome) {
        case TrafficRecord::Outcome::Relayed:
            relayed += (relayed.empty() ? "relayed to " : ", ") + name;
            // A successful send only adds to the relayed list, so the step that joins the other
            // outcomes is skipped.
            continue;
        case TrafficRecord::Outcome::SendFailed:
            other = name + ": send failed (" + std::strerror(delivery.error) + ")";
            break;
        case TrafficRecord::Outcome::NoSender:
            other = name + ": no sender";
            break;
        case TrafficRecord::Outcome::NothingToSend:
            other = name + ": nothing to send";
            break;
        }
        others += (others.empty() ? "" : "; ") + other;
    }
    // Example: one delivery relayed to device 1 and one with no sender for device 2 gives "relayed
    // to device 1; device 2: no sender".
    if (relayed.empty())
        return others;
    return others.empty() ? relayed : relayed + "; " + others;
}

std::string TrafficText::rowText(const TrafficRecord& record) {
    // Every column is computed again here from the record, in the same order as the monitor's
    // columns.
    return timeText(record.time) + '\t' + directionText(record.endpoint) + '\t' +
           sourceText(record.source) + '\t' + std::to_string(record.size) + '\t' +
           packetColumn(record) + '\t' + outcomeText(record);
}
