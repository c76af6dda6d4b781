/*
 * Checks the text written for traffic records. A decoded packet becomes one line of its exact
 * values, and a record's deliveries become an outcome summary. A dropped record shows hex bytes,
 * and a source address, time and direction are written as a person would read them. `lineOf`
 * decodes raw bytes first and fails the test if they do not decode.
 */
#include "classes/TrafficText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "common/osc/KXOSCDecoder.h"
#include "support/Bytes.h"
#include "support/OscBytes.h"

namespace {

using testing_support::Bytes;
using testing_support::OscBytes;
// Short names for the `OscBytes` helpers: `padded` pads a piece to the message's four-byte
// boundary and `joined` concatenates pieces.
constexpr auto padded = &OscBytes::padded;
constexpr auto joined = &OscBytes::joined;

std::string lineOf(const Bytes& datagram, std::size_t longest = TrafficText::kLongestPacketText) {
    const auto packet = KXOSCDecoder::decodeData(Data::copyOf(datagram));
    EXPECT_NE(packet, nullptr);
    // A decode failure is already recorded by the `EXPECT_NE` above. An empty line is returned so
    // the caller's comparison fails too, rather than the null packet being dereferenced.
    return packet ? TrafficText::packetText(*packet, longest) : std::string();
}

TEST(TrafficTextTest, APacketIsOneLineOfItsExactValues) {
    const Bytes floatBits = OscBytes::word(0x3dcccccd); // 0.1f
    const struct {
        const char* name;
        Bytes datagram;
        std::string line;
    } cases[] = {
        // 16777217 has no float of its own: a text made through a float would say 16777216.
        {"an integer", OscBytes::intMessage("/fader/1", 16777217), "/fader/1 ,i 16777217"},
        {"the least integer", OscBytes::intMessage("/x", INT32_MIN), "/x ,i -2147483648"},
        {"a float, shortest", joined({padded("/level"), padded(",f"), floatBits}), "/level ,f 0.1"},
        {"a string", OscBytes::stringMessage("/name", "kick drum"), "/name ,s \"kick drum\""},
        {"a blob",
         joined({padded("/b"), padded(",b"), OscBytes::word(3), Bytes{0xde, 0xad, 0x01, 0}}),
         "/b ,b blob(3: de ad 01)"},
        {"no arguments", joined({padded("/go"), padded(",")}), "/go ,"},
        {"a bundle, its time tag and its elements",
         OscBytes::bundle(0x5C000000u + 3661, 0,
                          {OscBytes::intMessage("/a", 1), OscBytes::stringMessage("/b", "x")}),
         "#bundle 2001-01-01 01:01:01 +0000 [2 elements] { /a ,i 1 ; /b ,s \"x\" }"},
        {"a bundle to run at once", OscBytes::bundle(0, 1, {OscBytes::intMessage("/a", 1)}),
         "#bundle immediately [1 element] { /a ,i 1 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineOf(c.datagram), c.line);
    }
    // A line longer than asked for is cut and says so.
    EXPECT_EQ(lineOf(OscBytes::intMessage("/fader/1", 16777217), 10), "/fader/1 ,…");
}

TEST(TrafficTextTest, OutcomeSaysWhatBecameOfTheDatagramAtEachDestination) {
    using Outcome = TrafficRecord::Outcome;
    const auto record = [](std::vector<TrafficRecord::Delivery> deliveries) {
        TrafficRecord made;
        // The deliveries go into the record's fixed array, and `deliveryCount` says how many of
        // its slots are in use.
        std::copy(deliveries.begin(), deliveries.end(), made.deliveries.begin());
        made.deliveryCount = deliveries.size();
        return made;
    };
    // Successful destinations are listed together after "relayed to", in delivery order.
    EXPECT_EQ(TrafficText::outcomeText(record({{Endpoint::Device1, Outcome::Relayed, 0},
                                               {Endpoint::Device2, Outcome::Relayed, 0}})),
              "relayed to device 1, device 2");
    // Failures follow the relayed list after a semicolon, with the system's text for the error
    // number, even when the failed delivery came first.
    EXPECT_EQ(
        TrafficText::outcomeText(record({{Endpoint::Device1, Outcome::SendFailed, ENETUNREACH},
                                         {Endpoint::Device2, Outcome::Relayed, 0}})),
        "relayed to device 2; device 1: send failed (Network is unreachable)");
    EXPECT_EQ(TrafficText::outcomeText(record({{Endpoint::Orvane, Outcome::NoSender, 0}})),
              "Orvane: no sender");
    TrafficRecord dropped;
    dropped.dropReason = "unsupported type tag `d`";
    dropped.head = {0x2f, 0x78, 0, 0};
    dropped.size = 4;
    EXPECT_EQ(TrafficText::outcomeText(dropped), "dropped: unsupported type tag `d`");
    // For a dropped record, the packet column shows the kept head bytes in hex instead of a
    // decoded line.
    EXPECT_EQ(TrafficText::packetColumn(dropped), "2f 78 00 00");
}

TEST(TrafficTextTest, SourceTimeAndDirectionAreWrittenAsAPersonReadsThem) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(9000);
    inet_pton(AF_INET, "192.168.1.20", &source.sin_addr);
    EXPECT_EQ(TrafficText::sourceText(source), "192.168.1.20:9000");
    EXPECT_EQ(TrafficText::sourceText(sockaddr_in{}), "unknown");

    const auto time =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'042));
    // The text takes the form HH:MM:SS.mmm, 12 characters with the milliseconds last, and 42 ms
    // after the second gives ".042".
    const std::string text = TrafficText::timeText(time);
    // The hour depends on the time zone; the shape and the milliseconds do not.
    ASSERT_EQ(text.size(), 12u) << text;
    for (const std::size_t at : {0, 1, 3, 4, 6, 7})
        EXPECT_NE(std::isdigit(static_cast<unsigned char>(text[at])), 0) << text;
    EXPECT_EQ(text.substr(2, 1) + text.substr(5, 1) + text.substr(8), "::.042");

    EXPECT_EQ(TrafficText::directionText(Endpoint::Orvane), "Orvane → devices");
    EXPECT_EQ(TrafficText::directionText(Endpoint::Device2), "device 2 → Orvane");
}

} // namespace
